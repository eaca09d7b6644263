// The accuracy scorer used by the decomposition tests: hits at a lag, the lag
// search, the optimal assignment and the per-unit figures.
#include "support/firing_scorer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

TEST(FiringScorer, HitsUseEachTrueFiringOnce) {
    struct Case {
        std::vector<std::int64_t> truth, found;
        std::int64_t lag;
        std::int64_t hits;
    };
    const Case cases[] = {
        {{100, 200, 300}, {110, 190, 330}, 0, 2},       // 330 lies 30 away
        {{100, 200, 300}, {110, 190, 330}, 10, 3},      // shifted back: 100, 180, 320
        {{100, 200, 300}, {100, 101, 102}, 0, 1},       // three found firings, one true firing
        {{100, 200, 300}, {125, 175}, 0, 2},            // exactly the tolerance either way
        {{100, 200, 300}, {126, 174}, 0, 0},
        {{}, {1, 2}, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(count_hits(c.truth, c.found, c.lag, 25), c.hits);
}

TEST(FiringScorer, BestLagFindsTheConstantShift) {
    std::vector<std::int64_t> truth, found;
    for (std::int64_t t = 0; t <= 10000; t += 1000) {
        truth.push_back(t);
        found.push_back(t + 140);
    }
    const auto [lag, hits] = best_lag(truth, found, ScoringOptions());
    EXPECT_EQ(hits, 11);
    EXPECT_LE(std::llabs(lag - 140), 25);  // any lag within the tolerance hits all
    EXPECT_EQ(lag, 115);                    // the smallest in magnitude of those
    ScoringOptions narrow;
    narrow.max_lag = 115;
    EXPECT_EQ(best_lag(truth, found, narrow).second, 11);  // 115 + 25 just reaches 140
    narrow.max_lag = 114;
    EXPECT_EQ(best_lag(truth, found, narrow).second, 0);
}

TEST(FiringScorer, AssignmentMaximisesTheTotal) {
    // Greedy on the largest entry (3 at [0][0]) would give 3 + 1; the best is 2 + 3.
    EXPECT_EQ(max_weight_assignment({{3, 2}, {3, 1}}), (std::vector<int>{1, 0}));
    EXPECT_EQ(max_weight_assignment({{1, 3}, {3, 1}}), (std::vector<int>{1, 0}));
    // More rows than columns: the weaker row goes unassigned.
    EXPECT_EQ(max_weight_assignment({{5}, {7}, {1}}), (std::vector<int>{-1, 0, -1}));
    // More columns than rows.
    EXPECT_EQ(max_weight_assignment({{1, 9, 4}}), (std::vector<int>{1}));
    EXPECT_TRUE(max_weight_assignment({}).empty());
}

TEST(FiringScorer, ScoresMatchedMissedAndFalseUnits) {
    std::map<int, std::vector<std::int64_t>> truth, found;
    for (std::int64_t t = 1000; t <= 20000; t += 1000) truth[1].push_back(t);      // 20 firings
    for (std::int64_t t = 1500; t <= 20500; t += 1000) truth[2].push_back(t);      // 20 firings
    for (std::int64_t t = 777; t <= 50000; t += 3333) truth[3].push_back(t * 7);   // far away: missed
    for (std::int64_t t : truth[1]) found[5].push_back(t + 40);                    // all of unit 1, lag 40
    for (std::size_t i = 0; i < truth[2].size(); i += 2) found[7].push_back(truth[2][i] - 10);  // half of unit 2
    found[7].push_back(900000);                                                    // and one false firing
    found[9] = {123456789, 223456789};                                             // nothing true
    const DecompositionScore s = score_decomposition(truth, found);
    ASSERT_EQ(s.matched.size(), 2u);
    EXPECT_EQ(s.matched[0].true_unit, 1);
    EXPECT_EQ(s.matched[0].found_train, 5);
    EXPECT_EQ(s.matched[0].true_positives, 20);
    EXPECT_EQ(s.matched[0].false_negatives, 0);
    EXPECT_EQ(s.matched[0].false_positives, 0);
    EXPECT_DOUBLE_EQ(s.matched[0].rate_of_agreement(), 1.0);
    EXPECT_LE(std::llabs(s.matched[0].lag - 40), 25);
    EXPECT_EQ(s.matched[1].true_unit, 2);
    EXPECT_EQ(s.matched[1].found_train, 7);
    EXPECT_EQ(s.matched[1].true_positives, 10);
    EXPECT_EQ(s.matched[1].false_negatives, 10);
    EXPECT_EQ(s.matched[1].false_positives, 1);
    EXPECT_DOUBLE_EQ(s.matched[1].sensitivity(), 0.5);
    EXPECT_DOUBLE_EQ(s.matched[1].precision(), 10.0 / 11.0);
    EXPECT_DOUBLE_EQ(s.matched[1].rate_of_agreement(), 10.0 / 21.0);
    EXPECT_EQ(s.missed_units, (std::vector<int>{3}));
    EXPECT_EQ(s.false_trains, (std::vector<int>{9}));

    // Firings before the lead-in count for neither side.
    ScoringOptions late;
    late.ignore_before = 10500;
    const DecompositionScore t = score_decomposition(truth, found, late);
    ASSERT_FALSE(t.matched.empty());
    EXPECT_EQ(t.matched[0].true_positives, 10);  // 11000 .. 20000
    EXPECT_EQ(t.matched[0].false_negatives, 0);
}

}  // namespace
