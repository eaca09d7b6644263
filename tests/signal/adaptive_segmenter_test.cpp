// The segmenter's steps on given 20 kHz signals: the stretch walk and the
// build's widening and shortest length, the scan's counters, the band edges
// and the noise estimate, the threshold search, the choice of the automatic
// mode, the no-segment stop and its file, and the file names.
#include "signal/adaptive_segmenter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "adaptive_segmenter_reference.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "model/ref_count.h"
#include "signal/data_segment.h"
#include "signal/noise_maps.h"
#include "signal/sample_rate_converter.h"
#include "support/test_support.h"

namespace ref = segmentation_reference;

namespace {

// Process-wide values the segmenter reads or sets; every test leaves them as
// it found them.
class SegmenterTest : public testing::Test {
protected:
    // Saves the three process-wide values before each test, because the segment constructors set
    // CHANNEL_COUNT and several tests replace the noise map and the run's file names.
    void SetUp() override {
        saved_channel_count_ = CHANNEL_COUNT;
        saved_long_map_ = LONG_NOISE_RMS_MAP;
        saved_names_ = RUN_FILE_NAMES;
    }
    // Restores them, so that a test that changes CHANNEL_COUNT, LONG_NOISE_RMS_MAP or
    // RUN_FILE_NAMES cannot change what a later test sees.
    void TearDown() override {
        CHANNEL_COUNT = saved_channel_count_;
        LONG_NOISE_RMS_MAP = saved_long_map_;
        RUN_FILE_NAMES = saved_names_;
    }

private:
    std::int32_t saved_channel_count_ = 0;
    std::map<int, double> saved_long_map_;
    RunFileNames saved_names_;
};

using Segmenter = RefPtr<AdaptiveSegmenter>;

// adopt takes over the reference the new segmenter starts with, so the segmenter is freed when the
// last RefPtr to it goes.
Segmenter make_segmenter(int channels, int padding, int max_length) {
    return Segmenter::adopt(new AdaptiveSegmenter(channels, padding, max_length));
}

struct Point {
    int channel;
    int sample;
    double value;
};

// Builds an all-zero signal of the given size and sets each listed point; a later point at the
// same place overwrites an earlier one.
MultiChannelSignal signal_with(int channels, int length, const std::vector<Point>& points) {
    MultiChannelSignal x(channels, std::vector<double>(length, 0.0));
    for (const Point& p : points) x[p.channel][p.sample] = p.value;
    return x;
}

// Sparse bursts of a few samples over low noise.
MultiChannelSignal random_signal(std::mt19937& gen, int channels, int length, double burst_rate) {
    // Gaussian noise with a standard deviation of 8 keeps most samples far below the thresholds of
    // 40 to 100 that the tests use, so nearly every active sample comes from a burst.
    std::normal_distribution<double> noise(0.0, 8.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    MultiChannelSignal x(channels, std::vector<double>(length));
    for (auto& channel : x)
        for (double& v : channel) v = noise(gen);
    // At each sample, a burst starts with probability burst_rate on a random channel. It is 1 to 6
    // samples wide, has a magnitude of 60 to 460 with a random sign, and shrinks by a tenth of its
    // size per sample. A burst is cut off at the signal's end.
    for (int i = 0; i < length; ++i) {
        if (unit(gen) >= burst_rate) continue;
        const int c = static_cast<int>(unit(gen) * channels);
        const int width = 1 + static_cast<int>(unit(gen) * 6);
        const double size = (unit(gen) < 0.5 ? -1.0 : 1.0) * (60.0 + unit(gen) * 400.0);
        for (int k = 0; k < width && i + k < length; ++k) x[c][i + k] = size * (1.0 - 0.1 * k);
    }
    return x;
}

// Sample j of a segment cut at [first, last] from x, zeros past the data.
double sample_at(const MultiChannelSignal& x, int channel, int index) {
    // Indexes past the channel's end read 0.0, which matches the zeros a segment holds when it
    // runs past the data.
    return index < static_cast<int>(x[channel].size()) ? x[channel][index] : 0.0;
}

// Checks the start, the length, the channel count and every sample. The ASSERTs return from this
// helper at the first difference, so one bad segment does not flood the log.
void expect_segment_holds(const DataSegment& s, const MultiChannelSignal& x, int first, int length) {
    ASSERT_EQ(s.start_, first);
    ASSERT_EQ(s.length(), length);
    ASSERT_EQ(s.samples().size(), x.size());
    for (std::size_t c = 0; c < x.size(); ++c)
        for (int j = 0; j < length; ++j)
            ASSERT_EQ(s.samples()[c][j], sample_at(x, static_cast<int>(c), first + j)) << "channel " << c << ", j " << j;
}

// ---------------------------------------------------------------------------
// The build.

TEST_F(SegmenterTest, BuildCutsTheWalksStretchesWidenedByTwicePaddingPlusTwelve) {
    // segments lists each expected segment as a start and a length, in order; an empty list means
    // build_segments should return -1.
    struct Case {
        const char* what;
        int padding;
        int channels;
        int length;
        std::vector<Point> points;
        std::vector<std::pair<int, int>> segments;  // start, length
    };
    const Case cases[] = {
        {"one active sample, padding 7", 7, 1, 1000, {{0, 100, 80.0}}, {{82, 37}}},
        {"padding 0 never tests an odd sample while no stretch is open", 0, 1, 1000, {{0, 101, 80.0}}, {}},
        {"padding 0, an even sample", 0, 1, 1000, {{0, 100, 80.0}}, {{88, 25}}},
        {"padding 1 is padding 0", 1, 1, 1000, {{0, 101, 80.0}}, {}},
        {"padding 0 resumes at e + 13: e + 15 is tested", 0, 1, 1000, {{0, 100, 80.0}, {0, 115, 80.0}},
         {{88, 25}, {103, 25}}},
        {"padding 0 resumes at e + 13: e + 14 is skipped", 0, 1, 1000, {{0, 100, 80.0}, {0, 114, 80.0}},
         {{88, 25}}},
        {"two active samples 2P apart make one stretch", 7, 1, 1000, {{0, 100, 80.0}, {0, 106, 80.0}},
         {{82, 43}}},
        {"2P + 1 apart closes the stretch without testing it", 7, 1, 1000, {{0, 100, 80.0}, {0, 107, 80.0}},
         {{82, 37}}},
        {"testing resumes at e + 2P + 13", 7, 1, 1000, {{0, 100, 80.0}, {0, 119, 80.0}}, {{82, 37}, {101, 37}}},
        {"a sample equal to the threshold is not active", 7, 1, 1000, {{0, 100, 50.0}}, {}},
        {"any channel, either sign", 7, 3, 1000, {{2, 100, -80.0}, {1, 300, 51.0}}, {{82, 37}, {282, 37}}},
        {"a stretch near the end ends at L, one 0.0 past the data", 7, 1, 120, {{0, 110, 80.0}}, {{92, 29}}},
        {"cut off at sample 0: lengthened to 25", 2, 1, 1000, {{0, 0, 80.0}}, {{0, 25}}},
        {"cut off at the end: lengthened to 25", 0, 1, 105, {{0, 104, 80.0}}, {{92, 25}}},
        {"a recording shorter than a segment", 0, 2, 5, {{1, 2, 80.0}}, {{0, 25}}},
        {"a long stretch", 7, 1, 1000, {{0, 400, 60}, {0, 405, 60}, {0, 410, 60}, {0, 416, 60}},
         {{382, 53}}},
    };
    // Each case uses a fresh segmenter at threshold 50, and P = padding / 2 by integer division.
    // Padding 7 gives P = 3, so one active sample at 100 becomes [100 - 18, 100 + 18] = [82, 118],
    // which is 37 samples. Padding 0 or 1 gives P = 0 and [88, 112], which is 25 samples.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MultiChannelSignal x = signal_with(c.channels, c.length, c.points);
        Segmenter seg = make_segmenter(c.channels, c.padding, 1000);
        seg->threshold_ = 50.0;
        // CHANNEL_COUNT is zeroed so that the check below shows the build setting it to the
        // signal's channel count; with no segment built it is not checked.
        CHANNEL_COUNT = 0;
        // build_segments returns the index of the last segment, which is one less than the count,
        // and -1 when nothing crossed the threshold.
        EXPECT_EQ(seg->build_segments(x), static_cast<int>(c.segments.size()) - 1);
        ASSERT_EQ(seg->active_segment_count(), static_cast<int>(c.segments.size()));
        for (std::size_t k = 0; k < c.segments.size(); ++k) {
            const DataSegment& s = *seg->segments_[k];
            expect_segment_holds(s, x, c.segments[k].first, c.segments[k].second);
            // Segments are numbered from 0 in the order they are built, and each carries the
            // threshold it was cut at.
            EXPECT_EQ(s.number_, static_cast<int>(k));
            EXPECT_EQ(s.threshold_, 50.0);
        }
        if (!c.segments.empty()) {
            EXPECT_EQ(CHANNEL_COUNT, c.channels);
        }
    }
}

TEST_F(SegmenterTest, TheSegmentOfOneActiveSampleConvertsToStart235) {
    // This is the first build case again: padding 7 puts the segment at start 82 with length 37.
    const MultiChannelSignal x = signal_with(1, 1000, {{0, 100, 80.0}});
    Segmenter seg = make_segmenter(1, 7, 1000);
    seg->threshold_ = 50.0;
    ASSERT_EQ(seg->build_segments(x), 0);
    SampleRateConverter converter;
    // The converter's new start is 82 * 2.5 + 30 = 235, and its new length is (37 - 24) * 2.5 =
    // 32.5, truncated to 32.
    converter.convert(seg->segments_[0]);
    ASSERT_EQ(converter.converted_.size(), 1u);
    // converted_ holds a raw pointer whose reference this RefPtr takes over, so the converted
    // segment is freed when the test ends.
    RefPtr<DataSegment> converted = RefPtr<DataSegment>::adopt(converter.converted_[0]);
    EXPECT_EQ(converted->start_, static_cast<int>(82 * 2.5 + 30));  // 235
    EXPECT_EQ(converted->length(), static_cast<int>((37 - 24) * 2.5));
}

TEST_F(SegmenterTest, ShortSegmentsAreLengthenedAtTheirEndAndNothingElseChanges) {
    // Every segment of the literal walk, lengthened to 25 samples when it is
    // shorter; the walk itself (and so every later segment) is unchanged.
    std::mt19937 gen(7u);
    int lengthened = 0;
    // Sixty rounds cycle through the paddings (including 0, 1 and an odd 13), one to three
    // channels, lengths of 20 to 2519 and four burst rates. The reference walk is given padding /
    // 2.
    for (int round = 0; round < 60; ++round) {
        const int padding = std::vector<int>{0, 1, 2, 3, 7, 13, 40}[round % 7];
        const int channels = 1 + round % 3;
        const int length = 20 + static_cast<int>(gen() % 2500);
        const MultiChannelSignal x = random_signal(gen, channels, length, 0.004 + 0.002 * (round % 4));
        Segmenter seg = make_segmenter(channels, padding, 1000);
        seg->threshold_ = 55.0;
        const std::vector<ref::Span> spans = ref::walk_segments(x, 55.0, padding / 2);
        ASSERT_EQ(seg->build_segments(x), static_cast<int>(spans.size()) - 1);
        ASSERT_EQ(seg->segments_.size(), spans.size());
        for (std::size_t k = 0; k < spans.size(); ++k) {
            // walked is the inclusive length of the reference stretch. The built segment must
            // start at the same place and hold max(walked, 25) samples; the extra samples are the
            // ones that follow the stretch.
            const int walked = spans[k].last - spans[k].first + 1;
            if (walked < 25) ++lengthened;
            SCOPED_TRACE("round " + std::to_string(round) + ", segment " + std::to_string(k));
            expect_segment_holds(*seg->segments_[k], x, spans[k].first, std::max(walked, 25));
        }
    }
    EXPECT_GT(lengthened, 0);  // the rounds reach the rule
}

TEST_F(SegmenterTest, ARebuildReplacesTheSegmentsAndReleasesTheOldOnes) {
    // The peaks are 80 at 100 and 200 at 500. Threshold 50 finds both, threshold 100 finds only
    // the second (500 - 18 = 482), and threshold 300 finds neither.
    const MultiChannelSignal x = signal_with(1, 1000, {{0, 100, 80.0}, {0, 500, 200.0}});
    Segmenter seg = make_segmenter(1, 7, 1000);
    seg->threshold_ = 50.0;
    ASSERT_EQ(seg->build_segments(x), 1);
    // A second reference makes the count visible after the rebuild: a count of 1 shows the
    // segmenter dropped its own reference to the old segment.
    RefPtr<DataSegment> kept(seg->segments_[0]);  // a second holder
    seg->threshold_ = 100.0;
    ASSERT_EQ(seg->build_segments(x), 0);
    EXPECT_EQ(kept->count_, 1u);  // the segmenter's reference is gone
    EXPECT_EQ(seg->segments_[0]->start_, 482);
    seg->threshold_ = 300.0;
    EXPECT_EQ(seg->build_segments(x), -1);
    // A build with no active sample leaves the segment list empty and returns -1.
    EXPECT_TRUE(seg->segments_.empty());
}

TEST_F(SegmenterTest, RaggedChannelsThrowLengthMismatch) {
    MultiChannelSignal x = signal_with(2, 100, {{0, 50, 80.0}});
    // Channel 1 is now one sample shorter than channel 0, and both the build and the scan reject
    // this.
    x[1].pop_back();
    Segmenter seg = make_segmenter(2, 7, 1000);
    seg->threshold_ = 50.0;
    EXPECT_THROW(seg->build_segments(x), LengthMismatchEx);
    EXPECT_THROW(seg->scan(x), LengthMismatchEx);
}

TEST_F(SegmenterTest, AChannelCountOtherThanTheGivenOneThrowsChannelMismatch) {
    const MultiChannelSignal x = signal_with(3, 100, {{0, 50, 80.0}});
    // The segmenter expects 4 channels but is given 3.
    Segmenter seg = make_segmenter(4, 7, 1000);
    seg->threshold_ = 50.0;
    EXPECT_THROW(seg->build_segments(x), ChannelMismatchEx);
}

// ---------------------------------------------------------------------------
// The loader interface.

TEST_F(SegmenterTest, SegmentsAreHandedOutWithAReferenceForTheCaller) {
    const MultiChannelSignal x = signal_with(2, 1000, {{0, 100, 80.0}, {1, 600, 80.0}});
    Segmenter seg = make_segmenter(2, 7, 1000);
    seg->threshold_ = 50.0;
    ASSERT_EQ(seg->build_segments(x), 1);
    EXPECT_EQ(seg->active_segment_count(), 2);
    EXPECT_EQ(seg->inactive_segment_count(), 0);
    EXPECT_EQ(seg->channel_count(), 2);
    // get_active_segment returns the segmenter's own object with one more reference. The count
    // goes from 1 to 2, and the caller must release that reference.
    DataSegment* s = seg->get_active_segment(1);
    EXPECT_EQ(s, seg->segments_[1]);
    EXPECT_EQ(s->count_, 2u);
    s->release();
    // With two active segments the valid indexes are 0 and 1. There are no inactive segments, so
    // even index 0 is out of range for get_inactive_segment.
    for (int i : {-1, 2}) EXPECT_THROW(seg->get_active_segment(i), OutOfRangeEx) << i;
    EXPECT_THROW(seg->get_inactive_segment(0), OutOfRangeEx);
}

// ---------------------------------------------------------------------------
// The scan.

TEST_F(SegmenterTest, ScanCountsPaddedSamplesAndDistinctOverLengthPositions) {
    // over_length is the expected number of distinct sample positions marked after an over-long
    // stretch, and padded_total is the expected sum of the widened stretch extents.
    struct Case {
        const char* what;
        int padding;
        int max_length;
        std::vector<Point> points;
        int over_length;
        int padded_total;
    };
    const Case cases[] = {
        // [100, 100] widened by 15 to [85, 115]: extent 30. Every sample
        // tested after it (116 .. 199 without 123, 131, ..., 195) is marked.
        {"after a stretch wider than the longest length", 7, 20, {{0, 100, 80.0}}, 74, 30},
        {"not longer than the longest length", 7, 30, {{0, 100, 80.0}}, 0, 30},
        // P = 20: 106 .. 150 while the stretch [100, 110] is open, then
        // 143 .. 183 and 185 .. 199 after it (extent 142 - 68 = 74); 143 ..
        // 150 are tested twice and count once.
        {"positions tested twice count once", 40, 5,
         {{0, 100, 80}, {0, 101, 80}, {0, 102, 80}, {0, 103, 80}, {0, 104, 80}, {0, 105, 80}, {0, 106, 80},
          {0, 107, 80}, {0, 108, 80}, {0, 109, 80}, {0, 110, 80}},
         93, 74},
        {"nothing before the first stretch", 7, 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses one channel of 200 samples at threshold 50.
        const MultiChannelSignal x = signal_with(1, 200, c.points);
        Segmenter seg = make_segmenter(1, c.padding, c.max_length);
        seg->threshold_ = 50.0;
        // scan returns the index of the last stretch it found: 0 for the single stretch in each
        // non-empty case, and -1 when there is none.
        const int last = c.points.empty() ? -1 : 0;
        EXPECT_EQ(seg->scan(x), last);
        EXPECT_EQ(seg->over_length_count_, c.over_length);
        EXPECT_EQ(seg->padded_total_, c.padded_total);
        // A second scan adds to the total but counts its positions afresh.
        EXPECT_EQ(seg->scan(x), last);
        EXPECT_EQ(seg->over_length_count_, c.over_length);
        EXPECT_EQ(seg->padded_total_, 2 * c.padded_total);
        EXPECT_TRUE(seg->segments_.empty());  // a scan builds nothing
    }
}

TEST_F(SegmenterTest, ScanAgreesWithTheLiteralScan) {
    // Eighty rounds mix paddings of 0 to 100, longest lengths of 0 to 1000, thresholds of 40 to
    // 100 and three burst rates. Each round is compared with the reference scan, which is given
    // padding / 2.
    std::mt19937 gen(11u);
    int with_over_length = 0;
    for (int round = 0; round < 80; ++round) {
        const int padding = std::vector<int>{0, 1, 6, 7, 25, 40, 100}[round % 7];
        const int max_length = std::vector<int>{0, 10, 40, 120, 1000}[round % 5];
        const int channels = 1 + round % 2;
        const int length = 50 + static_cast<int>(gen() % 3000);
        const MultiChannelSignal x = random_signal(gen, channels, length, 0.003 + 0.004 * (round % 3));
        const double threshold = 40.0 + 20.0 * (round % 4);
        Segmenter seg = make_segmenter(channels, padding, max_length);
        seg->threshold_ = threshold;
        const ref::ScanResult expected = ref::scan(x, threshold, padding / 2, max_length);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(seg->scan(x), expected.last_stretch);
        EXPECT_EQ(seg->over_length_count_, expected.over_length);
        EXPECT_EQ(seg->padded_total_, expected.padded_total);
        if (expected.over_length > 0) ++with_over_length;
    }
    // At least 21 rounds must have a nonzero over-long count, so the comparison covers the marking
    // and not only empty counts.
    EXPECT_GT(with_over_length, 20);
}

// ---------------------------------------------------------------------------
// Band edges and the noise estimate.

TEST_F(SegmenterTest, BandEdgesAreTheFirstAndLastKeysAboveFifteenPercentOfTheTop) {
    // first and last are the expected edge keys, and both are 0 when no key qualifies.
    struct Case {
        std::map<int, double> map;
        int first;
        int last;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{{49999, 4.0}}, 49999, 49999},
        {{{49999, 1.0}, {50999, 10.0}, {51999, 2.0}, {52999, 1.0}}, 50999, 51999},
        // Exactly 15 % is not above the limit; one value above it anywhere
        // extends the band over lower ones between.
        {{{49999, 1.5}, {50999, 10.0}, {51999, 0.1}, {52999, 1.6}, {53999, 1.5}}, 50999, 52999},
        {{{49999, 0.0}, {50999, 0.0}}, 0, 0},
    };
    for (const Case& c : cases) {
        // find_band_edges reads the process-wide map, which TearDown restores.
        LONG_NOISE_RMS_MAP = c.map;
        Segmenter seg = make_segmenter(1, 7, 1000);
        // Both outputs are preset to -5, so the cases with no qualifying key show that
        // find_band_edges writes 0 rather than leaving them untouched.
        int first = -5, last = -5;
        seg->find_band_edges(first, last);
        EXPECT_EQ(first, c.first) << c.map.size();
        EXPECT_EQ(last, c.last) << c.map.size();
    }
}

TEST_F(SegmenterTest, TheEstimateAveragesTruncatedChannelMaximaOverTheBand) {
    // Band [50999, 51999] at 50 kHz is samples [20399, 20799) at 20 kHz;
    // per sample the larger |x| of 3.7 and -5.9 truncates to 5.
    const std::map<int, double> band = {{49999, 1.0}, {50999, 10.0}, {51999, 2.0}, {52999, 1.0}};
    struct Case {
        const char* what;
        std::map<int, double> map;
        int length;
        double expected;
    };
    // For the whole band, the sum is 400 samples of the truncated maximum 5, divided by 401. Cut
    // at 20500, the band keeps samples 20399 to 20499, which is 101 samples, divided by 102. A
    // recording of 20000 samples ends before the band starts, so the estimate is 0.
    const Case cases[] = {
        {"the whole band", band, 30000, 5.0 * 400 / 401 * 0.6708257865432348},
        {"the band cut at the recording's end", band, 20500, 5.0 * 101 / 102 * 0.6708257865432348},
        {"a band of one key", {{49999, 3.0}}, 30000, 0.0},
        {"a band past the recording", band, 20000, 0.0},
        {"no map", {}, 30000, 0.0},
    };
    for (const Case& c : cases) {
        LONG_NOISE_RMS_MAP = c.map;
        // The two channels hold constant 3.7 and -5.9, so each sample's larger magnitude is 5.9,
        // which truncates to 5.
        MultiChannelSignal x(2);
        x[0].assign(c.length, 3.7);
        x[1].assign(c.length, -5.9);
        Segmenter seg = make_segmenter(2, 7, 1000);
        EXPECT_EQ(seg->estimate_threshold(x), c.expected) << c.what;
    }
    // Only the band counts, and each sample's maximum is truncated before
    // the sum: 9.99 and 0.5 alternate inside the band.
    LONG_NOISE_RMS_MAP = band;
    // Samples outside the band are 1000, so summing any of them would change the result.
    MultiChannelSignal x(1, std::vector<double>(30000, 1000.0));
    // In [20399, 20799), the 200 even positions give 9.99, truncated to 9, and the odd ones give
    // |-0.5|, truncated to 0. The sum is 1800, over the divisor 401.
    for (int i = 20399; i < 20799; ++i) x[0][i] = i % 2 == 0 ? 9.99 : -0.5;
    Segmenter seg = make_segmenter(1, 7, 1000);
    EXPECT_EQ(seg->estimate_threshold(x), 9.0 * 200 / 401 * 0.6708257865432348);
}

// ---------------------------------------------------------------------------
// The threshold search.

TEST_F(SegmenterTest, AQuietSignalGoesThroughTheRefinementPattern) {
    // No over-long stretch: the growth stops at once, and the refinement's
    // duplicate rule turns every second count of 0 into 200, so the steps
    // go -1/4, +1/8, -1/16, +1/32, -1/64 of a tenth of the threshold after
    // its first half step down.
    struct Case {
        // below_800 and above_395 select which of the three final rules applies to the refined
        // threshold.
        double start;
        bool below_800;
        bool above_395;
    };
    // Starting at 1000, the step is 100, remembered is 937.5 and last is 932.8125, which is not
    // below 800, so last is kept. Starting at 500, both fall between 395 and 800, giving 468.75 -
    // 0.4 = 468.35. Starting at 100, remembered 93.75 is kept.
    const Case cases[] = {{1000.0, false, true}, {500.0, true, true}, {100.0, true, false}};
    for (const Case& c : cases) {
        // A single sample of 5000 stays above every threshold tried here, and the longest length
        // of 100000 keeps its stretch from counting as over-long.
        const MultiChannelSignal x = signal_with(1, 2000, {{0, 1000, 5000.0}});
        Segmenter seg = make_segmenter(1, 7, 100000);
        seg->threshold_ = c.start;
        seg->search_threshold(x);
        const double step = c.start * 0.1;
        const double remembered = c.start - step * 0.5 - step / 4 + step / 8;
        const double last = remembered - step / 16 + step / 32 - step / 64;
        double expected = last;
        if (c.below_800) expected = c.above_395 ? remembered - 0.4 : remembered;
        ASSERT_EQ(last < 800.0, c.below_800);
        EXPECT_EQ(seg->threshold_, expected) << c.start;
        // After this search, both scan counters read 0.
        EXPECT_EQ(seg->over_length_count_, 0);
        EXPECT_EQ(seg->padded_total_, 0);
    }
}

// Bursts of motor-unit-like size over noise, scaled.
MultiChannelSignal scaled_recording(double scale, std::uint32_t seed) {
    // The seed is fixed, so each call with the same scale and seed yields the same recording.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> gap(40, 900);
    const int length = 40000;
    MultiChannelSignal x(2, std::vector<double>(length));
    for (auto& channel : x)
        for (double& v : channel) v = 20.0 * scale * noise(gen);
    // Bursts start 40 to 900 samples apart and stop 200 samples before the end. That margin
    // exceeds the widest burst of 179 samples, so every burst fits. t % 2 alternates bursts
    // between the channels by the parity of their start.
    for (int t = gap(gen); t + 200 < length; t += gap(gen)) {
        const int width = 30 + gap(gen) % 150;
        const double size = scale * (100.0 + gap(gen));
        // Each burst is a sine whose size ramps down linearly to 0 over its width, added on top of
        // the noise.
        for (int k = 0; k < width; ++k) x[t % 2][t + k] += size * std::sin(k * 0.3) * (1.0 - double(k) / width);
    }
    return x;
}

TEST_F(SegmenterTest, TheSearchAgreesWithTheLiteralSearchThroughEveryRule) {
    struct Case {
        double scale;
        double start;
        int max_length;
    };
    // Chosen so that, between them, the searches grow, cut an unchanged
    // count to a third, replace a count by the last plus 200, and end in
    // each of the three final regimes (below 395, 395 to 800, 800 and up).
    const Case cases[] = {{0.5, 60.0, 1000}, {2.0, 90.0, 1000}, {8.0, 300.0, 600},
                          {1.0, 40.0, 200},  {8.0, 300.0, 200}, {16.0, 300.0, 1000}};
    // all sums the reference's rule counts over the cases; low, middle and high record which final
    // regime each search ended in.
    ref::SearchTrace all;
    bool low = false, middle = false, high = false;
    for (const Case& c : cases) {
        const MultiChannelSignal x = scaled_recording(c.scale, 5u);
        // Padding 100 for the segmenter corresponds to the 50 passed to the reference search.
        Segmenter seg = make_segmenter(2, 100, c.max_length);
        seg->threshold_ = c.start;
        seg->search_threshold(x);
        ref::SearchTrace t;
        const double expected = ref::search(x, c.start, 50, c.max_length, &t);
        EXPECT_EQ(seg->threshold_, expected) << c.scale << ", " << c.max_length;
        all.growths += t.growths;
        all.thirds += t.thirds;
        all.plus_200 += t.plus_200;
        // No remembered threshold means the regime of 800 and up. A remembered and lowered
        // threshold means 395 to 800. A remembered threshold without lowering means below 395.
        if (!t.remembered) high = true;
        else if (t.lowered) middle = true;
        else low = true;
    }
    // Each rule and each regime must be reached by at least one case, so the agreement is not
    // empty.
    EXPECT_GT(all.growths, 0);
    EXPECT_GT(all.thirds, 0);
    EXPECT_GT(all.plus_200, 0);
    EXPECT_TRUE(low);
    EXPECT_TRUE(middle);
    EXPECT_TRUE(high);
}

TEST_F(SegmenterTest, TheGrowthEndsEvenWhenEverySampleCountsAsOverLong) {
    // With a negative longest length every tested sample counts, stretches
    // or not; the growth stops once no sample is active.
    const MultiChannelSignal x = signal_with(1, 3000, {{0, 1000, 900.0}, {0, 2000, -600.0}});
    // A longest length of -1 makes every tested extent exceed it.
    Segmenter seg = make_segmenter(1, 7, -1);
    // The search starts at 20, far below both peaks of 900 and 600.
    seg->threshold_ = 20.0;
    seg->search_threshold(x);
    // A growth that never stopped would not end in a finite threshold.
    EXPECT_TRUE(std::isfinite(seg->threshold_));
    // Grown to at least 900 and less than 990, then refined by less than a
    // tenth of that.
    EXPECT_GE(seg->threshold_, 0.9 * 900.0 - 0.4);
    EXPECT_LT(seg->threshold_, 990.0);
}

// ---------------------------------------------------------------------------
// The threshold's origin.

TEST_F(SegmenterTest, OnlyExactlyMinusOneSelectsTheAutomaticThreshold) {
    // Keys 0 and 99999 cover samples 0 to 39999 at 20 kHz, so the band ends before the burst at
    // 42000.
    const std::map<int, double> band = {{0, 1.0}, {99999, 1.0}};
    struct Case {
        double threshold;
        bool with_map;
        bool throws;
        bool automatic;
    };
    // Only exactly -1.0 is automatic. A given threshold below 10 throws InvalidCaseEx, and 10.0 is
    // accepted as given. -1.0 with no map estimates 0.0 and then throws as well.
    const Case cases[] = {
        {-1.0, true, false, true},     // estimated from the band, then searched
        {-1.0001, true, true, false},  // a given threshold, below 10
        {5.0, true, true, false},
        {9.999, true, true, false},
        {10.0, true, false, false},
        {-1.0, false, true, true},  // no band: estimate 0.0
    };
    for (const Case& c : cases) {
        LONG_NOISE_RMS_MAP = c.with_map ? band : std::map<int, double>();
        // Noise of 30 over the band, one burst far above it.
        MultiChannelSignal x(1, std::vector<double>(45000, 0.0));
        // Every third sample is 30 and the rest are -12.
        for (int i = 0; i < 45000; ++i) x[0][i] = i % 3 == 0 ? 30.0 : -12.0;
        x[0][42000] = 5000.0;  // past the band's end at 39999
        Segmenter seg = make_segmenter(1, 7, 1000);
        SCOPED_TRACE(c.threshold);
        if (c.throws) {
            try {
                // segment must throw here, so reaching the next statement is a failure.
                seg->segment(x, c.threshold);
                ADD_FAILURE() << "no exception";
            } catch (const InvalidCaseEx& e) {
                EXPECT_EQ(e.what(), "Invalid case statement");
            }
        } else {
            seg->segment(x, c.threshold);
            EXPECT_GE(seg->active_segment_count(), 1);
        }
        // The no-map case throws with automatic_ set, so the choice of mode is recorded before the
        // throw.
        EXPECT_EQ(seg->automatic_, c.automatic);
        if (!c.throws && !c.automatic) {
            EXPECT_EQ(seg->threshold_, c.threshold);
        }
        if (!c.throws && c.automatic) {
            // The expected estimate sums the magnitudes 30 and 12 over samples 0 to 39998, which
            // is 39999 samples, and divides by one more than that.
            double sum = 0.0;
            for (int i = 0; i < 39999; ++i) sum += i % 3 == 0 ? 30.0 : 12.0;
            EXPECT_EQ(seg->estimate_threshold(x), sum / 40000 * 0.6708257865432348);
            // The final threshold matches the reference search started from that estimate with
            // padding 7 / 2 = 3.
            EXPECT_EQ(seg->threshold_, ref::search(x, seg->estimate_threshold(x), 3, 1000));
            // Every built segment carries the searched threshold.
            for (DataSegment* s : seg->segments_) EXPECT_EQ(s->threshold_, seg->threshold_);
        }
    }
}

// ---------------------------------------------------------------------------
// No segment: the error file and the stop.

using SegmenterDeathTest = SegmenterTest;

TEST_F(SegmenterDeathTest, NoSegmentWritesTheErrorFileAndEndsWithStatusOne) {
    // Forked without a new start, so that the child writes into this
    // test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    // The error file is named after the data path, so pointing the data path at the temporary
    // folder puts the file there.
    RUN_FILE_NAMES.data_path = dir / "rec.raw";
    // The peaks of 900 and -999 are below both given thresholds, so no segment is found.
    const MultiChannelSignal x = signal_with(2, 3000, {{0, 1000, 900.0}, {1, 2000, -999.0}});
    struct Case {
        double threshold;
        const char* file;
        const char* shown;
    };
    // The first case's file takes number 1; the second case finds that file present and takes 2.
    const Case cases[] = {
        {6000.0, "rec.threshold_error1", "6000"},
        {1234.5678, "rec.threshold_error2", "1234.57"},  // six significant digits
    };
    for (const Case& c : cases) {
        Segmenter seg = make_segmenter(2, 7, 1000);
        // The child must exit with status 1, and its error stream must match this one line naming
        // the file.
        EXPECT_EXIT(seg->segment(x, c.threshold), testing::ExitedWithCode(1),
                    exactly("Threshold error: see " + (dir / c.file) + "\n"));
        // The parent reads the file the child wrote; fast death tests fork without re-executing,
        // so the file is in this test's folder.
        EXPECT_EQ(read_file(dir / c.file),
                  std::string(" Errror .. no Segments found..exiting...Scan_threshold too high .. ") + c.shown +
                      "\n");
    }
}

TEST_F(SegmenterDeathTest, AnErrorFileThatCannotBeWrittenIsShownOnTheErrorStream) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        bool read_only;  // else a 240-character base name, over the limit with the file's suffix
    };
    // The long-name case always runs.
    std::vector<Case> cases = {{"name over 255 bytes", false}};
    // Root writes into read-only folders anyway.
    if (geteuid() != 0) cases.push_back({"read-only data folder", true});
    const MultiChannelSignal x = signal_with(2, 3000, {{0, 1000, 900.0}, {1, 2000, -999.0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;  // the data folder "d", the captured stream beside it
        const std::filesystem::path data_folder = dir.path() / "d";
        std::filesystem::create_directory(data_folder);
        // 240 characters plus ".threshold_error1" makes 257 bytes, which is over the 255-byte
        // limit; "rec" keeps the read-only case's name short.
        const std::string base = c.read_only ? "rec" : std::string(240, 'r');
        RUN_FILE_NAMES.data_path = dir / ("d/" + base + ".raw");
        const std::string error_path = dir / ("d/" + base + ".threshold_error1");
        const std::string err_path = dir / "stderr.txt";
        Segmenter seg = make_segmenter(2, 7, 1000);
        if (c.read_only)
            std::filesystem::permissions(data_folder,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EXIT(
            {
                if (!std::freopen(err_path.c_str(), "w", stderr)) std::abort();
                seg->segment(x, 6000.0);
            },
            testing::ExitedWithCode(1), "");
        // Full permissions are restored before the checks below look into the folder.
        std::filesystem::permissions(data_folder, std::filesystem::perms::owner_all);
        std::error_code ignored;  // a name over the limit cannot even be looked up
        EXPECT_FALSE(std::filesystem::exists(error_path, ignored));
        // The expected text is the failed write with its cause, followed by the no-segment message
        // itself, which still appears when its file cannot be written.
        EXPECT_EQ(read_file(err_path),
                  "Cannot write the error file " + error_path + ": " +
                      "cannot create a temporary file: " + (c.read_only ? "Permission denied" : "File name too long") +
                      "\n Errror .. no Segments found..exiting...Scan_threshold too high .. 6000\n");
    }
}

// ---------------------------------------------------------------------------
// File names.

TEST_F(SegmenterTest, FileNamesTakeTheFirstFreeNumberNextToTheDataFile) {
    TempFolder dir;
    // The folder name contains a '.', to show that only the file name's last '.' counts.
    std::filesystem::create_directory(dir.path() / "v1.2");
    const std::string data = dir / "v1.2/rec.raw";
    // With no such files present, number 1 is free for both kinds.
    EXPECT_EQ(make_scan_file_name(data), dir / "v1.2/rec.scan1");
    EXPECT_EQ(make_threshold_error_file_name(data), dir / "v1.2/rec.threshold_error1");
    write_file(dir / "v1.2/rec.scan1", "");
    write_file(dir / "v1.2/rec.scan2", "");
    write_file(dir / "v1.2/rec.threshold_error2", "");  // 1 is still free
    // scan1 and scan2 are taken, so the scan name gets 3; threshold_error2 being taken does not
    // stop threshold_error1 from being chosen.
    EXPECT_EQ(make_scan_file_name(data), dir / "v1.2/rec.scan3");
    EXPECT_EQ(make_threshold_error_file_name(data), dir / "v1.2/rec.threshold_error1");
    // The last '.' of the file name, not of the path: a name without one
    // gives a bare name, as the data path's own prefix is empty.
    EXPECT_EQ(make_scan_file_name(dir / "v1.2/recording"), "scan1");
    // Only the part after the last '.' is replaced, so rec.a.raw keeps "rec.a".
    EXPECT_EQ(make_scan_file_name(dir / "v1.2/rec.a.raw"), dir / "v1.2/rec.a.scan1");
}

}  // namespace
