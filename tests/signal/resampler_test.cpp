#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <vector>

#include "model/exceptions.h"
#include "signal/resampler.h"

namespace {

const double kPi = 3.141592653589793;

// Written straight from the description of the conversion, step by step,
// without the class: the reference the class must match bit for bit.
std::vector<float> reference_resample(const std::vector<float>& s, int rate) {
    const int count = static_cast<int>(s.size());
    float ratio = 20000.0 / rate;
    float product = count * ratio;
    int m = static_cast<int>(std::trunc(product));
    std::vector<float> y(m > 0 ? m : 0, 0.0f);
    double step = (double)count / (double)m;
    double t = 0.0;
    for (int j = 0; j < m; ++j) {
        int i = static_cast<int>(std::floor(t));
        if (i >= count) break;
        if (i + 1 < count) {
            float frac = (float)(t - i);
            float diff = s[i + 1] - s[i];
            float part = frac * diff;
            y[j] = s[i] + part;
        } else {
            y[j] = s[i];
        }
        t = t + step;
    }
    double fc = 1.0 / (double)ratio;
    if (fc > 0.5) fc = 0.5;
    double h[1001];
    for (int k = 0; k <= 1000; ++k) {
        double ideal = k == 500 ? 2 * fc : std::sin(6.283185307179586 * fc * (k - 500)) / (kPi * (k - 500));
        double window = 0.42 - 0.5 * std::cos(6.283185307179586 * k * 0.001) +
                        0.08 * std::cos(2 * 6.283185307179586 * k * 0.001);
        h[k] = ideal * window;
    }
    std::vector<float> z(y.size(), 0.0f);
    for (int j = 0; j < m; ++j) {
        if (500 <= j && j < m - 500) {
            double acc = 0.0;
            for (int k = 0; k <= 1000; ++k) acc = acc + (double)y[j - 500 + k] * h[k];
            z[j] = (float)acc;
        }
    }
    return z;
}

// A test signal with content across the band, on the sample scale.
std::vector<float> test_signal(int count) {
    std::vector<float> s(count);
    for (int i = 0; i < count; ++i)
        s[i] = static_cast<float>(3000.0 * std::sin(0.05 * i) + 1500.0 * std::sin(2.7 * i) + (i % 7) * 100.0 - 200.0);
    return s;
}

// The response of a symmetric 1001-tap filter at f cycles per sample.
double gain(const std::vector<double>& h, double f) {
    double sum = 0.0;
    for (int k = 0; k < 1001; ++k) sum += h[k] * std::cos(2.0 * kPi * f * (k - 500));
    return sum;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
               return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
           });
}

TEST(Resampler, MatchesTheLiteralConversionBitForBit) {
    struct Case {
        int rate;
        int count;
        std::size_t length;  // trunc(count x ratio) in single precision, by hand
    };
    const Case cases[] = {
        {10000, 1000, 2000}, {11025, 2205, 3999}, {8000, 1600, 4000}, {4000, 700, 3500},
        {15000, 1500, 2000}, {19999, 1200, 1200}, {100, 50, 10000},   {10000, 3, 6},
    };
    for (const Case& c : cases) {
        const std::vector<float> s = test_signal(c.count);
        const std::vector<float> z = Resampler(s.data(), c.count, c.rate).resample();
        EXPECT_EQ(z.size(), c.length) << c.rate;
        EXPECT_TRUE(same_bits(z, reference_resample(s, c.rate))) << c.rate << " " << c.count;
    }
}

// The filter computes several outputs side by side, with 256-bit vectors
// where the processor has them: each form must give the literal loop's bits
// on random data, for ranges that fill whole blocks, leave a tail, or are
// shorter than a block.
TEST(Resampler, EveryFormOfTheFilterGivesTheLiteralLoopsBits) {
    std::mt19937 random(25);
    std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
    std::uniform_real_distribution<double> tap(-0.05, 0.05);
    std::vector<double> h(1001);
    for (double& v : h) v = tap(random);
    const int lengths[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 1000, 1003};
    bool wide_ran = false;
    for (int n : lengths) {
        SCOPED_TRACE(n);
        std::vector<float> y(static_cast<std::size_t>(n) + 1000);
        for (float& v : y) v = sample(random);
        const int first = 500;
        const int last = 500 + n;
        std::vector<float> literal(y.size(), -1.0f);
        for (int j = first; j < last; ++j) {
            double acc = 0.0;
            for (int k = 0; k <= 1000; ++k) acc = acc + (double)y[j - 500 + k] * h[k];
            literal[j] = (float)acc;
        }
        std::vector<float> portable(y.size(), -1.0f);
        Resampler::filter_outputs_portable(y.data(), h.data(), first, last, portable.data());
        EXPECT_TRUE(same_bits(portable, literal));
        std::vector<float> chosen(y.size(), -1.0f);
        Resampler::filter_outputs(y.data(), h.data(), first, last, chosen.data());
        EXPECT_TRUE(same_bits(chosen, literal));
        std::vector<float> wide(y.size(), -1.0f);
        if (Resampler::filter_outputs_avx2(y.data(), h.data(), first, last, wide.data())) {
            wide_ran = true;
            EXPECT_TRUE(same_bits(wide, literal));
        }
    }
    if (!wide_ran) std::cout << "no AVX2 here: only the portable filter was compared\n";
}

TEST(Resampler, ZeroesTheFirstAndLastFiveHundredOutputs) {
    const std::vector<float> s(1000, 1234.0f);
    const std::vector<float> z = Resampler(s.data(), 1000, 10000).resample();
    ASSERT_EQ(z.size(), 2000u);
    for (std::size_t j = 0; j < 2000; ++j) {
        if (j < 500 || j >= 1500)
            EXPECT_EQ(z[j], 0.0f) << j;
        else  // a constant passes with the filter's DC gain, 1 within the window's ripple
            EXPECT_NEAR(z[j], 1234.0f, 1234.0 * 1e-3) << j;
    }
    // Too short for a single filtered output: all zeros.
    const std::vector<float> z_short = Resampler(s.data(), 500, 10000).resample();
    ASSERT_EQ(z_short.size(), 1000u);
    EXPECT_TRUE(std::all_of(z_short.begin(), z_short.end(), [](float v) { return v == 0.0f; }));
}

TEST(Resampler, EmptyChannelGivesNoSamples) {
    const float none[1] = {0.0f};
    EXPECT_TRUE(Resampler(none, 0, 8000).resample().empty());
}

TEST(Resampler, TapFactorsByHand) {
    struct Case {
        int k;
        double fc;
        double ideal;
        double window;
    };
    const Case cases[] = {
        {500, 0.25, 0.5, 1.0},         // centre: 2 fc; window 0.42 + 0.5 + 0.08
        {501, 0.25, 1.0 / kPi, 1.0},   // sin(pi / 2) / pi; window ~1 next to the centre
        {502, 0.25, 0.0, 1.0},         // sin(pi) / (2 pi)
        {499, 0.1, std::sin(0.2 * kPi) / kPi, 1.0},
        {250, 0.5, 0.0, 0.34},         // window 0.42 - 0 - 0.08
        {0, 0.5, 0.0, 0.0},            // window 0.42 - 0.5 + 0.08
        {1000, 0.5, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Resampler::ideal_lowpass_tap(c.k, c.fc), c.ideal, 1e-12) << c.k;
        EXPECT_NEAR(Resampler::blackman_window_tap(c.k), c.window, c.k == 501 || c.k == 502 || c.k == 499 ? 1e-3 : 1e-12)
            << c.k;
    }
    const std::vector<double> h = Resampler::design_filter(0.2);
    ASSERT_EQ(h.size(), 1001u);
    for (int k : {0, 123, 499, 500, 501, 1000})
        EXPECT_EQ(h[k], Resampler::ideal_lowpass_tap(k, 0.2) * Resampler::blackman_window_tap(k)) << k;
    for (int k = 0; k < 500; ++k) EXPECT_NEAR(h[k], h[1000 - k], 1e-15) << k;
}

TEST(Resampler, RatesUpToTenThousandUseRateOverTwentyThousand) {
    const float s[1] = {1.0f};
    for (int rate : {1, 4000, 8000, 9999, 10000}) {
        const float ratio = static_cast<float>(20000.0 / rate);
        const std::vector<double> expected = Resampler::design_filter(1.0 / static_cast<double>(ratio));
        EXPECT_EQ(Resampler(s, 1, rate).filter_taps(), expected) << rate;
    }
}

TEST(Resampler, NoGainAboveOneAtFifteenThousand) {
    const float s[1] = {1.0f};
    const std::vector<double> h = Resampler(s, 1, 15000).filter_taps();
    for (double f : {0.0, 0.05, 0.2, 0.3, 0.375, 0.45})
        EXPECT_NEAR(gain(h, f), 1.0, 0.01) << f;
    // The uncapped cut-off, 0.75 cycles per sample, would double the upper band.
    const std::vector<double> uncapped = Resampler::design_filter(1.0 / static_cast<double>(20000.0f / 15000.0f));
    EXPECT_NEAR(gain(uncapped, 0.375), 2.0, 0.02);

    // A low rate keeps its low-pass at rate / 20000: 5000 passes 0.2 and
    // stops 0.3 cycles per output sample.
    const std::vector<double> low = Resampler(s, 1, 5000).filter_taps();
    EXPECT_NEAR(gain(low, 0.2), 1.0, 0.01);
    EXPECT_NEAR(gain(low, 0.3), 0.0, 0.01);
}

TEST(Resampler, RejectsRatesAndCountsWithoutAConversion) {
    const float s[1] = {1.0f};
    struct Case {
        int count;
        int rate;
    };
    const Case cases[] = {{1, 0}, {1, -8000}, {1, 20001}, {1, 44100}, {-1, 8000}};
    for (const Case& c : cases) EXPECT_THROW(Resampler(s, c.count, c.rate), OutOfRangeEx) << c.count << " " << c.rate;
    EXPECT_NO_THROW(Resampler(s, 1, 20000));
}

}  // namespace
