#include "interpretation/correlator.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"
#include "support/kernel_choice.h"

namespace {

using MCS = MultiChannelSignal;
using Vec = std::vector<double>;

bool same_bits(const Vec& a, const Vec& b) {
    if (a.size() != b.size()) return false;
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---------------------------------------------------------------------------
// The literal form: one shift at a time, the grid walked index by index, per
// channel vectors combined afterwards. The fast kernels must give its bits.

Vec literal_add(const Vec& a, const Vec& b) {
    Vec sum = a.size() >= b.size() ? a : b;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum[i] = a[i] + b[i];
    return sum;
}

Vec literal_channel(const Vec& x, const Vec& y, Vec& energy, unsigned d, bool fixed_grid) {
    const long long n_a = static_cast<long long>(x.size());
    const long long n_b = static_cast<long long>(y.size());
    const long long n = n_a + n_b - 1;
    const long long s = static_cast<long long>(d) + 1;
    Vec corr(static_cast<std::size_t>(n), 0.0);
    energy.assign(static_cast<std::size_t>(n), 0.0);
    for (long long k = 0; k < n; ++k) {
        const long long shift = k - (n_b - 1);
        const long long start = shift > 0 ? shift : 0;
        long long i = start;
        if (fixed_grid) {
            i = 0;
            while (i < start) i += s;
        }
        for (; i < n_a && i - shift <= n_b - 1; i += s) {
            corr[k] += x[i] * y[i - shift];
            energy[k] += x[i] * x[i];
        }
    }
    return corr;
}

float literal_peak_energy(const MCS& x, unsigned d) {
    const long long s = static_cast<long long>(d) + 1;
    float e = 0.0f;
    for (const Vec& ch : x) {
        long long p = 0;
        double best = -1.0;
        for (long long i = 0; i < static_cast<long long>(ch.size()); ++i)
            if (std::fabs(ch[i]) > best) {
                best = std::fabs(ch[i]);
                p = i;
            }
        for (long long i = p; i < static_cast<long long>(ch.size()); i += s)
            e = static_cast<float>(static_cast<double>(e) + ch[i] * ch[i]);
        for (long long i = p - s; i >= 0; i -= s) e = static_cast<float>(static_cast<double>(e) + ch[i] * ch[i]);
    }
    return e;
}

Vec literal_correlate(const MCS& a, const MCS& b, unsigned d, bool fixed_grid) {
    const long long n = static_cast<long long>(a[0].size() + b[0].size()) - 1;
    const float e_b = literal_peak_energy(b, d);
    Vec C(static_cast<std::size_t>(n), 0.0);
    Vec E(static_cast<std::size_t>(n), 0.0);
    for (std::size_t c = 0; c < b.size(); ++c) {
        Vec energy;
        const Vec corr = literal_channel(a[c], b[c], energy, d, fixed_grid);
        C = literal_add(C, corr);
        E = literal_add(E, energy);
    }
    for (long long k = 0; k < n; ++k) {
        float den = static_cast<float>(std::sqrt(static_cast<double>(e_b) * E[k]));
        if (!(den > 0.0f)) den = FLT_MIN;
        C[k] = C[k] / static_cast<double>(den);
    }
    return C;
}

// Both classes behind one signature, for tables over the two grids.
struct Grid {
    const char* name;
    bool fixed;
    Vec correlate(const MCS& a, const MCS& b, unsigned d) const {
        return fixed ? Correlator().correlate(a, b, d) : CorrelatorNonsegmental().correlate(a, b, d);
    }
    Vec channel(const Vec& x, const Vec& y, Vec& energy, unsigned d, int last_b) const {
        return fixed ? Correlator().correlate_channel(x, y, energy, d, last_b)
                     : CorrelatorNonsegmental().correlate_channel(x, y, energy, d, last_b);
    }
};
const Grid GRIDS[] = {{"Correlator", true}, {"CorrelatorNonsegmental", false}};

MCS random_signal(std::mt19937& gen, int channels, int samples) {
    std::normal_distribution<double> value(0.0, 100.0);
    std::uniform_int_distribution<int> pick(0, 19);
    MCS x(static_cast<std::size_t>(channels), Vec(static_cast<std::size_t>(samples)));
    for (Vec& ch : x)
        for (double& v : ch) {
            const int p = pick(gen);
            // Some exact zeros and negative zeros among the values.
            v = p == 0 ? 0.0 : p == 1 ? -0.0 : value(gen);
        }
    return x;
}

// ---------------------------------------------------------------------------

TEST(Correlator, HandComputedThreeSamples) {
    // a = b = [1, 2, 3], d = 0: E_b = 9 + 4 + 1 = 14 (from the peak forwards,
    // then backwards); per shift the products and a's overlap energy.
    const MCS x{{1, 2, 3}};
    const double f14 = static_cast<float>(std::sqrt(14.0 * 1.0));
    const double f70 = static_cast<float>(std::sqrt(14.0 * 5.0));
    const double f182 = static_cast<float>(std::sqrt(14.0 * 13.0));
    const double f126 = static_cast<float>(std::sqrt(14.0 * 9.0));
    const Vec expected{3.0 / f14, 8.0 / f70, 1.0, 8.0 / f182, 3.0 / f126};
    for (const Grid& g : GRIDS) {
        const Vec r = g.correlate(x, x, 0);
        EXPECT_TRUE(same_bits(r, expected)) << g.name;
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[2], 1.0) << g.name;
    }
}

TEST(Correlator, SingleSamples) {
    // n_a = n_b = 1: one element, -6 / sqrt(9 * 4).
    for (const Grid& g : GRIDS)
        for (unsigned d : {0u, 3u}) EXPECT_TRUE(same_bits(g.correlate({{2.0}}, {{-3.0}}, d), Vec{-1.0})) << g.name;
}

TEST(Correlator, GridAnchorsAndPairing) {
    // x[i] = 2^i makes the energy name the set of indices i that took part;
    // y[j] = j + 1 makes the correlation show which j each was paired with
    // (j = i - L).
    Vec x(20);
    for (int i = 0; i < 20; ++i) x[i] = std::ldexp(1.0, i);
    Vec y(8);
    for (int j = 0; j < 8; ++j) y[j] = j + 1;
    struct Case {
        bool fixed;
        unsigned d;
        int shift;
        std::vector<int> indices;
    };
    const Case cases[] = {
        // Shift 5: the fixed grid starts at the multiple of 4 at or after 5;
        // the other at the first overlapping sample. b's last sample (j = 7)
        // lies on a's sample 12.
        {true, 3, 5, {8, 12}},
        {false, 3, 5, {5, 9}},
        // Negative shift -3: both start at i = 0, paired with j = 3.
        {true, 3, -3, {0, 4}},
        {false, 3, -3, {0, 4}},
        // Shift -6: the first overlapping sample is 0 (j = 6); 4 would pair
        // with j = 10, outside b.
        {true, 3, -6, {0}},
        {false, 3, -6, {0}},
        // Shift 14 runs into a's end (19).
        {true, 3, 14, {16}},
        {false, 3, 14, {14, 18}},
        // Shift 2, step 3: fixed grid 3, 6, 9; moving grid 2, 5, 8.
        {true, 2, 2, {3, 6, 9}},
        {false, 2, 2, {2, 5, 8}},
        // No decimation: both the full overlap.
        {true, 0, 17, {17, 18, 19}},
        {false, 0, 17, {17, 18, 19}},
    };
    for (const Case& c : cases) {
        const Grid& g = GRIDS[c.fixed ? 0 : 1];
        double corr = 0.0;
        double energy = 0.0;
        for (int i : c.indices) {
            corr += x[i] * y[i - c.shift];
            energy += x[i] * x[i];
        }
        Vec e;
        const Vec r = g.channel(x, y, e, c.d, 7);
        const int k = c.shift + 7;
        EXPECT_EQ(r[k], corr) << g.name << " shift " << c.shift << " d " << c.d;
        EXPECT_EQ(e[k], energy) << g.name << " shift " << c.shift << " d " << c.d;
    }
}

TEST(Correlator, IdenticalRandomSignalsPeakAtAlignment) {
    std::mt19937 gen(5u);
    const MCS x = random_signal(gen, 4, 60);
    for (const Grid& g : GRIDS) {
        const Vec r = g.correlate(x, x, 0);
        ASSERT_EQ(r.size(), 119u);
        // E_b and the denominator are rounded to float: a few float ulps.
        const double tolerance = 4 * FLT_EPSILON;
        EXPECT_NEAR(r[59], 1.0, tolerance) << g.name;
        for (double v : r) EXPECT_LE(std::fabs(v), r[59] + tolerance) << g.name;
        EXPECT_EQ(first_max_index(r), 59) << g.name;
    }
}

TEST(Correlator, ZeroTemplateGivesZeros) {
    std::mt19937 gen(6u);
    const MCS a = random_signal(gen, 2, 30);
    const MCS b(2, Vec(7, 0.0));
    for (const Grid& g : GRIDS)
        for (unsigned d : {0u, 3u}) {
            const Vec r = g.correlate(a, b, d);
            ASSERT_EQ(r.size(), 36u);
            for (double v : r) EXPECT_TRUE(v == 0.0 && !std::signbit(v)) << g.name << " " << v;
        }
}

TEST(Correlator, EmptyInputsAndChannelErrors) {
    for (const Grid& g : GRIDS) {
        SCOPED_TRACE(g.name);
        // No shift at all.
        EXPECT_TRUE(g.correlate(MCS{}, MCS{}, 0).empty());
        EXPECT_TRUE(g.correlate(MCS{{}, {}}, MCS{{}, {}}, 3).empty());
        EXPECT_TRUE(g.correlate(MCS{{}}, MCS{}, 0).empty());
        // One side without samples: zeros over the other's shifts.
        EXPECT_TRUE(same_bits(g.correlate(MCS{{}, {}}, MCS{{1, 2, 3}, {4, 5, 6}}, 0), Vec{0.0, 0.0}));
        EXPECT_TRUE(same_bits(g.correlate(MCS{{1, 2, 3, 4}}, MCS{}, 0), Vec{0.0, 0.0, 0.0}));
        // b has a channel but no samples: its whole-signal interval is empty.
        EXPECT_THROW(g.correlate(MCS{{1, 2, 3}}, MCS{{}}, 0), EmptyIntervalEx);
        // Ragged a or b.
        EXPECT_THROW(g.correlate(MCS{Vec(10, 1.0), Vec(11, 1.0)}, MCS{{1, 2}, {3, 4}}, 0), LengthMismatchEx);
        EXPECT_THROW(g.correlate(MCS{Vec(10, 1.0), Vec(10, 1.0)}, MCS{{1, 2}, {3}}, 0), LengthMismatchEx);
        // Too few channels in a: b's count expected, a's found.
        try {
            g.correlate(MCS{{1, 2, 3}}, MCS{{1, 2}, {3, 4}}, 0);
            ADD_FAILURE() << "no exception";
        } catch (const ChannelMismatchEx& e) {
            EXPECT_EQ(e.expected_, 2);
            EXPECT_EQ(e.actual_, 1);
        }
        // More channels in a than in b: the extra ones are not read.
        EXPECT_TRUE(same_bits(g.correlate(MCS{{1, 2, 3}, {7, 7, 7}}, MCS{{1, 2, 3}}, 0),
                              g.correlate(MCS{{1, 2, 3}}, MCS{{1, 2, 3}}, 0)));
    }
}

TEST(Correlator, ChannelSumsAndEnergyVector) {
    for (const Grid& g : GRIDS) {
        // The energy vector is cleared and refilled, zero where nothing pairs.
        Vec energy(9, 42.0);
        const Vec r = g.channel({1, 2, 3}, {1, 2}, energy, 0, 1);
        EXPECT_TRUE(same_bits(r, Vec{2, 5, 8, 3})) << g.name;
        EXPECT_TRUE(same_bits(energy, Vec{1, 5, 13, 9})) << g.name;
        // last_b below y's end: only y[0..last_b] takes part.
        EXPECT_TRUE(same_bits(g.channel({1, 2, 3}, {1, 2}, energy, 0, 0), Vec{1, 2, 3})) << g.name;
        // last_b past y's end would read outside it.
        EXPECT_THROW(g.channel({1, 2, 3}, {1, 2}, energy, 0, 2), LengthMismatchEx) << g.name;
        EXPECT_THROW(g.channel({1, 2, 3}, {1, 2}, energy, 0, -2), LengthMismatchEx) << g.name;
        EXPECT_TRUE(g.channel({}, {}, energy, 0, -1).empty()) << g.name;
        EXPECT_TRUE(energy.empty()) << g.name;
    }
}

TEST(Correlator, AddVectors) {
    struct Case {
        Vec a, b, expected;
    };
    const Case cases[] = {
        {{1, 2, 3}, {10}, {11, 2, 3}},
        {{1}, {1, 2}, {2, 2}},
        {{}, {-1, 4}, {-1, 4}},
        {{0.5, -0.5}, {0.25, 0.5}, {0.75, 0.0}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(same_bits(Correlator::add_vectors(c.a, c.b), c.expected));
        EXPECT_TRUE(same_bits(CorrelatorNonsegmental::add_vectors(c.a, c.b), c.expected));
    }
}

TEST(Correlator, FastKernelsMatchLiteralForm) {
    struct Size {
        int channels, n_a, n_b;
    };
    // Lengths around the kernels' block widths, b shorter and longer than
    // a, b shorter than the grid step.
    const Size sizes[] = {{3, 157, 23}, {2, 400, 57}, {1, 1013, 400}, {2, 20, 60},
                          {3, 45, 45},  {2, 90, 2},   {1, 70, 1},     {16, 300, 41}};
    std::mt19937 gen(11u);
    for (const Size& size : sizes) {
        const MCS a = random_signal(gen, size.channels, size.n_a);
        const MCS b = random_signal(gen, size.channels, size.n_b);
        for (unsigned d : {0u, 1u, 3u, 7u})
            for (const Grid& g : GRIDS) {
                const Vec expected = literal_correlate(a, b, d, g.fixed);
                for_each_kernel(select_correlation_kernel, [&] {
                    EXPECT_TRUE(same_bits(g.correlate(a, b, d), expected))
                        << g.name << " d " << d << " n_a " << size.n_a << " n_b " << size.n_b;
                    Vec energy;
                    Vec literal_energy;
                    const Vec corr = g.channel(a[0], b[0], energy, d, size.n_b - 1);
                    EXPECT_TRUE(same_bits(corr, literal_channel(a[0], b[0], literal_energy, d, g.fixed)));
                    EXPECT_TRUE(same_bits(energy, literal_energy));
                });
            }
    }
}

TEST(Correlator, ShiftTemplateFollowsTheCorrelationIndex) {
    // correlate(T, R, 0) element k and the inner product of R with
    // shift_template(k, T, n_R) add the same products in the same order.
    std::mt19937 gen(3u);
    const MCS t = random_signal(gen, 3, 17);
    const MCS r = random_signal(gen, 3, 11);
    Vec raw(27, 0.0);
    for (std::size_t c = 0; c < 3; ++c) {
        Vec energy;
        raw = Correlator::add_vectors(raw, Correlator().correlate_channel(t[c], r[c], energy, 0, 10));
    }
    for (int k = 0; k < 27; ++k) EXPECT_EQ(inner_product(shift_template(k, t, 11), r), raw[k]) << k;
}

TEST(PeakCentredEnergy, GridAnchoredAtFirstPeak) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        MCS x;
        unsigned d;
        float expected;
    };
    const Case cases[] = {
        {"no channel", {}, 3, 0.0f},
        {"no samples", {{}, {}}, 3, 0.0f},
        // Equal largest |x| at 2 and 7 (different phases of step 4): the
        // grid is 2, 6, 10 and not 7, 11, 3.
        {"first of two equal peaks", {{1, 2, -100, 3, 4, 5, 6, 100, 7, 8, 9, 10}}, 3, 10000.0f + 36.0f + 81.0f},
        // From the peak forwards, then backwards: 2^24 + 1 rounds back to
        // 2^24 twice, where summing from the start would reach 2^24 + 2.
        {"forwards then backwards, rounded per step", {{1, 1, 4096}}, 0, 16777216.0f},
        // One float accumulator across the channels, rounded at each step.
        {"one accumulator for all channels", {{4096}, {1}, {1}}, 0, 16777216.0f},
        // A NaN never becomes the peak; with step 2 from index 3 the grid
        // is 3, 1 and skips it.
        {"NaN is passed over", {{nan, 1, 2, -3}}, 1, 10.0f},
        {"two channels, step 2", {{3, 0, 1, 5, 2}, {0, -6, 1, 1, 0}}, 1, 25.0f + 0.0f + 36.0f + 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peak_centred_energy(c.x, c.d), c.expected) << c.what;
        EXPECT_EQ(peak_centred_energy(c.x, c.d), literal_peak_energy(c.x, c.d)) << c.what;
    }
    EXPECT_THROW(peak_centred_energy(MCS{{1, 2}, {3}}, 0), LengthMismatchEx);
}

TEST(ShiftTemplate, LaysTemplateOntoReference) {
    const MCS t{{1, 2, 3}, {4, 5, 6}};
    struct Case {
        int k, n;
        MCS expected;
    };
    const Case cases[] = {
        {4, 5, {{1, 2, 3, 0, 0}, {4, 5, 6, 0, 0}}},  // k = n - 1: no shift, padded
        {2, 3, {{1, 2, 3}, {4, 5, 6}}},              // k = n - 1, same length
        {0, 5, {{0, 0, 0, 0, 1}, {0, 0, 0, 0, 4}}},  // k = 0: T's first sample last
        {2, 5, {{0, 0, 1, 2, 3}, {0, 0, 4, 5, 6}}},
        {2, 2, {{2, 3}, {5, 6}}},  // k + 1 > n: the front is cut
        {5, 2, {{0, 0}, {0, 0}}},  // past T's end
        {1, 0, {{}, {}}},
    };
    for (const Case& c : cases) {
        const MCS shifted = shift_template(c.k, t, c.n);
        EXPECT_EQ(shifted, c.expected) << "k " << c.k << " n " << c.n;
        // result[j] = T[j + k - (n - 1)] inside T, 0 elsewhere.
        for (std::size_t ch = 0; ch < t.size(); ++ch)
            for (int j = 0; j < c.n; ++j) {
                const int i = j + c.k - (c.n - 1);
                EXPECT_EQ(shifted[ch][j], i >= 0 && i < 3 ? t[ch][i] : 0.0);
            }
    }
    EXPECT_THROW(shift_template(1, MCS{{1, 2}, {3}}, 3), LengthMismatchEx);
}

TEST(Correlator, KernelSelection) {
    // The portable kernel runs everywhere; Auto always succeeds.
    EXPECT_TRUE(select_correlation_kernel(CorrelationKernel::Portable));
    EXPECT_TRUE(select_correlation_kernel(CorrelationKernel::Auto));
}

}  // namespace

namespace {

TEST(CorrelatorNonsegmental, SharedOverlapEnergyGivesTheSameBits) {
    // Scans of waveforms of one length take the overlap energy computed once
    // for that length: the correlation must keep its bits. Lengths around
    // the kernels' block widths, b shorter and longer than a, decimations 0
    // and 3, a with more channels than b.
    std::mt19937 gen(1234u);
    const struct {
        int n_a, n_b, channels_a, channels_b;
        unsigned d;
    } cases[] = {{1, 1, 1, 1, 3}, {37, 5, 2, 2, 3}, {200, 13, 3, 3, 3}, {1100, 41, 2, 2, 3},
                 {1100, 41, 3, 2, 0}, {9, 30, 2, 2, 3}, {64, 64, 1, 1, 3}};
    // Buffers kept over all cases, so a scan finds the room (and the
    // values) of longer and shorter ones before it.
    Vec room(5000, 7.5);
    Vec energy_room(5000, -2.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_a) + " x " + std::to_string(c.n_b) + ", d " + std::to_string(c.d));
        const MCS a = random_signal(gen, c.channels_a, c.n_a);
        const MCS b1 = random_signal(gen, c.channels_b, c.n_b);
        const MCS b2 = random_signal(gen, c.channels_b, c.n_b);
        for_each_kernel(select_correlation_kernel, [&] {
            const Vec energy = CorrelatorNonsegmental::overlap_energy(a, c.n_b, b1.size(), c.d);
            // The energy is the literal per-shift energy, channels added in order.
            Vec literal(static_cast<std::size_t>(c.n_a + c.n_b - 1), 0.0);
            for (std::size_t ch = 0; ch < b1.size(); ++ch) {
                Vec e;
                literal_channel(a[ch], b1[ch], e, c.d, false);
                literal = literal_add(literal, e);
            }
            EXPECT_TRUE(same_bits(energy, literal));
            for (const MCS* b : {&b1, &b2}) {
                const Vec expected = literal_correlate(a, *b, c.d, false);
                EXPECT_TRUE(same_bits(CorrelatorNonsegmental().correlate(a, *b, c.d, energy), expected));
                CorrelatorNonsegmental().correlate_into(a, *b, c.d, &energy, room, energy_room);
                EXPECT_TRUE(same_bits(room, expected));
                CorrelatorNonsegmental().correlate_into(a, *b, c.d, nullptr, room, energy_room);
                EXPECT_TRUE(same_bits(room, expected));
            }
        });
    }
}

TEST(CorrelatorNonsegmental, SharedOverlapEnergyOfTheWrongLengthThrows) {
    const MCS a{{1.0, 2.0, 3.0, 4.0}};
    const MCS b{{1.0, 2.0}};
    const Vec energy = CorrelatorNonsegmental::overlap_energy(a, 3, 1, 3);
    EXPECT_EQ(energy.size(), 6u);
    EXPECT_THROW(CorrelatorNonsegmental().correlate(a, b, 3, energy), LengthMismatchEx);
    EXPECT_THROW(CorrelatorNonsegmental::overlap_energy(a, 3, 2, 3), ChannelMismatchEx);
    EXPECT_THROW(CorrelatorNonsegmental::overlap_energy(MCS{{1.0}, {1.0, 2.0}}, 3, 1, 3), LengthMismatchEx);
}

}  // namespace
