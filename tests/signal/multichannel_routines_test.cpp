/*
 * Checks the routines that act on a MultiChannelSignal (a list of double channels): the common
 * sample count, in-place resizing and zeroing, per-channel shifts and convolution checked against
 * their single-vector forms, interval extraction from signals and views, sums whose order of
 * addition is visible in double rounding, scaled template subtraction checked against an
 * independent literal loop, and the search for extreme values with their tie rules. Each test also
 * pins the exception raised on ragged, negative or mismatched input, including the fields it
 * carries.
 */
#include "signal/multichannel_routines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/exceptions.h"
#include "signal/vector_routines.h"

namespace {

using MCS = MultiChannelSignal;

// The count is the length shared by all channels; no channels, or all-empty channels, give 0, and
// a single differing channel throws even when it is the empty one.
TEST(MultichannelRoutines, SampleCount) {
    EXPECT_EQ(sample_count(MCS{}), 0);
    EXPECT_EQ(sample_count(MCS{{}, {}}), 0);
    EXPECT_EQ(sample_count(MCS{{1, 2, 3}, {4, 5, 6}}), 3);
    EXPECT_THROW(sample_count(MCS{{1, 2, 3}, {4, 5, 6}, {7, 8}}), LengthMismatchEx);
    EXPECT_THROW(sample_count(MCS{{1}, {}}), LengthMismatchEx);
}

// Growing pads every channel with zeros and shrinking cuts each channel from the end; zeroing
// keeps each channel's length.
TEST(MultichannelRoutines, InPlaceZeroAndResize) {
    MCS x{{1, 2, 3}, {-4, 5, 6}};
    resize_channels(x, 5);
    EXPECT_EQ(x, (MCS{{1, 2, 3, 0, 0}, {-4, 5, 6, 0, 0}}));
    resize_channels(x, 2);
    EXPECT_EQ(x, (MCS{{1, 2}, {-4, 5}}));
    zero_channels(x);
    EXPECT_EQ(x, (MCS{{0, 0}, {0, 0}}));
}

// Each result channel must equal the single-vector routine applied to that channel.
TEST(MultichannelRoutines, PerChannelShiftsAndConvolution) {
    const MCS x{{1, 2, 3}, {4, -5, 6}};
    const std::vector<double> h{1, 1, 1};
    const MCS delayed = delay_channels(x, 2);
    const MCS advanced = advance_channels(x, 1);
    const MCS convolved = convolve_channels(x, h);
    ASSERT_EQ(delayed.size(), 2u);
    ASSERT_EQ(advanced.size(), 2u);
    ASSERT_EQ(convolved.size(), 2u);
    for (std::size_t c = 0; c < x.size(); ++c) {
        EXPECT_EQ(delayed[c], delay_vector(x[c], 2));
        EXPECT_EQ(advanced[c], advance_vector(x[c], 1));
        EXPECT_EQ(convolved[c], convolve_vectors(x[c], h));
    }
    EXPECT_EQ(delayed[1], (std::vector<double>{0, 0, 4, -5, 6}));
    EXPECT_EQ(advanced[1], (std::vector<double>{-5, 6}));
    // Worked example: {4, -5, 6} convolved with {1, 1, 1} gives 4, 4 - 5 = -1, 4 - 5 + 6 = 5, -5 +
    // 6 = 1 and 6.
    EXPECT_EQ(convolved[1], (std::vector<double>{4, -1, 5, 1, 6}));
    EXPECT_THROW(delay_channels(x, -1), NegativeIndexEx);
    EXPECT_THROW(advance_channels(x, -1), NegativeIndexEx);
}

TEST(MultichannelRoutines, ExtractInterval) {
    const MCS x{{0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}};
    // The first two values bound the slice inclusively: 1..3 gives three samples, 3..6 runs past
    // the end and is padded with zeros, and 3..2 gives empty channels.
    EXPECT_EQ(extract_interval(x, Interval{1, 3, false}), (MCS{{1, 2, 3}, {11, 12, 13}}));
    EXPECT_EQ(extract_interval(x, Interval{3, 6, false}), (MCS{{3, 4, 0, 0}, {13, 14, 0, 0}}));
    EXPECT_EQ(extract_interval(x, Interval{3, 2, false}), (MCS{{}, {}}));
    EXPECT_THROW(extract_interval(x, Interval{1, 3, true}), EmptyIntervalEx);
    // The empty flag is checked before the index.
    EXPECT_THROW(extract_interval(x, Interval{-1, 3, true}), EmptyIntervalEx);
    EXPECT_THROW(extract_interval(x, Interval{-1, 3, false}), NegativeIndexEx);
    // The check is per channel: no channel, no exception.
    EXPECT_TRUE(extract_interval(MCS{}, Interval{}).empty());
    // Each channel is sliced on its own: channels of different lengths are
    // no error.
    EXPECT_EQ(extract_interval(MCS{{0, 1, 2, 3}, {10}}, Interval{1, 2, false}), (MCS{{1, 2}, {0, 0}}));
    // A view gives what its samples copied out would.
    const SignalView view(x, 1, 3);
    const MCS copied = view.to_signal();
    // The intervals cover a slice inside the view, one running past its end, and a reversed one.
    for (const Interval& r : {Interval{0, 2, false}, Interval{1, 4, false}, Interval{2, 1, false}})
        EXPECT_EQ(extract_interval(view, r), extract_interval(copied, r));
    EXPECT_THROW(extract_interval(view, Interval{-1, 3, true}), EmptyIntervalEx);
    EXPECT_THROW(extract_interval(view, Interval{-1, 3, false}), NegativeIndexEx);
    EXPECT_TRUE(extract_interval(SignalView(), Interval{}).empty());
}

TEST(MultichannelRoutines, EnergyAndInnerProduct) {
    EXPECT_EQ(energy(MCS{}), 0.0);
    // The energy is the sum of squares: 1 + 4 + 9 + 0 = 14.
    EXPECT_EQ(energy(MCS{{1, -2}, {3, 0}}), 14.0);
    // One running sum in channel then sample order: each 1 is lost against
    // 1e16, where per-channel sums would give 1e16 + 2.
    EXPECT_EQ(energy(MCS{{1e8}, {1, 1}}), 1e16);

    struct Case {
        const char* name;
        MCS a, b;
        double expected;
    };
    // Only channels present in both are paired, each over its shorter length: {1, 2, 3}·{1, 1} = 3
    // and {4}·{2, 2, 2} = 8; a's third channel and an empty b add nothing.
    const Case cases[] = {
        {"same shape", {{1, 2}, {3, 4}}, {{5, 6}, {7, -8}}, 5 + 12 + 21 - 32},
        {"common length per channel", {{1, 2, 3}, {4}}, {{1, 1}, {2, 2, 2}}, 3 + 8},
        {"a has extra channels", {{1, 2}, {3, 4}, {100, 100}}, {{1, 1}, {1, 1}}, 10},
        {"no channel in b", {{1, 2}}, {}, 0},
        // Each channel's dot product is completed before it is added to the
        // total: 1 + (1e16 - 1e16) is 1, where one running sum over all
        // products would give (1 + 1e16) - 1e16 = 0.
        {"per-channel sums", {{1}, {1e16, -1e16}}, {{1}, {1, 1}}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(inner_product(c.a, c.b), c.expected) << c.name;

    // The exception carries b's channel count as expected_ and a's as actual_.
    try {
        inner_product(MCS{{1}}, MCS{{1}, {1}, {1}});
        ADD_FAILURE() << "fewer channels in a than in b must throw";
    } catch (const ChannelMismatchEx& e) {
        EXPECT_EQ(e.expected_, 3);
        EXPECT_EQ(e.actual_, 1);
    }
}

// Independent literal form: every i of x, every channel, test against t's
// range one sample at a time.
MCS literal_subtract_scaled(MCS x, const MCS& t, int position, int offset, double scale) {
    const int d = position - offset;
    const int nt = static_cast<int>(t[0].size());
    for (std::size_t c = 0; c < x.size(); ++c)
        for (int i = 0; i < static_cast<int>(x[c].size()); ++i)
            if (i - d >= 0 && i - d < nt) x[c][i] = x[c][i] - scale * t[c][i - d];
    return x;
}

TEST(MultichannelRoutines, SubtractScaled) {
    MCS x(2, std::vector<double>(20));
    MCS t(2, std::vector<double>(10));
    for (int i = 0; i < 20; ++i) {
        x[0][i] = 100 + i;
        x[1][i] = -3 * i;
    }
    for (int j = 0; j < 10; ++j) {
        t[0][j] = j + 1;
        t[1][j] = 0.5 * j - 2;
    }
    struct Case {
        int position, offset;
        double scale;
        int first, last;  // x samples changed, by hand
    };
    // Worked shifts: for (15, 0), d = 15, so x samples 15..19 take t samples 0..4; for (0, 10), d
    // = -10 needs i + 10 < 10, which no i meets. A first greater than last means no sample
    // changes.
    const Case cases[] = {
        {2, 5, 2.0, 0, 6},      // d = -3: i runs 0..6 over t samples 3..9
        {15, 0, 1.5, 15, 19},   // runs off the end of x
        {4, 4, -1.0, 0, 9},     // d = 0
        {30, 0, 1.0, 1, 0},     // entirely after x: nothing changes
        {0, 10, 1.0, 1, 0},     // entirely before x: nothing changes
    };
    for (const Case& c : cases) {
        MCS y = x;
        subtract_scaled(y, t, c.position, c.offset, c.scale);
        const int d = c.position - c.offset;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 20; ++i) {
                // The range check guards the t index, so t is only read where i - d is within t.
                const double expected =
                    (i >= c.first && i <= c.last) ? x[ch][i] - c.scale * t[ch][i - d] : x[ch][i];
                EXPECT_EQ(y[ch][i], expected) << "position " << c.position << " channel " << ch
                                              << " sample " << i;
            }
        EXPECT_EQ(y, literal_subtract_scaled(x, t, c.position, c.offset, c.scale));
    }

    // Extra template channels are ignored.
    MCS y = x;
    MCS t3 = t;
    // A third template channel of 1e9 would show up at once in y if it were used.
    t3.push_back(std::vector<double>(10, 1e9));
    subtract_scaled(y, t3, 2, 5, 2.0);
    EXPECT_EQ(y, literal_subtract_scaled(x, t, 2, 5, 2.0));

    MCS ragged_x = x;
    ragged_x[1].pop_back();
    // Ragged channels in either x or t throw; a template with fewer channels than x throws
    // ChannelMismatchEx with x's count as expected_ and t's as actual_.
    EXPECT_THROW(subtract_scaled(ragged_x, t, 2, 5, 1.0), LengthMismatchEx);
    MCS ragged_t = t;
    ragged_t[0].pop_back();
    EXPECT_THROW(subtract_scaled(y, ragged_t, 2, 5, 1.0), LengthMismatchEx);
    try {
        subtract_scaled(y, MCS{t[0]}, 2, 5, 1.0);
        ADD_FAILURE() << "a template with fewer channels must throw";
    } catch (const ChannelMismatchEx& e) {
        EXPECT_EQ(e.expected_, 2);
        EXPECT_EQ(e.actual_, 1);
    }
}

TEST(MultichannelRoutines, Extrema) {
    struct Case {
        const char* name;
        MCS x;
        double max_abs, max_value;
        int abs_channel, abs_sample;      // max_abs_location / argmax_abs_sample
        int signed_channel, signed_sample;  // argmax_channel / argmax_sample
    };
    // Ties resolve to the earliest sample within a channel and the lowest channel across channels;
    // a signal with no channels gives -1 for every index and value.
    const Case cases[] = {
        {"no channel", {}, -1.0, -1.0, -1, -1, -1, -1},
        {"all -5", {{-5, -5}, {-5, -5}}, 5.0, -1.0, 0, 0, 0, 0},
        {"signed maximum picks the channel", {{1, -9}, {3, 2}}, 9.0, 3.0, 0, 1, 1, 0},
        {"tie within a channel: earliest", {{0, 4, -4, 4}}, 4.0, 4.0, 0, 1, 0, 1},
        {"tie between channels: lowest", {{0, 1, 2}, {2, 0, 0}, {-2, 2, 0}}, 2.0, 2.0, 0, 2, 0, 2},
        {"negative channel competes by its least negative value",
         {{-0.5, -2}, {-3, -4}, {0.25, -9}}, 9.0, 0.25, 2, 1, 1, 0},
        {"small positive maximum", {{0.2, -0.1}, {0.5, 0.3}}, 0.5, 0.5, 1, 0, 1, 0},
        {"empty channel contributes nothing", {{}, {-7, 2}}, 7.0, 2.0, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(max_abs(c.x), c.max_abs) << c.name;
        EXPECT_EQ(max_value(c.x), c.max_value) << c.name;
        EXPECT_EQ(argmax_abs_sample(c.x), c.abs_sample) << c.name;
        EXPECT_EQ(argmax_channel(c.x), c.signed_channel) << c.name;
        EXPECT_EQ(argmax_sample(c.x), c.signed_sample) << c.name;
        // The sentinel values show which outputs are written: value is always set, even to -1.0
        // for no channels, while channel and sample keep their old values when nothing is found.
        int channel = 77, sample = 88;
        double value = 99.0;
        max_abs_location(c.x, channel, sample, value);
        EXPECT_EQ(value, c.max_abs) << c.name;
        // Left unchanged when there is nothing to find.
        EXPECT_EQ(channel, c.abs_channel < 0 ? 77 : c.abs_channel) << c.name;
        EXPECT_EQ(sample, c.abs_sample < 0 ? 88 : c.abs_sample) << c.name;
    }
}

}  // namespace
