/*
 * Exercises the FrontEnd pass in four areas: how start_segment, end_segment and
 * map_segment_fraction pick the segments it walks and the walk's direction, and how out-of-range
 * keys are refused before anything starts. It also covers how index_run_detections files each
 * detection of a run into the holder list, the holder index and the per-segment lists, and how the
 * pass numbers its run and templates. Each case resets the fixture, adds synthetic segments, sets
 * parameters and runs the pass with standard output captured, then checks the records and trace
 * lines left behind.
 */
#include "processing/tracking/front_end.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/exceptions.h"
#include "processing/tracking/run.h"
#include "support/front_end_test_support.h"
#include "support/test_support.h"

namespace {

using pass_test::is_trace_line;
using pass_test::PassTest;

class FrontEndTest : public PassTest {
protected:
    // Runs the pass and returns its standard output.
    std::string run_pass() {
        return captured_stdout([&] { FrontEnd(parameters_.get(), &kb()).process(); });
    }

    // The segment numbers the pass explained, in the order it explained
    // them: a quiet segment leaves exactly one record (class 6) behind.
    std::vector<int> explained_segments() const {
        std::vector<int> numbers;
        for (const DetectionRecord& r : kb_->current_run_->results_->records_) numbers.push_back(r.segment);
        return numbers;
    }
};

// Only template, class, segment and time are set; the indexing tests read nothing else.
DetectionRecord firing(int id, int class_code, int segment, int time) {
    DetectionRecord r;
    r.template_id = id;
    r.class_code = class_code;
    r.segment = segment;
    r.time = time;
    return r;
}

// Read off the cases: -1 means automatic, the start defaulting to the last segment and the end to
// index (n − 1) × fraction, truncated. An end after the start walks forward and explains every
// segment; otherwise the walk goes backward and explains only segment numbers divisible by 10. So
// the defaults on 0..34 stop at index 17 and leave 30 and 20.
TEST_F(FrontEndTest, SelectsItsSegmentsAndDirectionFromTheKeys) {
    struct Case {
        const char* name;
        int n, stride;  // n quiet segments numbered 0, stride, 2 x stride, ...
        int start_segment, end_segment;
        double fraction;
        std::vector<int> explained;
        bool forward;
    };
    const std::vector<Case> cases = {
        {"defaults", 35, 1, -1, -1, 0.5, {30, 20}, false},
        {"whole list backward", 35, 1, -1, -1, 0.0, {30, 20, 10, 0}, false},
        {"fraction 1: the last segment only", 35, 5, -1, -1, 1.0, {170}, false},
        {"the fraction point is truncated", 35, 5, -1, -1, 0.3, {170, 160, 150, 140, 130, 120, 110, 100, 90, 80, 70,
                                                                 60, 50}, false},  // 34 x 0.3 = 10.2 -> index 10
        {"end equal to start: backward, not divisible", 35, 1, 5, 5, 0.5, {}, false},
        {"end equal to start: backward, divisible", 35, 1, 10, 10, 0.5, {10}, false},
        {"end beyond start: forward over every segment", 35, 1, 3, 7, 0.5, {3, 4, 5, 6, 7}, true},
        {"start beyond end: backward", 35, 1, 34, 12, 0.5, {30, 20}, false},
        {"start automatic, end below it", 35, 1, -1, 9, 0.5, {30, 20, 10}, false},
        {"start given, end automatic", 35, 1, 25, -1, 0.5, {20}, false},
        {"start given, end automatic beyond it", 35, 1, 2, -1, 0.5, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
         true},
        {"one segment numbered 0", 1, 1, -1, -1, 0.5, {0}, false},
        {"one segment numbered 7", 1, 1, -1, -1, 0.5, {}, false},
        {"no segment", 0, 1, -1, -1, 0.5, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh fixture, since a pass leaves its run and indexes in the
        // knowledge base.
        TearDown();
        SetUp();
        // The single-segment case with nothing explained uses segment number 7, which a backward
        // walk skips; every other case gets n quiet segments numbered by stride.
        if (c.n == 1 && c.explained.empty())
            add_segment(pass_test::quiet(40), 7);
        else
            add_quiet_segments(c.n, c.stride);
        parameters().start_segment = c.start_segment;
        parameters().end_segment = c.end_segment;
        parameters().map_segment_fraction = c.fraction;

        const std::string out = run_pass();
        EXPECT_EQ(explained_segments(), c.explained);
        const std::vector<std::string> lines = lines_of(out);
        // Every pass prints a start and an end line; only a forward walk adds the two
        // ProcessForward lines between them.
        ASSERT_EQ(lines.size(), c.forward ? 4u : 2u) << out;
        EXPECT_TRUE(is_trace_line(lines.front(), "\t\t\t~*~Starting function ", "FrontEnd", "FrontEnd::process"))
            << lines.front();
        if (c.forward) {
            EXPECT_TRUE(is_trace_line(lines[1], "\t\t\t~*~Entering ProcessForward", "FrontEnd", "FrontEnd::process"))
                << lines[1];
            EXPECT_TRUE(is_trace_line(lines[2], "\t\t\t~*~Finishing ProcessForward", "FrontEnd", "FrontEnd::process"))
                << lines[2];
        }
        EXPECT_TRUE(is_trace_line(lines.back(), "\t\t\t~*~Ending function ", "FrontEnd", "FrontEnd::process"))
            << lines.back();
    }
}

// -1 is automatic, so -2 and 35 are refused for either key, as is a fraction outside 0 to 1; with
// both keys given the fraction is not checked, so 1.5 passes in the first accepted case.
TEST_F(FrontEndTest, RefusesSegmentKeysOutsideTheList) {
    struct Case {
        int start_segment, end_segment;
        double fraction;
        const char* message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {-2, -1, 0.5, "Invalid parameter: start_segment = -2 (the recording has 35 active segments)"},
        {35, -1, 0.5, "Invalid parameter: start_segment = 35 (the recording has 35 active segments)"},
        {-1, -3, 0.5, "Invalid parameter: end_segment = -3 (the recording has 35 active segments)"},
        {-1, 35, 0.5, "Invalid parameter: end_segment = 35 (the recording has 35 active segments)"},
        {-1, -1, 1.5, "Invalid parameter: map_segment_fraction = 1.5 (the recording has 35 active segments)"},
        {-1, -1, -0.25, "Invalid parameter: map_segment_fraction = -0.25 (the recording has 35 active segments)"},
        {34, 0, 1.5, ""},  // the fraction is not used
        {0, 34, 0.5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_segment << " " << c.end_segment << " " << c.fraction);
        TearDown();
        SetUp();
        add_quiet_segments(35);
        parameters().start_segment = c.start_segment;
        parameters().end_segment = c.end_segment;
        parameters().map_segment_fraction = c.fraction;
        // Saved so the refused cases can show that no run id was drawn.
        const std::int32_t next_run = NEXT_RUN_ID;
        // A refusal message goes to standard error with a trailing newline; an accepted pass must
        // write nothing there.
        testing::internal::CaptureStderr();
        if (std::string(c.message).empty()) {
            EXPECT_NO_THROW(run_pass());
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        } else {
            EXPECT_THROW(run_pass(), BadParameterFileEx);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.message) + "\n");
            // Refused before the pass started anything.
            EXPECT_EQ(kb().current_run_, nullptr);
            EXPECT_EQ(NEXT_RUN_ID, next_run);
        }
    }
}

// Seven records over templates 0, 2 and 5 and four segments, filed out of order; holders are
// expected sorted by template id, then by time, so template 0 gives 500100, 600000, 950050 first.
TEST_F(FrontEndTest, IndexesEveryDetectionOnceByHolderAndSegment) {
    add_quiet_segments(10, 10, 100);  // numbers 100 .. 190
    RefPtr<Results> results = RefPtr<Results>::adopt(new Results(&kb(), false));
    results->store({firing(2, 3, 120, 600120), firing(0, 2, 100, 500100), firing(2, 0, 100, 500200),
                    firing(0, 3, 190, 950050), firing(5, 7, 150, 750000), firing(5, 8, 150, 750010),
                    firing(0, 0, 120, 600000)});
    // Stale entries from an earlier pass are dropped.
    DetectionHolder stale;
    // A null-keyed holder and a list for segment 7 stand for leftovers of an earlier pass; the
    // size checks below fail unless indexing drops both.
    kb().holder_index_[nullptr] = &stale;
    kb().segment_detections_[7].push_back(&stale);

    FrontEnd front_end(parameters_.get(), &kb());
    front_end.index_run_detections(*results);

    // In ascending template id, each track in time order.
    const std::vector<int> expected_times = {500100, 600000, 950050, 500200, 600120, 750000, 750010};
    ASSERT_EQ(kb().run_detection_holders_.size(), expected_times.size());
    for (std::size_t i = 0; i < expected_times.size(); ++i)
        EXPECT_EQ(kb().run_detection_holders_[i]->detection_->time, expected_times[i]);
    EXPECT_EQ(kb().holder_index_.size(), expected_times.size());
    // Each holder must sit in the list of its own detection's segment and be the one the index
    // maps that detection to; the set and the counter show that none is listed twice or left out.
    std::set<DetectionHolder*> indexed;
    std::size_t by_segment = 0;
    for (const auto& [segment, holders] : kb().segment_detections_) {
        for (DetectionHolder* h : holders) {
            EXPECT_EQ(h->detection_->segment, segment);
            EXPECT_EQ(kb().holder_index_.at(h->detection_), h);
            indexed.insert(h);
            ++by_segment;
        }
    }
    EXPECT_EQ(by_segment, expected_times.size());
    EXPECT_EQ(indexed.size(), expected_times.size());
    EXPECT_EQ(kb().segment_detections_.size(), 4u);  // 100, 120, 150, 190
}

// The first firing is always in segment 100, so the second firing's segment alone decides the
// range check against 100..190; a detection reached through two template entries is refused as
// already present.
TEST_F(FrontEndTest, RefusesADetectionMetTwiceOrOutsideTheSegments) {
    add_quiet_segments(10, 10, 100);  // numbers 100 .. 190
    struct Case {
        const char* name;
        int segment;      // of the second firing
        bool duplicate;   // the first firing also filed under a second unit
        bool already_present, out_of_range;
    };
    const std::vector<Case> cases = {
        {"duplicate", 110, true, true, false},
        {"below the first segment", 99, false, false, true},
        {"above the last segment", 191, false, false, true},
        {"first and last segment", 190, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holders of the previous case are dropped by hand; holder_index_ is not, yet the accepted
        // case still expects exactly its own two index entries.
        kb().run_detection_holders_.clear();
        RefPtr<Results> results = RefPtr<Results>::adopt(new Results(&kb(), false));
        results->store({firing(1, 3, 100, 500000), firing(1, 3, c.segment, 5000 * c.segment + 7)});
        if (c.duplicate) {
            // The same Detection is added to a second track entry under template 4 and that id
            // registered, so indexing meets it twice.
            Detection* d = results->find(1).track_.detections_.front();
            results->track_entries_[4].track_.add(d);
            results->template_ids_.insert(4);
        }
        FrontEnd front_end(parameters_.get(), &kb());
        if (c.already_present) {
            EXPECT_THROW(front_end.index_run_detections(*results), AlreadyPresentEx);
        } else if (c.out_of_range) {
            EXPECT_THROW(front_end.index_run_detections(*results), OutOfRangeEx);
        } else {
            EXPECT_NO_THROW(front_end.index_run_detections(*results));
            EXPECT_EQ(kb().holder_index_.size(), 2u);
        }
    }
}

TEST_F(FrontEndTest, MakesRunOneAndStampsTheRunTag) {
    add_quiet_segments(35);
    NEXT_RUN_ID = 1;  // the calibration pass took 0
    run_pass();
    ASSERT_NE(kb().current_run_, nullptr);
    EXPECT_EQ(kb().current_run_->id_, 1);
    // The run, its results and the knowledge base's tag all take the id drawn from NEXT_RUN_ID,
    // which then moves on to 2.
    EXPECT_EQ(kb().current_run_->results_->run_id_, 1);
    EXPECT_EQ(kb().run_tag_, 1);
    EXPECT_EQ(NEXT_RUN_ID, 2);
    // The run holds the parameters the pass ran with, and the only other
    // reference on its results is gone with the pass's context.
    EXPECT_EQ(kb().current_run_->parameters_.get(), parameters_.get());
    EXPECT_EQ(kb().current_run_->results_->count_, 1u);
}

TEST_F(FrontEndTest, NumbersItsTemplatesFromZeroAndIndexesEveryDetection) {
    // Two units of opposite polarity, alternating over 16 segments walked
    // forward; the calibration pass has already used template ids and run 0.
    for (int k = 0; k < 16; ++k) add_segment(pass_test::one_potential(300, 120, k % 2 == 0 ? 1.0 : -0.7), k);
    parameters().start_segment = 0;
    parameters().end_segment = 15;
    // Both counters are reset so template keys are expected from 0 and the run id is 1.
    NEXT_TEMPLATE_ID = 0;
    NEXT_RUN_ID = 1;
    run_pass();

    const Results& results = *kb().current_run_->results_;
    const int K = static_cast<int>(kb().templates_.size());
    EXPECT_GE(K, 2);
    EXPECT_EQ(NEXT_TEMPLATE_ID, K);
    int id = 0;
    // Template keys must run 0, 1, 2, ... without gaps, each template's own id equal to its key.
    for (const auto& [key, t] : kb().templates_) {
        EXPECT_EQ(key, id++);
        EXPECT_EQ(t.id_, key);
    }
    std::size_t detections = 0;
    int new_templates = 0;
    for (const auto& [entry_id, entry] : results.track_entries_) {
        for (const Detection* d : entry.track_.detections_) {
            ++detections;
            // Class 2 marks a detection that founded a new template, so their count must equal the
            // number of templates.
            if (d->class_code == 2) ++new_templates;
        }
    }
    EXPECT_EQ(new_templates, K);
    // At least one firing per segment, though a segment may yield more.
    EXPECT_GE(detections, 16u);
    // Every detection, whatever its template, gets exactly one holder and one index entry.
    EXPECT_EQ(kb().run_detection_holders_.size(), detections);
    EXPECT_EQ(kb().holder_index_.size(), detections);
    std::size_t by_segment = 0;
    for (const auto& [segment, holders] : kb().segment_detections_) {
        for (const DetectionHolder* h : holders) {
            EXPECT_EQ(h->detection_->segment, segment);
            EXPECT_EQ(kb().holder_index_.at(h->detection_), h);
            ++by_segment;
        }
    }
    EXPECT_EQ(by_segment, detections);
    EXPECT_EQ(kb().segment_detections_.size(), 16u);  // every segment had its firing
}

}  // namespace
