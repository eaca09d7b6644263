// The whole program on small synthetic recordings of the test-recording
// writer, scored against the true firings: the units found, the agreement of
// their trains and the overlapping firings must not fall below what the
// example parameters reach (with a margin). The larger cases and the
// per-unit tables are in bench/accuracy.sh.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "support/accuracy_run.h"
#include "support/test_support.h"

namespace {

struct AccuracyFloor {
    const char* name;
    AccuracyCase recording;
    int min_matched_units;
    int max_false_trains;
    double min_median_strong_roa;
    double min_overlapping_sensitivity;
};

void PrintTo(const AccuracyFloor& floor, std::ostream* out) { *out << floor.name; }

class AccuracyTest : public testing::TestWithParam<AccuracyFloor> {};

TEST_P(AccuracyTest, ReachesTheFiguresOfTheExampleParameters) {
    const AccuracyFloor& floor = GetParam();
    TempFolder folder;
    const AccuracyReport r = run_accuracy_case(floor.recording, folder.path().string());
    std::ostringstream table;
    print_accuracy_report(table, floor.recording, r);
    ASSERT_EQ(r.failure, "") << table.str();
    ASSERT_EQ(static_cast<int>(r.units.size()), floor.recording.units) << table.str();
    EXPECT_GE(r.matched_units(), floor.min_matched_units) << table.str();
    EXPECT_LE(static_cast<int>(r.false_trains.size()), floor.max_false_trains) << table.str();
    EXPECT_GE(r.median_strong_rate_of_agreement(), floor.min_median_strong_roa) << table.str();
    EXPECT_GE(r.overlapping_sensitivity(), floor.min_overlapping_sensitivity) << table.str();
    // Every matched train earns its match: most of its firings are true.
    for (const UnitAccuracy& u : r.units) {
        if (u.score && u.peak_over_noise >= kStrongUnitRatio) {
            EXPECT_GT(u.score->precision(), 0.25) << table.str();
        }
    }
}

// Seeds apart from those the example parameters were tuned on.
AccuracyCase plain_case() {
    AccuracyCase c;
    c.seed = 12;
    return c;
}

AccuracyCase recruiting_case() {
    AccuracyCase c;
    c.seed = 13;
    c.units = 8;
    c.ramp = 0.5;
    c.similar_pair = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(FourChannelsTwentySeconds, AccuracyTest,
                         testing::Values(AccuracyFloor{"SixUnits", plain_case(), 4, 1, 0.15, 0.05},
                                         AccuracyFloor{"EightUnitsRecruitingWithASimilarPair", recruiting_case(), 4, 1, 0.1, 0.03}),
                         [](const testing::TestParamInfo<AccuracyFloor>& info) { return std::string(info.param.name); });

}  // namespace
