// The whole program on small synthetic recordings of the test-recording
// writer, scored against the true firings: the units found, the agreement and
// sensitivity of their trains and the overlapping firings must not fall below
// what the example parameters reach (with a margin). The larger cases and the
// per-unit tables are in bench/accuracy.sh.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "support/accuracy_run.h"
#include "support/test_support.h"

namespace {

// A unit counts as agreeing when the train matched to it reaches this rate
// of agreement: a match of a few chance hits does not.
constexpr double kAgreeing = 0.1;

struct AccuracyFloor {
    const char* name;
    AccuracyCase recording;
    int min_matched_units;
    int max_false_trains;
    int min_agreeing_units;
    double min_median_strong_roa;  // not checked when 0
    double min_median_found_sensitivity;
    double min_overlapping_sensitivity;
    bool in_sanitizer_build;  // the sanitizer build runs the pipeline ten times slower
};

void PrintTo(const AccuracyFloor& floor, std::ostream* out) { *out << floor.name; }

class AccuracyTest : public testing::TestWithParam<AccuracyFloor> {};

TEST_P(AccuracyTest, ReachesTheFiguresOfTheExampleParameters) {
    const AccuracyFloor& floor = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (!floor.in_sanitizer_build) GTEST_SKIP() << "one recording is enough for the sanitizers";
#endif
    TempFolder folder;
    const AccuracyReport r = run_accuracy_case(floor.recording, folder.path().string());
    std::ostringstream table;
    print_accuracy_report(table, floor.recording, r);
    ASSERT_EQ(r.failure, "") << table.str();
    ASSERT_EQ(static_cast<int>(r.units.size()), floor.recording.units) << table.str();
    EXPECT_GE(r.matched_units(), floor.min_matched_units) << table.str();
    EXPECT_LE(static_cast<int>(r.false_trains.size()), floor.max_false_trains) << table.str();
    int agreeing = 0;
    for (const UnitAccuracy& u : r.units)
        if (u.rate_of_agreement() >= kAgreeing) ++agreeing;
    EXPECT_GE(agreeing, floor.min_agreeing_units) << table.str();
    if (floor.min_median_strong_roa > 0.0) {
        EXPECT_GE(r.median_strong_rate_of_agreement(), floor.min_median_strong_roa) << table.str();
    }
    EXPECT_GE(r.median_found_sensitivity(), floor.min_median_found_sensitivity) << table.str();
    EXPECT_GE(r.overlapping_sensitivity(), floor.min_overlapping_sensitivity) << table.str();
}

// Seeds apart from those the example parameters were tuned on (1 to 8).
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

// Four units at 8-15 Hz with surface potentials of 20-300 uV over 2-5 uV of
// noise, the recordings the program was designed for.
AccuracyCase design_scale_case() {
    AccuracyCase c;
    c.seed = 11;
    c.units = 4;
    c.rate_lo_hz = 8.0;
    c.rate_hi_hz = 15.0;
    c.design_scale = true;
    return c;
}

// Reached: six units of six matched, none false, five agreeing, median rate of
// agreement 0.26, the found units' median sensitivity 0.45, 18 % of the
// overlapping firings found; with recruitment and a similar pair three units
// of eight (all agreeing), median sensitivity 0.33, 3 % of the overlapping
// firings; at the design scale four units of four (all agreeing), none false,
// median rate of agreement 0.50, median sensitivity 0.51, 15 % of the
// overlapping firings.
INSTANTIATE_TEST_SUITE_P(
    FourChannelsTwentySeconds, AccuracyTest,
    testing::Values(AccuracyFloor{"SixUnits", plain_case(), 5, 1, 4, 0.20, 0.40, 0.12, true},
                    AccuracyFloor{"EightUnitsRecruitingWithASimilarPair", recruiting_case(), 2, 1, 2, 0.0, 0.28, 0.02,
                                  false},
                    AccuracyFloor{"FourUnitsAtTheDesignScale", design_scale_case(), 3, 1, 3, 0.45, 0.47, 0.10, false}),
    [](const testing::TestParamInfo<AccuracyFloor>& info) { return std::string(info.param.name); });

}  // namespace
