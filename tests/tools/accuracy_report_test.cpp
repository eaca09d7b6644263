// The accuracy figures of a decomposition: the units' strength, the median
// agreement over the strong units with a missed one counting as 0, and the
// overlapping firings found.
#include "support/accuracy_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace {

TEST(AccuracyReport, ScoresUnitsStrengthAndOverlaps) {
    // Unit 1's firing at 20000 and unit 2's at 20030 overlap; unit 3's two
    // firings lie close together but belong to one unit, so they do not.
    // Firings at 5000 fall in the filter's lead-in and are left out.
    const std::map<int, std::vector<std::int64_t>> truth = {
        {1, {5000, 20000, 30000, 40000, 50000}},
        {2, {20030, 35000, 45000}},
        {3, {60000, 60040}},
        {4, {75000}},
    };
    const std::map<int, std::vector<std::int64_t>> found = {
        {1, {5000, 20010, 30010, 40010, 99999}},  // 3 of unit 1's 4, one false firing
        {2, {35000, 45000}},                      // 2 of unit 2's 3
        {3, {80000, 90000}},                      // nobody's
    };
    const std::map<int, double> ratios = {{1, 20.0}, {2, 12.0}, {3, 10.0}, {4, 9.9}};
    const AccuracyReport r = score_accuracy(truth, found, ratios);

    ASSERT_EQ(r.units.size(), 4u);
    EXPECT_EQ(r.found_trains, 3);
    EXPECT_EQ(r.false_trains, std::vector<int>{3});
    EXPECT_EQ(r.matched_units(), 2);
    EXPECT_EQ(r.strong_units(), 3);  // 10 times the noise counts, 9.9 does not
    EXPECT_EQ(r.strong_matched_units(), 2);

    const UnitAccuracy& u1 = r.units[0];
    ASSERT_TRUE(u1.score.has_value());
    EXPECT_EQ(u1.score->found_train, 1);
    EXPECT_EQ(u1.true_firings, 4);
    EXPECT_EQ(u1.score->true_positives, 3);
    EXPECT_EQ(u1.score->false_negatives, 1);
    EXPECT_EQ(u1.score->false_positives, 1);
    EXPECT_DOUBLE_EQ(u1.rate_of_agreement(), 3.0 / 5.0);
    EXPECT_EQ(u1.overlapping_firings, 1);
    EXPECT_EQ(u1.overlapping_hits, 1);

    const UnitAccuracy& u2 = r.units[1];
    ASSERT_TRUE(u2.score.has_value());
    EXPECT_EQ(u2.score->found_train, 2);
    EXPECT_DOUBLE_EQ(u2.rate_of_agreement(), 2.0 / 3.0);
    EXPECT_EQ(u2.overlapping_firings, 1);
    EXPECT_EQ(u2.overlapping_hits, 0);

    EXPECT_FALSE(r.units[2].score.has_value());
    EXPECT_EQ(r.units[2].overlapping_firings, 0);
    EXPECT_DOUBLE_EQ(r.units[2].rate_of_agreement(), 0.0);

    // Strong units' agreements 0.6, 0.667 and 0 (missed): the median is 0.6.
    EXPECT_DOUBLE_EQ(r.median_strong_rate_of_agreement(), 0.6);
    // Over the found units alone: unit 1 with 3 of 4 at 3 of 4 right, unit 2
    // with 2 of 3 and no false firing; the missed units do not count.
    EXPECT_DOUBLE_EQ(r.median_found_sensitivity(), (3.0 / 4.0 + 2.0 / 3.0) / 2.0);
    EXPECT_DOUBLE_EQ(r.median_found_precision(), (3.0 / 4.0 + 1.0) / 2.0);
    EXPECT_EQ(r.overlapping_firings(), 2);
    EXPECT_EQ(r.overlapping_hits(), 1);
    EXPECT_DOUBLE_EQ(r.overlapping_sensitivity(), 0.5);
}

TEST(AccuracyReport, MedianOfAnEvenNumberOfStrongUnitsIsTheMidpoint) {
    const std::map<int, std::vector<std::int64_t>> truth = {{1, {20000, 30000}}, {2, {25000, 35000}}};
    const std::map<int, std::vector<std::int64_t>> found = {{1, {20000, 30000}}, {2, {25000}}};
    const AccuracyReport r = score_accuracy(truth, found, {{1, 15.0}, {2, 15.0}});
    EXPECT_DOUBLE_EQ(r.median_strong_rate_of_agreement(), (1.0 + 0.5) / 2.0);
    // Without a strong unit there is no agreement to speak of.
    EXPECT_DOUBLE_EQ(score_accuracy(truth, found, {}).median_strong_rate_of_agreement(), 0.0);
    // Nothing found: no sensitivity or precision to speak of either.
    const AccuracyReport none = score_accuracy(truth, {}, {});
    EXPECT_DOUBLE_EQ(none.median_found_sensitivity(), 0.0);
    EXPECT_DOUBLE_EQ(none.median_found_precision(), 0.0);
}

}  // namespace
