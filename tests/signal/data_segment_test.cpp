/*
 * These tests check DataSegment, which holds multi-channel samples together with a start, a
 * number, a threshold and a peak. It either owns a copy of its samples or reads them in place
 * through a borrowed SignalView. The five-argument constructors set the process-wide CHANNEL_COUNT
 * to the count they are given and then check the data against it. The three-argument ones check
 * against the current CHANNEL_COUNT and leave it unchanged. Ragged channels are rejected before
 * the count is set. Construction finds the peak, and find_peak recomputes it after
 * writable_channel changes an owning segment's samples.
 */
#include "signal/data_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "model/ref_count.h"

namespace {

// CHANNEL_COUNT is process-wide; every test leaves it as it found it.
class DataSegmentTest : public ::testing::Test {
protected:
    // Saves CHANNEL_COUNT so it can be restored, because several constructors set it.
    void SetUp() override { saved_ = CHANNEL_COUNT; }
    void TearDown() override { CHANNEL_COUNT = saved_; }
    int saved_ = 0;
};

template <typename F>
std::string message_of_channel_mismatch(F&& f) {
    try {
        f();
    } catch (const ChannelMismatchEx& e) {
        return e.what();
    }
    return "no ChannelMismatchEx";
}

TEST_F(DataSegmentTest, FiveArgumentConstructorKeepsItsArguments) {
    const MultiChannelSignal x = {{0.0, 1.0, -2.0}, {0.5, 0.0, 0.0}};
    // The arguments are the samples, start 1234, number 7, threshold 41.75 and channel count 2.
    // The peak is the -2.0 at sample 2, stored by its magnitude.
    DataSegment s(x, 1234, 7, 41.75, 2);
    EXPECT_EQ(s.get_data(), x);
    EXPECT_EQ(s.start_, 1234);
    EXPECT_EQ(s.number_, 7);
    EXPECT_EQ(s.threshold_, 41.75);
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(s.peak_sample_, 2);
    EXPECT_EQ(s.peak_value_, 2.0);
    EXPECT_EQ(CHANNEL_COUNT, 2);
}

TEST_F(DataSegmentTest, FiveArgumentConstructorRecordsTheCountBeforeChecking) {
    // A prior count of 16 shows that the constructor overwrites it with 3 before finding 2
    // channels and throwing.
    CHANNEL_COUNT = 16;
    const MultiChannelSignal x = {{1.0}, {2.0}};
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment s(x, 0, 0, 1.0, 3); }),
              "Method expected 3 channels, but data contained 2 channels");
    EXPECT_EQ(CHANNEL_COUNT, 3);
}

TEST_F(DataSegmentTest, ThreeArgumentConstructorIsCheckedAgainstTheRunCount) {
    // The three-argument form takes no channel count, so the run's 3 is what the data must match,
    // and it stays 3 after the mismatch.
    CHANNEL_COUNT = 3;
    const MultiChannelSignal four(4, std::vector<double>(5, 1.0));
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment s(four, 0, 0); }),
              "Method expected 3 channels, but data contained 4 channels");
    EXPECT_EQ(CHANNEL_COUNT, 3);

    const MultiChannelSignal three = {{0.0, -4.0}, {1.0, 0.0}, {0.0, 2.0}};
    // With no threshold argument, the threshold is 0.0; the peak is the -4.0 at sample 1.
    DataSegment s(three, 55, 9);
    EXPECT_EQ(CHANNEL_COUNT, 3);
    EXPECT_EQ(s.threshold_, 0.0);
    EXPECT_EQ(s.start_, 55);
    EXPECT_EQ(s.number_, 9);
    EXPECT_EQ(s.length(), 2);
    EXPECT_EQ(s.peak_sample_, 1);
    EXPECT_EQ(s.peak_value_, 4.0);
}

TEST_F(DataSegmentTest, RaggedChannelsThrowBeforeTheCountIsTouched) {
    // The five-argument constructor throws on the ragged data before setting CHANNEL_COUNT, so it
    // stays 5.
    CHANNEL_COUNT = 5;
    const MultiChannelSignal ragged = {{1.0, 2.0}, {1.0}};
    EXPECT_THROW(DataSegment(ragged, 0, 0, 1.0, 2), LengthMismatchEx);
    EXPECT_EQ(CHANNEL_COUNT, 5);
    CHANNEL_COUNT = 2;
    EXPECT_THROW(DataSegment(ragged, 0, 0), LengthMismatchEx);
}

// Samples handed over (an rvalue) make the same segment as samples copied,
// with the same checks in the same order.
TEST_F(DataSegmentTest, SamplesHandedOverMakeTheSameSegmentAsSamplesCopied) {
    const MultiChannelSignal x = {{0.0, 1.0, -2.5}, {0.5, 3.0, 0.0}};
    // CHANNEL_COUNT is set to 7 again before the moved construction, so the check below shows that
    // the moved form also sets it to 2.
    CHANNEL_COUNT = 7;
    const DataSegment copied(x, 40, 3, 12.5, 2);
    MultiChannelSignal handed = x;
    CHANNEL_COUNT = 7;
    const DataSegment moved(std::move(handed), 40, 3, 12.5, 2);
    EXPECT_EQ(CHANNEL_COUNT, 2);
    // The three-argument rvalue form succeeds because CHANNEL_COUNT is now 2.
    const DataSegment moved3(MultiChannelSignal(x), 41, 4);
    for (const DataSegment* s : {&moved, &moved3}) {
        EXPECT_EQ(s->get_data(), x);
        EXPECT_EQ(s->length(), copied.length());
        EXPECT_EQ(s->peak_sample_, copied.peak_sample_);
        EXPECT_EQ(s->peak_value_, copied.peak_value_);
    }
    EXPECT_EQ(moved.threshold_, 12.5);
    EXPECT_EQ(moved3.threshold_, 0.0);
    EXPECT_EQ(moved3.start_, 41);

    // The rvalue forms keep the same order: the ragged check throws before the count is set, while
    // a count mismatch sets the count first.
    CHANNEL_COUNT = 5;
    EXPECT_THROW(DataSegment(MultiChannelSignal{{1.0, 2.0}, {1.0}}, 0, 0, 1.0, 2), LengthMismatchEx);
    EXPECT_EQ(CHANNEL_COUNT, 5);
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment s(MultiChannelSignal(x), 0, 0, 1.0, 3); }),
              "Method expected 3 channels, but data contained 2 channels");
    EXPECT_EQ(CHANNEL_COUNT, 3);
    // CHANNEL_COUNT is now the 3 set by the previous call, so this three-argument form fails
    // against it.
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment s(MultiChannelSignal(x), 0, 0); }),
              "Method expected 3 channels, but data contained 2 channels");
}

struct PeakCase {
    const char* name;
    MultiChannelSignal samples;
    int peak_sample;
    double peak_value;
};

TEST_F(DataSegmentTest, FindPeakTakesTheEarliestLargestMagnitude) {
    std::vector<double> tie(12, 1.0);
    tie[5] = 8.0;
    tie[9] = -8.0;
    // Across all channels, the first sample with the largest magnitude wins, and a tie keeps the
    // earlier sample. An empty or all-zero segment gives sample 0 and value 0.0.
    const PeakCase cases[] = {
        {"no samples", MultiChannelSignal(3), 0, 0.0},
        {"all zero", MultiChannelSignal(2, std::vector<double>(6, 0.0)), 0, 0.0},
        {"equal peaks at 5 and 9", {std::vector<double>(12, 0.0), tie}, 5, 8.0},
        {"negative beats smaller positives", {{6.0, 1.0, 0.0, 5.0}, {0.0, 2.0, -7.0, 6.0}}, 2, 7.0},
        {"peak on the last sample of a later channel", {{1.0, 1.0, 1.0}, {0.0, 0.0, -1.5}}, 2, 1.5},
        {"first sample", {{-3.0, 2.0, -2.999}}, 0, 3.0},
    };
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each segment is given its own channel count, so the value CHANNEL_COUNT held before
        // cannot cause a mismatch.
        DataSegment s(c.samples, 0, 0, 0.0, static_cast<int>(c.samples.size()));
        EXPECT_EQ(s.peak_sample_, c.peak_sample);
        EXPECT_EQ(s.peak_value_, c.peak_value);
        EXPECT_EQ(s.length(), c.samples.empty() ? 0 : static_cast<int>(c.samples[0].size()));
    }
}

TEST_F(DataSegmentTest, FindPeakFollowsChangedSamples) {
    // find_peak recomputes from the current samples: once 9.0 becomes 0.0, the largest magnitude
    // is the -4.0 at sample 2.
    DataSegment s({{1.0, 9.0, 2.0}}, 0, 0, 0.0, 1);
    ASSERT_EQ(s.peak_sample_, 1);
    s.writable_channel(0)[1] = 0.0;
    s.writable_channel(0)[2] = -4.0;
    s.find_peak();
    EXPECT_EQ(s.peak_sample_, 2);
    EXPECT_EQ(s.peak_value_, 4.0);
}

struct SampleCase {
    int i;
    double max_abs;
    int channel;
};

TEST_F(DataSegmentTest, MaxAbsAndPeakChannelAtASample) {
    const MultiChannelSignal x = {
        {3.0, 0.0, -1.0, 2.0},
        {-5.0, 0.0, -9.0, -2.0},
        {5.0, 0.0, 4.0, 2.0},
    };
    // max_abs_at gives the largest magnitude at a sample, and peak_channel_at gives the lowest
    // channel holding it, or -1 when every channel is 0.
    const SampleCase cases[] = {
        {0, 5.0, 1},  // channels 1 and 2 tie at 5.0: the lowest wins
        {1, 0.0, -1}, // every channel is 0
        {2, 9.0, 1},  // a negative sample counts by its magnitude
        {3, 2.0, 0},  // three-way tie
    };
    DataSegment s(x, 0, 0, 0.0, 3);
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.i);
        EXPECT_EQ(s.max_abs_at(c.i), c.max_abs);
        EXPECT_EQ(s.peak_channel_at(c.i), c.channel);
    }
}

TEST_F(DataSegmentTest, WindowsAndCopies) {
    const MultiChannelSignal x = {{0.0, 1.0, 2.0, 3.0}, {4.0, 5.0, 6.0, 7.0}};
    DataSegment s(x, 0, 0, 0.0, 2);

    // Interval{2, 5, false} covers samples 2 to 5 inclusive, and samples 4 and 5 lie past the
    // data, so they read 0.0. {0, 1, true} throws EmptyIntervalEx, and a negative start throws
    // NegativeIndexEx.
    const MultiChannelSignal window = s.get_window(Interval{2, 5, false});
    EXPECT_EQ(window, (MultiChannelSignal{{2.0, 3.0, 0.0, 0.0}, {6.0, 7.0, 0.0, 0.0}}));
    EXPECT_THROW(s.get_window(Interval{0, 1, true}), EmptyIntervalEx);
    EXPECT_THROW(s.get_window(Interval{-1, 1, false}), NegativeIndexEx);

    // get_data returns a copy, so changing the copy leaves the segment's samples as they were.
    MultiChannelSignal copy = s.get_data();
    copy[0][0] = 99.0;
    EXPECT_EQ(s.get_data(), x);
}

TEST_F(DataSegmentTest, SharedByCountedReferences) {
    // adopt starts the count at 1; a copied RefPtr adds one and gives it back when its scope ends.
    auto owner = RefPtr<DataSegment>::adopt(new DataSegment({{1.0, -2.0}}, 3, 4, 5.0, 1));
    EXPECT_EQ(owner->count_, 1u);
    {
        RefPtr<DataSegment> holder = owner;
        EXPECT_EQ(owner->count_, 2u);
        EXPECT_EQ(holder->peak_value_, 2.0);
    }
    EXPECT_EQ(owner->count_, 1u);
}

// ---------------------------------------------------------------------------
// Owned and borrowed samples.

TEST_F(DataSegmentTest, ABorrowingSegmentReadsTheStorageInPlace) {
    MultiChannelSignal x = {{0.0, 1.0, -8.0, 3.0, 4.0}, {5.0, 6.0, 7.0, 2.0, 9.0}};
    CHANNEL_COUNT = 7;
    // The view starts at sample 1 of x and is 3 samples long. The five-argument form still sets
    // CHANNEL_COUNT, here to 2.
    const DataSegment s(DataSegment::borrow, SignalView(x, 1, 3), 40, 2, 12.5, 2);
    EXPECT_EQ(CHANNEL_COUNT, 2);
    EXPECT_TRUE(s.borrows());
    EXPECT_TRUE(s.samples().reads(x));
    // The segment's channels point into x at offset 1, so no samples were copied.
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(s.samples()[c].data(), x[c].data() + 1);
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(s.start_, 40);
    EXPECT_EQ(s.number_, 2);
    EXPECT_EQ(s.threshold_, 12.5);
    // Peak positions count from the start of the view.
    EXPECT_EQ(s.peak_sample_, 1);  // -8.0 at x sample 2
    EXPECT_EQ(s.peak_value_, 8.0);
    EXPECT_EQ(s.get_data(), (MultiChannelSignal{{1.0, -8.0, 3.0}, {6.0, 7.0, 2.0}}));
    EXPECT_EQ(s.get_window(Interval{1, 3, false}), (MultiChannelSignal{{-8.0, 3.0, 0.0}, {7.0, 2.0, 0.0}}));
    // Read in place: what the owner of the storage holds is what the
    // segment shows.
    x[1][2] = -70.0;
    // After x[1][2] becomes -70.0, view sample 1 reads that value on channel 1.
    EXPECT_EQ(s.max_abs_at(1), 70.0);
    EXPECT_EQ(s.peak_channel_at(1), 1);

    // The three-argument form checks against the run's count and leaves it.
    CHANNEL_COUNT = 2;
    const DataSegment three(DataSegment::borrow, SignalView(x), 0, 0);
    EXPECT_TRUE(three.borrows());
    EXPECT_EQ(three.length(), 5);
    EXPECT_EQ(three.threshold_, 0.0);
    CHANNEL_COUNT = 3;
    // The three-argument borrowing form checks against CHANNEL_COUNT 3, while the five-argument
    // form with 4 sets the count to 4 first.
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment(DataSegment::borrow, SignalView(x), 0, 0); }),
              "Method expected 3 channels, but data contained 2 channels");
    EXPECT_EQ(message_of_channel_mismatch([&] { DataSegment(DataSegment::borrow, SignalView(x), 0, 0, 0.0, 4); }),
              "Method expected 4 channels, but data contained 2 channels");
    EXPECT_EQ(CHANNEL_COUNT, 4);
}

TEST_F(DataSegmentTest, OnlyAnOwningSegmentHandsOutWritableSamples) {
    const MultiChannelSignal x = {{1.0, 9.0, 2.0}};
    DataSegment borrowing(DataSegment::borrow, SignalView(x), 0, 0, 0.0, 1);
    // A borrowing segment throws InvalidStateEx rather than hand out write access to storage it
    // only reads.
    EXPECT_THROW(borrowing.writable_channel(0), InvalidStateEx);

    // An owning segment made from x holds a copy: writing it leaves x alone.
    DataSegment owning(x, 0, 0, 0.0, 1);
    EXPECT_FALSE(owning.borrows());
    EXPECT_FALSE(owning.samples().reads(x));
    owning.writable_channel(0)[1] = -3.0;
    owning.find_peak();
    EXPECT_EQ(owning.get_data(), (MultiChannelSignal{{1.0, -3.0, 2.0}}));
    EXPECT_EQ(owning.peak_value_, 3.0);
    EXPECT_EQ(x, (MultiChannelSignal{{1.0, 9.0, 2.0}}));
    // The borrowing segment's peak is still 9.0, because x itself was not written.
    EXPECT_EQ(borrowing.peak_value_, 9.0);
    // A one-channel segment has no channel 1.
    EXPECT_THROW(owning.writable_channel(1), OutOfRangeEx);
}

TEST_F(DataSegmentTest, ACopyOwnsItsOwnSamplesOrBorrowsTheSameOnes) {
    const MultiChannelSignal x = {{1.0, 9.0, 2.0}, {0.0, 0.0, 4.0}};
    DataSegment owning(x, 3, 1, 2.0, 2);
    // Copying an owning segment copies its samples into new storage, so writing the copy leaves
    // the original alone.
    DataSegment copy(owning);
    EXPECT_FALSE(copy.borrows());
    EXPECT_FALSE(copy.samples().reads(x));
    EXPECT_NE(copy.samples()[0].data(), owning.samples()[0].data());
    copy.writable_channel(0)[0] = 50.0;
    EXPECT_EQ(owning.get_data(), x);
    EXPECT_EQ(copy.get_data()[0][0], 50.0);

    const DataSegment borrowing(DataSegment::borrow, SignalView(x), 3, 1, 2.0, 2);
    DataSegment assigned(owning);
    // Assignment takes on the source's mode. From a borrowing segment it borrows the same storage
    // and refuses writes; from an owning one it gets its own copy.
    assigned = borrowing;
    EXPECT_TRUE(assigned.borrows());
    EXPECT_EQ(assigned.samples()[1].data(), x[1].data());
    EXPECT_THROW(assigned.writable_channel(0), InvalidStateEx);
    assigned = owning;
    EXPECT_FALSE(assigned.borrows());
    EXPECT_EQ(assigned.get_data(), x);
    EXPECT_NE(assigned.samples()[0].data(), owning.samples()[0].data());
}

// The view and the length are read through accessors: from outside, an
// owning segment could otherwise be pointed at someone else's storage or
// be given a length its samples do not have.
template <class Segment>
concept ViewWritableFromOutside = requires(Segment& s, const SignalView& v) { s.samples_ = v; };
// Named through a member pointer: the compiler then does not add a note
// suggesting the accessor to the build log for this deliberate failure.
template <class Segment>
concept LengthWritableFromOutside = requires(Segment& s) { s.*(&Segment::length_) = 1; };
template <class Segment>
concept ViewWritableThroughAccessor = requires(Segment& s, const SignalView& v) { s.samples() = v; };
static_assert(!ViewWritableFromOutside<DataSegment>);
static_assert(!LengthWritableFromOutside<DataSegment>);
static_assert(!ViewWritableThroughAccessor<DataSegment>);
// The const accessor returns a const reference to the view.
static_assert(std::is_same_v<decltype(std::declval<const DataSegment&>().samples()), const SignalView&>);
// Nor is the view offered by a temporary segment: an owning one frees what
// the view reads at the end of the statement, and a borrowing segment made
// from that view would read freed storage.
template <class Segment>
concept OffersSamples = requires(Segment&& s) { static_cast<Segment&&>(s).samples(); };
static_assert(OffersSamples<DataSegment&>);
static_assert(OffersSamples<const DataSegment&>);
static_assert(!OffersSamples<DataSegment>);
static_assert(!OffersSamples<const DataSegment>);

TEST_F(DataSegmentTest, ItsViewAndLengthAreReadThroughAccessors) {
    const MultiChannelSignal x = {{1.0, 9.0, 2.0, 4.0}, {0.0, 0.0, 4.0, -5.0}};
    const DataSegment owning(x, 3, 1, 2.0, 2);
    const DataSegment borrowing(DataSegment::borrow, SignalView(x, 1, 2), 3, 1, 2.0, 2);
    // A segment borrowing what another segment owns reads that segment's
    // storage, not the signal the owner was made from.
    const DataSegment second_hand(DataSegment::borrow, owning.samples(), 0, 0, 0.0, 2);
    struct Case {
        const char* name;
        const DataSegment& segment;
        int length;
        MultiChannelSignal samples;
    };
    const Case cases[] = {
        {"owning", owning, 4, x},
        {"borrowing", borrowing, 2, {{9.0, 2.0}, {0.0, 4.0}}},
        {"borrowing from an owning segment", second_hand, 4, x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.segment.length(), c.length);
        // In each mode, sample_count of the view equals length().
        EXPECT_EQ(sample_count(c.segment.samples()), c.length);
        EXPECT_EQ(c.segment.samples().size(), 2u);
        EXPECT_EQ(c.segment.samples().to_signal(), c.samples);
    }
    EXPECT_FALSE(owning.samples().reads(x));
    EXPECT_NE(owning.samples()[1].data(), x[1].data());
    EXPECT_TRUE(borrowing.samples().reads(x));
    EXPECT_EQ(borrowing.samples()[1].data(), x[1].data() + 1);
    EXPECT_EQ(second_hand.samples()[1].data(), owning.samples()[1].data());
}

TEST_F(DataSegmentTest, AViewReadsOnlyWhatEveryChannelHolds) {
    const MultiChannelSignal x = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    // SignalView(x, offset, length) starting at sample 1 with length 2 holds the last two samples
    // of each channel.
    EXPECT_EQ(SignalView(x, 1, 2).to_signal(), (MultiChannelSignal{{2.0, 3.0}, {5.0, 6.0}}));
    // A zero-length view that starts at the end is allowed. A view that runs past the data in its
    // length or its start throws.
    EXPECT_EQ(SignalView(x, 3, 0).length(), 0u);
    EXPECT_THROW(SignalView(x, 2, 2), OutOfRangeEx);
    EXPECT_THROW(SignalView(x, 4, 0), OutOfRangeEx);
    const MultiChannelSignal ragged = {{1.0, 2.0, 3.0}, {4.0}};
    // With ragged channels, a window past the shorter channel throws OutOfRangeEx, and a view of
    // the whole signal throws LengthMismatchEx.
    EXPECT_THROW(SignalView(ragged, 0, 2), OutOfRangeEx);
    EXPECT_THROW(SignalView{ragged}, LengthMismatchEx);
    // A default view has no channels and converts to an empty signal.
    EXPECT_EQ(SignalView().size(), 0u);
    EXPECT_TRUE(SignalView().to_signal().empty());

    // copy_to gives the copy's values whatever the target held before.
    MultiChannelSignal target = {{9.0, 9.0, 9.0, 9.0}, {9.0}, {9.0}};
    // copy_to replaces the target's three channels with the view's two channels of two samples
    // each.
    SignalView(x, 0, 2).copy_to(target);
    EXPECT_EQ(target, (MultiChannelSignal{{1.0, 2.0}, {4.0, 5.0}}));

    // Bits, not values: -0.0 is not 0.0.
    const MultiChannelSignal zeros = {{0.0}, {0.0}};
    const MultiChannelSignal negative = {{0.0}, {-0.0}};
    EXPECT_TRUE(same_bits(SignalView(zeros), SignalView(zeros)));
    EXPECT_FALSE(same_bits(SignalView(zeros), SignalView(negative)));
    // Views of different lengths, or of different offsets, also compare unequal.
    EXPECT_FALSE(same_bits(SignalView(x, 0, 1), SignalView(zeros)));
    EXPECT_FALSE(same_bits(SignalView(x, 0, 2), SignalView(x, 1, 2)));
}

}  // namespace
