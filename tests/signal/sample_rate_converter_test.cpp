// The 2.5-fold polyphase interpolator and the conversion of 20 kHz segments
// to 50 kHz: taps, output layout, start mapping, trimming, and the stops for
// segments too short to convert.
#include "signal/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "model/ref_count.h"
#include "signal/data_segment.h"

namespace {

// The phase table as written in the design, typed independently of the
// program's copy.
const double TABLE[5][8] = {
    {0, 0, 0, 1.0, 0, 0, 0, 0},
    {-0.011587195192050698, 0.050184194305043554, -0.16192537715765462, 0.7397875297767736, 0.4792544718663191,
     -0.12906692527541205, 0.038559084135402835, -0.00862059301723734},
    {-0.004217745179209849, 0.01801610593493604, -0.06360909838329154, 0.21332612710514187, 0.9301912680867431,
     -0.1263504905671043, 0.03980423100382782, -0.009813994879447676},
    {-0.009813994879447676, 0.03980423100382782, -0.1263504905671043, 0.9301912680867431, 0.21332612710514187,
     -0.06360909838329154, 0.01801610593493604, -0.004217745179209849},
    {-0.00862059301723734, 0.038559084135402835, -0.12906692527541205, 0.4792544718663191, 0.7397875297767736,
     -0.16192537715765462, 0.050184194305043554, -0.011587195192050698},
};

// The interpolator written literally: for input i, window position t holds
// x[i - 7 + t] (0.0 before the start), each output a dot product from t = 0.
std::vector<double> reference_interpolate(const std::vector<double>& x) {
    std::vector<double> y = {0.0, 0.0};
    const int n = static_cast<int>(x.size());
    for (int i = 0; i < n; ++i) {
        const std::vector<int> rows = i % 2 == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{3, 4};
        for (int r : rows) {
            double sum = 0.0;
            for (int t = 0; t < 8; ++t) {
                const int j = i - 7 + t;
                sum += (j >= 0 ? x[j] : 0.0) * TABLE[r][t];
            }
            y.push_back(sum);
        }
    }
    return y;
}

std::vector<double> random_channel(int n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-3000.0, 3000.0);
    std::vector<double> x(n);
    for (double& v : x) v = dist(gen);
    return x;
}

// Bit-for-bit comparison, so that a changed summation order shows.
void expect_same_bits(std::span<const double> actual, std::span<const double> expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) ASSERT_EQ(actual[k], expected[k]) << "sample " << k;
}

// ---------------------------------------------------------------------------
// interpolate

TEST(SampleRateConverter, TableIsTheDesignedOneAndItsOddRowsAreTheEvenRowsReversed) {
    for (int r = 0; r < 5; ++r)
        for (int t = 0; t < 8; ++t) EXPECT_EQ(SampleRateConverter::phase_table[r][t], TABLE[r][t]) << r << "," << t;
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(SampleRateConverter::phase_table[3][t], SampleRateConverter::phase_table[2][7 - t]);
        EXPECT_EQ(SampleRateConverter::phase_table[4][t], SampleRateConverter::phase_table[1][7 - t]);
    }
}

TEST(SampleRateConverter, InterpolatesShortInputsExactly) {
    struct Case {
        std::vector<double> x;
        std::vector<double> y;
    };
    const Case cases[] = {
        {{}, {0.0, 0.0}},
        // The window is [0 x 7, 1.0]: tap 7 of rows 0, 1 and 2.
        {{1.0}, {0.0, 0.0, 0.0, -0.00862059301723734, -0.009813994879447676}},
        // Input 1 is odd: tap 7 of rows 3 and 4 times 2, after input 0's three.
        {{0.0, 2.0}, {0.0, 0.0, 0.0, 0.0, 0.0, 2.0 * -0.004217745179209849, 2.0 * -0.011587195192050698}},
    };
    const SampleRateConverter converter;
    for (const Case& c : cases) expect_same_bits(converter.interpolate(c.x), c.y);
}

TEST(SampleRateConverter, ImpulsesWalkThroughEveryTap) {
    // A unit impulse at input p sits at window position 7 - (i - p) after
    // input i: the outputs of inputs p .. p + 7 read every tap of the rows
    // of their parity.
    const SampleRateConverter converter;
    for (int p = 0; p < 2; ++p) {
        std::vector<double> x(10, 0.0);
        x[p] = 1.0;
        const std::vector<double> y = converter.interpolate(x);
        int k = 2;
        for (int i = 0; i < 10; ++i) {
            const std::vector<int> rows = i % 2 == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{3, 4};
            for (int r : rows) {
                const int t = 7 - (i - p);
                const double expected = (t >= 0 && t <= 7) ? TABLE[r][t] : 0.0;
                EXPECT_EQ(y[k], expected) << "impulse " << p << ", input " << i << ", row " << r;
                ++k;
            }
        }
    }
}

TEST(SampleRateConverter, OutputLengthFollowsTheTwoInputCycle) {
    const SampleRateConverter converter;
    for (int n = 0; n <= 21; ++n) {
        const std::size_t expected = 2 + 3 * ((n + 1) / 2) + 2 * (n / 2);
        EXPECT_EQ(converter.interpolate(std::vector<double>(n, 1.0)).size(), expected) << "n = " << n;
    }
    EXPECT_EQ(converter.interpolate(std::vector<double>(40000, 0.5)).size(), 100002u);
}

TEST(SampleRateConverter, ConstantInputSettlesToEachRowsTapSum) {
    double sums[5] = {};
    for (int r = 0; r < 5; ++r)
        for (int t = 0; t < 8; ++t) sums[r] += TABLE[r][t];
    EXPECT_NEAR(sums[1], 0.99659, 1e-5);
    EXPECT_NEAR(sums[2], 0.99735, 1e-5);

    const std::vector<double> y = SampleRateConverter().interpolate(std::vector<double>(30, 1.0));
    int k = 2;
    for (int i = 0; i < 30; ++i) {
        const std::vector<int> rows = i % 2 == 0 ? std::vector<int>{0, 1, 2} : std::vector<int>{3, 4};
        for (int r : rows) {
            if (i >= 7) {
                EXPECT_EQ(y[k], sums[r]) << "input " << i << ", row " << r;
            }
            ++k;
        }
    }
}

// Both forms of the side-by-side interpolation (the AVX one where the
// processor has it, and the portable one).
enum class InterpolationKernel { avx, portable };

const char* kernel_name(InterpolationKernel k) { return k == InterpolationKernel::avx ? "Avx" : "Portable"; }

// A row prints as its name, in the test listing and in a failure.
void PrintTo(InterpolationKernel k, std::ostream* out) { *out << kernel_name(k); }

class InterpolationKernels : public ::testing::TestWithParam<InterpolationKernel> {
protected:
    void SetUp() override {
        if (!select_interpolation_kernel(GetParam() == InterpolationKernel::avx))
            GTEST_SKIP() << "no AVX on this processor";
    }
    void TearDown() override {
        if (!select_interpolation_kernel(true)) select_interpolation_kernel(false);
    }
};

INSTANTIATE_TEST_SUITE_P(SampleRateConverter, InterpolationKernels,
                         ::testing::Values(InterpolationKernel::avx, InterpolationKernel::portable),
                         [](const ::testing::TestParamInfo<InterpolationKernel>& info) {
                             return kernel_name(info.param);
                         });

TEST_P(InterpolationKernels, MatchesTheLiteralFormBitForBit) {
    const SampleRateConverter converter;
    for (int n : {0, 1, 2, 6, 7, 8, 9, 64, 1001}) {
        const std::vector<double> x = random_channel(n, 100 + n);
        expect_same_bits(converter.interpolate(x), reference_interpolate(x));
    }
    // Every length up to a few blocks of side-by-side pairs, and long ones
    // of both parities: the head, the lanes and the tails meet everywhere.
    for (int n = 10; n < 64; ++n) {
        const std::vector<double> x = random_channel(n, 300 + n);
        expect_same_bits(converter.interpolate(x), reference_interpolate(x));
    }
    for (int n : {40000, 40001, 40017}) {
        const std::vector<double> x = random_channel(n, 7 + n);
        expect_same_bits(converter.interpolate(x), reference_interpolate(x));
    }
}

TEST_P(InterpolationKernels, RangeIsTheLiteralFormsStretchBitForBit) {
    // Ranges that start and end in every phase of the two-input cycle,
    // inside the zero-padded head, past the end (0.0 there), shorter than
    // one pair, and across several blocks of side-by-side pairs.
    struct Case {
        int n;
        std::int64_t first, last;
    };
    const Case cases[] = {
        {300, 33, 722},  {301, 33, 725},   {300, 34, 40},   {300, 35, 37}, {300, 0, 751},  {300, -3, 12},
        {300, 740, 760}, {9, 0, 30},       {25, 33, 34},    {26, 33, 37},  {0, 0, 4},      {12000, 33, 29950},
        {12001, 36, 29999}, {5000, 7, 6}, {5000, 2, 2},
    };
    const SampleRateConverter converter;
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + ", " + std::to_string(c.first) + " .. " + std::to_string(c.last));
        const std::vector<double> x = random_channel(c.n, 900 + c.n);
        const std::vector<double> whole = reference_interpolate(x);
        std::vector<double> expected;
        for (std::int64_t k = c.first; k <= c.last; ++k)
            expected.push_back(k >= 0 && k < static_cast<std::int64_t>(whole.size()) ? whole[k] : 0.0);
        expect_same_bits(interpolate_range(x, c.first, c.last), expected);
    }
}

TEST(SampleRateConverter, RowZeroCopiesTheInputFourSamplesBack) {
    // Output k lies at input position 0.4 k - 4.8: the first output of even
    // input i, k = 2 + 2.5 i, lies at i - 4 and is that input itself.
    const std::vector<double> x = random_channel(50, 7);
    const std::vector<double> y = SampleRateConverter().interpolate(x);
    for (int i = 4; i < 50; i += 2) EXPECT_EQ(y[2 + 5 * (i / 2)], x[i - 4]) << "input " << i;
}

// ---------------------------------------------------------------------------
// convert

// CHANNEL_COUNT is process-wide; every test leaves it as it found it, and
// releases the segments it made.
class ConvertTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CHANNEL_COUNT; }
    void TearDown() override {
        for (DataSegment* s : made_) s->release();
        CHANNEL_COUNT = saved_;
    }
    DataSegment* segment(const MultiChannelSignal& x, int start, int number = 4, double threshold = 37.5) {
        DataSegment* s = new DataSegment(x, start, number, threshold, static_cast<int>(x.size()));
        made_.push_back(s);
        return s;
    }
    // Takes ownership of what the converter made.
    std::vector<DataSegment*> take(const SampleRateConverter& converter) {
        std::vector<DataSegment*> list = converter.get_segments();
        made_.insert(made_.end(), list.begin(), list.end());
        return list;
    }
    int saved_ = 0;
    std::vector<DataSegment*> made_;
};

TEST_F(ConvertTest, KeepsTheSettledOutputsAndMapsTheStart) {
    struct Case {
        int n;
        int start;
        int kept;       // trunc((n - 24) x 2.5)
        int new_start;  // trunc(start x 2.5 + 30.0)
    };
    const Case cases[] = {
        {100, 20, 190, 80}, {101, 7, 192, 47}, {25, 0, 2, 30}, {26, 1, 5, 32}, {1000, 12345, 2440, 30892},
        {40, -3, 40, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", start = " + std::to_string(c.start));
        const MultiChannelSignal x = {random_channel(c.n, c.n), random_channel(c.n, c.n + 1)};
        DataSegment* s = segment(x, c.start, 9, 41.25);
        SampleRateConverter converter;
        converter.convert(s);
        const std::vector<DataSegment*> out = take(converter);
        ASSERT_EQ(out.size(), 1u);
        const DataSegment& t = *out[0];
        EXPECT_EQ(t.length(), c.kept);
        EXPECT_EQ(t.start_, c.new_start);
        EXPECT_EQ(t.number_, 9);
        EXPECT_EQ(t.threshold_, 41.25);
        ASSERT_EQ(t.samples().size(), 2u);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<double> y = reference_interpolate(x[ch]);
            const std::vector<double> kept(y.begin() + 33, y.begin() + 33 + c.kept);
            expect_same_bits(t.samples()[ch], kept);
        }
        // The source is untouched and still held by its creator alone.
        EXPECT_EQ(s->get_data(), x);
        EXPECT_EQ(s->count_, 1u);
        EXPECT_EQ(t.count_, 1u);
    }
}

TEST_F(ConvertTest, EvenStartsLandOnTheWholeRecordingsGrid) {
    // Sample j of a converted segment that starts at an even 20 kHz sample is
    // sample start + j + 3 of the whole recording's interpolation.
    const std::vector<double> recording = random_channel(700, 3);
    const std::vector<double> whole = SampleRateConverter().interpolate(recording);
    for (int s0 : {0, 2, 8, 100, 358}) {
        SCOPED_TRACE("start " + std::to_string(s0));
        const std::vector<double> part(recording.begin() + s0, recording.begin() + s0 + 300);
        SampleRateConverter converter;
        converter.convert(segment({part}, s0));
        const DataSegment& t = *take(converter)[0];
        for (int j = 0; j < t.length(); ++j) ASSERT_EQ(t.samples()[0][j], whole[t.start_ + j + 3]) << "sample " << j;
    }
}

TEST_F(ConvertTest, KeepsTheConvertedSegmentsInCallOrder) {
    SampleRateConverter converter;
    EXPECT_TRUE(converter.get_segments().empty());
    for (int k = 0; k < 3; ++k) converter.convert(segment({random_channel(60 + k, k)}, 1000 * k, k));
    const std::vector<DataSegment*> out = take(converter);
    ASSERT_EQ(out.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k]->number_, k);
        EXPECT_EQ(out[k]->start_, 2500 * k + 30);
    }
}

TEST_F(ConvertTest, RefusesSegmentsThatLeaveNothingToKeep) {
    for (int n : {4, 5, 23, 24}) {
        SampleRateConverter converter;
        DataSegment* s = segment({random_channel(n, n)}, 0);
        EXPECT_THROW(converter.convert(s), OutOfRangeEx) << "n = " << n;
        EXPECT_TRUE(converter.get_segments().empty());
    }
}

TEST_F(ConvertTest, ChecksTheChannelCountOfTheRun) {
    DataSegment* s = segment({random_channel(50, 1), random_channel(50, 2)}, 0);
    CHANNEL_COUNT = 3;
    SampleRateConverter converter;
    try {
        converter.convert(s);
        ADD_FAILURE() << "no ChannelMismatchEx";
    } catch (const ChannelMismatchEx& e) {
        EXPECT_EQ(e.what(), "Method expected 3 channels, but data contained 2 channels");
    }
    EXPECT_TRUE(converter.get_segments().empty());
}

TEST_F(ConvertTest, RaggedSamplesAreALengthMismatch) {
    // A segment's channels cannot become ragged once it exists (its samples
    // are a view of fixed length), so the check that guards convert is the
    // one made when the segment is built, owning or borrowing.
    MultiChannelSignal x = {random_channel(50, 1), random_channel(50, 2)};
    x[1].pop_back();
    EXPECT_THROW(segment(x, 0), LengthMismatchEx);
    EXPECT_THROW(DataSegment(DataSegment::borrow, SignalView(x), 0, 0, 0.0, 2), LengthMismatchEx);
}

using ConvertDeathTest = ConvertTest;

// Status 255 as before, with one line that says why.
TEST_F(ConvertDeathTest, SegmentsShorterThanFourSamplesEndTheProcessWithALine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int n : {0, 1, 3}) {
        DataSegment* s = segment({std::vector<double>(n, 5.0)}, 10, 7);
        SampleRateConverter converter;
        EXPECT_EXIT(converter.convert(s), ::testing::ExitedWithCode(255),
                    "^Segment 7 is too short to resample to 50 kHz: " + std::to_string(n) +
                        " samples, at least 4 are needed\n$")
            << "n = " << n;
    }
}

}  // namespace
