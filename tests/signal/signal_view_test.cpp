#include "signal/signal_view.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "signal/data_segment.h"

namespace {

// A view only of a signal that outlives the statement: a temporary would be
// freed while the view still points at it.
static_assert(std::is_constructible_v<SignalView, const MultiChannelSignal&>);
static_assert(std::is_constructible_v<SignalView, MultiChannelSignal&>);
static_assert(!std::is_constructible_v<SignalView, MultiChannelSignal&&>);
static_assert(!std::is_constructible_v<SignalView, const MultiChannelSignal&&>);
static_assert(!std::is_constructible_v<SignalView, MultiChannelSignal>);
static_assert(std::is_constructible_v<SignalView, const MultiChannelSignal&, std::size_t, std::size_t>);
static_assert(!std::is_constructible_v<SignalView, MultiChannelSignal&&, std::size_t, std::size_t>);
static_assert(!std::is_constructible_v<SignalView, const MultiChannelSignal&&, std::size_t, std::size_t>);
// Nor by an implicit conversion, so a signal is never borrowed unasked.
static_assert(!std::is_convertible_v<const MultiChannelSignal&, SignalView>);

// A borrowing segment cannot be handed a temporary signal either, neither
// as the view it asks for nor through the owning constructors' forms.
static_assert(!std::is_constructible_v<DataSegment, DataSegment::BorrowTag, MultiChannelSignal&&, int, int>);
static_assert(
    !std::is_constructible_v<DataSegment, DataSegment::BorrowTag, MultiChannelSignal&&, int, int, double, int>);

TEST(SignalView, ReadsTheSignalItWasMadeOfInPlace) {
    MultiChannelSignal x = {{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
    const SignalView whole(x);
    const SignalView stretch(x, 1, 2);
    EXPECT_TRUE(whole.reads(x));
    EXPECT_TRUE(stretch.reads(x));
    // It follows a channel whose samples move: it reads data() on every
    // access.
    x[1] = {40.0, 50.0, 60.0, 70.0};
    x[1].resize(3);
    EXPECT_EQ(stretch.to_signal(), (MultiChannelSignal{{2.0, 3.0}, {50.0, 60.0}}));
    EXPECT_EQ(whole[1].data(), x[1].data());
}

TEST(SignalView, CopiesIntoTheVerySignalItReads) {
    struct Case {
        std::string name;
        std::size_t first;
        std::size_t length;
        std::size_t extra_channels;  // added after the view was made, within the capacity
    };
    const std::vector<Case> cases = {
        {"the whole signal", 0, 5, 0},
        {"a stretch from the start", 0, 3, 0},
        {"a stretch inside", 1, 3, 0},
        {"a stretch at the end", 3, 2, 0},
        {"no samples", 2, 0, 0},
        {"a channel the view does not read is dropped", 1, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelSignal x;
        x.reserve(3);
        x.push_back({1.0, -2.0, 3.0, -4.0, 5.0});
        x.push_back({0.5, 0.25, -0.0, 8.0, 9.0});
        const SignalView view(x, c.first, c.length);
        const MultiChannelSignal expected = view.to_signal();
        for (std::size_t k = 0; k < c.extra_channels; ++k) x.push_back({7.0, 7.0, 7.0, 7.0, 7.0});
        const std::vector<double>* outer = x.data();
        const double* channel_0 = x[0].data();

        view.copy_to(x);

        EXPECT_EQ(x, expected);
        EXPECT_TRUE(same_bits(SignalView(x), SignalView(expected)));  // -0.0 kept as -0.0
        // The signal keeps its storage: a view from sample 0 reads on.
        EXPECT_EQ(x.data(), outer);
        EXPECT_EQ(x[0].data(), channel_0);
        if (c.first == 0) {
            EXPECT_EQ(view.to_signal(), expected);
        }
    }
}

TEST(SignalView, AViewOfNoChannelsHasNoSamples) {
    const MultiChannelSignal none;
    struct Case {
        std::size_t first;
        std::size_t length;
    };
    for (const Case c : {Case{0, 0}, Case{0, 10}, Case{7, 3}, Case{1000, 1000}}) {
        SCOPED_TRACE("first " + std::to_string(c.first) + ", length " + std::to_string(c.length));
        const SignalView view(none, c.first, c.length);
        EXPECT_EQ(view.size(), 0u);
        EXPECT_EQ(view.length(), 0u);
        EXPECT_EQ(sample_count(view), 0);
        EXPECT_TRUE(view.to_signal().empty());
        // As a view of the whole of it, and as no view at all.
        EXPECT_TRUE(same_bits(view, SignalView(none)));
        EXPECT_TRUE(same_bits(view, SignalView()));
    }
    // A stretch of a signal with channels still has the length asked for.
    const MultiChannelSignal x = {{1.0, 2.0, 3.0}};
    EXPECT_EQ(SignalView(x, 1, 2).length(), 2u);
}

}  // namespace
