/*
 * Tests PresentationRanker one step at a time and then whole: the rate order, per-unit firing
 * indicators and their Hann smoothing, the recording-wide span, reference rate and weights,
 * per-rank onset factors and thresholds, the two onset passes, window ends, and trim_trains
 * cutting the scene's trains. Most tests fill the ranker's fields (median_ipis_, rate_order_,
 * smoothed_indicators_, onsets_ and the like) by hand and call a single step, so each step is
 * checked apart from the steps that normally feed it. Times are sample indices at 50000 per
 * second, and indicator bins are 500 samples wide, as the worked cases show. Parameterised tables
 * name each row, so a failure is reported by the row's name.
 */
#include "umax/presentation_ranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/motor_unit_train.h"
#include "support/train_scene.h"

namespace {

// Marks a value a step must leave unread, or feeds a case whose result turns on NaN comparing
// false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An indicator of `bins` bins: `value` from bin `from` on, 0.0 before.
std::vector<double> step(int bins, int from, double value) {
    // When from is at or past bins nothing is set, so step(400, 400, 100.0) gives an all-zero
    // indicator of full length.
    std::vector<double> s(bins, 0.0);
    for (int i = from; i < bins; ++i) s[i] = value;
    return s;
}

// The smoothing written out term by term.
std::vector<double> literal_hann_smooth(const std::vector<double>& x, double w) {
    const double pi = std::acos(-1.0);
    const int n = static_cast<int>(x.size());
    std::vector<double> s(x.size());
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        // The window runs from -trunc(w) to trunc(w); with w = 50 that is 101 terms per output
        // bin.
        for (int k = -static_cast<int>(w); k <= static_cast<int>(w); ++k) {
            // Neighbours past either end are skipped, so a bin near an edge sums fewer terms, as
            // if the input were padded with zeros.
            if (i + k < 0 || i + k > n - 1) continue;
            // Each term works out to (cos(kπ/w) + 1) times x[i + k]: weight 2 at k = 0, 1 at k =
            // ±w/2 and 0 at k = ±w. The products are grouped exactly as written because the tests
            // compare with EXPECT_EQ, and a regrouped expression may round differently.
            sum += (((std::cos(k * pi / w) + 1.0) * (1.0 / (2.0 * w))) * x[i + k]) * w * 2.0;
        }
        s[i] = sum;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Rate order, indicator and smoothing

using TrimPartsTest = TrainSceneTest;

TEST_F(TrimPartsTest, RateOrderHighestFirstTiesByUnitId) {
    PresentationRanker ranker(&scene_.kb_);
    // A smaller median interval is a higher rate and goes first; units 3 and 5 tie at 2500, so the
    // smaller id leads, and the largest interval puts unit 1 last.
    ranker.median_ipis_ = {{7, 2000.0}, {3, 2500.0}, {5, 2500.0}, {1, 2147483647.0}, {9, 1000.0}};
    ranker.order_by_rate();
    EXPECT_EQ(ranker.rate_order_, (std::vector<std::int32_t>{9, 7, 3, 5, 1}));
}

struct IndicatorCase {
    std::string name;
    std::vector<int> times;
    int bins;
    std::vector<int> marked;
};

// A row prints as its name, in the test listing and in a failure.
void PrintTo(const IndicatorCase& c, std::ostream* out) { *out << c.name; }

// A time t falls in bin trunc(t / 50000 * 100); the bin count is the latest time rounded to whole
// seconds, times 100, and times whose bin falls outside [0, bins) mark nothing.
const std::vector<IndicatorCase> kIndicatorCases = {
    // 3.2 s rounds to 3 s: 300 bins; 150000 would be bin 300.
    {"RoundedToWholeSeconds", {1000, 149999, 150000, 160000}, 300, {2, 299}},
    // 14500 / 50000 * 100 is just below 29.
    {"BinOfTheLiteralQuotient", {14500, 50000}, 100, {28}},
    // -499 truncates to bin 0, -600 gives bin -1 and marks nothing.
    {"NegativeTimesMarkNothingOutside", {-600, -499, 60000}, 100, {0}},
    {"NegativeLengthGivesNoBins", {-150000, -100000}, 0, {}},
};

class IndicatorTest : public TrainSceneTest, public testing::WithParamInterface<IndicatorCase> {};

TEST_P(IndicatorTest, MarksTheBinsOfTheDetections) {
    const IndicatorCase& c = GetParam();
    PresentationRanker ranker(&scene_.kb_);
    // The indicator reads best_detections_copy_, and rate_order_ names the only unit the step
    // walks.
    for (int t : c.times) ranker.best_detections_copy_[4][t] = TrainScene::firing(4, t, 0.5);
    ranker.rate_order_ = {4};
    ranker.firing_indicator();
    std::vector<double> x(c.bins, 0.0);
    for (int b : c.marked) x[b] = 1.0;
    // The ranker's result must match the literal sum over the 0/1 indicator at half-width 50 bit
    // for bit.
    EXPECT_EQ(ranker.smoothed_indicators_.at(4), literal_hann_smooth(x, 50.0));
}

// Each instance is named after its row, so row names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, IndicatorTest, testing::ValuesIn(kIndicatorCases),
                         [](const testing::TestParamInfo<IndicatorCase>& info) { return info.param.name; });

TEST_F(TrimPartsTest, UnitWithoutDetectionsHasAnEmptyIndicator) {
    PresentationRanker ranker(&scene_.kb_);
    // operator[] creates an empty entry for unit 5, while unit 4 has no entry at all; both must
    // still get an indicator.
    ranker.best_detections_copy_[5];  // present but empty
    ranker.rate_order_ = {4, 5};
    ranker.firing_indicator();
    // at() throws if the step left out a unit of rate_order_, so these also check that every
    // listed unit gets an entry.
    EXPECT_TRUE(ranker.smoothed_indicators_.at(4).empty());
    EXPECT_TRUE(ranker.smoothed_indicators_.at(5).empty());
}

TEST(HannSmooth, SingleMarkSpreadsOver49Bins) {
    std::vector<double> x(300, 0.0);
    x[100] = 1.0;
    // hann_smooth is static and is called without a ranker.
    const std::vector<double> s = PresentationRanker::hann_smooth(x, 50.0);
    ASSERT_EQ(s.size(), 300u);
    // At the mark the weight is cos(0) + 1 = 2; 25 bins off it is cos(π/2) + 1, 1 within rounding.
    EXPECT_EQ(s[100], 2.0);
    EXPECT_NEAR(s[75], 1.0, 1e-12);
    EXPECT_NEAR(s[125], 1.0, 1e-12);
    // Bin 51 is 49 bins from the mark, the farthest with a nonzero weight: 1 + cos(49π/50), small
    // but positive.
    EXPECT_NEAR(s[51], 2.0 * (1.0 + std::cos(49.0 * std::acos(-1.0) / 50.0)) / 2.0, 1e-15);
    EXPECT_GT(s[51], 0.0);
    // Bins 50 and 150 lie exactly w away, where the weight is cos(π) + 1; fabs lets either signed
    // zero pass.
    for (int i : {0, 50, 150, 151, 299}) EXPECT_EQ(std::fabs(s[i]), 0.0) << i;
}

TEST(HannSmooth, AgreesWithTheLiteralSumBitForBit) {
    // A fixed seed gives the same random inputs on every run.
    std::mt19937 rng(120);
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    // Lengths 0 and 1 and lengths below the window width exercise the clipped sum at both edges at
    // once.
    for (int n : {0, 1, 7, 60, 101, 250}) {
        std::vector<double> x(n);
        for (double& v : x) v = value(rng);
        EXPECT_EQ(PresentationRanker::hann_smooth(x, 50.0), literal_hann_smooth(x, 50.0)) << n;
        // A second half-width of 4 checks that the weights follow w rather than a fixed 50.
        EXPECT_EQ(PresentationRanker::hann_smooth(x, 4.0), literal_hann_smooth(x, 4.0)) << n;
    }
}

// ---------------------------------------------------------------------------
// Recording-wide values

struct SpanCase {
    std::string name;
    // Each pair is filed in the scene's run context through add_candidate.
    std::map<int, std::vector<std::pair<int, double>>> candidates;  // unit -> (time, certainty)
    // Expected span in seconds; 2e-5 turns samples at 50000 per second into seconds.
    double span;
};

void PrintTo(const SpanCase& c, std::ostream* out) { *out << c.name; }

// In ThreeTimes unit 1 gives only its first firing, 100, which unit 3 shares, so the distinct
// times are 100, 7000 and 50000 and the span is 49900 × 2e-5 = 0.998 s. In WithoutTheThreeLatest,
// 90000, 95000 and 99000 are left out, leaving 1000 to 80000, 1.58 s.
const std::vector<SpanCase> kSpanCases = {
    {"NoConfidentFiring", {{1, {{100, 0.7}, {200, 0.5}}}}, 0.0},
    {"OneUnit", {{1, {{100, 0.2}, {5000, 0.9}}}}, 0.0},
    // The first confident firing of each unit only; equal times once.
    {"ThreeTimes", {{1, {{100, 0.9}, {90000, 0.9}}}, {2, {{50000, 0.8}}}, {3, {{100, 0.71}}}, {4, {{7000, 0.75}}}},
     (50000 - 100) * 2e-5},
    {"WithoutTheThreeLatest",
     {{1, {{1000, 0.9}}}, {2, {{30000, 0.9}}}, {3, {{80000, 0.9}}}, {4, {{90000, 0.9}}}, {5, {{95000, 0.9}}},
      {6, {{99000, 0.9}}}},
     (80000 - 1000) * 2e-5},
};

class SpanTest : public TrainSceneTest, public testing::WithParamInterface<SpanCase> {};

TEST_P(SpanTest, SpreadOfConfidentRecruitment) {
    for (const auto& [unit, list] : GetParam().candidates)
        for (const auto& [time, certainty] : list) scene_.add_candidate(unit, time, certainty);
    PresentationRanker ranker(&scene_.kb_);
    // Read from the run context, not from the copy.
    ranker.best_detections_copy_[8][0] = TrainScene::firing(8, 0, 0.9);
    // The unit-8 firing at sample 0 in the copy would stretch each nonzero span back to 0 if it
    // were counted, so the exact match also shows the copy is ignored.
    EXPECT_EQ(ranker.confident_span(), GetParam().span);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpanTest, testing::ValuesIn(kSpanCases),
                         [](const testing::TestParamInfo<SpanCase>& info) { return info.param.name; });

TEST_F(TrimPartsTest, ReferenceRateIsTheThirdLowest) {
    PresentationRanker ranker(&scene_.kb_);
    ranker.median_ipis_ = {{1, 1000.0}, {2, 2000.0}, {3, 2500.0}, {4, 5000.0}};
    // Rates are 50000 / median; of 50, 25, 20 and 10 the result is 25.
    ranker.rate_order_ = {1, 2, 3, 4};  // rates 50, 25, 20, 10
    EXPECT_EQ(ranker.compute_rate_statistics(), 25.0);
    // With only units 2 and 3, at rates 25 and 20, the result is still 25, the faster of the two.
    ranker.rate_order_ = {2, 3};
    EXPECT_EQ(ranker.compute_rate_statistics(), 25.0);
}

// One row: scene level, amplitude of unit 2's template, span in seconds, and the expected
// amplitude_weight.
struct AmplitudeCase {
    std::string name;
    double level;
    double amplitude;  // largest template of the rate order; 0: none
    double span;
    double weight;
};

void PrintTo(const AmplitudeCase& c, std::ostream* out) { *out << c.name; }

// Worked: LowerBand at level 400 gives 1 + 154 × 0.0040650406504065045 × 2 ≈ 2.252; UpperBand at
// 600 gives 3 + 100 × 0.004 = 3.4; level 246 sits at the start of the lower band with exactly 1.0,
// and 240 falls below it with 0.
const std::vector<AmplitudeCase> kAmplitudeCases = {
    {"LargeTemplateMidLevel", 500.0, 4000.0, 0.0, 3.0},
    {"SmallTemplatesShortSpan", 300.0, 0.0, 0.5, 0.0},
    {"SmallTemplatesAbove275", 300.0, 3000.0, 1.0, 4.0},
    {"SmallTemplatesUpTo275", 260.0, 0.0, 2.0, 1.0 + (260.0 - 246.0) * 0.0040650406504065045 * 2.0},
    {"LowerBand", 400.0, 3600.0, 0.0, 1.0 + (400.0 - 246.0) * 0.0040650406504065045 * 2.0},
    {"UpperBand", 600.0, 3600.0, 0.0, 3.0 + (600.0 - 500.0) * 0.004},
    {"TemplateCloseToTheLevel", 260.0, 300.0, 2.0, 4.0},
    {"TemplateFarFromTheLevel", 260.0, 400.0, 2.0, 1.0 + (260.0 - 246.0) * 0.0040650406504065045 * 2.0},
    {"Level246", 246.0, 0.0, 2.0, 1.0},
    {"BelowTheBands", 240.0, 0.0, 2.0, 0.0},
    {"MidSizedTemplateAt200", 200.0, 1500.0, 2.0, 1.5},
    {"LargerTemplateAt200", 200.0, 1800.0, 2.0, 0.0},
    {"HighLevel", 800.0, 5000.0, 2.0, 4.0},
    // The small-template test applies at every level: no template is
    // looked at above 750, so the short span decides.
    {"HighLevelShortSpan", 800.0, 5000.0, 0.5, 0.0},
};

class AmplitudeTest : public TrainSceneTest, public testing::WithParamInterface<AmplitudeCase> {};

TEST_P(AmplitudeTest, Weight) {
    const AmplitudeCase& c = GetParam();
    scene_.set_level(c.level);
    // Unit 2 gets a template only for a positive amplitude, so rows with 0 leave it without one.
    if (c.amplitude > 0.0) scene_.set_template_amplitude(2, c.amplitude);
    // Unit 1's 100 template is always in the rate order, so the largest there is unit 2's whenever
    // that is set above 100.
    scene_.set_template_amplitude(1, 100.0);
    // At 9000 unit 6 is larger than every row's amplitude, so a weight that read it would differ
    // from the table.
    scene_.set_template_amplitude(6, 9000.0);  // not in the rate order
    PresentationRanker ranker(&scene_.kb_);
    // rate_order_ decides which templates count; unit 3 is given none.
    ranker.rate_order_ = {1, 2, 3};
    EXPECT_EQ(ranker.amplitude_weight(c.span), c.weight);
}

INSTANTIATE_TEST_SUITE_P(Cases, AmplitudeTest, testing::ValuesIn(kAmplitudeCases),
                         [](const testing::TestParamInfo<AmplitudeCase>& info) { return info.param.name; });

// One row: scene level, median interval of unit 4, span in seconds and the expected
// rate_ratio_weight.
struct RateWeightCase {
    std::string name;
    double level;
    double top_median;  // median interval of the fastest unit
    double span;
    double weight;
};

void PrintTo(const RateWeightCase& c, std::ostream* out) { *out << c.name; }

// The rate of a unit whose median interval is 1400 samples, about 35.71 per second.
const double kMidRate = 50000.0 / 1400.0;
// About 1.214: between the 1.5 of a rate-25 top unit and the 1.0 of a rate-50 top unit at high
// levels.
const double kMidV = 1.5 - (kMidRate - 30.0) * 0.5 * 0.1;

// Between: (1.5 - 1) × 750 × 0.0006666666666666666 + 1 = 1.25. LowLevel at 400 and a span of 1.1 s
// both give 1.0 whatever the top unit.
const std::vector<RateWeightCase> kRateWeightCases = {
    {"LowLevel", 400.0, 2000.0, 5.0, 1.0},
    {"HighLevelSlowTop", 2000.0, 2000.0, 5.0, 1.5},
    {"HighLevelFastTop", 2500.0, 1000.0, 5.0, 1.0},
    {"HighLevelMidTop", 2000.0, 1400.0, 5.0, kMidV},
    {"HighLevelShortSpan", 2000.0, 2000.0, 1.1, 1.0},
    {"Between", 1250.0, 2000.0, 5.0, (1.5 - 1.0) * (1250.0 - 500.0) * 0.0006666666666666666 + 1.0},
    {"BetweenMidTop", 800.0, 1400.0, 5.0, (kMidV - 1.0) * (800.0 - 500.0) * 0.0006666666666666666 + 1.0},
};

class RateWeightTest : public TrainSceneTest, public testing::WithParamInterface<RateWeightCase> {};

TEST_P(RateWeightTest, Weight) {
    const RateWeightCase& c = GetParam();
    scene_.set_level(c.level);
    PresentationRanker ranker(&scene_.kb_);
    // Unit 4's interval is the row's top; unit 5 at 5000 is slower and listed second.
    ranker.median_ipis_ = {{4, c.top_median}, {5, 5000.0}};
    ranker.rate_order_ = {4, 5};
    EXPECT_EQ(ranker.rate_ratio_weight(c.span), c.weight);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateWeightTest, testing::ValuesIn(kRateWeightCases),
                         [](const testing::TestParamInfo<RateWeightCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Onset factors

using FactorTest = TrainSceneTest;

TEST_F(FactorTest, LongSpanSpreadsFactorsOverRanks) {
    PresentationRanker ranker(&scene_.kb_);
    ranker.rate_order_ = {1, 2, 3, 4};
    ranker.span_ = 8.0;
    // With reference_rate_ NaN any use of it would make a factor NaN and fail the exact checks;
    // the factors rise by 0.75 per rank.
    ranker.reference_rate_ = kNaN;  // not looked at
    EXPECT_EQ(ranker.onset_factor(0), 1.0);
    EXPECT_EQ(ranker.onset_factor(1), 1.75);
    EXPECT_EQ(ranker.onset_factor(2), 2.5);
    EXPECT_EQ(ranker.onset_factor(3), 3.25);
}

TEST_F(FactorTest, FourUnitsUseTheFirstSegment) {
    scene_.set_level(500.0);
    scene_.set_template_amplitude(3, 4000.0);
    PresentationRanker ranker(&scene_.kb_);
    ranker.median_ipis_ = {{1, 1000.0}, {2, 2000.0}, {3, 2500.0}, {4, 5000.0}};
    ranker.rate_order_ = {1, 2, 3, 4};
    // 7.9 s is just under the 8 s of the previous test, so the weights and reference rate decide
    // the factors.
    ranker.span_ = 7.9;
    // The fields are filled in the order the factor reads them: reference rate 25 from rates 50,
    // 25, 20, 10, then amplitude weight 3.0 at level 500 with a 4000 template, then rate weight
    // 1.0.
    ranker.reference_rate_ = ranker.compute_rate_statistics();
    ranker.amplitude_weight_ = ranker.amplitude_weight(ranker.span_);
    ranker.rate_weight_ = ranker.rate_ratio_weight(ranker.span_);
    EXPECT_EQ(ranker.amplitude_weight_, 3.0);
    EXPECT_EQ(ranker.rate_weight_, 1.0);
    // Rank k of four gets k/3 × 2/6 + 1, so the top rank reaches 4/3.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ranker.onset_factor(k), k / 3.0 * (2.0 / 6.0) + 1.0) << k;
    EXPECT_NEAR(ranker.onset_factor(3), 1.3333333, 1e-7);
}

TEST_F(FactorTest, ReferenceRateOutsideTheRange) {
    scene_.set_level(500.0);
    PresentationRanker ranker(&scene_.kb_);
    ranker.rate_order_ = {1, 2, 3, 4};
    ranker.amplitude_weight_ = 3.0;
    ranker.rate_weight_ = 1.0;
    ranker.span_ = 1.0;
    // A negative or NaN reference rate gives factor 0, while 2000.5 gives 2.0 for rank 1.
    ranker.reference_rate_ = -1.0;
    EXPECT_EQ(ranker.onset_factor(1), 0.0);
    ranker.reference_rate_ = kNaN;
    EXPECT_EQ(ranker.onset_factor(1), 0.0);
    ranker.reference_rate_ = 2000.5;
    EXPECT_EQ(ranker.onset_factor(1), 2.0);
    // A NaN reference passed straight to rank_threshold still gives 1.0 for rank 1, not NaN.
    EXPECT_EQ(ranker.rank_threshold(1, kNaN), 1.0);
    ranker.amplitude_weight_ = 0.0;
    // A zero amplitude weight makes the threshold 0.
    EXPECT_EQ(ranker.rank_threshold(1, 20.0), 0.0);
}

TEST_F(FactorTest, ThreeSegmentsOfTwentyRanks) {
    // N = 20: q = 15, p = 17.
    for (double level : {600.0, 299.0}) {
        // At 600 the rate weight 1.2 is the base; 299 is below 300 and the base drops to 0.
        scene_.set_level(level);
        PresentationRanker ranker(&scene_.kb_);
        // Only the count of ranks is read; twenty zero ids give N = 20.
        ranker.rate_order_.assign(20, 0);
        ranker.amplitude_weight_ = 3.0;
        ranker.rate_weight_ = 1.2;
        const double base = level >= 300.0 ? 1.2 : 0.0;
        const double d = 3.0 - base;
        // Multiplying by these literals keeps each expected value bit-equal for EXPECT_EQ.
        const double sixth = 0.16666666666666666;
        const double third = 0.3333333333333333;
        // Worked at level 600: base 1.2 and d 1.8; rank 0 gives 1.2, rank 15 gives 1.8 / 6 + 1.2 =
        // 1.5, each rank past 15 adds 2d/3 - 0.5 = 0.7, and rank 19 ends at 3.0, the amplitude
        // weight.
        EXPECT_EQ(ranker.rank_threshold(0, 20.0), base);
        EXPECT_EQ(ranker.rank_threshold(15, 20.0), 15.0 / 15.0 * (d * sixth) + base);
        EXPECT_EQ(ranker.rank_threshold(16, 20.0), 1.0 / 1.0 * (d * 2.0 * third - 0.5) + (d * sixth + base));
        EXPECT_EQ(ranker.rank_threshold(17, 20.0), 2.0 / 1.0 * (d * 2.0 * third - 0.5) + (d * sixth + base));
        EXPECT_EQ(ranker.rank_threshold(19, 20.0), 2.0 / 2.0 * (d * third) + (d * 2.0 * third + base));
    }
}

TEST_F(FactorTest, ZeroDivisorsGiveNonFiniteFactors) {
    scene_.set_level(500.0);
    PresentationRanker ranker(&scene_.kb_);
    ranker.amplitude_weight_ = 3.0;
    ranker.rate_weight_ = 1.0;
    ranker.rate_order_ = {1};  // q = 0: 0 / 0
    EXPECT_TRUE(std::isnan(ranker.rank_threshold(0, 20.0)));
    // Only the count 8 is read; it sets q and p.
    ranker.rate_order_.assign(8, 0);  // q = 6, p = 7: (7 - 6) / 0
    EXPECT_TRUE(std::isinf(ranker.rank_threshold(7, 20.0)));
}

// ---------------------------------------------------------------------------
// Onsets

// Units 1 (median 2000, rate 25) and 2 (median 2500, rate 20) in that rate
// order, and confident first firings 9 s apart elsewhere in the recording:
// factors 1.0 and 2.5, thresholds 25 and 50, amplitude weight 4.0 at level 500.
class OnsetTest : public TrainSceneTest {
protected:
    // Two candidates of units 90 and 91, 450000 samples apart, give the 9 s span that the onset
    // steps read from the run context.
    void SetUp() override {
        scene_.set_level(500.0);
        scene_.add_candidate(90, 0, 0.9);
        scene_.add_candidate(91, 450000, 0.9);
        ranker_.median_ipis_ = {{1, 2000.0}, {2, 2500.0}};
        ranker_.rate_order_ = {1, 2};
    }
    // Built before SetUp runs, with a pointer to the scene's kb_, so scene changes made in SetUp
    // and in each test are seen when its steps run.
    PresentationRanker ranker_{&scene_.kb_};
};

struct FirstPassCase {
    std::string name;
    std::vector<double> unit1;
    std::vector<double> unit2;
    int onset1;
    int onset2;
};

void PrintTo(const FirstPassCase& c, std::ostream* out) { *out << c.name; }

// Takes the vector by value and returns the changed copy, so one step() result can seed several
// rows.
std::vector<double> with(std::vector<double> s, int bin, double value) {
    s[bin] = value;
    return s;
}

// Worked first pass: bin 80 is 40000 samples. With no bin above the threshold the onset is 1250
// samples after the previous one (1250, then 2500), and earlier bins are passed over, so step(400,
// 0, 100.0) gives 1500 and then 3000. In CappedOneSecondAfter unit 2 first rises at bin 200,
// 100000, and is held to 40000 + 50000.
const std::vector<FirstPassCase> kFirstPassCases = {
    // More than 1 s after a positive onset: capped at 1 s after it.
    {"CappedOneSecondAfter", step(400, 80, 100.0), step(400, 200, 100.0), 40000, 90000},
    {"WithinOneSecond", step(400, 80, 100.0), step(400, 150, 100.0), 40000, 75000},
    // 40 is above unit 1's threshold 25, not above unit 2's 50.
    {"ThresholdScalesWithRank", with(step(400, 150, 100.0), 100, 40.0), with(step(400, 150, 100.0), 120, 40.0),
     50000, 75000},
    {"NoBinAbove", step(400, 400, 100.0), step(400, 400, 100.0), 1250, 2500},
    {"MoreThan25msAfterThePrevious", step(400, 0, 100.0), step(400, 0, 100.0), 1500, 3000},
    {"EmptyIndicator", {}, step(400, 0, 100.0), 1250, 3000},
};

class FirstPassTest : public OnsetTest, public testing::WithParamInterface<FirstPassCase> {};

TEST_P(FirstPassTest, Onsets) {
    const FirstPassCase& c = GetParam();
    ranker_.smoothed_indicators_ = {{1, c.unit1}, {2, c.unit2}};
    ranker_.compute_onsets();
    EXPECT_EQ(ranker_.onsets_, (std::map<std::int32_t, std::int32_t>{{1, c.onset1}, {2, c.onset2}}));
    EXPECT_EQ(ranker_.onset_factors_, (std::map<std::int32_t, double>{{1, 1.0}, {2, 2.5}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstPassTest, testing::ValuesIn(kFirstPassCases),
                         [](const testing::TestParamInfo<FirstPassCase>& info) { return info.param.name; });

TEST_F(OnsetTest, FirstPassCapFromAPositivePreviousOnsetOnly) {
    // The single unit's previous onset is 0, not positive, so the 1 s cap does not apply and bin
    // 200 gives 100000.
    ranker_.median_ipis_ = {{1, 2000.0}};
    ranker_.rate_order_ = {1};
    ranker_.smoothed_indicators_ = {{1, step(400, 200, 100.0)}};
    ranker_.compute_onsets();
    EXPECT_EQ(ranker_.onsets_.at(1), 100000);
}

struct SecondPassCase {
    std::string name;
    int first_bin;  // of unit 1's indicator
    std::vector<std::pair<int, double>> detections;
    int onset;
};

void PrintTo(const SecondPassCase& c, std::ostream* out) { *out << c.name; }

// The first pass lands at first_bin × 500 (60 gives 30000, 40 gives 20000); the previous onset is
// 0, and 0.5 s is 25000 samples, so 21000 in NearThePreviousOnsetEnds is within it.
const std::vector<SecondPassCase> kSecondPassCases = {
    // 31000 is more than 0.5 s from 0: the certainty steps down to 0.15
    // without finding an earlier firing.
    {"LadderEndsAtTheSameFiring", 60, {{31000, 0.5}, {34000, 0.9}}, 31000},
    // The fifth step (0.20000000000000007) is above 0.2 and finds 30600,
    // but only the sixth ends the search, at 30200.
    {"FifthStepDoesNotEnd", 60, {{30200, 0.18}, {30600, 0.21}, {31000, 0.5}}, 30200},
    {"NearThePreviousOnsetEnds", 40, {{20500, 0.3}, {21000, 0.5}}, 21000},
    {"NothingConfidentAfterTheOnset", 60, {{29000, 0.9}, {31000, 0.1}}, 30000},
    {"StrictlyAfterTheOnset", 60, {{30000, 0.9}, {32000, 0.9}}, 32000},
};

class SecondPassTest : public OnsetTest, public testing::WithParamInterface<SecondPassCase> {};

TEST_P(SecondPassTest, MovesTheOnsetToAConfidentFiring) {
    const SecondPassCase& c = GetParam();
    ranker_.median_ipis_ = {{1, 2000.0}};
    ranker_.rate_order_ = {1};
    ranker_.smoothed_indicators_ = {{1, step(400, c.first_bin, 100.0)}};
    // The second pass reads the unit's firings from best_detections_copy_.
    for (const auto& [t, certainty] : c.detections) ranker_.best_detections_copy_[1][t] = TrainScene::firing(1, t, certainty);
    ranker_.compute_onsets();
    // compute_onsets fills amplitude_weight_ itself: 4.0 at level 500 with the 9 s span from
    // SetUp.
    EXPECT_EQ(ranker_.amplitude_weight_, 4.0);
    EXPECT_EQ(ranker_.onsets_.at(1), c.onset);
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondPassTest, testing::ValuesIn(kSecondPassCases),
                         [](const testing::TestParamInfo<SecondPassCase>& info) { return info.param.name; });

TEST_F(OnsetTest, SecondPassMeasuresFromThePreviousRefinedOnset) {
    // Unit 2's first pass lands at bin 100, 50000; its firing at 50500 is only 0.3 sure and is
    // passed over for 55500.
    ranker_.smoothed_indicators_ = {{1, step(400, 60, 100.0)}, {2, step(400, 100, 100.0)}};
    ranker_.best_detections_copy_[1][31000] = TrainScene::firing(1, 31000, 0.5);
    ranker_.best_detections_copy_[2][50500] = TrainScene::firing(2, 50500, 0.3);
    ranker_.best_detections_copy_[2][55500] = TrainScene::firing(2, 55500, 0.5);
    ranker_.compute_onsets();
    // 55500 is within 0.5 s of unit 1's refined 31000 (not of its first 30000).
    EXPECT_EQ(ranker_.onsets_, (std::map<std::int32_t, std::int32_t>{{1, 31000}, {2, 55500}}));
}

TEST_F(OnsetTest, WithoutAmplitudeWeightTheFirstFiringAfterTheOnsetEnds) {
    scene_.kb_.best_detections_.clear();  // span 0: amplitude weight 0, factor 0
    ranker_.median_ipis_ = {{1, 2000.0}};
    ranker_.rate_order_ = {1};
    // With factor 0 the threshold is 0, so a step of 1.0 still gives a first pass at bin 60,
    // 30000.
    ranker_.smoothed_indicators_ = {{1, step(400, 60, 1.0)}};
    ranker_.best_detections_copy_[1][30500] = TrainScene::firing(1, 30500, 0.05);
    ranker_.best_detections_copy_[1][31000] = TrainScene::firing(1, 31000, 0.5);
    ranker_.compute_onsets();
    EXPECT_EQ(ranker_.amplitude_weight_, 0.0);
    EXPECT_EQ(ranker_.onset_factors_.at(1), 0.0);
    EXPECT_EQ(ranker_.onsets_.at(1), 30500);
}

// ---------------------------------------------------------------------------
// Window ends

TEST_F(OnsetTest, WindowEndsMadeMonotoneByRecruitment) {
    scene_.set_level(200.0);  // threshold 0
    ranker_.median_ipis_ = {{1, 2000.0}, {2, 2000.0}, {3, 2000.0}, {4, 2000.0}, {5, 2000.0}};
    ranker_.rate_order_ = {1, 2, 3, 4, 5};
    // With threshold 0 every nonzero bin counts, whatever the factors.
    ranker_.onset_factors_ = {{1, 1.0}, {2, 1.0}, {3, 1.0}, {4, 1.0}, {5, 1.0}};
    // Last bins above zero: 100, 160, 120; unit 4 has the same onset as
    // unit 3 but a larger id, so it takes no part; unit 5 has no bins.
    ranker_.smoothed_indicators_ = {{1, with(std::vector<double>(300, 0.0), 100, 0.5)},
                                    {2, with(std::vector<double>(300, 0.0), 160, 0.5)},
                                    {3, with(std::vector<double>(300, 0.0), 120, 0.5)},
                                    {4, with(std::vector<double>(300, 0.0), 280, 0.5)},
                                    {5, {}}};
    // Raw ends are bin × 500: 50000, 80000, 60000 and 140000, and -500 for the empty unit 5. In
    // onset order 5, 1, 2, 3 each end is raised to the latest end of a unit recruited after it:
    // unit 3 keeps 60000, unit 2 keeps 80000, units 1 and 5 rise to 80000, and unit 4 keeps its
    // own 140000.
    ranker_.onsets_ = {{1, 1000}, {2, 2000}, {3, 3000}, {4, 3000}, {5, 500}};
    ranker_.compute_active_window();
    EXPECT_EQ(ranker_.window_ends_, (std::map<std::int32_t, std::int32_t>{
                                        {1, 80000}, {2, 80000}, {3, 60000}, {4, 140000}, {5, 80000}}));
}

struct WindowEndCase {
    std::string name;
    double level;
    // Unit 1's onset factor; the threshold scales with it.
    double factor;
    std::vector<double> indicator;
    int end;
};

void PrintTo(const WindowEndCase& c, std::ostream* out) { *out << c.name; }

// Worked: 25 × 2.0 × 0.75 = 37.5 and a bin must exceed it, so bin 3 at 37.5 does not count and bin
// 2, 1000, is last. With no bin above, the result is the last bin, index size - 1, so an empty
// indicator gives -500.
const std::vector<WindowEndCase> kWindowEndCases = {
    // Unit rate 25; threshold 25 x (2.0 x 0.75) = 37.5 from level 250 on.
    {"ThresholdFromTheFactor", 250.0, 2.0, {0.0, 40.0, 38.0, 37.5, 10.0}, 1000},
    {"ZeroThresholdBelow250", 249.0, 2.0, {0.0, 40.0, 38.0, 37.5, 10.0, 0.0}, 2000},
    {"NoneAboveGivesTheLastBin", 250.0, 2.0, {0.0, 1.0, 0.0}, 1000},
    {"NotANumberFactorGivesTheLastBin", 500.0, kNaN, {0.0, 1.0, 0.0, 0.0}, 1500},
    // Bin 29 stands for sample 14499: 29 x 0.01 x 50000 rounds below 14500.
    {"BinSampleOfTheLiteralProduct", 500.0, 0.0, with(std::vector<double>(40, 0.0), 29, 0.1), 14499},
    {"EmptyIndicator", 500.0, 1.0, {}, -500},
};

class WindowEndTest : public OnsetTest, public testing::WithParamInterface<WindowEndCase> {};

TEST_P(WindowEndTest, LastBinAboveTheThreshold) {
    const WindowEndCase& c = GetParam();
    scene_.set_level(c.level);
    ranker_.median_ipis_ = {{1, 2000.0}};
    ranker_.rate_order_ = {1};
    ranker_.onset_factors_ = {{1, c.factor}};
    ranker_.smoothed_indicators_ = {{1, c.indicator}};
    ranker_.onsets_ = {{1, 0}};
    ranker_.compute_active_window();
    EXPECT_EQ(ranker_.window_ends_.at(1), c.end);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowEndTest, testing::ValuesIn(kWindowEndCases),
                         [](const testing::TestParamInfo<WindowEndCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The whole call

using TrimTrainsTest = TrainSceneTest;

TEST_F(TrimTrainsTest, SingleUnitWithANotANumberFactor) {
    // One unit (N = 1), a 4000 template at level 500: amplitude weight 3.0,
    // span 0, reference rate 20: the factor is 0 / 0, every bin is above
    // its threshold. Onset: the first bin after sample 1250 (1500); the
    // second pass finds no firing above 0.4 after it. End: the last of the
    // 200 bins of a unit last detected at 2 s, sample 99500.
    scene_.set_level(500.0);
    // A 4000 template at level 500 gives amplitude weight 3.0, as in the factor tests.
    scene_.set_template_amplitude(5, 4000.0);
    // Candidates every 2500 samples up to 98500 mark every fifth bin; 98500 is 1.97 s, which
    // rounds to 2 s and 200 bins.
    for (int t = 1000; t <= 100000; t += 2500) scene_.add_candidate(5, t, 0.1);
    // 1000 and 1499 fall before the onset 1500, and 99501 and 99900 after the end 99500; the
    // expected times show both ends are kept.
    scene_.add_train(3, 5, {1000, 1499, 1500, 4000, 6500, 99500, 99501, 99900});
    PresentationRanker ranker(&scene_.kb_);
    ranker.trim_trains();
    EXPECT_TRUE(std::isnan(ranker.onset_factors_.at(5)));
    EXPECT_EQ(ranker.smoothed_indicators_.at(5).size(), 200u);
    EXPECT_EQ(ranker.onsets_.at(5), 1500);
    EXPECT_EQ(ranker.window_ends_.at(5), 99500);
    EXPECT_EQ(scene_.times(3), (std::vector<int>{1500, 4000, 6500, 99500}));
}

TEST_F(TrimTrainsTest, EmptiedTrainsLeaveTheMap) {
    // Unit 5 (median 3000) is marked in every bin from 1000 on: onset 1500,
    // end 99500. Unit 8 (median 20000, last in the rate order) has no
    // candidates: empty indicator, onset 1250 after unit 5's, end -500,
    // and as the latest recruited its end is not raised.
    scene_.set_level(500.0);
    scene_.set_template_amplitude(5, 4000.0);
    // Candidates every 500 samples from 1000 mark one bin each from bin 2 on.
    for (int t = 1000; t <= 100000; t += 500) scene_.add_candidate(5, t, 0.1);
    scene_.add_train(1, 5, {1000, 3000, 6000});
    scene_.add_train(2, 5, {500, 50000, 50100});  // unit 5 again: train 1's median is kept
    // Unit 8 has a train but no candidates, so its indicator is empty and its end of -500 drops
    // every firing of train 4.
    scene_.add_train(4, 8, {20000, 40000, 60000, 80000});
    scene_.add_train(6, 7, {});          // no firings
    scene_.add_train(7, 5, {200, 700});  // everything before the onset
    PresentationRanker ranker(&scene_.kb_);
    ranker.trim_trains();
    // Unit 7's train has no firings, and unit 7 is in neither median_ipis_ nor the rate order.
    EXPECT_EQ(ranker.median_ipis_, (std::map<std::int32_t, double>{{5, 3000.0}, {8, 20000.0}}));
    EXPECT_EQ(ranker.rate_order_, (std::vector<std::int32_t>{5, 8}));
    EXPECT_EQ(ranker.onsets_, (std::map<std::int32_t, std::int32_t>{{5, 1500}, {8, 2750}}));
    EXPECT_EQ(ranker.window_ends_, (std::map<std::int32_t, std::int32_t>{{5, 99500}, {8, -500}}));
    // Trains 4, 6 and 7 are left with no firings and leave the map; trains 1 and 2 stay.
    ASSERT_EQ(scene_.kb_.unit_trains_.size(), 2u);
    // Each train loses only its firing before 1500: 1000 from train 1 and 500 from train 2.
    EXPECT_EQ(scene_.times(1), (std::vector<int>{3000, 6000}));
    EXPECT_EQ(scene_.times(2), (std::vector<int>{50000, 50100}));
}

}  // namespace
