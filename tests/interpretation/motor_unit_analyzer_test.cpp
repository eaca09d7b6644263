/*
 * Tests the analysis step that picks, per candidate unit of the run, the template ids updated
 * often enough to have a long trail, cuts those templates around their peak, compares every pair
 * by similarity, lag and a cross-probability table, and writes the kept trails to a binary file.
 * AnalyzerTest builds a KnowledgeBase by hand with units, trail versions, active segments and
 * templates, and frees them in its destructor. The analysis results land in the knowledge base's
 * shared maps (pair_similarity_, template_lags_, cross_probabilities_, surface_records_), so the
 * tests read them there. Several tests check results bit for bit against a literal computation
 * written in the test (literal_similarity) or against CrossProbabilityGenerator run alone. The
 * trail-file tests call collect_units before write_trail, which also runs the template analysis,
 * and check the bytes, the error path and that no stray file is left.
 */
#include "interpretation/motor_unit_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "interpretation/cross_probability_generator.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/track.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/recording_data.h"
#include "support/in_process_run.h"
#include "support/test_support.h"

namespace {

using MCS = MultiChannelSignal;

// Compares the raw bit patterns rather than values, so 0.0 and -0.0 differ and a NaN matches only
// an identical NaN; the float-rounded similarity checks need this exactness.
bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// A run context holding just what the analysis reads: candidate units with
// their firings, template trails, the active segments and the templates.
// Everything made here is freed at the end; the id counters and the channel
// count are put back.
class AnalyzerTest : public ::testing::Test {
protected:
    // Units are owned through raw pointers and deleted here, while segments and the trail map are
    // reference counted and only released; this runs before saved_ and kb_ are destroyed.
    ~AnalyzerTest() override {
        for (auto& [id, unit] : kb_.candidate_units_) delete unit;
        for (DataSegment* s : kb_.active_segments_) s->release();
        if (kb_.template_trails_ != nullptr) kb_.template_trails_->release();
    }

    // Active segments starting at these samples (one channel, one sample).
    void set_segment_starts(const std::vector<int>& starts) {
        // Each segment gets the current list size as its index, so segments are numbered 0, 1, 2
        // in the order given.
        for (const int start : starts) {
            kb_.active_segments_.push_back(
                new DataSegment(MCS{{0.0}}, start, static_cast<int>(kb_.active_segments_.size()), 1.0, 1));
        }
    }

    // A candidate unit whose firings carry these (initial unit id, class
    // code) pairs, one sample apart from `first_time` on; of this run unless
    // another tag is given.
    CandidateUnit* add_unit(const std::vector<std::pair<int, int>>& firings, int first_time = 100,
                            std::optional<int> run_tag = std::nullopt) {
        // The unit's id_ is set by its constructor and becomes the map key below, so several units
        // in one test never collide.
        auto* unit = new CandidateUnit();
        unit->run_tag_ = run_tag.value_or(kb_.run_tag_);
        int time = first_time;
        // Class code 0 marks a firing that updated its template, 3 one that only matched and 2 one
        // stored as a new template; only class 0 counts towards the trail check.
        for (const auto& [id, code] : firings) {
            auto* d = new Detection();
            d->initial_unit_id = id;
            d->unit_id = id;
            d->class_code = code;
            d->time = time++;
            unit->track_.add(d);
            // The track took its own reference in add, so dropping the local one leaves the track
            // as the detection's holder.
            d->release();
        }
        kb_.candidate_units_[unit->id_] = unit;
        return unit;
    }

    // `count` stored versions of template id (segments 0 .. count - 1).
    void add_versions(int id, int count) {
        // The map is created lazily, so a test that never adds versions keeps template_trails_
        // null and exercises the no-map path.
        if (kb_.template_trails_ == nullptr) kb_.template_trails_ = new TemplateTrailMap();
        for (int s = 0; s < count; ++s) {
            MotorUnitTemplate t;
            t.id_ = id;
            t.segment_ = s;
            kb_.template_trails_->add(t);
        }
    }

    // Stores by value under the id, replacing any earlier template of the same id.
    void add_template(int id, const MCS& waveform) {
        MotorUnitTemplate t;
        t.id_ = id;
        t.waveform_ = waveform;
        kb_.templates_[id] = t;
    }

    // Declared before kb_, so it is built first and torn down last, after the knowledge base's own
    // cleanup.
    SavedProcessValues saved_;
    KnowledgeBase kb_;
};

// ---------------------------------------------------------------------------
// The trail check.

TEST_F(AnalyzerTest, MinTrailUpdatesFollowsTheSpanOfTheActiveSegments) {
    struct Case {
        std::vector<int> starts;
        const char* printed;  // d with six significant digits
        int expected;
    };
    // The printed d equals the span from the first to the last segment start divided by 50000,
    // plus 0.5: e.g. 1980000 / 50000 + 0.5 = 40.1. Below 40 gives 2, from 40 through 50 gives 4,
    // above 50 gives 6, and the negative span -1.5 also gives 6.
    const Case cases[] = {
        {{0, 1980000}, "40.1", 4},          // a 39.6 s span
        {{0, 500000}, "10.5", 2},           // 10 s
        {{0, 2750000}, "55.5", 6},          // 55 s
        {{0, 1975000}, "40", 4},            // exactly 40.0
        {{0, 1950000}, "39.5", 2},
        {{0, 2475000}, "50", 6},            // 50.00000000000001
        {{0, 2474999}, "50", 4},            // 49.99998
        {{1000, 7000, 1975000}, "39.98", 2},  // first and last only
        {{300}, "0.5", 2},                  // one segment
        {{100000, 0}, "-1.5", 6},           // a negative span
    };
    for (const Case& c : cases) {
        // A fresh knowledge base per case, since the segment list is what is being varied; the
        // fixture's kb_ is not touched.
        KnowledgeBase kb;
        for (const int start : c.starts)
            kb.active_segments_.push_back(new DataSegment(MCS{{0.0}}, start, 0, 1.0, 1));
        MotorUnitAnalyzer analyzer(&kb);
        // min_trail_updates prints its estimate, so stdout is captured both to keep the test quiet
        // and to check the exact text.
        testing::internal::CaptureStdout();
        const int m = analyzer.min_trail_updates();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m, c.expected) << c.printed;
        EXPECT_EQ(out, std::string("contraction is approximately ") + c.printed + " s\n");
        for (DataSegment* s : kb.active_segments_) s->release();
    }
}

TEST_F(AnalyzerTest, MinTrailUpdatesWithoutActiveSegmentsIsAnInvalidState) {
    MotorUnitAnalyzer analyzer(&kb_);
    // With no active segment there is no span to measure, so the call refuses instead of returning
    // a count.
    EXPECT_THROW(analyzer.min_trail_updates(), InvalidStateEx);
}

TEST_F(AnalyzerTest, TrailCheckTakesUpdatedIdsByCountAndPrintsItsLines) {
    set_segment_starts({0, 500000});  // d = 10.5 s: two versions needed
    // Ids 4 and 5 updated three times each, id 3 once; id 8 only matched
    // (class 3) and id 6 stored as a new template (class 2): not counted.
    add_unit({{5, 0}, {8, 3}, {4, 0}, {3, 0}, {5, 0}, {6, 2}, {4, 0}, {5, 0}, {4, 0}, {8, 3}});
    // Id 4 reaches exactly the two versions a 10.5 s span asks for; id 8 has five but is never
    // counted, because all its firings are class 3.
    add_versions(4, 2);
    add_versions(5, 1);
    add_versions(8, 5);
    MotorUnitAnalyzer analyzer(&kb_);
    testing::internal::CaptureStdout();
    const Track& track = kb_.candidate_units_.begin()->second->track_;
    const std::vector<std::int32_t> kept = analyzer.check_trail_occurrences(track);
    const std::string out = testing::internal::GetCapturedStdout();

    // The head is expected once per id checked, because each check calls min_trail_updates again
    // and reprints both lines.
    const std::string head = "contraction is approximately 10.5 s\nMAP min updates: 2\n";
    EXPECT_EQ(out, head + "ZUK# 4 has 2 instances in Template Trail.\tPASS!\n" +
                       head + "ZUK# 5 has 1 instances in Template Trail.\tinsufficient occurrences.\n" +
                       head + "ZUK# 3 has 0 instances in Template Trail.\tinsufficient occurrences.\n");
    // The kept ids come out by falling update count, ties by rising id: 4 and 5 both have three
    // updates and 4 is printed first.
    EXPECT_EQ(kept, (std::vector<std::int32_t>{4}));
    // Each passing id is also recorded as a one-element set in surface_records_, in the same
    // order.
    EXPECT_EQ(kb_.surface_records_, (std::vector<std::set<std::int32_t>>{{4}}));
}

TEST_F(AnalyzerTest, PassingUnitsAreListedUnitAfterUnitWithRepeats) {
    set_segment_starts({0, 2000000});  // d = 40.5 s: four versions needed
    add_unit({{7, 0}, {2, 0}, {2, 0}});  // 2 before 7
    add_unit({{9, 0}, {7, 0}});          // 7 before 9 (equal counts)
    add_unit({{11, 3}});                 // matched only
    add_versions(2, 4);
    add_versions(7, 6);
    add_versions(9, 4);
    MotorUnitAnalyzer analyzer(&kb_);
    testing::internal::CaptureStdout();
    const std::vector<std::int32_t> kept = analyzer.collect_passing_units();
    testing::internal::GetCapturedStdout();
    // Ids are not deduplicated across units: 7 passes in the first and the second unit and is
    // listed twice, each time with its own surface record.
    EXPECT_EQ(kept, (std::vector<std::int32_t>{2, 7, 7, 9}));
    EXPECT_EQ(kb_.surface_records_, (std::vector<std::set<std::int32_t>>{{2}, {7}, {7}, {9}}));
}

TEST_F(AnalyzerTest, WithoutATrailMapNoIdPasses) {
    set_segment_starts({0});
    add_unit({{3, 0}});
    MotorUnitAnalyzer analyzer(&kb_);
    testing::internal::CaptureStdout();
    // A null trail map counts as zero versions for every id, and a single segment still gives d =
    // 0.5 and a need of two, so id 3 fails.
    const std::vector<std::int32_t> kept = analyzer.collect_passing_units();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kept.empty());
    EXPECT_NE(out.find("ZUK# 3 has 0 instances in Template Trail.\tinsufficient occurrences.\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Cutting a template around its peak.

TEST(MotorUnitAnalyzerExtractTest, WindowAroundTheLargestMagnitude) {
    struct Case {
        int length, peak, w;
    };
    // The window runs from max(peak - w, 0) to peak + w, but when peak + w reaches the length it
    // ends at the length itself, one past the last sample, which is read as 0.0.
    const Case cases[] = {
        {10, 5, 2},  // inside: 3 .. 7
        {10, 1, 3},  // clamped at the start: 0 .. 4
        {10, 7, 2},  // ends on the last sample: 5 .. 9
        {10, 8, 2},  // reaches past it: 6 .. 10, the last read as 0.0
        {10, 8, 3},  // 5 .. 10
        {10, 9, 0},  // 9 .. 10
        {10, 4, 0},  // one sample
        {3, 1, 5},   // both ends: 0 .. 3
    };
    for (const Case& c : cases) {
        // Two channels; the peak is a negative sample on channel 1.
        MCS w(2, std::vector<double>(static_cast<std::size_t>(c.length)));
        for (int i = 0; i < c.length; ++i) {
            w[0][i] = 0.5 + 0.1 * i;
            w[1][i] = -0.25 * i;
        }
        // A negative sample on the second channel is still the peak, since the peak is taken by
        // magnitude over all channels.
        w[1][c.peak] = -20.0;
        MotorUnitTemplate t;
        t.waveform_ = w;
        const MCS cut = MotorUnitAnalyzer::extract_template(t, c.w);

        // Recomputes the expected window with the same clamping rules to check every case.
        const int first = std::max(c.peak - c.w, 0);
        const int last = c.peak + c.w >= c.length ? c.length : c.peak + c.w;
        ASSERT_EQ(cut.size(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(cut[ch].size(), static_cast<std::size_t>(last - first + 1)) << c.peak << " " << c.w;
            for (int i = first; i <= last; ++i)
                EXPECT_EQ(cut[ch][i - first], i < c.length ? w[ch][i] : 0.0) << c.peak << " " << c.w << " " << i;
        }
    }
}

TEST(MotorUnitAnalyzerExtractTest, EdgesAndErrors) {
    MotorUnitTemplate t;
    // A peak within w of the end: L - a + 1 samples, the last one 0.0.
    t.waveform_ = {{1.0, 2.0, 3.0, 9.0, 4.0}};
    // Peak 9.0 at index 3, w = 2: the window is 1 .. 5, and index 5 lies past the end, giving the
    // trailing 0.0.
    EXPECT_EQ(MotorUnitAnalyzer::extract_template(t, 2), (MCS{{2.0, 3.0, 9.0, 4.0, 0.0}}));
    // A waveform without channels gives an empty template.
    t.waveform_ = {};
    EXPECT_TRUE(MotorUnitAnalyzer::extract_template(t, 3).empty());
    t.waveform_ = {{1.0, 2.0}, {3.0}};
    // Channels of unequal length are rejected rather than padded.
    EXPECT_THROW(MotorUnitAnalyzer::extract_template(t, 1), LengthMismatchEx);
    t.waveform_ = {{1.0, 2.0}};
    // A negative half-width is rejected.
    EXPECT_THROW(MotorUnitAnalyzer::extract_template(t, -1), OutOfRangeEx);
}

// ---------------------------------------------------------------------------
// Similarity and lag of one pair.

// The similarity the literal way: the template shifted at the best index and
// two inner products, the band written out.
double literal_similarity(const MCS& t_o, const MCS& t_u) {
    // Correlation of o against u at every shift; the index of the best value picks the shift used
    // for the energy ratio.
    const std::vector<double> c_k = Correlator().correlate(t_o, t_u, 0);
    int k_best = 0;
    double best = -DBL_MAX;
    // The strict comparison keeps the first index when the maximum repeats, which the bit-for-bit
    // test relies on.
    for (std::size_t k = 0; k < c_k.size(); ++k)
        if (c_k[k] > best) {
            best = c_k[k];
            k_best = static_cast<int>(k);
        }
    const float c = static_cast<float>(c_k[k_best]);
    // o is laid at the best shift onto a signal of u's length, so the inner products below compare
    // equal-length signals.
    const MCS t_s = shift_template(k_best, t_o, sample_count(t_u));
    // The ratio is how much of u's energy the shifted o explains; both the correlation and the
    // ratio are narrowed to float before the band is applied.
    const float ratio = static_cast<float>(inner_product(t_s, t_u) / inner_product(t_u, t_u));
    float s = 0.0f;
    // Inside 0.75 .. 1.25 the correlation stands; above, it is scaled down by 1.25 / ratio; below,
    // it is scaled by ratio times the float nearest 4/3; a negative or NaN ratio leaves 0. E.g.
    // ratio 2.0 and c 1.0 give 0.625.
    if (0.75f <= ratio && ratio <= 1.25f)
        s = c;
    else if (ratio > 1.25f)
        s = c * 1.25f / ratio;
    else if (0.0f <= ratio && ratio < 0.75f)
        s = (ratio * c) * 1.3333334f;
    return static_cast<double>(s);
}

TEST_F(AnalyzerTest, SimilarityOfOneSamplePairsFollowsTheBand) {
    struct Case {
        double o, u;
        float ratio;  // o / u
    };
    const Case cases[] = {
        {1.0, 1.0, 1.0f}, {2.0, 1.0, 2.0f},   {1.0, 2.0, 0.5f},   {0.75, 1.0, 0.75f},
        {1.25, 1.0, 1.25f}, {1.3, 1.0, 1.3f}, {0.7, 1.0, 0.7f}, {-1.0, 1.0, -1.0f},
    };
    MotorUnitAnalyzer analyzer(&kb_);
    for (const Case& c : cases) {
        // The correlation of one sample with another, as the correlator
        // normalises it.
        const float e_u = static_cast<float>(c.u * c.u);
        // For one-sample signals the correlation is o·u over the float-rounded root of the
        // energies, so it is ±1 up to rounding with the sign of o·u; the case -1 against 1 thus
        // has a negative ratio and expects 0.
        const double d = static_cast<float>(std::sqrt(static_cast<double>(e_u) * (c.o * c.o)));
        const float corr = static_cast<float>(c.o * c.u / d);
        float expected = 0.0f;
        if (c.ratio >= 0.75f && c.ratio <= 1.25f)
            expected = corr;
        else if (c.ratio > 1.25f)
            expected = corr * 1.25f / c.ratio;
        else if (c.ratio >= 0.0f)
            expected = (c.ratio * corr) * 1.3333334f;
        std::int32_t lag = 99;
        // The third argument is u's id and the fourth o's id; the table is stored under
        // [fourth][third], here [1][2].
        const double s = analyzer.template_similarity({{c.o}}, {{c.u}}, 2, 1, lag);
        EXPECT_TRUE(same_bits(s, static_cast<double>(expected))) << c.o << " / " << c.u << ": " << s;
        EXPECT_EQ(lag, 0);
    }
}

TEST_F(AnalyzerTest, TemplatesWithoutEnergyHaveSimilarityZero) {
    MotorUnitAnalyzer analyzer(&kb_);
    const MCS zero = {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    const MCS some = {{0.0, 1.0, -2.0}, {0.5, 0.0, 1.0}};
    const std::pair<MCS, MCS> pairs[] = {{zero, zero}, {some, zero}, {zero, some}};
    for (const auto& [t_o, t_u] : pairs) {
        std::int32_t lag = 99;
        const double s = analyzer.template_similarity(t_o, t_u, 2, 1, lag);
        // Zero energy must not leak a division by zero into the result; every such pair yields
        // exactly 0.
        EXPECT_FALSE(std::isnan(s));
        EXPECT_EQ(s, 0.0);
    }
}

TEST_F(AnalyzerTest, EmptyTemplatesGiveSimilarityZeroLagZeroAndAnEmptyTable) {
    MotorUnitAnalyzer analyzer(&kb_);
    // A table left from earlier under [1][2] is overwritten by the empty table that empty
    // templates give.
    kb_.cross_probabilities_[1][2] = {{0, 0.5}};
    std::int32_t lag = 99;
    EXPECT_EQ(analyzer.template_similarity({}, {}, 2, 1, lag), 0.0);
    EXPECT_EQ(lag, 0);
    EXPECT_TRUE(kb_.cross_probabilities_[1][2].empty());
}

TEST_F(AnalyzerTest, LagIsTheDistanceOfThePeaksAtTheBestShift) {
    // o: an impulse at sample 2 on channel 0 (its signed peak), nothing on
    // channel 1. u: an impulse at sample 0 on channel 0 and a larger one at
    // sample 4 on channel 1 (its signed peak). Only u's channel-0 impulse
    // meets o's, at the shift that lays u's sample 0 on o's sample 2; u's
    // peak then falls on o's sample 6, four after o's peak.
    const MCS o = {{0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}};
    const MCS u = {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 3}};
    MotorUnitAnalyzer analyzer(&kb_);
    std::int32_t lag = 0;
    // With u's id 9 and o's id 7, the table goes under [7][9].
    const double s = analyzer.template_similarity(o, u, 9, 7, lag);
    EXPECT_EQ(lag, 4);
    // c = 1 / sqrt(energy of u (10) x energy of o (1)); o laid onto u
    // explains 1 of u's energy 10: ratio 0.1.
    const float c = static_cast<float>(1.0 / static_cast<double>(static_cast<float>(std::sqrt(10.0))));
    // Expected value: ratio 0.1 lies below 0.75, so the band scales c by 0.1 and then by the float
    // near 4/3.
    EXPECT_TRUE(same_bits(s, static_cast<double>((0.1f * c) * 1.3333334f))) << s;
    // The reverse pair: the shift lays o's sample 2 on u's sample 0.
    analyzer.template_similarity(u, o, 7, 9, lag);
    EXPECT_EQ(lag, -4);
    // Each call stored its table under [o][u].
    EXPECT_EQ(kb_.cross_probabilities_[7].count(9), 1u);
    EXPECT_EQ(kb_.cross_probabilities_[9].count(7), 1u);
    // Twelve shifts for an 8-sample o and a 5-sample u: 8 + 5 - 1.
    EXPECT_EQ(kb_.cross_probabilities_[7][9].size(), 12u);
}

TEST_F(AnalyzerTest, LagIsZeroForTheSameShapeAtAnyShift) {
    // The same shape padded with zeros on either side moves the best shift but not where the peaks
    // meet, so the lag stays 0 in both directions.
    const std::vector<double> shape = {0.2, -1.0, 3.0, 1.5, -0.5};
    for (int before = 0; before < 4; ++before)
        for (int after = 0; after < 3; ++after) {
            MCS o(1);
            o[0].assign(static_cast<std::size_t>(before), 0.0);
            o[0].insert(o[0].end(), shape.begin(), shape.end());
            o[0].insert(o[0].end(), static_cast<std::size_t>(after), 0.0);
            MotorUnitAnalyzer analyzer(&kb_);
            std::int32_t lag = 99;
            analyzer.template_similarity(o, {shape}, 2, 1, lag);
            EXPECT_EQ(lag, 0) << before << " " << after;
            analyzer.template_similarity({shape}, o, 1, 2, lag);
            EXPECT_EQ(lag, 0) << before << " " << after;
        }
}

TEST_F(AnalyzerTest, SimilarityAndTableMatchTheLiteralComputationBitForBit) {
    std::mt19937 rng(105);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    std::uniform_int_distribution<int> length(1, 30);
    MotorUnitAnalyzer analyzer(&kb_);
    for (int trial = 0; trial < 60; ++trial) {
        const int channels = 1 + trial % 4;
        MCS o(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(length(rng))));
        MCS u(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(length(rng))));
        for (auto* t : {&o, &u})
            for (auto& ch : *t)
                for (double& v : ch) v = value(rng);
        // Every fifth trial uses a scaled copy with factors 0.5, 0.75, 1.0, 1.25, 1.5 and 1.75
        // (repeating from trial 30), so the ratio falls in each branch of the band.
        if (trial % 5 == 0) {
            // Scaled copies, so that every band is reached.
            u = o;
            for (auto& ch : u)
                for (double& v : ch) v *= 0.5 + 0.05 * (trial % 30);
        }
        std::int32_t lag = 0;
        const double s = analyzer.template_similarity(o, u, 2, 1, lag);
        EXPECT_TRUE(same_bits(s, literal_similarity(o, u))) << "trial " << trial;

        // The stored table is the one the generator builds alone.
        KnowledgeBase alone;
        // The analyzer's stored table must equal what the generator builds from the same
        // correlation and TRAIL_TOLERANCE into an empty knowledge base.
        CrossProbabilityGenerator(&alone, Correlator().correlate(o, u, 0), TRAIL_TOLERANCE).generate(o, u, 2, 1);
        EXPECT_EQ(kb_.cross_probabilities_[1][2], alone.cross_probabilities_[1][2]) << "trial " << trial;
    }
}

// ---------------------------------------------------------------------------
// The whole analysis.

class AnalyseTemplatesTest : public AnalyzerTest {
protected:
    void SetUp() override {
        // 100000 / 50000 + 0.5 = 2.5 s, below 40, so each id needs two trail versions.
        set_segment_starts({0, 100000});  // 2.5 s: two versions needed
        add_template(7, {{0, 0, 1, 3, -2, 0, 0, 1, 0, 0}, {0, 1, 2, 1, 0, 0, 0, 0, 0, 0}});
        add_template(9, {{0, 0, 0, 0, 2, 6, -4, 0, 2, 0}, {0, 0, 0, 2, 4, 2, 0, 0, 0, 0}});
        add_template(5, {{1, 2, 3, 4, 5, 4, 3, 2, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
        // A stale lag entry that the analysis must clear; tests checking template_lags_ would fail
        // if it survived.
        kb_.template_lags_[3][4] = 12;  // from an earlier call: replaced
    }

    void analyse(int w) {
        MotorUnitAnalyzer analyzer(&kb_);
        testing::internal::CaptureStdout();
        analyzer.analyse_templates(w);
        testing::internal::GetCapturedStdout();
    }

    // Template id -> its cut, as the analysis makes it.
    MCS cut(int id, int w) { return MotorUnitAnalyzer::extract_template(kb_.templates_.at(id), w); }
};

TEST_F(AnalyseTemplatesTest, TwoKeptTemplatesGiveBothOrderedPairs) {
    // Only id 9 counts in this unit, since 5 is class 3 here.
    add_unit({{9, 0}, {5, 3}});
    // Ids 5 and 7 tie at one update each, so 5 is checked first and fails on versions; 7 passes.
    add_unit({{7, 0}, {5, 0}});  // 5 has too few versions
    add_versions(7, 2);
    add_versions(9, 3);
    add_versions(5, 1);
    analyse(2);

    // Similarity and lag hold only the two cross pairs, while the cross-probability tables also
    // include each template against itself, hence two tables per id.
    ASSERT_EQ(kb_.pair_similarity_.size(), 2u);
    ASSERT_EQ(kb_.pair_similarity_[7].size(), 1u);
    ASSERT_EQ(kb_.pair_similarity_[9].size(), 1u);
    ASSERT_EQ(kb_.template_lags_.size(), 2u);
    ASSERT_EQ(kb_.template_lags_[7].size(), 1u);
    ASSERT_EQ(kb_.template_lags_[9].size(), 1u);
    ASSERT_EQ(kb_.cross_probabilities_.size(), 2u);
    ASSERT_EQ(kb_.cross_probabilities_[7].size(), 2u);
    ASSERT_EQ(kb_.cross_probabilities_[9].size(), 2u);

    // Each value is the pair's own, stored under [o][u]: 7's cut laid under
    // 9's, and the other way round, computed afresh.
    KnowledgeBase other;
    MotorUnitAnalyzer fresh(&other);
    for (const auto& [o, u] : {std::pair{7, 9}, std::pair{9, 7}, std::pair{7, 7}, std::pair{9, 9}}) {
        std::int32_t lag = 0;
        // The fresh analyzer gets the cuts in the same argument order the analysis uses, with u's
        // id before o's id.
        const double s = fresh.template_similarity(cut(o, 2), cut(u, 2), u, o, lag);
        if (o != u) {
            EXPECT_TRUE(same_bits(kb_.pair_similarity_[o][u], s)) << o << " " << u;
            EXPECT_EQ(kb_.template_lags_[o][u], lag) << o << " " << u;
        }
        EXPECT_EQ(kb_.cross_probabilities_[o][u], other.cross_probabilities_[o][u]) << o << " " << u;
    }
    // The measure is not symmetric: the ratio divides by u's energy, so swapping the pair changes
    // it.
    EXPECT_NE(kb_.pair_similarity_[7][9], kb_.pair_similarity_[9][7]);
    // Kept ids follow unit order (the unit of 9 first), not id order.
    EXPECT_EQ(kb_.surface_records_, (std::vector<std::set<std::int32_t>>{{9}, {7}}));
}

TEST_F(AnalyseTemplatesTest, OneKeptTemplateGetsTheSingleLagEntryAndItsOwnTable) {
    add_unit({{9, 0}});
    add_versions(9, 2);
    analyse(3);
    // With exactly one kept template the lag map gets a single 0 → 0 entry keyed by 0 rather than
    // by the template id.
    EXPECT_EQ(kb_.template_lags_, (std::map<std::int32_t, std::map<std::int32_t, std::int32_t>>{{0, {{0, 0}}}}));
    EXPECT_TRUE(kb_.pair_similarity_.empty());
    ASSERT_EQ(kb_.cross_probabilities_.size(), 1u);
    ASSERT_EQ(kb_.cross_probabilities_[9].size(), 1u);
    // Peak at 5, w = 3: the cut is samples 2 .. 8, so 13 shifts.
    EXPECT_EQ(kb_.cross_probabilities_[9][9].size(), 13u);
    // The shift keys start at -(7 - 1) for a 7-sample cut.
    EXPECT_EQ(kb_.cross_probabilities_[9][9].begin()->first, -6);
}

TEST_F(AnalyseTemplatesTest, ATemplateKeptTwiceCountsAsTwo) {
    add_unit({{7, 0}});
    add_unit({{7, 0}});
    add_versions(7, 2);
    analyse(2);
    // Keeping 7 twice gives a kept list of two, so the single-template entry is not made, yet no
    // lag or similarity is stored because both entries are the same id.
    EXPECT_TRUE(kb_.template_lags_.empty());
    EXPECT_TRUE(kb_.pair_similarity_.empty());
    ASSERT_EQ(kb_.cross_probabilities_.size(), 1u);
    EXPECT_EQ(kb_.cross_probabilities_[7].count(7), 1u);
    EXPECT_EQ(kb_.cross_probabilities_[7].size(), 1u);
}

TEST_F(AnalyseTemplatesTest, NoKeptTemplateLeavesEmptyMaps) {
    add_unit({{7, 0}, {9, 3}});
    add_versions(7, 1);
    analyse(2);
    // The old lag entry is cleared even when nothing is kept.
    EXPECT_TRUE(kb_.template_lags_.empty());
    EXPECT_TRUE(kb_.pair_similarity_.empty());
    EXPECT_TRUE(kb_.cross_probabilities_.empty());
    EXPECT_TRUE(kb_.surface_records_.empty());
}

TEST_F(AnalyseTemplatesTest, AKeptIdWithoutATemplateIsNotFound) {
    add_unit({{8, 0}});
    add_versions(8, 2);
    const std::size_t templates_before = kb_.templates_.size();
    MotorUnitAnalyzer analyzer(&kb_);
    testing::internal::CaptureStdout();
    EXPECT_THROW(analyzer.analyse_templates(2), NotFoundEx);
    testing::internal::GetCapturedStdout();
    // The lookup of a missing template must not insert a default one into templates_.
    EXPECT_EQ(kb_.templates_.size(), templates_before);
}

TEST(MotorUnitAnalyzerTest, NeedsARunContextAndTakesItsTag) {
    EXPECT_THROW(MotorUnitAnalyzer(nullptr), NullPointerEx);
    KnowledgeBase kb;
    kb.run_tag_ = 1;
    // The analyzer copies the run tag at construction; collect_units uses it to pick this run's
    // units.
    EXPECT_EQ(MotorUnitAnalyzer(&kb).run_tag_, 1);
}

// ---------------------------------------------------------------------------
// The units of the run and the template trail file.

TEST_F(AnalyzerTest, UnitsOfTheRunAreKeyedByTheirFirstFiring) {
    // Units whose tag differs from this one, and units without firings, are left out of the
    // collection.
    kb_.run_tag_ = 1;
    CandidateUnit* late = add_unit({{7, 3}, {3, 3}}, 500);
    CandidateUnit* early = add_unit({{3, 3}}, 200);
    CandidateUnit* early_too = add_unit({{9, 3}}, 200);  // equal key: after `early`
    add_unit({{11, 3}}, 50, 0);                          // another pass's unit
    add_unit({}, 10);                                    // no firing
    MotorUnitAnalyzer analyzer(&kb_);
    analyzer.collect_units();
    const std::vector<std::pair<double, Track*>> expected = {
        {200.0, &early->track_}, {200.0, &early_too->track_}, {500.0, &late->track_}};
    const std::vector<std::pair<double, Track*>> got(analyzer.tracks_by_first_firing_.begin(),
                                                     analyzer.tracks_by_first_firing_.end());
    // Keys are first-firing times as doubles; equal keys keep insertion order, so early precedes
    // early_too.
    EXPECT_EQ(got, expected);
}

// The bytes of the trail file written out by hand, little-endian.
struct Bytes {
    std::string data;
    template <typename T>
    Bytes& put(T v) {
        // Copies the value's raw bytes in host order, matching how the file stores each field.
        char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        data.append(raw, sizeof(T));
        return *this;
    }
};

MotorUnitTemplate trail_version(int id, int segment, int last_firing, double mean_ipi, bool updated,
                                const MCS& waveform, const std::vector<Interval>& support) {
    MotorUnitTemplate t;
    t.id_ = id;
    t.segment_ = segment;
    t.last_firing_ = last_firing;
    t.mean_ipi_ = mean_ipi;
    t.updated_ = updated;
    t.waveform_ = waveform;
    t.shape_first_ = 0;
    // The shape range covers the whole of channel 0, from 0 to its last index.
    t.shape_last_ = static_cast<int>(waveform[0].size()) - 1;
    t.support_intervals_ = support;
    return t;
}

class TrailFileTest : public AnalyzerTest {
protected:
    void SetUp() override {
        kb_.run_tag_ = 1;
        kb_.template_trails_ = new TemplateTrailMap();
        // The file sits inside a temporary folder so the tests can count every entry the write
        // leaves there.
        name_ = dir_ / "rec.1.trail";
    }

    // Three trails: id 3 in segments 1 and 4, id 9 in segment 2, id 11.
    void add_trails() {
        kb_.template_trails_->add(trail_version(3, 4, 900, 0.0625, false, {{0.5, 1.0, -1.0}}, {{0, 2, false}}));
        kb_.template_trails_->add(trail_version(3, 1, 100, 0.05, true, {{1.5, -2.0, 0.25}}, {{0, 2, false}}));
        kb_.template_trails_->add(
            trail_version(9, 2, 300, 0.1, true, {{1.0, 2.0}, {3.0, 4.0}}, {{0, 1, false}, {1, 1, false}}));
        kb_.template_trails_->add(trail_version(11, 0, 40, 0.2, true, {{7.0}}, {{0, 0, false}}));
    }

    bool write(int w = 2) {
        MotorUnitAnalyzer analyzer(&kb_);
        analyzer.collect_units();
        // collect_units must come first: write_trail takes its ids from the collected tracks and
        // returns false when the file cannot be written.
        return analyzer.write_trail(name_, w);
    }

    TempFolder dir_;
    std::string name_;
};

TEST_F(TrailFileTest, HeaderCountsTheIdsOfTheRunsUnitsThenTheirRecords) {
    add_trails();
    // By first firing: unit 2 (ids 3, 9), then unit 1 (7, 3, 7, 5): four
    // distinct ids, though 7 and 5 have no trail and only three records
    // follow. Unit 3 (id 11) is another pass's.
    add_unit({{7, 3}, {3, 3}, {7, 3}, {5, 3}}, 500);
    add_unit({{3, 3}, {9, 3}}, 200);
    add_unit({{11, 3}}, 50, 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(write());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Bytes expected;
    // The header counts distinct ids over this run's units (3, 9, 7, 5), not the records that
    // follow.
    expected.put<std::uint32_t>(4);
    // Trail 3, segment 1, then segment 4; then trail 9.
    expected.put<std::int32_t>(3).put<std::int32_t>(1).put<std::int32_t>(100).put<double>(0.05).put<std::uint8_t>(1);
    // Two unsigned counts, which these waveforms make equal (one channel and one interval here,
    // two of each for trail 9), then each support interval as two int32 bounds.
    expected.put<std::uint32_t>(1).put<std::uint32_t>(1).put<std::int32_t>(0).put<std::int32_t>(2);
    // The sample count per channel, then every sample narrowed to float, channel after channel.
    expected.put<std::uint32_t>(3).put<float>(1.5f).put<float>(-2.0f).put<float>(0.25f);
    expected.put<std::int32_t>(3).put<std::int32_t>(4).put<std::int32_t>(900).put<double>(0.0625);
    expected.put<std::uint8_t>(0);
    expected.put<std::uint32_t>(1).put<std::uint32_t>(1).put<std::int32_t>(0).put<std::int32_t>(2);
    expected.put<std::uint32_t>(3).put<float>(0.5f).put<float>(1.0f).put<float>(-1.0f);
    expected.put<std::int32_t>(9).put<std::int32_t>(2).put<std::int32_t>(300).put<double>(0.1).put<std::uint8_t>(1);
    expected.put<std::uint32_t>(2).put<std::uint32_t>(2);
    expected.put<std::int32_t>(0).put<std::int32_t>(1).put<std::int32_t>(1).put<std::int32_t>(1);
    expected.put<std::uint32_t>(2).put<float>(1.0f).put<float>(2.0f).put<float>(3.0f).put<float>(4.0f);
    // 4 header bytes, two single-channel records of 53 bytes each, and one two-channel record of
    // 65: 175 in all.
    ASSERT_EQ(expected.data.size(), 4u + 2 * (33 + 8 + 12) + (33 + 16 + 16));
    EXPECT_EQ(read_file(name_), expected.data);
    // Nothing but the file itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()),
              1);
}

TEST_F(TrailFileTest, WithoutAUnitOfTheRunOnlyTheCountIsWritten) {
    struct Case {
        const char* name;
        bool trails;
        bool other_pass_unit;
    };
    const Case cases[] = {{"no unit", true, false}, {"another pass's unit", true, true}, {"no trail map", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Units from the previous case are deleted first so each case starts with only the units
        // it adds.
        for (auto& [id, unit] : kb_.candidate_units_) delete unit;
        kb_.candidate_units_.clear();
        if (c.trails) add_trails();
        if (!c.trails && kb_.template_trails_ != nullptr) {
            kb_.template_trails_->release();
            kb_.template_trails_ = nullptr;
        }
        if (c.other_pass_unit) add_unit({{3, 3}, {9, 3}}, 200, 0);
        kb_.template_lags_[3][4] = 12;  // replaced by the analysis
        EXPECT_TRUE(write());
        // With no unit of this run there is no id to count, so the file holds a zero count and
        // nothing else.
        EXPECT_EQ(read_file(name_), std::string(4, '\0'));
        // The analysis still ran and replaced the stale lag entry even though nothing was written.
        EXPECT_TRUE(kb_.template_lags_.empty());
    }
}

TEST_F(TrailFileTest, UnwritableFileIsReportedAndTheAnalysisStillRuns) {
    struct Case {
        const char* name;
        bool folder;  // a folder of that name, else a link to a full device
        std::string reason_start;
    };
    const Case cases[] = {{"a folder of that name", true, "cannot rename "},
                          {"a full device", false, "write error: No space left on device"}};
    add_trails();
    set_segment_starts({0, 100000});  // two versions needed
    add_template(9, {{0, 0, 1, 3, -2, 0, 0, 1, 0, 0}, {0, 1, 2, 1, 0, 0, 0, 0, 0, 0}});
    add_template(3, {{0, 0, 0, 0, 2, 6, -4, 0, 2, 0}, {0, 0, 0, 2, 4, 2, 0, 0, 0, 0}});
    kb_.template_trails_->add(
        trail_version(9, 6, 800, 0.1, true, {{2.0, 1.0}, {0.5, 4.0}}, {{0, 1, false}, {0, 0, false}}));
    add_unit({{3, 0}, {9, 0}}, 200);

    // The writable case's results, to compare with.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(write());
    testing::internal::GetCapturedStdout();
    // Snapshots of the writable run, to show that a failed write changes none of the analysis
    // results.
    const auto lags = kb_.template_lags_;
    const auto similarity = kb_.pair_similarity_;
    const auto tables = kb_.cross_probabilities_;
    const auto records = kb_.surface_records_;
    ASSERT_EQ(similarity.size(), 2u);
    // The good file is removed so that each failing case can put its own obstacle under the same
    // name.
    std::filesystem::remove(name_);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb_.template_lags_.clear();
        kb_.pair_similarity_.clear();
        kb_.cross_probabilities_.clear();
        kb_.surface_records_.clear();
        if (c.folder) {
            std::filesystem::create_directory(name_);
            write_file(name_ + "/keep", "k");
        } else {
            // Writes to /dev/full fail with no space left, giving a write error rather than an
            // open error.
            std::filesystem::create_symlink("/dev/full", name_);
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(write());
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // The message must start with this prefix (rfind at 0) and stay on one line.
        EXPECT_EQ(err.rfind("Cannot write the template trail file " + name_ + ": " + c.reason_start, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        // No regular file is left under the name and no side file appears in the folder: the
        // single entry is the obstacle itself.
        EXPECT_FALSE(std::filesystem::is_regular_file(name_));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                std::filesystem::directory_iterator()),
                  1);
        // The analysis results are the same as in the writable run, so writing and analysing are
        // independent.
        EXPECT_EQ(kb_.template_lags_, lags);
        EXPECT_EQ(kb_.pair_similarity_, similarity);
        EXPECT_EQ(kb_.cross_probabilities_, tables);
        EXPECT_EQ(kb_.surface_records_, records);
        // Removes the folder or link so the next case starts from an empty name.
        std::filesystem::remove_all(name_);
    }
}

TEST_F(TrailFileTest, RecordThatCannotBeEncodedLeavesNoFile) {
    add_trails();
    write_file(name_, "an earlier run's file");
    // An empty support interval cannot be written.
    kb_.template_trails_->add(trail_version(9, 5, 700, 0.1, true, {{1.0}}, {{0, 0, true}}));
    add_unit({{9, 3}}, 200);
    EXPECT_THROW(write(), EmptyIntervalEx);
    // The earlier file is kept unchanged when encoding fails partway, and no partial file is left
    // beside it.
    EXPECT_EQ(read_file(name_), "an earlier run's file");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()),
              1);
}

TEST_F(AnalyzerTest, SurfaceSignalIsTheRecordingAt50kHzItself) {
    MotorUnitAnalyzer analyzer(&kb_);
    // With no recording set, the call throws instead of returning a reference to nothing.
    EXPECT_THROW(analyzer.get_surface_signal(), NullPointerEx);
    RecordingData recording;
    recording.upsampled_ = {{1.0, 2.0}, {3.0, 4.0}};
    kb_.recording_ = &recording;
    // The same address proves the upsampled signal is handed out by reference, not copied.
    EXPECT_EQ(&analyzer.get_surface_signal(), &recording.upsampled_);
    // Cleared before the local recording goes out of scope, so kb_ never holds a pointer to a
    // destroyed object.
    kb_.recording_ = nullptr;
}

}  // namespace
