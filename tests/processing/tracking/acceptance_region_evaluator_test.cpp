/*
 * Tests for AcceptanceRegionEvaluator, the pass that calibrates on a share of segments, selects
 * units with enough certain firings, counts close pairs and lowers k1, k2 and k3 while the close
 * share is above frontend_error_rate. Some tests run process() end to end on segments built by the
 * PassTest helpers and then check what it leaves behind. Others set the evaluator's fields
 * (parameters_, run_, min_valid_, window_, close_, total_) by hand and call single steps:
 * run_segments, select_units, count_close_pairs and too_many_close_pairs. All of them share the
 * fixture's kb(), parameters() and the globals NEXT_RUN_ID and NEXT_TEMPLATE_ID, so loops reset
 * the fixture between cases.
 */
#include "processing/tracking/acceptance_region_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/exceptions.h"
#include "processing/states/state_context.h"
#include "processing/templates/template_trail.h"
#include "support/front_end_test_support.h"
#include "support/test_support.h"

namespace {

using pass_test::is_trace_line;
using pass_test::PassTest;

class AcceptanceRegionEvaluatorTest : public PassTest {};

// One detection's fields in brace-initializer order; uncertain defaults to false, so most rows
// leave it out.
struct Firing {
    int class_code;
    int time;
    double scale, error, acceptance;
    bool uncertain = false;
};

// Copies a Firing into a DetectionRecord under template id; the record's segment keeps its
// default.
DetectionRecord record(int id, const Firing& f) {
    DetectionRecord r;
    r.template_id = id;
    r.class_code = f.class_code;
    r.time = f.time;
    r.scale = f.scale;
    r.error = f.error;
    r.acceptance = f.acceptance;
    r.uncertain = f.uncertain;
    return r;
}

// Expected lists hold the numbers divisible by ten among the segments inside each case's bound,
// never the last one. For example, 5 segments with stride 10 are numbered 0..40; 40 is the last,
// so 0, 10, 20, 30 remain.
TEST_F(AcceptanceRegionEvaluatorTest, CalibratesOnEveryTenthOfTheFirstSegmentsButNeverTheLast) {
    struct Case {
        const char* name;
        int n, stride, offset;  // segment i is numbered i x stride + offset
        int start_segment;
        std::vector<int> explained;  // segment numbers, in order
    };
    std::vector<int> tens_to_990;
    // Numbers 0, 10, .. 990; the next line drops the 0 for the offset-1 case, whose numbers start
    // at 1.
    for (int k = 0; k <= 990; k += 10) tens_to_990.push_back(k);
    std::vector<int> tens_from_10_to_990(tens_to_990.begin() + 1, tens_to_990.end());
    const std::vector<Case> cases = {
        {"2000 segments: indices 0 to 998", 2000, 1, 0, -1, tens_to_990},
        {"2000 segments: index 999 (number 1000) is past the bound", 2000, 1, 1, 0, tens_from_10_to_990},
        {"50 segments: indices 0 to 48", 50, 1, 1, 0, {10, 20, 30, 40}},
        {"start 600: the bound is 399", 2000, 1, 0, 600, {}},
        {"5 segments: indices 0 to 3", 5, 10, 0, -1, {0, 10, 20, 30}},
        {"numbers below the start segment are skipped", 100, 1, -15, 20, {20, 30, 40, 50, 60, 70, 80}},
        {"one segment: it is the last", 1, 1, 0, -1, {}},
        {"no segment", 0, 1, 0, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tearing down and setting up again gives each case a fresh knowledge base and parameters,
        // so segments added by earlier cases do not pile up.
        TearDown();
        SetUp();
        add_quiet_segments(c.n, c.stride, c.offset);
        parameters().start_segment = c.start_segment;
        AcceptanceRegionEvaluator evaluator(&kb());
        // run_segments is called directly rather than through process(), so the test assigns the
        // parameters pointer itself.
        evaluator.parameters_ = &parameters();
        StateContext context(&parameters(), &kb());
        evaluator.run_segments(context);
        std::vector<int> explained;
        for (const DetectionRecord& r : context.results_->records_) explained.push_back(r.segment);
        EXPECT_EQ(explained, c.explained);
    }
}

// start_segment -2 must be rejected before anything runs: stdout stays empty, and NEXT_RUN_ID
// still at 0 shows no run id was taken.
TEST_F(AcceptanceRegionEvaluatorTest, RefusesAStartSegmentBelowMinusOne) {
    add_quiet_segments(35);
    parameters().start_segment = -2;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_THROW(AcceptanceRegionEvaluator(&kb()).process(), BadParameterFileEx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Invalid parameter: start_segment = -2 (the recording has 35 active segments)\n");
    EXPECT_EQ(NEXT_RUN_ID, 0);
}

// Templates, detections, trails, the template id counter and the current run are seeded or
// expected to be cleared, while the run id advances once and the k and cert values come back
// unchanged.
TEST_F(AcceptanceRegionEvaluatorTest, LeavesNothingBehindButTheRunIdAndItsTraceLines) {
    add_quiet_segments(35);
    // Left-overs that the clean-up must clear.
    kb().templates_[3] = MotorUnitTemplate();
    DetectionHolder holder;
    // The holder lives on this stack frame; the clean-up must drop the pointer from
    // segment_detections_, and the test only checks that the map ends empty.
    kb().segment_detections_[10].push_back(&holder);
    NEXT_TEMPLATE_ID = 7;
    const double k1 = parameters().k1, k2 = parameters().k2, k3 = parameters().k3;
    const double cert_k1 = parameters().cert_k1, cert_k2 = parameters().cert_k2, cert_k2s = parameters().cert_k2s;
    ASSERT_LT(cert_k1, 0.78);  // the anchor generator widens it during the pass

    testing::internal::CaptureStdout();
    AcceptanceRegionEvaluator evaluator(&kb());
    evaluator.process();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(kb().templates_.empty());
    EXPECT_TRUE(kb().segment_detections_.empty());
    ASSERT_NE(kb().template_trails_, nullptr);
    EXPECT_TRUE(kb().template_trails_->trails_.empty());
    EXPECT_EQ(NEXT_TEMPLATE_ID, 0);
    EXPECT_EQ(NEXT_RUN_ID, 1);
    EXPECT_EQ(kb().current_run_, nullptr);
    EXPECT_FALSE(evaluator.run_);
    EXPECT_EQ(parameters().k1, k1);
    EXPECT_EQ(parameters().k2, k2);
    EXPECT_EQ(parameters().k3, k3);
    EXPECT_EQ(parameters().cert_k1, cert_k1);
    EXPECT_EQ(parameters().cert_k2, cert_k2);
    EXPECT_EQ(parameters().cert_k2s, cert_k2s);

    // Exactly two trace lines: the anchor generator's constructor and process itself.
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_TRUE(is_trace_line(lines[0], "\t\t\t~*~Ending function ", "AnchorGenerator",
                              "AnchorGenerator::AnchorGenerator"))
        << lines[0];
    EXPECT_TRUE(is_trace_line(lines[1], "\t\t\t~*~Ending function ", "AcceptanceRegionEvaluator",
                              "AcceptanceRegionEvaluator::process"))
        << lines[1];
}

// With min_valid_ 4, units 1 and 3 are expected to be selected. Unit 2, named for its three
// certain firings, is left out.
TEST_F(AcceptanceRegionEvaluatorTest, SelectsUnitsWithEnoughCertainFiringsAndCountsThoseInTheRegion) {
    parameters().k1 = 0.3;
    parameters().k2 = 0.35;
    parameters().k3 = 0.1;
    const std::vector<Firing> counted = {
        {2, 0, 1.0, 0.0, 0.0},        // the first firing only sets the start
        {3, 1000, 1.1, 0.1, 0.5},     // in the region, 1000 after the start: counted
        {0, 1050, 1.0, 0.0, 0.0},     // 50 after the last counted one: close
        {7, 1060, 1.0, 0.0, 0.0},     // superposition: not looked at
        {3, 1080, 1.31, 0.0, 0.5},    // scale outside k1
        {3, 1100, 1.0, 0.36, 0.5},    // error outside k2
        {3, 1120, 0.75, 0.2, 0.5},    // 0.0625 + 0.04 outside k3
        {3, 1140, 1.0, 0.0, 0.5},     // 90 after 1050: close
        {2, 1300, 1.0, 0.1, 0.5},     // a new template's firing counts as well
        {0, 1399, 1.25, 0.0, 2.0},    // 99 after 1300: close (outside the ellipse: not certain)
    };
    const std::vector<Firing> three_certain = {
        {3, 0, 1.0, 0.0, 0.5}, {3, 200, 1.0, 0.0, 0.5}, {0, 400, 1.0, 0.0, 0.5},
        {3, 600, 1.0, 0.0, 0.5, true}, {2, 800, 1.0, 0.0, 0.5}, {0, 900, 1.0, 0.0, 1.0},
    };
    const std::vector<Firing> four_certain = {
        {3, 0, 1.0, 0.0, 0.5}, {3, 5000, 1.0, 0.0, 0.5}, {0, 5010, 1.0, 0.0, 0.5}, {3, 5020, 1.0, 0.0, 0.5},
    };
    std::vector<DetectionRecord> records;
    for (const Firing& f : counted) records.push_back(record(1, f));
    for (const Firing& f : three_certain) records.push_back(record(2, f));
    for (const Firing& f : four_certain) records.push_back(record(3, f));
    // adopt hands the new Results to the RefPtr; the run built below reads the stored records
    // through it.
    RefPtr<Results> results = RefPtr<Results>::adopt(new Results(&kb(), false));
    results->store(records);

    struct Case {
        int window;
        int close, total;
    };
    // Unit 1: 5 counted, unit 3: 3 counted (10 and 10 apart).
    const std::vector<Case> cases = {{0, 0, 8}, {100, 3 + 2, 8}, {11, 2, 8}, {10, 0, 8}};
    // Unit 1 counts 1000, 1050, 1140, 1300 and 1399, with gaps 1000, 50, 90, 160 and 99. Unit 3
    // counts 5000, 5010 and 5020, with gaps 5000, 10 and 10. A gap counts as close only when it is
    // strictly below the window, so window 100 gives 3 + 2, window 11 gives 2, and window 10 gives
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.window);
        AcceptanceRegionEvaluator evaluator(&kb());
        evaluator.parameters_ = &parameters();
        evaluator.run_ = RefPtr<::Run>::adopt(new ::Run(parameters_.get(), results.get()));
        evaluator.min_valid_ = 4;
        evaluator.window_ = c.window;
        evaluator.select_units();
        ASSERT_EQ(evaluator.selected_.size(), 2u);
        EXPECT_EQ(evaluator.selected_.count(1), 1u);
        EXPECT_EQ(evaluator.selected_.count(3), 1u);
        EXPECT_EQ(evaluator.valid_total_, 6 + 4);  // unit 1: 1000 to 1140 but the superposition
        EXPECT_EQ(evaluator.selected_.at(1).track_.detections_.size(), counted.size());
        evaluator.count_close_pairs();
        EXPECT_EQ(evaluator.close_, c.close);
        EXPECT_EQ(evaluator.total_, c.total);
    }
}

// too_many_close_pairs divides close by total in float, widens the quotient and needs it strictly
// above the rate. 0/0 gives NaN, which compares false.
TEST_F(AcceptanceRegionEvaluatorTest, ComparesTheCloseShareInSinglePrecision) {
    struct Case {
        int close, total;
        double rate;
        bool too_many;
    };
    // The float quotient widened exactly, so the fifth case compares equal values and is not above
    // the rate.
    const double third_in_float = static_cast<double>(1.0f / 3.0f);
    const std::vector<Case> cases = {
        {0, 0, -1.0, false},  // nothing counted: 0 / 0 is never above the rate
        {0, 5, -0.01, true},
        {0, 5, 0.0, false},
        {1, 3, 1.0 / 3.0, true},  // 1/3 in float lies above 1/3 in double
        {1, 3, third_in_float, false},
        {2, 3, 0.5, true},
        {3, 3, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.close << "/" << c.total << " against " << c.rate);
        parameters().frontend_error_rate = c.rate;
        AcceptanceRegionEvaluator evaluator(&kb());
        evaluator.parameters_ = &parameters();
        evaluator.close_ = c.close;
        evaluator.total_ = c.total;
        EXPECT_EQ(evaluator.too_many_close_pairs(), c.too_many);
    }
}

}  // namespace

namespace {

// The lowering of the acceptance region written out: count the selected
// units' firings inside (k1, k2, k3) as the pass does, and lower the three
// while the close share is above the rate.
struct Region {
    // The three bounds of the region; steps counts how often they were lowered.
    double k1, k2, k3;
    int steps = 0;
};

// The first detection of each track only sets the start. Later ones of class 0, 2 or 3 inside all
// three bounds are counted, and a counted one is close if it lies less than window after the
// previous counted one.
Region lowered_region(const std::map<std::int32_t, TrackEntry>& units, Region r, double rate, int window) {
    for (;;) {
        int close = 0, total = 0;
        for (const auto& [id, entry] : units) {
            const std::vector<Detection*>& ds = entry.track_.detections_;
            // front() assumes every selected unit has at least one detection.
            int previous = ds.front()->time;
            for (std::size_t i = 1; i < ds.size(); ++i) {
                const Detection& d = *ds[i];
                if (!(d.class_code == 0 || d.class_code == 2 || d.class_code == 3)) continue;
                const double a = std::fabs(1.0 - d.scale);
                if (a <= r.k1 && d.error <= r.k2 && a * a + d.error * d.error <= r.k3) {
                    if (std::abs(d.time - previous) < window) ++close;
                    ++total;
                    previous = d.time;
                }
            }
        }
        // total 0 ends the loop before a 0/0 quotient. With a negative rate, any share of 0 or
        // more is above it, so lowering goes on until no firing is counted.
        if (total == 0 || !(static_cast<double>(static_cast<float>(close) / static_cast<float>(total)) > rate)) return r;
        // Each step lowers k1 by 0.01 and k2 and k3 by 0.008.
        r.k1 -= 0.01;
        r.k2 -= 0.008;
        r.k3 -= 0.008;
        ++r.steps;
    }
}

// Rates 0.05 and 0 expect no lowering step; -0.5 expects lowering until no counted firing is left
// inside the region.
TEST_F(AcceptanceRegionEvaluatorTest, LowersTheRegionOnlyForANegativeRateAndThenDiscardsTheTemplates) {
    struct Case {
        double rate;
        bool lowered;
    };
    for (const Case& c : {Case{0.05, false}, Case{0.0, false}, Case{-0.5, true}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        TearDown();
        SetUp();
        // Twelve segments numbered 0, 10, .. 110 with the same action
        // potential: one unit, a new template and then its firings.
        for (int k = 0; k < 12; ++k) add_segment(pass_test::one_potential(300, 120 + k % 3), 10 * k);
        parameters().frontend_error_rate = c.rate;
        const Region given{parameters().k1, parameters().k2, parameters().k3};
        const double cert_k1 = parameters().cert_k1;

        testing::internal::CaptureStdout();
        AcceptanceRegionEvaluator evaluator(&kb());
        evaluator.process();
        testing::internal::GetCapturedStdout();

        // The pass did find the unit, and threw away what it built.
        ASSERT_EQ(evaluator.selected_.size(), 1u);
        EXPECT_GE(evaluator.valid_total_, 4);
        EXPECT_TRUE(kb().templates_.empty());
        EXPECT_TRUE(kb().template_trails_->trails_.empty());
        EXPECT_EQ(NEXT_TEMPLATE_ID, 0);
        // cert_k1 must come back to its given value after the pass.
        EXPECT_EQ(parameters().cert_k1, cert_k1);

        // The helper applies the same subtractions in the same order, so the doubles can be
        // compared exactly.
        const Region expected = lowered_region(evaluator.selected_, given, c.rate, evaluator.window_);
        EXPECT_EQ(expected.steps > 0, c.lowered);
        EXPECT_EQ(parameters().k1, expected.k1);
        EXPECT_EQ(parameters().k2, expected.k2);
        EXPECT_EQ(parameters().k3, expected.k3);
    }
}

}  // namespace

namespace {

// Near 1e17 adjacent doubles are 16 apart, so 1e17 - 0.01 is still 1e17. The region never shrinks,
// and the evaluator must throw instead of repeating the step.
TEST_F(AcceptanceRegionEvaluatorTest, ARegionTooLargeToLowerEndsTheRunInsteadOfLoopingForEver) {
    for (int k = 0; k < 12; ++k) add_segment(pass_test::one_potential(300, 120 + k % 3), 10 * k);
    parameters().frontend_error_rate = -0.5;
    parameters().k1 = 1e17;
    parameters().k2 = 1e17;
    parameters().k3 = 1e17;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    AcceptanceRegionEvaluator evaluator(&kb());
    EXPECT_THROW(evaluator.process(), BadParameterFileEx);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid parameter: k1, k2 and k3 are too large to lower\n");
}

}  // namespace
