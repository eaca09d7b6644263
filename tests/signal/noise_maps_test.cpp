// The Hann weight and the windowed RMS maps: window placement and keys,
// values against a closed form and against the literal per-window sum.
#include "signal/noise_maps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "signal/vector_routines.h"

namespace {

TEST(HannWeight, IsARaisedCosineScaledByOneOverTwiceTheHalfWidth) {
    struct Case {
        double a;
        double x;
        double expected;
    };
    const Case cases[] = {
        {4.0, 0.0, 0.25},        // (1 + 1) x 1/8
        {4.0, 4.0, 0.0},         // cos(pi) is -1 exactly
        {4.0, -4.0, 0.0},
        {4.0, 4.0001, 0.0},      // outside the window
        {4.0, -5.0, 0.0},
        {6250.0, 0.0, 1.6e-4},   // 2 / 12500
        {50000.0, 0.0, 2e-5},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(hann_weight(c.a, c.x), c.expected) << c.a << ", " << c.x;
    // Half-way out the weight is half its peak; a third of the way, 3/4.
    EXPECT_NEAR(hann_weight(4.0, 2.0), 0.125, 1e-16);
    EXPECT_NEAR(hann_weight(6.0, -2.0), 0.75 / 6.0, 1e-16);
}

// The keys of both maps for a channel of n samples.
std::vector<int> keys_of(const std::map<int, double>& m) {
    std::vector<int> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

std::vector<int> key_range(int first, int last) {
    std::vector<int> keys;
    for (int k = first; k <= last; k += 1000) keys.push_back(k);
    return keys;
}

TEST(NoiseMaps, WindowsStepByAThousandWhileTheyEndInsideTheChannel) {
    struct Case {
        int n;
        std::vector<int> short_keys;
        std::vector<int> long_keys;
    };
    const Case cases[] = {
        {0, {}, {}},
        {12499, {}, {}},
        {12500, {6249}, {}},
        {13499, {6249}, {}},
        {13500, {6249, 7249}, {}},
        {99999, key_range(6249, 93249), {}},
        {100000, key_range(6249, 93249), {49999}},
        {100002, key_range(6249, 93249), {49999}},
        {101000, key_range(6249, 94249), {49999, 50999}},
        {250000, key_range(6249, 243249), key_range(49999, 199999)},
    };
    for (const Case& c : cases) {
        const std::vector<double> channel(c.n, 1.0);
        EXPECT_EQ(keys_of(short_noise_rms(channel)), c.short_keys) << "n = " << c.n;
        EXPECT_EQ(keys_of(long_noise_rms(channel)), c.long_keys) << "n = " << c.n;
    }
    EXPECT_EQ(long_noise_rms(std::vector<double>(250000, 1.0)).size(), 151u);
}

TEST(NoiseMaps, ConstantChannelsGiveTheClosedFormLevel) {
    // Over a whole period the squared Hann weights sum to 3 / (4 h): the
    // level of a constant c is c sqrt(3 / (4 h) x scale).
    for (double c : {1.0, -250.0, 4096.5}) {
        const std::map<int, double> s = short_noise_rms(std::vector<double>(14000, c));
        const std::map<int, double> l = long_noise_rms(std::vector<double>(101000, c));
        for (const auto& [k, v] : s) EXPECT_NEAR(v, std::fabs(c) * std::sqrt(3.0 / 25000.0 * 8e-5), 1e-12 * std::fabs(c));
        for (const auto& [k, v] : l) EXPECT_NEAR(v, std::fabs(c) * std::sqrt(3.0 / 200000.0 * 1e-5), 1e-12 * std::fabs(c));
    }
}

// One window's level written literally: the slice, the weight of every k,
// the product squared and summed in ascending k.
double literal_level(const std::vector<double>& channel, int a, int half_width, double scale) {
    const int b = a + 2 * half_width - 1;
    const std::vector<double> w = slice_vector(channel, a, b);
    double s = 0.0;
    for (int k = -half_width; k <= half_width - 1; ++k) {
        const double p = w[k + half_width] * hann_weight(static_cast<double>(half_width), k);
        s += p * p;
    }
    return std::sqrt(s * scale);
}

TEST(NoiseMaps, LevelsAgreeBitForBitWithTheLiteralSum) {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<double> channel(104000);
    for (std::size_t i = 0; i < channel.size(); ++i)
        channel[i] = noise(gen) * (1.0 + 0.5 * std::sin(i * 1e-4));  // a level that varies along the channel

    const std::map<int, double> s = short_noise_rms(channel);
    ASSERT_EQ(s.size(), 92u);
    for (int a : {0, 1000, 45000, 91000}) EXPECT_EQ(s.at(a + 6249), literal_level(channel, a, 6250, 8e-5)) << a;
    // Different windows see different levels.
    EXPECT_NE(s.at(6249), s.at(50249));

    const std::map<int, double> l = long_noise_rms(channel);
    ASSERT_EQ(l.size(), 5u);
    for (int a : {0, 4000}) EXPECT_EQ(l.at(a + 49999), literal_level(channel, a, 50000, 1e-5)) << a;

    // Every window, bit for bit: the windows are summed several at a time,
    // so each position within such a group and the windows left over after
    // the last group must all come out as the literal sum (92 short ones).
    for (const auto& [key, level] : s) {
        const double literal = literal_level(channel, key - 6249, 6250, 8e-5);
        EXPECT_EQ(std::memcmp(&level, &literal, sizeof level), 0) << key;
    }
    for (const auto& [key, level] : l) {
        const double literal = literal_level(channel, key - 49999, 50000, 1e-5);
        EXPECT_EQ(std::memcmp(&level, &literal, sizeof level), 0) << key;
    }

    // Long enough for a full group of long windows and some over: 13.
    channel.resize(112000);
    for (std::size_t i = 104000; i < channel.size(); ++i) channel[i] = noise(gen);
    const std::map<int, double> longer = long_noise_rms(channel);
    ASSERT_EQ(longer.size(), 13u);
    for (const auto& [key, level] : longer) {
        const double literal = literal_level(channel, key - 49999, 50000, 1e-5);
        EXPECT_EQ(std::memcmp(&level, &literal, sizeof level), 0) << key;
    }
}

}  // namespace
