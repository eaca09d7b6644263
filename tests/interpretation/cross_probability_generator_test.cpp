#include "interpretation/cross_probability_generator.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

namespace {

using MCS = MultiChannelSignal;
using Table = std::map<int, double>;

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

bool same_tables(const Table& x, const Table& y) {
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_bits(i->second, j->second)) return false;
    return true;
}

// The table built the literal way: one shifted template and two inner
// products per correlation index, the band written out in float.
Table literal_table(const std::vector<double>& correlation, const MCS& a, const MCS& b, float tolerance) {
    int k_best = 0;
    double best = -DBL_MAX;
    for (std::size_t k = 0; k < correlation.size(); ++k)
        if (correlation[k] > best) {
            best = correlation[k];
            k_best = static_cast<int>(k);
        }
    const int n_b = sample_count(b);
    const float lo = 1.0f - tolerance;
    const float hi = tolerance + 1.0f;
    Table table;
    for (std::size_t k = 0; k < correlation.size(); ++k) {
        const float p = static_cast<float>(correlation[k]);
        const MCS shifted = shift_template(static_cast<int>(k), a, n_b);
        const float r = static_cast<float>(inner_product(shifted, b) / inner_product(b, b));
        float value = 0.0f;
        if (lo <= r && r <= hi)
            value = p;
        else if (r > hi)
            value = ((tolerance + 1.0f) * p) / r;
        else if (0.0f <= r && r < lo)
            value = (r * p) / lo;
        table[static_cast<int>(k) - k_best] = static_cast<double>(value);
    }
    return table;
}

MCS random_signal(std::mt19937& rng, int channels, int samples) {
    std::uniform_real_distribution<double> value(-3.0, 3.0);
    MCS x(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(samples)));
    for (auto& channel : x)
        for (double& v : channel) v = value(rng);
    return x;
}

// ---------------------------------------------------------------------------
// The numerators computed once per pair against the literal shifted inner
// products, and whole tables against the literal build.

TEST(CrossProbabilityGeneratorTest, TablesMatchTheLiteralBuildBitForBit) {
    std::mt19937 rng(31);
    struct Shape {
        int channels_a, channels_b, n_a, n_b;
    };
    const Shape shapes[] = {{1, 1, 1, 1}, {1, 1, 7, 3}, {2, 2, 3, 9}, {3, 3, 12, 12},
                            {4, 2, 20, 11}, {2, 2, 1, 6}, {16, 16, 41, 41}, {3, 3, 64, 17}};
    for (const Shape& s : shapes) {
        for (int trial = 0; trial < 5; ++trial) {
            const MCS a = random_signal(rng, s.channels_a, s.n_a);
            MCS b = random_signal(rng, s.channels_b, s.n_b);
            if (trial == 4) b = a;  // includes exact zeros of the correlation's tails
            const std::vector<double> correlation = Correlator().correlate(a, b, 0);
            KnowledgeBase kb;
            CrossProbabilityGenerator(&kb, correlation, TRAIL_TOLERANCE).generate(a, b, 2, 1);
            const Table literal = literal_table(correlation, a, b, TRAIL_TOLERANCE);
            EXPECT_TRUE(same_tables(kb.cross_probabilities_[1][2], literal))
                << s.channels_a << "x" << s.n_a << " against " << s.channels_b << "x" << s.n_b << ", trial " << trial;

            // Each numerator on its own, including indices past the overlap.
            const std::size_t count = correlation.size() + 2;
            const std::vector<double> fast = shifted_inner_products(a, b, count);
            ASSERT_EQ(fast.size(), count);
            for (std::size_t k = 0; k < count; ++k)
                EXPECT_TRUE(same_bits(fast[k], inner_product(shift_template(static_cast<int>(k), a, sample_count(b)), b)))
                    << "k = " << k;
        }
    }
}

// ---------------------------------------------------------------------------
// Values of one-sample pairs, where the ratio is a / b exactly: a correlation
// p is handed in and the table's single entry (offset 0) checked against the
// band written out in float.

TEST(CrossProbabilityGeneratorTest, ValuesFollowTheAmplitudeBand) {
    const float p = 0.8f;
    const float lo = 0.95f;  // 1.0f - 0.05f
    const float hi = 1.05f;  // 0.05f + 1.0f
    ASSERT_EQ(1.0f - TRAIL_TOLERANCE, lo);
    ASSERT_EQ(TRAIL_TOLERANCE + 1.0f, hi);
    struct Case {
        const char* name;
        double a, b, correlation;
        float expected;
    };
    const Case cases[] = {
        {"identical", 1.0, 1.0, p, p},
        {"a twice b", 2.0, 1.0, p, (hi * p) / 2.0f},
        {"b twice a", 1.0, 2.0, p, (0.5f * p) / lo},
        {"ratio at the lower edge", 0.95, 1.0, p, p},
        {"ratio at the upper edge", 1.05, 1.0, p, p},
        {"ratio just below the band", 0.9, 1.0, p, (0.9f * p) / lo},
        {"ratio zero", 0.0, 1.0, p, 0.0f},
        {"negative ratio and correlation", -1.0, 1.0, -p, 0.0f},
        {"negative ratio, positive correlation", 1.0, -2.0, p, 0.0f},
        {"b without energy", 1.0, 0.0, p, 0.0f},
        {"both zero", 0.0, 0.0, 0.0, 0.0f},
        {"negative correlation inside the band", 1.0, 1.0, -p, -p},
    };
    for (const Case& c : cases) {
        KnowledgeBase kb;
        CrossProbabilityGenerator(&kb, {c.correlation}, TRAIL_TOLERANCE).generate({{c.a}}, {{c.b}}, 4, 3);
        const Table& table = kb.cross_probabilities_[3][4];
        ASSERT_EQ(table.size(), 1u) << c.name;
        ASSERT_EQ(table.count(0), 1u) << c.name;
        EXPECT_TRUE(same_bits(table.at(0), static_cast<double>(c.expected)))
            << c.name << ": " << table.at(0) << " vs " << c.expected;
    }
}

TEST(CrossProbabilityGeneratorTest, IdenticalTemplatesPeakAtOffsetZeroWithTheCorrelation) {
    const MCS t = {{0.0, 1.0, -2.0, 4.0, 1.0}, {0.5, -1.0, 3.0, 2.0, 0.0}};
    const std::vector<double> correlation = Correlator().correlate(t, t, 0);
    KnowledgeBase kb;
    CrossProbabilityGenerator(&kb, correlation, TRAIL_TOLERANCE).generate(t, t, 9, 7);
    ASSERT_EQ(kb.cross_probabilities_.size(), 1u);
    ASSERT_EQ(kb.cross_probabilities_[7].size(), 1u);
    const Table& table = kb.cross_probabilities_[7][9];
    // Nine shifts of two five-sample templates, the best being no shift
    // (index 4): keys -4 .. 4.
    ASSERT_EQ(table.size(), 9u);
    EXPECT_EQ(table.begin()->first, -4);
    EXPECT_EQ(table.rbegin()->first, 4);
    // At no shift the ratio is exactly 1: the correlation, in float.
    EXPECT_TRUE(same_bits(table.at(0), static_cast<double>(static_cast<float>(correlation[4]))));
    EXPECT_NEAR(table.at(0), 1.0, 1e-6);
}

TEST(CrossProbabilityGeneratorTest, KeysRunFromMinusTheBestIndex) {
    // The correlation's first maximum (index 1, not the equal one at 3) is
    // offset 0.
    const std::vector<double> correlation = {0.1, 0.9, 0.2, 0.9, 0.3};
    const MCS a = {{1.0, 1.0, 1.0}};
    const MCS b = {{1.0, 1.0, 1.0}};
    KnowledgeBase kb;
    CrossProbabilityGenerator(&kb, correlation, TRAIL_TOLERANCE).generate(a, b, 1, 1);
    const Table& table = kb.cross_probabilities_[1][1];
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table.begin()->first, -1);
    EXPECT_EQ(table.rbegin()->first, 3);
    // Index 2 lays a's samples exactly onto b's: ratio 1, value unchanged.
    EXPECT_EQ(table.at(1), static_cast<double>(0.2f));
}

TEST(CrossProbabilityGeneratorTest, GenerateReplacesThePairsTableAndLeavesOthers) {
    KnowledgeBase kb;
    kb.cross_probabilities_[1][2] = {{-5, 0.5}, {7, 0.25}};
    kb.cross_probabilities_[2][1] = {{0, 0.75}};
    CrossProbabilityGenerator(&kb, {0.6}, TRAIL_TOLERANCE).generate({{1.0}}, {{1.0}}, 2, 1);
    EXPECT_EQ(kb.cross_probabilities_[1][2], (Table{{0, static_cast<double>(0.6f)}}));
    EXPECT_EQ(kb.cross_probabilities_[2][1], (Table{{0, 0.75}}));

    // An empty correlation stores an empty table.
    CrossProbabilityGenerator(&kb, {}, TRAIL_TOLERANCE).generate({}, {}, 2, 1);
    ASSERT_EQ(kb.cross_probabilities_[1].count(2), 1u);
    EXPECT_TRUE(kb.cross_probabilities_[1][2].empty());
}

TEST(CrossProbabilityGeneratorTest, RaggedTemplatesLeaveTheTableAsItWas) {
    KnowledgeBase kb;
    kb.cross_probabilities_[1][2] = {{0, 0.5}};
    const Table before = kb.cross_probabilities_[1][2];
    const MCS even = {{1.0, 2.0}, {3.0, 4.0}};
    const MCS ragged = {{1.0, 2.0}, {3.0}};
    CrossProbabilityGenerator g(&kb, {0.1, 0.2, 0.3}, TRAIL_TOLERANCE);
    EXPECT_THROW(g.generate(even, ragged, 2, 1), LengthMismatchEx);
    EXPECT_THROW(g.generate(ragged, even, 2, 1), LengthMismatchEx);
    // a must carry every channel of b.
    EXPECT_THROW(g.generate({{1.0, 2.0}}, even, 2, 1), ChannelMismatchEx);
    // Numerators that do not fit the correlation.
    EXPECT_THROW(g.generate_from({0.0, 0.0}, even, 2, 1), OutOfRangeEx);
    EXPECT_EQ(kb.cross_probabilities_[1][2], before);
    EXPECT_EQ(kb.cross_probabilities_.size(), 1u);
}

TEST(CrossProbabilityGeneratorTest, EveryOperationNeedsARunContext) {
    CrossProbabilityGenerator g(nullptr, {1.0}, TRAIL_TOLERANCE);
    EXPECT_THROW(g.generate({{1.0}}, {{1.0}}, 2, 1), NullPointerEx);
    EXPECT_THROW(g.generate_from({1.0}, {{1.0}}, 2, 1), NullPointerEx);
    EXPECT_THROW(g.get_probability(1, 2, 0, 0), NullPointerEx);
    EXPECT_THROW(CrossProbabilityGenerator(nullptr).get_probability(1, 2, 0, 0), NullPointerEx);
}

// ---------------------------------------------------------------------------
// Lookups.

TEST(CrossProbabilityGeneratorTest, GetProbabilityReadsUnitBsTableAtTheOffsetAfterTheLag) {
    KnowledgeBase kb;
    // The table of unit 5 (outer) against unit 3 (inner), lag 40.
    kb.cross_probabilities_[5][3] = {{-2, 0.25}, {0, 0.875}, {1, 0.1}};
    kb.template_lags_[5][3] = 40;
    // A pair without a lag entry reads lag 0.
    kb.cross_probabilities_[6][3] = {{10, 0.5}};
    const auto tables_before = kb.cross_probabilities_;
    const auto lags_before = kb.template_lags_;

    const CrossProbabilityGenerator g(&kb);
    struct Case {
        int unit_a, unit_b, time_a, time_b;
        float expected;
    };
    const int t = 1000;
    const Case cases[] = {
        {3, 5, t, t + 40 + 0, 0.875f},
        {3, 5, t, t + 40 - 2, 0.25f},
        {3, 5, t, t + 40 + 1, static_cast<float>(0.1)},
        {3, 5, t, t + 40 - 1, 0.0f},   // no such offset
        {3, 5, t, t + 40 + 2, 0.0f},   // past the last key
        {3, 5, t, t, 0.0f},            // offset -40
        {5, 3, t, t + 40, 0.0f},       // the other direction was never built
        {3, 6, t, t + 10, 0.5f},       // no lag: offset is the time difference
        {4, 5, t, t + 40, 0.0f},       // outer present, inner absent
        {3, 8, t, t + 40, 0.0f},       // outer absent
        {3, 5, -2147483647, 2147483647, 0.0f},  // an offset no key can hold
    };
    for (const Case& c : cases)
        EXPECT_EQ(g.get_probability(c.unit_a, c.unit_b, c.time_a, c.time_b), c.expected)
            << c.unit_a << " " << c.unit_b << " " << c.time_a << " " << c.time_b;
    // Nothing was added to either map.
    EXPECT_EQ(kb.cross_probabilities_, tables_before);
    EXPECT_EQ(kb.template_lags_, lags_before);
}

TEST(CrossProbabilityGeneratorTest, GeneratedTableAnswersLookupsAtEveryOffset) {
    const MCS a = {{0.0, 1.0, 3.0, -1.0, 0.5, 0.0}};
    const MCS b = {{0.5, 2.5, -0.5}};
    const std::vector<double> correlation = Correlator().correlate(a, b, 0);
    KnowledgeBase kb;
    CrossProbabilityGenerator(&kb, correlation, TRAIL_TOLERANCE).generate(a, b, 2, 1);
    kb.template_lags_[1][2] = -3;
    const Table table = kb.cross_probabilities_[1][2];
    const CrossProbabilityGenerator lookup(&kb);
    const int t = 500;
    for (const auto& [d, value] : table)
        EXPECT_EQ(lookup.get_probability(2, 1, t, t - 3 + d), static_cast<float>(value)) << "offset " << d;
}

}  // namespace
