/*
 * Checks the signal filters against independent references. The 8192-tap high-pass kernel is
 * rebuilt tap by tap from its windowed-sinc definition and compared bit for bit. The recursive
 * HighPassFilter is checked against hand-expanded recurrences. BandPassFilter's fast convolution
 * is compared sample by sample with a literal direct convolution over the same kernel. run_filter
 * is the common path for band-pass runs: it loads signal_, captures the cutoff line printed to
 * stdout and returns get_filtered_data(). Tolerances scale with the input's largest magnitude, so
 * they stay meaningful across the very different amplitudes drawn by random_signal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "signal/band_pass_filter.h"
#include "signal/filter_kernels.h"
#include "signal/high_pass_filter.h"

namespace {

// Kernel length. Its centre lies between taps 4095 and 4096, at 4095.5, so no integer tap ever
// hits the sinc's zero denominator.
constexpr int TAPS = 8192;

// Fills every channel with uniform draws from [-scale, scale) from a seeded generator, so the same
// seed always rebuilds the same signal; the in-place test relies on this to check that the input
// was left unaltered.
MultiChannelSignal random_signal(int channels, int n, std::uint32_t seed, double scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    MultiChannelSignal x(channels, std::vector<double>(n));
    for (auto& channel : x)
        for (double& v : channel) v = dist(gen);
    return x;
}

// Largest absolute sample over all channels; 0 for a signal with no samples, which would make
// every tolerance derived from it zero.
double max_abs_of(const MultiChannelSignal& x) {
    double m = 0.0;
    for (const auto& channel : x)
        for (double v : channel) m = std::max(m, std::fabs(v));
    return m;
}

// ---------------------------------------------------------------------------
// Kernels

// The high-pass kernel written out tap by tap, straight from its definition.
std::vector<double> reference_highpass_kernel(int cutoff_hz) {
    const double pi = 3.141592653589793;
    // Cutoff scaled by 5e-5 into the normalised frequency the kernel takes; 20 Hz gives fc =
    // 0.001.
    const double fc = cutoff_hz * 5e-5;
    std::vector<double> h(TAPS);
    for (int k = 0; k < TAPS; ++k) {
        // Ideal low-pass tap sin(2 pi fc t) / (pi t) with t = k - 4095.5. Here t is never zero, so
        // no limit case is needed, unlike the odd-length kernel tested below.
        const double ideal = std::sin(6.283185307179586 * fc * (k - 4095.5)) / (pi * (k - 4095.5));
        // Blackman window over 8192 points, with N - 1 = 8191 in the denominators and 4 pi in the
        // second cosine.
        const double window = 0.42 - 0.5 * std::cos(6.283185307179586 * k / 8191.0) +
                              0.08 * std::cos(12.566370614359172 * k / 8191.0);
        // Negating the windowed low-pass and then adding 1 at tap 4095 gives the high-pass kernel
        // whose taps the tests compare for exact equality.
        h[k] = -(ideal * window);
    }
    h[4095] += 1.0;
    // Each tap is rounded to float precision and stored back as a double, so the reference holds
    // single-precision values.
    for (double& v : h) v = static_cast<float>(v);
    return h;
}

// Builds the kernel under test through a fixed-extent span over the vector's 8192 doubles, using
// the same cutoff scaling as the reference.
std::vector<double> highpass_kernel(int cutoff_hz) {
    std::vector<double> h(TAPS);
    make_highpass_kernel(std::span<double, TAPS>(h.data(), TAPS), cutoff_hz * 5e-5);
    return h;
}

TEST(FilterKernels, HighPassTapsAreExactSinglePrecisionValues) {
    // Expected floats computed separately (double arithmetic in the same
    // order, then rounded to float).
    struct Case {
        int cutoff;
        int k;
        float tap;
    };
    // Spot checks at both ends, at a middle tap and at the three taps around the centre, for two
    // cutoffs. Taps 0 and 8191 are a mirrored pair and carry the same value.
    const Case cases[] = {
        {20, 0, 0x1.70288cp-71f},     {20, 1, -0x1.442bb8p-39f},   {20, 1000, -0x1.eaaef2p-19f},
        {20, 4094, -0x1.0623d6p-9f},  {20, 4095, 0x1.fef9dcp-1f},  {20, 4096, -0x1.0624c0p-9f},
        {20, 8191, 0x1.70288cp-71f},  {450, 1, -0x1.9ce94ep-39f},  {450, 1000, 0x1.5d7c30p-18f},
        {450, 4094, -0x1.6de216p-5f}, {450, 4095, 0x1.e8faacp-1f}, {450, 4096, -0x1.705544p-5f},
    };
    for (int cutoff : {20, 450}) {
        const std::vector<double> h = highpass_kernel(cutoff);
        for (const Case& c : cases) {
            if (c.cutoff != cutoff) continue;
            SCOPED_TRACE(std::to_string(cutoff) + " Hz, tap " + std::to_string(c.k));
            // Exact equality: the float literal widened to double must equal the stored tap.
            EXPECT_EQ(h[c.k], static_cast<double>(c.tap));
        }
    }
}

TEST(FilterKernels, HighPassKernelMatchesItsDefinitionBitForBit) {
    // Cutoffs 0 and 5000 span the trivial kernel up to fc = 0.25. The second assert confirms that
    // each tap survives a round trip through float unchanged.
    for (int cutoff : {0, 1, 20, 250, 450, 5000}) {
        SCOPED_TRACE(cutoff);
        const std::vector<double> h = highpass_kernel(cutoff);
        const std::vector<double> expected = reference_highpass_kernel(cutoff);
        for (int k = 0; k < TAPS; ++k) {
            ASSERT_EQ(h[k], expected[k]) << "tap " << k;
            ASSERT_EQ(h[k], static_cast<double>(static_cast<float>(h[k]))) << "tap " << k;
        }
    }
}

TEST(FilterKernels, ZeroCutoffLeavesTheUnitTapAlone) {
    const std::vector<double> h = highpass_kernel(0);
    // With fc = 0 every sinc term is sin(0) = 0, so only the added unit tap remains; a tap of -0.0
    // still compares equal to 0.0.
    for (int k = 0; k < TAPS; ++k) ASSERT_EQ(h[k], k == 4095 ? 1.0 : 0.0) << "tap " << k;
}

TEST(FilterKernels, FactorsOnShortKernels) {
    // Odd length: the centre tap is the limit 2 fc; the others are
    // sin(2 pi fc t) / (pi t) with t = k - 2.
    std::vector<double> ideal(5);
    // Five taps with fc = 0.25 give t from -2 to 2. Tap 1 is sin(-pi/2) / (-pi) = 1/pi, and taps 0
    // and 4 are sin(-pi) / (-2 pi), which is zero only to rounding, hence the tolerance.
    ideal_lowpass_tap(ideal, 0.25);
    const double pi = 3.141592653589793;
    const double expected_ideal[] = {0.0, 1.0 / pi, 0.5, 1.0 / pi, 0.0};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(ideal[k], expected_ideal[k], 1e-16) << k;

    // Blackman window over 5 points: 0, 0.34, 1, 0.34, 0.
    std::vector<double> window(5, 2.0);
    blackman_window_tap(window);
    const double expected_window[] = {0.0, 0.68, 2.0, 0.68, 0.0};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(window[k], expected_window[k], 1e-15) << k;

    std::vector<double> lowpass(5);
    make_lowpass_kernel(lowpass, 0.25);
    // The low-pass kernel is ideal times window. Halving the doubled window gives each expected
    // tap, e.g. tap 1 = (1/pi) * 0.34.
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(lowpass[k], expected_ideal[k] * expected_window[k] / 2.0, 1e-15) << k;
}

// ---------------------------------------------------------------------------
// Recursive high-pass filter

TEST(HighPassFilter, ConstantChannelsDecayGeometrically) {
    for (double c : {1.0, -3.5, 1024.25}) {
        SCOPED_TRACE(c);
        // The second channel is twice the first, which checks that channels are filtered
        // independently.
        const MultiChannelSignal x = {std::vector<double>(50, c), std::vector<double>(50, 2.0 * c)};
        const MultiChannelSignal y = HighPassFilter(x).get_filtered_data();
        ASSERT_EQ(y.size(), 2u);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(y[ch].size(), 50u);
            // Expected samples follow y[0] = 0.8674 x[0] and y[i] = 0.8674 (x[i] - x[i-1]) +
            // 0.7347 y[i-1]. A constant input zeroes the difference term, leaving pure decay by
            // 0.7347 per sample.
            double expected = 0.8674 * x[ch][0];
            EXPECT_EQ(y[ch][0], expected);
            for (int i = 1; i < 50; ++i) {
                expected = 0.7347 * expected;
                EXPECT_EQ(y[ch][i], expected) << "channel " << ch << " sample " << i;
            }
        }
    }
}

TEST(HighPassFilter, StepsAndRamps) {
    struct Case {
        const char* name;
        std::vector<double> x;
        std::vector<double> y;
    };
    // Each expectation expands that same recurrence by hand. In the ramp every difference after
    // the first is 1, so y[i] = a + b y[i-1].
    const double a = 0.8674, b = 0.7347;
    const Case cases[] = {
        {"single sample", {5.0}, {a * 5.0}},
        {"impulse", {0.0, 2.0, 0.0, 0.0}, {0.0, a * 2.0, a * -2.0 + b * (a * 2.0), b * (a * -2.0 + b * (a * 2.0))}},
        {"ramp", {1.0, 2.0, 3.0}, {a, a + b * a, a + b * (a + b * a)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MultiChannelSignal y = HighPassFilter({c.x}).get_filtered_data();
        ASSERT_EQ(y.size(), 1u);
        ASSERT_EQ(y[0].size(), c.y.size());
        for (std::size_t i = 0; i < c.y.size(); ++i) EXPECT_EQ(y[0][i], c.y[i]) << i;
    }
}

TEST(HighPassFilter, RaggedAndEmptyInputs) {
    // Channels of different lengths throw LengthMismatchEx in the constructor, including an empty
    // channel beside a non-empty one. No channels, or three empty channels, both give a result
    // with no channels at all.
    EXPECT_THROW(HighPassFilter({{1.0, 2.0}, {1.0}}), LengthMismatchEx);
    EXPECT_THROW(HighPassFilter({{}, {1.0}}), LengthMismatchEx);
    EXPECT_TRUE(HighPassFilter(MultiChannelSignal{}).get_filtered_data().empty());
    EXPECT_TRUE(HighPassFilter(MultiChannelSignal(3)).get_filtered_data().empty());
}

// ---------------------------------------------------------------------------
// FIR filter

// Output sample k of the filter by the literal direct convolution: zero
// before 4097, then the full convolution's sample k + 4095, summed over
// increasing input index.
double direct_output(const std::vector<double>& x, const std::vector<double>& h, int k) {
    // Output k reads the full convolution at j = k + 4095. The sum runs over input indices i with
    // 0 <= i < n and 0 <= j - i < 8192; e.g. k = 4097 gives j = 8192, so i starts at 1.
    if (k < 4097) return 0.0;
    const long j = k + 4095L;
    const long n = static_cast<long>(x.size());
    double sum = 0.0;
    for (long i = std::max(0L, j - (TAPS - 1)); i <= std::min(n - 1, j); ++i) sum += x[i] * h[j - i];
    return sum;
}

MultiChannelSignal run_filter(int low, int high, const MultiChannelSignal& x, std::string* console = nullptr) {
    // Loading signal_ directly and passing it back to filter is the in-place call. stdout is
    // captured because filter prints the cutoffs.
    BandPassFilter f(low, high);
    f.signal_ = x;
    ::testing::internal::CaptureStdout();
    f.filter(f.signal_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return f.get_filtered_data();
}

TEST(BandPassFilter, PrintsBothCutoffs) {
    std::string console;
    run_filter(20, 450, {std::vector<double>(10, 1.0)}, &console);
    EXPECT_EQ(console, "BPF low_cutoff: 20 Hz\thigh_cutoff: 450 Hz\n");

    // The cutoff line is printed as given: a negative low cutoff and an empty signal still produce
    // it.
    run_filter(-5, 0, {}, &console);
    EXPECT_EQ(console, "BPF low_cutoff: -5 Hz\thigh_cutoff: 0 Hz\n");
}

TEST(BandPassFilter, LengthensEveryChannelBy4096WithLeadingZeros) {
    // Lengths below, at and above 4097 and the tap count. Even n = 1 gives 4097 output samples,
    // all of them zero.
    for (int n : {1, 2, 4097, 8192, 10000}) {
        SCOPED_TRACE(n);
        const MultiChannelSignal y = run_filter(20, 450, random_signal(3, n, 7u + n, 100.0));
        ASSERT_EQ(y.size(), 3u);
        for (const auto& channel : y) {
            ASSERT_EQ(channel.size(), static_cast<std::size_t>(n + 4096));
            // Samples 0 through 4096 are always exactly zero, matching direct_output's rule.
            for (int k = 0; k < 4097; ++k) ASSERT_EQ(channel[k], 0.0) << k;
        }
    }
}

// The fast convolution must agree with the direct one to rounding: within
// 1e-12 of the signal's largest magnitude at every sample.
void expect_matches_direct(const MultiChannelSignal& x, const MultiChannelSignal& y, int cutoff,
                           const std::vector<int>& samples) {
    const std::vector<double> h = highpass_kernel(cutoff);
    // The tolerance scales with the input; e.g. an amplitude of 3000 allows differences up to
    // about 3e-9.
    const double tolerance = 1e-12 * max_abs_of(x);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t c = 0; c < x.size(); ++c) {
        ASSERT_EQ(y[c].size(), x[c].size() + 4096);
        for (int k : samples) {
            ASSERT_NEAR(y[c][k], direct_output(x[c], h, k), tolerance) << "channel " << c << " sample " << k;
        }
    }
}

std::vector<int> every_sample(int n) {
    // Every output index, 0 through n + 4095.
    std::vector<int> all(n + 4096);
    for (int k = 0; k < n + 4096; ++k) all[k] = k;
    return all;
}

TEST(BandPassFilter, AgreesWithDirectConvolutionOnRandomData) {
    struct Case {
        int cutoff;
        double scale;
        std::uint32_t seed;
    };
    // Cutoffs 20, 450 and 1 with amplitudes from 1e-3 to 3000 check that accuracy holds relative
    // to signal size. The reference kernel is built from the low cutoff alone, while the filter's
    // high cutoff stays 450.
    const Case cases[] = {{20, 1.0, 1u}, {450, 3000.0, 2u}, {1, 1e-3, 3u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutoff);
        const MultiChannelSignal x = random_signal(2, 5000, c.seed, c.scale);
        expect_matches_direct(x, run_filter(c.cutoff, 450, x), c.cutoff, every_sample(5000));
    }
}

TEST(BandPassFilter, AgreesWithDirectConvolutionOnALongRecording) {
    // Long enough to span several transform blocks: every sample near the
    // start and end, and a dense stride through the middle.
    const int n = 70000;
    MultiChannelSignal x = random_signal(1, n, 11u, 500.0);
    for (int i = 0; i < n; ++i) x[0][i] += 2000.0 + 0.01 * i;  // drift for the filter to remove
    // Checks all of the first 4400 and the last 296 outputs plus every 7th in between, which
    // bounds the cost of the direct sums.
    std::vector<int> samples;
    for (int k = 0; k < n + 4096; ++k)
        if (k < 4400 || k >= n + 3800 || k % 7 == 0) samples.push_back(k);
    expect_matches_direct(x, run_filter(20, 450, x), 20, samples);
}

TEST(BandPassFilter, ImpulseReproducesTheKernel) {
    const int n = 12000;
    const int p = 6000;
    const double amplitude = 250.0;
    MultiChannelSignal x = {std::vector<double>(n, 0.0)};
    x[0][p] = amplitude;
    const MultiChannelSignal y = run_filter(20, 450, x);
    const std::vector<double> h = highpass_kernel(20);
    ASSERT_EQ(y[0].size(), static_cast<std::size_t>(n + 4096));
    for (int k = 0; k < n + 4096; ++k) {
        // Output k sees the impulse through tap k + 4095 - p. With p = 6000, k = 4097 sees tap
        // 2192, so taps below that fall in the zeroed lead-in.
        const int tap = k + 4095 - p;
        const double expected = (k >= 4097 && tap >= 0 && tap < TAPS) ? amplitude * h[tap] : 0.0;
        ASSERT_NEAR(y[0][k], expected, 1e-12 * amplitude) << k;
    }
    // The unit tap keeps the impulse in place.
    EXPECT_NEAR(y[0][p], amplitude * h[4095], 1e-12 * amplitude);
}

TEST(BandPassFilter, ZeroCutoffPassesTheSignalThrough) {
    const int n = 10000;
    const MultiChannelSignal x = random_signal(2, n, 5u, 40.0);
    // With cutoff 0 the kernel is a unit tap at 4095, so output k equals x[k] from 4097 up to n -
    // 1. The last 4096 outputs read past the input and come out zero.
    const MultiChannelSignal y = run_filter(0, 450, x);
    const double tolerance = 1e-12 * max_abs_of(x);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(y[c].size(), static_cast<std::size_t>(n + 4096));
        for (int k = 0; k < 4097; ++k) ASSERT_EQ(y[c][k], 0.0) << k;
        for (int k = 4097; k < n; ++k) ASSERT_NEAR(y[c][k], x[c][k], tolerance) << k;
        for (int k = n; k < n + 4096; ++k) ASSERT_NEAR(y[c][k], 0.0, tolerance) << k;
    }
}

TEST(BandPassFilter, FilteringIntoTheSignalIsFilteringACopyInPlace) {
    for (int n : {1, 5000, 30000, 60000}) {
        SCOPED_TRACE(n);
        const MultiChannelSignal x = random_signal(2, n, 40u + n, 300.0);
        std::string in_place_console;
        const MultiChannelSignal in_place = run_filter(20, 450, x, &in_place_console);
        BandPassFilter f(20, 450);
        ::testing::internal::CaptureStdout();
        // filter_into_signal must print the same line and yield bitwise the same channels as
        // filtering a copy loaded into signal_. memcmp compares raw doubles, so even zeros of
        // opposite sign would fail.
        f.filter_into_signal(x);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), in_place_console);
        ASSERT_EQ(f.signal_.size(), in_place.size());
        for (std::size_t c = 0; c < x.size(); ++c) {
            ASSERT_EQ(f.signal_[c].size(), in_place[c].size());
            EXPECT_EQ(std::memcmp(f.signal_[c].data(), in_place[c].data(), in_place[c].size() * sizeof(double)), 0)
                << c;
        }
        EXPECT_EQ(x, random_signal(2, n, 40u + n, 300.0));  // the input is left as it was
    }
}

// Two runs on the same input must produce identical values.
TEST(BandPassFilter, SameBitsOnEveryRun) {
    const MultiChannelSignal x = random_signal(2, 30000, 9u, 100.0);
    const MultiChannelSignal first = run_filter(20, 450, x);
    const MultiChannelSignal second = run_filter(20, 450, x);
    EXPECT_EQ(first, second);
}

TEST(BandPassFilter, NoChannelsStayNoChannels) {
    EXPECT_TRUE(run_filter(20, 450, {}).empty());
}

}  // namespace
