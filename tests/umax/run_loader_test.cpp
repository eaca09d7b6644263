/*
 * Tests RunLoader, which turns data segments into spans of segment number, first sample and last
 * sample, and answers locate(time) with the span holding that time, or {-1, 0, 1} when none does.
 * The fixture builds zeroed one-channel segments and keeps them alive. The random test checks
 * locate against a plain walk of segments_by_start_ in ascending start, so any faster search must
 * return the same span on overlaps, nesting and shared starts. Built without arguments, the loader
 * reads the active segments of RUN_CONTEXT and throws NullPointerEx when it is null.
 */
#include "umax/run_loader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "model/exceptions.h"
#include "model/process_values.h"
#include "model/ref_count.h"
#include "signal/data_segment.h"
#include "support/umax_test_support.h"

namespace {

using umax_test::UmaxTest;

class RunLoaderTest : public UmaxTest {
protected:
    // A one-channel segment of `length` samples held until the test ends.
    DataSegment* segment(std::int32_t number, std::int32_t start, std::int32_t length) {
        const MultiChannelSignal samples{std::vector<double>(static_cast<std::size_t>(length), 0.0)};
        held_.push_back(RefPtr<DataSegment>::adopt(new DataSegment(samples, start, number, 0.0, 1)));
        return held_.back().get();
    }

    // RefPtr ownership keeps each segment alive while RunLoader holds its raw pointer, and
    // clearing the vector releases them.
    std::vector<RefPtr<DataSegment>> held_;
};

// The lookup as written: walk the spans in ascending first sample and take
// the first that contains the time.
SegmentSpan walk(const RunLoader& loader, std::int32_t time) {
    for (const auto& [first, span] : loader.segments_by_start_) {
        if (span.first <= time && time <= span.last) return span;
    }
    return SegmentSpan{-1, 0, 1};
}

void expect_span(const SegmentSpan& found, const SegmentSpan& expected, std::int32_t time) {
    EXPECT_EQ(found.number, expected.number) << time;
    EXPECT_EQ(found.first, expected.first) << time;
    EXPECT_EQ(found.last, expected.last) << time;
}

TEST_F(RunLoaderTest, ATimeFindsTheSegmentThatContainsIt) {
    const RunLoader loader({segment(0, 0, 500), segment(1, 1000, 500), segment(2, 1500, 1)});
    struct Case {
        std::int32_t time;
        SegmentSpan span;
    };
    // A span's last sample is start plus length minus one: segment 1, with 500 samples from 1000,
    // covers 1000..1499, so times 500..999 and 1501 miss.
    const Case cases[] = {
        {-2147483647 - 1, {-1, 0, 1}}, {-1, {-1, 0, 1}},       {0, {0, 0, 499}},         {499, {0, 0, 499}},
        {500, {-1, 0, 1}},             {999, {-1, 0, 1}},      {1000, {1, 1000, 1499}},  {1499, {1, 1000, 1499}},
        {1500, {2, 1500, 1500}},       {1501, {-1, 0, 1}},     {2147483647, {-1, 0, 1}},
    };
    for (const Case& c : cases) expect_span(loader.locate(c.time), c.span, c.time);

    ASSERT_EQ(loader.segment_table_.size(), 3u);
    expect_span(loader.segment_table_[1], {1, 1000, 1499}, 1);
}

// Segments 0 (100..109) and 1 (100..149) share start 100, and only segment 1's span stays under
// that key. Yet 105 resolves to segment 2 (50..249), because the lowest start that contains it
// comes first.
TEST_F(RunLoaderTest, OfTwoSegmentsWithOneStartTheLaterIsKeptAndTheLowestStartWins) {
    // Segments 0 and 1 start at 100; segment 2 starts earlier and covers
    // both.
    const RunLoader loader({segment(0, 100, 10), segment(1, 100, 50), segment(2, 50, 200)});
    EXPECT_EQ(loader.segment_table_.size(), 3u);
    ASSERT_EQ(loader.segments_by_start_.size(), 2u);
    expect_span(loader.segments_by_start_.at(100), {1, 100, 149}, 100);
    expect_span(loader.locate(105), {2, 50, 249}, 105);

    const RunLoader later_only({segment(0, 100, 10), segment(1, 100, 50)});
    expect_span(later_only.locate(105), {1, 100, 149}, 105);
    expect_span(later_only.locate(149), {1, 100, 149}, 149);
}

TEST_F(RunLoaderTest, TheSearchFindsWhatTheWalkFinds) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        std::vector<DataSegment*> segments;
        const int count = std::uniform_int_distribution<int>(0, 12)(random);
        for (int i = 0; i < count; ++i) {
            // Overlapping, nested, equal starts and empty segments all occur.
            const std::int32_t start = std::uniform_int_distribution<std::int32_t>(-50, 400)(random);
            // A length of 0 makes the last sample one below the start, a span that no time falls
            // in.
            const std::int32_t length = std::uniform_int_distribution<std::int32_t>(0, 120)(random);
            segments.push_back(segment(i, start, length));
        }
        const RunLoader loader(segments);
        for (std::int32_t time = -60; time <= 530; ++time) {
            expect_span(loader.locate(time), walk(loader, time), time);
            // Stops the round at the first mismatch so that one mismatch does not repeat across
            // every later time.
            if (HasFailure()) return;
        }
        for (std::int32_t time : {-2147483647 - 1, 2147483647}) expect_span(loader.locate(time), walk(loader, time), time);
        held_.clear();
    }
}

TEST_F(RunLoaderTest, TheRunContextsActiveSegments) {
    add_active_segment(0, 0, 100);
    add_active_segment(1, 300, 100);
    const RunLoader loader;
    ASSERT_EQ(loader.segment_table_.size(), 2u);
    expect_span(loader.locate(350), {1, 300, 399}, 350);

    // Restored afterwards so that later tests still find the run context.
    KnowledgeBase* context = RUN_CONTEXT;
    RUN_CONTEXT = nullptr;
    EXPECT_THROW(RunLoader(), NullPointerEx);
    RUN_CONTEXT = context;
}

}  // namespace
