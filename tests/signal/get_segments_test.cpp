// The segment lists: the gap cutting rule, and the whole step on given 20 kHz
// recordings and on recordings loaded from files (the cap on active
// segments, the floor of the automatic threshold and its empty rebuild, a
// short segment at the start of a filtered recording, and an automatic run
// on a synthetic recording whose true firings are known).
#include "signal/get_segments.h"

#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adaptive_segmenter_reference.h"
#include "recording_test_support.h"
#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/load_data.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"
#include "signal/multichannel_routines.h"
#include "signal/sample_rate_converter.h"
#include "signal/signal_view.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace ref = segmentation_reference;

namespace {

// AddGlobalTestEnvironment takes ownership of the XmlLibrary and runs its set-up before the first
// test and its tear-down after the last. Binding the result to a namespace-scope constant makes
// the registration happen during static initialisation, before main hands control to gtest.
testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

using Overrides = ParameterValues;

// One selected channel instead of the example's four.
const Overrides ONE_CHANNEL = {{"no_channels", "1"}, {"channel_1", "0"}, {"channel_2", "0"}, {"channel_3", "0"}};

// Taking a by value lets the copy be extended and returned without touching the caller's list. The
// pairs of b follow those of a and duplicates are kept, so ONE_CHANNEL + {{"padding", "7"}} is a
// five-pair list in that order.
Overrides operator+(Overrides a, const Overrides& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A run context of its own for each test, with every process-wide value the
// step reads or sets put back afterwards and everything it made released.
class GetSegmentsTest : public InProcessRunTest {
protected:
    // Writes the example parameters with the overrides applied to param_path_, then parses that
    // file into a fresh ParameterSet in the run context. Every test here calls this before
    // load_data or the step, since both read RUN_CONTEXT->parameters_.
    void load_parameters(const Overrides& overrides) {
        write_file(param_path_, example_parameters_with(overrides));
        RUN_CONTEXT->parameters_ = new ParameterSet(param_path_.c_str());
    }

    // A recording given directly: the filtered channels and their 50 kHz
    // conversion.
    void given_recording(const MultiChannelSignal& filtered) {
        const std::string nothing = dir_ / "nothing.none";  // read as a recording without channels
        // The constructor's console output is swallowed so it does not mix with the output that
        // run_step later checks.
        captured_stdout([&] { RUN_CONTEXT->recording_ = new RecordingData(nothing.c_str()); });
        RecordingData& r = *RUN_CONTEXT->recording_;
        // The filtered channels are put in place directly, so no filter runs here and the given
        // values are exactly what the step segments.
        r.filtered_ = filtered;
        const SampleRateConverter converter;
        // Each channel is interpolated on its own, so upsampled_ keeps the channel count and order
        // of filtered_.
        for (const std::vector<double>& channel : filtered) r.upsampled_.push_back(converter.interpolate(channel));
    }

    // Runs the step with both streams captured.
    void run_step() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The captures are collected in the catch path too, before rethrowing. A throwing step,
        // such as the InvalidCaseEx case, would otherwise leave both streams redirected.
        try {
            GetSegments().action();
        } catch (...) {
            out_ = testing::internal::GetCapturedStdout();
            err_ = testing::internal::GetCapturedStderr();
            throw;
        }
        out_ = testing::internal::GetCapturedStdout();
        err_ = testing::internal::GetCapturedStderr();
    }

    void load_data() {
        captured_stdout([] { LoadData().action(); });
    }

    // Dereferences without a check, so it is only valid after a run that built the segmenter; the
    // invalid-threshold test expects it to stay null.
    AdaptiveSegmenter& segmenter() { return *RUN_CONTEXT->segmenter_; }

    std::string out_;
    std::string err_;
};

// Builds one zero channel and sets each inclusive span to level. For example, length 2000 with
// span {406, 593} sets 188 samples. Spans are not checked against length.
MultiChannelSignal with_levels(int length, const std::vector<std::pair<int, int>>& spans, double level) {
    MultiChannelSignal x(1, std::vector<double>(length, 0.0));
    for (const auto& [first, last] : spans)
        for (int i = first; i <= last; ++i) x[0][i] = level;
    return x;
}

// ---------------------------------------------------------------------------
// Gaps.

TEST_F(GetSegmentsTest, GapsLieBetweenSegmentsThatLeaveAtLeastTwoSamplesBetweenThem) {
    // A start and a length in samples, the way active segments are made below.
    struct Span {
        int start;
        int length;
    };
    // An inclusive range, plus the number of the active segment the gap follows.
    struct Gap {
        int first;
        int last;
        int number;
    };
    struct Case {
        const char* what;
        std::vector<Span> active;
        std::vector<Gap> gaps;
    };
    // A segment ends at start + length − 1, so {1000, 500} ends at 1499. A next start of 1600
    // leaves [1500, 1599]. Starts of 1500 or 1501 leave no gap, while 1502 leaves [1500, 1501]. In
    // the numbered case, 149→200 gives gap 0, 249→250 touches, and 259→400 gives gap 2.
    const Case cases[] = {
        {"one segment", {{1000, 500}}, {}},
        {"a gap of 100 samples", {{1000, 500}, {1600, 10}}, {{1500, 1599, 0}}},
        {"touching", {{1000, 500}, {1500, 10}}, {}},
        {"one sample between", {{1000, 500}, {1501, 10}}, {}},
        {"two samples between", {{1000, 500}, {1502, 10}}, {{1500, 1501, 0}}},
        {"overlapping", {{1000, 500}, {1200, 900}}, {}},
        {"numbered after the segment before",
         {{100, 50}, {200, 50}, {250, 10}, {400, 5}},
         {{150, 199, 0}, {260, 399, 2}}},
    };
    // Each value i + 0.25c differs by channel and position, so a sample compared below pins down
    // the exact offset it was read from.
    MultiChannelSignal recording(2, std::vector<double>(3000));
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 3000; ++i) recording[c][i] = i + 0.25 * c;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DataSegment*> active;
        // Thresholds of 11 × (k + 1) are distinct per segment, so a gap's threshold shows which
        // segment it was numbered after: gap 2 must carry 33.
        for (std::size_t k = 0; k < c.active.size(); ++k)
            active.push_back(new DataSegment(MultiChannelSignal(2, std::vector<double>(c.active[k].length, 0.0)),
                                             c.active[k].start, static_cast<int>(k), 11.0 * (k + 1), 2));
        std::vector<DataSegment*> gaps = cut_gap_segments(active, recording);
        ASSERT_EQ(gaps.size(), c.gaps.size());
        for (std::size_t g = 0; g < gaps.size(); ++g) {
            const Gap& want = c.gaps[g];
            EXPECT_EQ(gaps[g]->start_, want.first);
            EXPECT_EQ(gaps[g]->length(), want.last - want.first + 1);
            EXPECT_EQ(gaps[g]->number_, want.number);
            EXPECT_EQ(gaps[g]->threshold_, 11.0 * (want.number + 1));
            EXPECT_EQ(gaps[g]->count_, 1u);
            for (int ch = 0; ch < 2; ++ch)
                for (int j = 0; j < gaps[g]->length(); ++j)
                    ASSERT_EQ(gaps[g]->samples()[ch][j], recording[ch][want.first + j]);
            // Read in place, not copied.
            EXPECT_TRUE(gaps[g]->borrows());
            // Pointer equality, not value equality, shows the gap's channel is a view into the
            // recording starting at the gap's first sample.
            EXPECT_EQ(gaps[g]->samples()[1].data(), recording[1].data() + want.first);
        }
        // Every segment made here starts with a count of 1 and is given back through release().
        for (DataSegment* s : gaps) s->release();
        for (DataSegment* s : active) s->release();
    }
}

TEST_F(GetSegmentsTest, AGapReachingPastTheRecordingsEndOwnsACopyWithZerosThere) {
    // Active spans are [80, 89], [103, 112] and [300, 309] in a 100-sample recording. Gap [90,
    // 102] is 13 samples, of which 3 lie past the end. Gap [113, 299] is 187 samples, all past the
    // end, so neither gap can borrow.
    MultiChannelSignal recording(1, std::vector<double>(100));
    for (int i = 0; i < 100; ++i) recording[0][i] = i + 1.0;
    std::vector<DataSegment*> active = {new DataSegment(MultiChannelSignal(1, std::vector<double>(10, 0.0)), 80, 0, 5.0, 1),
                                        new DataSegment(MultiChannelSignal(1, std::vector<double>(10, 0.0)), 103, 1, 6.0, 1),
                                        new DataSegment(MultiChannelSignal(1, std::vector<double>(10, 0.0)), 300, 2, 7.0, 1)};
    std::vector<DataSegment*> gaps = cut_gap_segments(active, recording);
    ASSERT_EQ(gaps.size(), 2u);
    // [90, 102]: 10 samples of the recording, then 3 zeros past its end.
    EXPECT_FALSE(gaps[0]->borrows());
    // extract_interval of the same inclusive interval is expected to give the identical
    // zero-padded copy.
    EXPECT_EQ(gaps[0]->get_data(), extract_interval(recording, Interval{90, 102, false}));
    EXPECT_EQ(gaps[0]->get_data()[0][12], 0.0);
    EXPECT_FALSE(gaps[1]->borrows());
    EXPECT_EQ(gaps[1]->length(), 187);
    for (DataSegment* g : gaps) g->release();
    for (DataSegment* a : active) a->release();
}

// The 50 kHz segment converted from a 300-sample stretch of a 700-sample
// recording that starts at 20 kHz sample s0, and the whole recording at
// 50 kHz.
struct Converted {
    MultiChannelSignal whole;
    DataSegment* segment;
};

// Interpolates the whole recording channel by channel, then cuts n samples from s0 into a segment
// numbered 6 with threshold 33.5. It converts that segment and releases the source. The caller
// owns out.segment and must release it.
Converted converted_from(const MultiChannelSignal& recording, int s0, int n = 300) {
    Converted out;
    const SampleRateConverter converter;
    for (const std::vector<double>& channel : recording) out.whole.push_back(converter.interpolate(channel));
    MultiChannelSignal part;
    for (const std::vector<double>& channel : recording)
        part.emplace_back(channel.begin() + s0, channel.begin() + s0 + n);
    DataSegment* source = new DataSegment(part, s0, 6, 33.5, static_cast<int>(recording.size()));
    SampleRateConverter segment_converter;
    segment_converter.convert(source);
    source->release();
    out.segment = segment_converter.converted_.at(0);
    return out;
}

// A linear congruential sequence gives the same samples for the same seed. v >> 8 is below 2^24,
// so the cast stays non-negative, and the values fall in −10000..10000 × 0.0137, that is
// −137..137.
MultiChannelSignal random_recording(int channels, int n, unsigned seed) {
    MultiChannelSignal x(channels, std::vector<double>(n));
    unsigned v = seed;
    for (auto& channel : x)
        for (double& sample : channel) {
            v = v * 1103515245u + 12345u;
            sample = static_cast<double>(static_cast<int>(v >> 8) % 20001 - 10000) * 0.0137;
        }
    return x;
}

TEST_F(GetSegmentsTest, AConvertedSegmentBorrowsTheRecordingOnlyWhereItHoldsTheSameBits) {
    const MultiChannelSignal recording = random_recording(3, 700, 11);
    struct Case {
        int s0;
        int n;
        bool borrows;
    };
    // 2.5 × s0 is a whole number only for even s0, and the cases split on that parity. Start 398
    // with 300 samples ends at 697 of the 700.
    const Case cases[] = {
        {0, 300, true}, {2, 300, true}, {100, 300, true}, {398, 300, true},  // even starts
        {1, 300, false}, {99, 300, false}, {399, 300, false},                // the other phase
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.s0));
        Converted converted = converted_from(recording, c.s0, c.n);
        const DataSegment& literal = *converted.segment;
        // A null result means the recording cannot supply the segment's samples, and the literal
        // conversion stays the only copy.
        DataSegment* borrowing = borrow_from_recording(literal, converted.whole);
        ASSERT_EQ(borrowing != nullptr, c.borrows);
        if (borrowing != nullptr) {
            EXPECT_TRUE(borrowing->borrows());
            for (std::size_t ch = 0; ch < 3; ++ch)
                EXPECT_EQ(borrowing->samples()[ch].data(),
                          converted.whole[ch].data() + literal.start_ + converted_segment_offset);
            // The literal conversion and the borrowed stretch: the same bits.
            EXPECT_TRUE(same_bits(borrowing->samples(), literal.samples()));
            EXPECT_EQ(borrowing->get_data(), literal.get_data());
            EXPECT_EQ(borrowing->start_, literal.start_);
            EXPECT_EQ(borrowing->number_, 6);
            EXPECT_EQ(borrowing->threshold_, 33.5);
            EXPECT_EQ(borrowing->length(), literal.length());
            EXPECT_EQ(borrowing->peak_sample_, literal.peak_sample_);
            EXPECT_EQ(borrowing->peak_value_, literal.peak_value_);
            EXPECT_EQ(borrowing->count_, 1u);
            borrowing->release();
        }
        // Borrowing takes no reference on the literal segment, so its count is unchanged.
        EXPECT_EQ(literal.count_, 1u);
        converted.segment->release();
    }

    // A recording that ends before the segment does, or has another channel
    // count, is not borrowed from.
    Converted converted = converted_from(recording, 398);
    MultiChannelSignal shortened = converted.whole;
    // Cutting 40 samples from every 50 kHz channel makes the stretch for the segment from 398 run
    // past the shortened end.
    for (std::vector<double>& channel : shortened) channel.resize(channel.size() - 40);
    EXPECT_EQ(borrow_from_recording(*converted.segment, shortened), nullptr);
    MultiChannelSignal fewer = converted.whole;
    fewer.pop_back();
    EXPECT_EQ(borrow_from_recording(*converted.segment, fewer), nullptr);
    converted.segment->release();
}

// ---------------------------------------------------------------------------
// The step on given recordings.

TEST_F(GetSegmentsTest, SegmentsConvertsAndCutsTheGapBetweenThem) {
    // padding 7: segments are the stretches widened by 18. [406, 593]
    // becomes [388, 611] (224 samples), at 50 kHz trunc(388 x 2.5 + 30) =
    // 1000 with trunc(200 x 2.5) = 500 samples; [646, 700] becomes [628,
    // 718], at 50 kHz 1600 with trunc(67 x 2.5) = 167 samples.
    load_parameters(ONE_CHANNEL + Overrides{{"padding", "7"}, {"scan_threshold", "50"}});
    // A level of 80 exceeds the threshold of 50 only inside the two spans. Everything else is
    // zero.
    given_recording(with_levels(2000, {{406, 593}, {646, 700}}, 80.0));
    run_step();

    EXPECT_EQ(err_, "");
    // Matched verbatim against the step's printed line, spelling included.
    EXPECT_NE(out_.find("Final Segmentation Thresold is 50\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("\t\t~*~Ending function GetSegments::GetSegments::action\t\t\t\t***Duration So Far: "),
              std::string::npos)
        << out_;
    // The threshold line must come before the step's closing timing line.
    EXPECT_LT(out_.find("Final Segmentation"), out_.find("~*~Ending function"));
    EXPECT_EQ(RUN_CONTEXT->parameters_->effective_scan_threshold, 50.0);
    // The name is formed beside the data file with a counter of 1.
    EXPECT_EQ(RUN_CONTEXT->scan_file_name_, dir_ / "rec.scan1");
    EXPECT_FALSE(std::ifstream(dir_ / "rec.scan1").is_open());  // named, not made

    ASSERT_NE(RUN_CONTEXT->segmenter_, nullptr);
    ASSERT_EQ(segmenter().active_segment_count(), 2);
    // The cursor equals the number of segments taken into active_segments_.
    EXPECT_EQ(RUN_CONTEXT->segment_cursor_, 2);
    const std::vector<DataSegment*>& active = RUN_CONTEXT->active_segments_;
    ASSERT_EQ(active.size(), 2u);
    const int starts[] = {1000, 1600};
    const int lengths[] = {500, 167};
    const MultiChannelSignal& upsampled = RUN_CONTEXT->recording_->upsampled_;
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(active[k]->start_, starts[k]);
        EXPECT_EQ(active[k]->length(), lengths[k]);
        EXPECT_EQ(active[k]->number_, k);
        EXPECT_EQ(active[k]->threshold_, 50.0);
        EXPECT_EQ(active[k]->count_, 1u);
        EXPECT_EQ(segmenter().segments_[k]->count_, 1u);  // the 20 kHz segment: the segmenter's only
        // An even 20 kHz start: sample j is sample start + j + 3 of the
        // whole recording at 50 kHz.
        for (int j = 0; j < lengths[k]; ++j) ASSERT_EQ(active[k]->samples()[0][j], upsampled[0][starts[k] + j + 3]);
    }

    // Gap [1500, 1599] lies between 1000 + 500 and 1600. It follows segment 0 and inherits its
    // threshold of 50.
    ASSERT_EQ(RUN_CONTEXT->gap_segments_.size(), 1u);
    const DataSegment& gap = *RUN_CONTEXT->gap_segments_[0];
    EXPECT_EQ(gap.start_, 1500);
    EXPECT_EQ(gap.length(), 100);
    EXPECT_EQ(gap.number_, 0);
    EXPECT_EQ(gap.threshold_, 50.0);
    for (int j = 0; j < 100; ++j) ASSERT_EQ(gap.samples()[0][j], upsampled[0][1500 + j]);
}

TEST_F(GetSegmentsTest, OnlyTheFirstFiftyThousandActiveSegmentsAreTakenAndTheRestAnnounced) {
    // padding 0: one segment per active sample, 15 samples apart (after
    // [i - 12, i + 12] testing resumes at i + 13 and takes every second
    // sample).
    const int count = 50003;
    // The spikes sit at 20 + 15k, and the 40 spare samples keep the last spike's padded stretch
    // inside the channel.
    MultiChannelSignal x(1, std::vector<double>(15 * count + 40, 0.0));
    for (int k = 0; k < count; ++k) x[0][20 + 15 * k] = 80.0;
    load_parameters(ONE_CHANNEL + Overrides{{"padding", "0"}, {"scan_threshold", "50"}});
    given_recording(x);
    run_step();

    // Only the first 50000 active segments are converted; the three beyond them are reported on
    // stderr, while the segmenter still counts all 50003.
    EXPECT_EQ(err_, "Warning: 3 active segments beyond the first 50000 are not processed\n");
    EXPECT_EQ(segmenter().active_segment_count(), count);
    EXPECT_EQ(RUN_CONTEXT->segment_cursor_, 50000);
    ASSERT_EQ(RUN_CONTEXT->active_segments_.size(), 50000u);
    EXPECT_EQ(RUN_CONTEXT->active_segments_.back()->number_, 49999);
    // The last taken spike is at 750005. Its stretch starts at 749993, and 749993 × 2.5 + 30 =
    // 1875012.5 truncates to 1875012.
    EXPECT_EQ(RUN_CONTEXT->active_segments_.back()->start_, static_cast<int>((20 + 15 * 49999 - 12) * 2.5 + 30.0));
    // Following the length rule in the first step test's comment, each 25-sample stretch keeps
    // trunc(1 × 2.5) = 2 samples at 50 kHz, while starts are 37.5 apart. So every one of the 49999
    // neighbouring pairs leaves a gap.
    EXPECT_EQ(RUN_CONTEXT->gap_segments_.size(), 49999u);
}

TEST_F(GetSegmentsTest, AThresholdBelowTenEndsTheStepWithInvalidCase) {
    load_parameters(ONE_CHANNEL + Overrides{{"scan_threshold", "5.0"}});
    given_recording(with_levels(2000, {{500, 510}}, 80.0));
    try {
        run_step();
        ADD_FAILURE() << "no exception";
    } catch (const InvalidCaseEx& e) {
        EXPECT_EQ(e.what(), "Invalid case statement");
    }
    // The exception ends the step before a segmenter or any active segment is made.
    EXPECT_EQ(RUN_CONTEXT->segmenter_, nullptr);
    EXPECT_TRUE(RUN_CONTEXT->active_segments_.empty());
}

// An automatic run on a recording whose background of 30 keeps the search
// low: the band of the long noise map covers samples 19999 .. 39998.
MultiChannelSignal quiet_recording(double burst) {
    // A repeating 30, −12, −12 background, with three 5-sample bursts at 5000, 12000 and 45000.
    // The bursts are far enough apart that padded stretches around them cannot merge.
    MultiChannelSignal x(1, std::vector<double>(50000));
    for (int i = 0; i < 50000; ++i) x[0][i] = i % 3 == 0 ? 30.0 : -12.0;
    for (int t : {5000, 12000, 45000})
        for (int k = 0; k < 5; ++k) x[0][t + k] = burst;
    return x;
}

// Installed into LONG_NOISE_RMS_MAP before each automatic run below, in place of the map a loaded
// recording would give.
const std::map<int, double> QUIET_BAND = {{49999, 1.0}, {99999, 1.0}};

TEST_F(GetSegmentsTest, AnAutomaticThresholdBelowSixtyFiveIsRaisedAndTheSegmentsRebuilt) {
    // A scan_threshold of −1 asks for an automatic threshold.
    load_parameters(ONE_CHANNEL + Overrides{{"padding", "7"}, {"scan_threshold", "-1"}});
    given_recording(quiet_recording(200.0));
    LONG_NOISE_RMS_MAP = QUIET_BAND;
    run_step();
    // The search result lies below 65, so the floor of 65 is printed and stored as the effective
    // threshold.
    EXPECT_NE(out_.find("Final Segmentation Thresold is 65\n"), std::string::npos) << out_;
    EXPECT_EQ(RUN_CONTEXT->parameters_->effective_scan_threshold, 65.0);
    EXPECT_TRUE(segmenter().automatic_);
    // Built at 65: only the three bursts, each its own segment.
    ASSERT_EQ(RUN_CONTEXT->active_segments_.size(), 3u);
    for (DataSegment* s : RUN_CONTEXT->active_segments_) EXPECT_EQ(s->threshold_, 65.0);
    for (DataSegment* s : segmenter().segments_) EXPECT_EQ(s->threshold_, 65.0);
}

using GetSegmentsDeathTest = GetSegmentsTest;

TEST_F(GetSegmentsDeathTest, AnAutomaticRebuildThatFindsNothingStopsTheRun) {
    // The search ends near 30, where the bursts of 50 make segments; at the
    // floor of 65 nothing is left.
    GTEST_FLAG_SET(death_test_style, "fast");
    load_parameters(ONE_CHANNEL + Overrides{{"padding", "7"}, {"scan_threshold", "-1"}});
    given_recording(quiet_recording(50.0));
    LONG_NOISE_RMS_MAP = QUIET_BAND;
    // Exit code 1 and the exact stderr line naming the first free error file. The file the child
    // writes stays on disk for the parent to read.
    EXPECT_EXIT(GetSegments().action(), testing::ExitedWithCode(1),
                exactly("Threshold error: see " + (dir_ / "rec.threshold_error1") + "\n"));
    EXPECT_EQ(read_file(dir_ / "rec.threshold_error1"),
              " Errror .. no Segments found..exiting...Scan_threshold too high .. 65\n");
}

TEST_F(GetSegmentsDeathTest, AnAutomaticThresholdAboveEverySampleStopsTheRunWithTheSearchedThreshold) {
    // Without bursts the search ends just above the noise's 30: nothing is
    // found before the floor would raise it, and the searched value (not
    // the floor) is the one reported.
    GTEST_FLAG_SET(death_test_style, "fast");
    load_parameters(ONE_CHANNEL + Overrides{{"padding", "7"}, {"scan_threshold", "-1"}});
    const MultiChannelSignal x = quiet_recording(0.0);
    given_recording(x);
    LONG_NOISE_RMS_MAP = QUIET_BAND;
    // A separate segmenter supplies the estimate that the reference search starts from. This
    // reproduces the value the step should report.
    AdaptiveSegmenter estimator(1, 7, 1000);
    const double searched = ref::search(x, estimator.estimate_threshold(x), 3, 1000);
    ASSERT_GT(searched, 30.0);
    ASSERT_LT(searched, 65.0);
    std::ostringstream shown;
    // Formatted with the stream's default precision so the expected file text matches a printed
    // double.
    shown << searched;
    EXPECT_EXIT(GetSegments().action(), testing::ExitedWithCode(1),
                exactly("Threshold error: see " + (dir_ / "rec.threshold_error1") + "\n"));
    EXPECT_EQ(read_file(dir_ / "rec.threshold_error1"),
              " Errror .. no Segments found..exiting...Scan_threshold too high .. " + shown.str() + "\n");
}

TEST_F(GetSegmentsDeathTest, AFixedThresholdAboveEverySampleStopsTheRun) {
    GTEST_FLAG_SET(death_test_style, "fast");
    load_parameters(ONE_CHANNEL + Overrides{{"scan_threshold", "80"}});
    // The samples equal 80 and make no segment, so a sample must exceed the threshold to count.
    given_recording(with_levels(2000, {{500, 510}}, 80.0));
    // With rec.threshold_error1 already present, the step picks the next counter and leaves the
    // earlier file as it was.
    write_file(dir_ / "rec.threshold_error1", "earlier");
    EXPECT_EXIT(GetSegments().action(), testing::ExitedWithCode(1),
                exactly("Threshold error: see " + (dir_ / "rec.threshold_error2") + "\n"));
    EXPECT_EQ(read_file(dir_ / "rec.threshold_error1"), "earlier");
    EXPECT_EQ(read_file(dir_ / "rec.threshold_error2"),
              " Errror .. no Segments found..exiting...Scan_threshold too high .. 80\n");
}

// ---------------------------------------------------------------------------
// The step on recordings read from files.

TEST_F(GetSegmentsTest, ADcTransientAtTheStartGivesASegmentLongEnoughToConvert) {
    // The recursive filter keeps sample 0: a constant 1500 becomes 1301.1
    // decaying by 0.7347 per sample, above 100 for samples 0 .. 8. With
    // padding 2 the walk's segment is [0, 8 + 14], 23 samples.
    ASSERT_EQ(write_raw(dir_, "rec.raw", {std::vector<int>(3000, 1500)}), data_path_);
    load_parameters(ONE_CHANNEL +
                    Overrides{{"highpass_filter", "1"}, {"padding", "2"}, {"scan_threshold", "100"}});
    load_data();
    const MultiChannelSignal& filtered = RUN_CONTEXT->recording_->filtered_;
    const std::vector<ref::Span> walked = ref::walk_segments(filtered, 100.0, 1);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].first, 0);
    // The walk alone gives fewer than 25 samples, which the rate converter cannot take.
    EXPECT_LT(walked[0].last - walked[0].first + 1, 25);  // too short for the rate converter

    run_step();
    ASSERT_EQ(segmenter().active_segment_count(), 1);
    EXPECT_EQ(segmenter().segments_[0]->start_, 0);
    // The step widens the segment at the recording's start to 25 samples.
    EXPECT_EQ(segmenter().segments_[0]->length(), 25);
    ASSERT_EQ(RUN_CONTEXT->active_segments_.size(), 1u);
    // trunc(0 × 2.5 + 30) = 30, and a 25-sample segment keeps trunc((25 − 24) × 2.5) = 2 samples,
    // by the same rule as in the first step test's comment.
    EXPECT_EQ(RUN_CONTEXT->active_segments_[0]->start_, 30);
    EXPECT_EQ(RUN_CONTEXT->active_segments_[0]->length(), 2);
}

// The pipeline's run frees the 20 kHz recording and segments as the step
// goes; what it leaves for the later stages is the same, bit for bit.
TEST_F(GetSegmentsTest, ReleasingThe20kHzBuffersLeavesTheSameSegments) {
    ASSERT_NO_FATAL_FAILURE(
        write_synthetic(data_path_, {"--channels", "4", "--seconds", "3", "--units", "3", "--seed", "5"}));
    // The defaulted equality compares every field, the samples included, so two runs match only if
    // they agree bit for bit.
    struct Kept {
        int start, number, length;
        double threshold;
        MultiChannelSignal samples;
        bool operator==(const Kept&) const = default;
    };
    auto kept = [](const std::vector<DataSegment*>& list) {
        std::vector<Kept> out;
        for (const DataSegment* s : list) out.push_back({s->start_, s->number_, s->length(), s->threshold_, s->get_data()});
        return out;
    };
    std::vector<Kept> active[2];
    std::vector<Kept> gaps[2];
    MultiChannelSignal upsampled[2];
    for (int release = 0; release < 2; ++release) {
        // Each pass starts a fresh run on the same file, so the second pass cannot reuse anything
        // from the first.
        start_run(data_path_);
        load_parameters({});
        load_data();
        // The constructor flag chooses whether the 20 kHz buffers are freed during the step.
        captured_stdout([&] { GetSegments(release == 1).action(); });
        const KnowledgeBase& kb = *RUN_CONTEXT;
        active[release] = kept(kb.active_segments_);
        gaps[release] = kept(kb.gap_segments_);
        upsampled[release] = kb.recording_->upsampled_;
        for (const DataSegment* s : kb.active_segments_) EXPECT_EQ(s->count_, 1u);
        // When released, the raw and filtered data are emptied and the segmenter holds no active
        // segments. The 50 kHz results are still compared after the loop.
        if (release == 1) {
            EXPECT_TRUE(kb.recording_->raw_.empty());
            EXPECT_TRUE(kb.recording_->filtered_.empty());
            EXPECT_EQ(segmenter().active_segment_count(), 0);
        } else {
            EXPECT_FALSE(kb.recording_->raw_.empty());
            EXPECT_FALSE(kb.recording_->filtered_.empty());
            EXPECT_EQ(segmenter().active_segment_count(), static_cast<int>(kb.active_segments_.size()));
        }
    }
    ASSERT_GT(active[0].size(), 1u);
    EXPECT_TRUE(active[0] == active[1]);
    EXPECT_TRUE(gaps[0] == gaps[1]);
    EXPECT_EQ(upsampled[0], upsampled[1]);
}

// The step keeps the samples of an active segment only where the 50 kHz
// recording does not hold them: those converted from an even 20 kHz start,
// and every gap, read the recording in place, and every segment has the bits
// of the literal conversion and cut.
TEST_F(GetSegmentsTest, EvenStartSegmentsAndGapsReadTheRecordingInPlace) {
    ASSERT_NO_FATAL_FAILURE(
        write_synthetic(data_path_, {"--channels", "4", "--seconds", "3", "--units", "3", "--seed", "5"}));
    load_parameters({});
    load_data();
    captured_stdout([&] { GetSegments(false).action(); });
    const KnowledgeBase& kb = *RUN_CONTEXT;
    const MultiChannelSignal& upsampled = kb.recording_->upsampled_;
    const std::vector<DataSegment*>& active = kb.active_segments_;
    ASSERT_EQ(static_cast<int>(active.size()), segmenter().active_segment_count());
    int even = 0;
    int odd = 0;
    for (std::size_t k = 0; k < active.size(); ++k) {
        SCOPED_TRACE("segment " + std::to_string(k));
        const DataSegment& s = *active[k];
        SampleRateConverter converter;
        // Converting the segmenter's own 20 kHz segment again gives the literal result that the
        // step's segment must equal.
        converter.convert(segmenter().segments_[k]);
        const DataSegment& literal = *converter.converted_.at(0);
        EXPECT_TRUE(same_bits(s.samples(), literal.samples()));
        EXPECT_EQ(s.start_, literal.start_);
        EXPECT_EQ(s.peak_sample_, literal.peak_sample_);
        EXPECT_EQ(s.peak_value_, literal.peak_value_);
        const bool even_start = segmenter().segments_[k]->start_ % 2 == 0;
        (even_start ? even : odd)++;
        EXPECT_EQ(s.borrows(), even_start);
        if (even_start) {
            EXPECT_EQ(s.samples()[0].data(), upsampled[0].data() + s.start_ + converted_segment_offset);
        }
        converter.converted_.at(0)->release();
    }
    EXPECT_GT(even, 0);
    EXPECT_GT(odd, 0);
    const std::vector<DataSegment*> literal_gaps = [&] {
        std::vector<DataSegment*> gaps;
        for (std::size_t i = 0; i + 1 < active.size(); ++i) {
            // a is the first sample after segment i and b the last before segment i + 1. b > a
            // requires at least two samples between, as in the first gap test: start 1502 after
            // [1000, 1499] gives a = 1500 and b = 1501.
            const int a = active[i]->start_ + active[i]->length();
            const int b = active[i + 1]->start_ - 1;
            if (b > a)
                gaps.push_back(new DataSegment(extract_interval(upsampled, Interval{a, b, false}), a,
                                               static_cast<int>(i), active[i]->threshold_, CHANNEL_COUNT));
        }
        return gaps;
    }();
    ASSERT_EQ(kb.gap_segments_.size(), literal_gaps.size());
    ASSERT_GT(literal_gaps.size(), 0u);
    for (std::size_t g = 0; g < literal_gaps.size(); ++g) {
        EXPECT_TRUE(kb.gap_segments_[g]->borrows());
        // The gap's samples must be a view into the 50 kHz recording itself.
        EXPECT_TRUE(kb.gap_segments_[g]->samples().reads(upsampled));
        EXPECT_TRUE(same_bits(kb.gap_segments_[g]->samples(), literal_gaps[g]->samples()));
        EXPECT_EQ(kb.gap_segments_[g]->start_, literal_gaps[g]->start_);
        literal_gaps[g]->release();
    }
}

TEST_F(GetSegmentsTest, AnAutomaticRunCoversTheTrueFiringsOfStrongUnits) {
    ASSERT_NO_FATAL_FAILURE(write_synthetic(
        data_path_, {"--channels", "4", "--seconds", "4", "--units", "3", "--seed", "3", "--firings", dir_ / "firings.txt"}));
    // The example parameters are used unchanged.
    load_parameters({});  // the example: automatic threshold, padding 100, the FIR filter
    load_data();
    run_step();

    const double threshold = segmenter().threshold_;
    EXPECT_GE(threshold, 65.0);
    EXPECT_TRUE(segmenter().automatic_);
    EXPECT_EQ(RUN_CONTEXT->parameters_->effective_scan_threshold, threshold);
    std::ostringstream line;
    line << "Final Segmentation Thresold is " << threshold << "\n";
    EXPECT_NE(out_.find(line.str()), std::string::npos) << out_;

    // A converted segment's sample j lies at 20 kHz position start + 0.4 j +
    // 8.4, start being its 20 kHz segment's.
    const MultiChannelSignal& filtered = RUN_CONTEXT->recording_->filtered_;
    const std::vector<DataSegment*>& active = RUN_CONTEXT->active_segments_;
    ASSERT_EQ(static_cast<int>(active.size()), segmenter().active_segment_count());
    int strong = 0;
    const std::vector<TrueFiring> firings = read_firings(dir_ / "firings.txt");
    for (const TrueFiring& f : firings) {
        double level = 0.0;
        for (const std::vector<double>& channel : filtered) level = std::max(level, std::fabs(channel[f.sample]));
        // The strongest filtered value across channels at the firing must reach twice the
        // threshold before the firing is required to be covered.
        if (level < 2.0 * threshold) continue;  // near the noise, or in the filter's silent start
        ++strong;
        bool covered = false;
        for (std::size_t k = 0; k < active.size() && !covered; ++k) {
            // Sample 0 of segment k lies at its 20 kHz start + 8.4, and each further sample adds
            // 0.4 = 1 / 2.5.
            const double first = segmenter().segments_[k]->start_ + 8.4;
            const double last = first + 0.4 * (active[k]->length() - 1);
            covered = f.sample >= first && f.sample <= last;
        }
        EXPECT_TRUE(covered) << "unit " << f.unit << " at " << f.sample;
    }
    // More than half the firings must qualify, so coverage is checked on most of them. The
    // division is integer division.
    EXPECT_GT(strong, static_cast<int>(firings.size()) / 2) << firings.size();
}

// ---------------------------------------------------------------------------
// The program.

// A working folder with a synthetic recording in data/ and a parameter file.
struct ProgramRun {
    TempFolder dir;
    std::string data;
    std::string parameters;

    // Creates data/ inside the temporary folder and writes a synthetic 4-channel, 3-second
    // recording there with the writer tool. It throws with the tool's stderr if the writer fails,
    // then writes the parameter file beside data/.
    explicit ProgramRun(const Overrides& overrides) {
        std::filesystem::create_directory(dir.path() / "data");
        data = dir / "data/rec.raw";
        const RunResult w = run_captured(
            tool_exe("ombrel-recwriter"),
            {"synthetic", data, "--channels", "4", "--seconds", "3", "--units", "2", "--seed", "5"},
            dir.path().string());
        if (w.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + w.err);
        parameters = dir / "params.xml";
        write_file(parameters, example_parameters_with(overrides));
    }

    // Runs the program on the parameter and data files with the temporary folder as its working
    // directory. It may be called repeatedly on the same folder.
    RunResult run() const { return run_captured(ombrel_exe(), {parameters, data}, dir.path().string()); }
};

// Matches whole lines only, so a line carrying extra text around the wanted one does not count.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l))
        if (l == line) return true;
    return false;
}

TEST(GetSegmentsProgram, AThresholdBelowTenEndsTheRunWithInvalidCase) {
    const ProgramRun run(Overrides{{"scan_threshold", "5.0"}});
    const RunResult r = run.run();
    EXPECT_EQ(r.status, 1);
    // Both lines must appear on stderr: the exception text and the termination notice.
    EXPECT_TRUE(has_line(r.err, "Exception: Invalid case statement")) << r.err;
    EXPECT_TRUE(has_line(r.err, "Premature termination")) << r.err;
    EXPECT_EQ(r.out.find("Final Segmentation"), std::string::npos);
}

TEST(GetSegmentsProgram, AThresholdAboveEverySampleWritesTheErrorFileBesideTheDataAndStops) {
    const ProgramRun run(Overrides{{"scan_threshold", "40000"}});
    // Two runs on the same folder: the second finds rec.threshold_error1 from the first and writes
    // rec.threshold_error2. Both files land in data/, beside the recording.
    for (const char* name : {"rec.threshold_error1", "rec.threshold_error2"}) {
        const RunResult r = run.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Threshold error: see " + (run.dir / (std::string("data/") + name)) + "\n");
        // Loading finished before the step stopped the run, which is why no threshold line and no
        // closing timing line appear.
        EXPECT_NE(r.out.find("HPF Data Loaded"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Final Segmentation"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("GetSegments::action"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(run.dir / (std::string("data/") + name)),
                  " Errror .. no Segments found..exiting...Scan_threshold too high .. 40000\n");
    }
    // Nothing else was written: no run index, firing times or updated
    // parameters, and the parameter file stays where it was.
    std::vector<std::string> names;
    // Lists only the top of the temporary folder, so the error files inside data/ are not part of
    // this check.
    for (const auto& entry : std::filesystem::directory_iterator(run.dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data", "params.xml"}));
}

}  // namespace
