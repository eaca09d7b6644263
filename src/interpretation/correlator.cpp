#include "interpretation/correlator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

namespace {

using Index = std::ptrdiff_t;

// ---------------------------------------------------------------------------
// The inner sums, several shifts side by side.
//
// A run of shifts ("lanes") t = 0 .. T-1 whose sums all have the same number
// of terms M and read a at evenly spaced places: lane t adds
// X[t + m * ms] * Yv[m] and X2[t + m * ms] (the square of that sample of a)
// for m = 0 .. M-1, each lane from 0.0 in ascending m, exactly the order of a
// lane-by-lane loop. The lanes are independent, so computing W of them per
// vector instruction changes no bit; there is no fused multiply-add (the
// build forbids contraction). Each lane's two sums are added to C[t * os]
// and E[t * os].

typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

template <class V, int W, int B, bool WITH_C, bool WITH_E>
[[gnu::always_inline]] inline void lane_sums(const double* X, const double* X2, Index ms, const double* Yv, Index M,
                                             Index T, double* C, double* E, Index os) {
    constexpr Index BLOCK = static_cast<Index>(W) * B;
    Index t = 0;
    for (; t + BLOCK <= T; t += BLOCK) {
        // B vectors of lanes at once, so that each tap is loaded once for
        // all of them and the additions of different vectors overlap.
        V c[B];
        V e[B];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
            c[b] = V{};
            e[b] = V{};
        }
        const double* p = X + t;
        const double* p2 = X2 + t;
        for (Index m = 0; m < M; ++m, p += ms, p2 += ms) {
            double y = 0.0;
            if constexpr (WITH_C) y = Yv[m];
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                if constexpr (WITH_C) {
                    V x;
                    __builtin_memcpy(&x, p + b * W, sizeof x);
                    c[b] += x * y;
                }
                if constexpr (WITH_E) {
                    V x2;
                    __builtin_memcpy(&x2, p2 + b * W, sizeof x2);
                    e[b] += x2;
                }
            }
        }
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b)
#pragma GCC unroll 16
            for (int w = 0; w < W; ++w) {
                const Index at = (t + b * W + w) * os;
                if constexpr (WITH_C) C[at] += c[b][w];
                if constexpr (WITH_E) E[at] += e[b][w];
            }
    }
    for (; t < T; ++t) {
        double c = 0.0;
        double e = 0.0;
        for (Index m = 0; m < M; ++m) {
            if constexpr (WITH_C) c += X[t + m * ms] * Yv[m];
            if constexpr (WITH_E) e += X2[t + m * ms];
        }
        if constexpr (WITH_C) C[t * os] += c;
        if constexpr (WITH_E) E[t * os] += e;
    }
}

using LaneKernel = void (*)(const double*, const double*, Index, const double*, Index, Index, double*, double*,
                            Index);

// The three forms of one implementation: both sums, the correlation only,
// the overlap energy only.
struct LaneKernels {
    LaneKernel both;
    LaneKernel correlation;
    LaneKernel energy;
};

template <bool WITH_C, bool WITH_E>
void lane_sums_portable(const double* X, const double* X2, Index ms, const double* Yv, Index M, Index T, double* C,
                        double* E, Index os) {
    lane_sums<Vec2, 2, 4, WITH_C, WITH_E>(X, X2, ms, Yv, M, T, C, E, os);
}

template <bool WITH_C, bool WITH_E>
[[gnu::target("avx")]] void lane_sums_avx(const double* X, const double* X2, Index ms, const double* Yv, Index M,
                                          Index T, double* C, double* E, Index os) {
    lane_sums<Vec4, 4, 4, WITH_C, WITH_E>(X, X2, ms, Yv, M, T, C, E, os);
}

template <bool WITH_C, bool WITH_E>
[[gnu::target("avx512f")]] void lane_sums_avx512(const double* X, const double* X2, Index ms, const double* Yv,
                                                 Index M, Index T, double* C, double* E, Index os) {
    lane_sums<Vec8, 8, 4, WITH_C, WITH_E>(X, X2, ms, Yv, M, T, C, E, os);
}

const LaneKernels PORTABLE_KERNELS{lane_sums_portable<true, true>, lane_sums_portable<true, false>,
                                   lane_sums_portable<false, true>};
const LaneKernels AVX_KERNELS{lane_sums_avx<true, true>, lane_sums_avx<true, false>, lane_sums_avx<false, true>};
const LaneKernels AVX512_KERNELS{lane_sums_avx512<true, true>, lane_sums_avx512<true, false>,
                                 lane_sums_avx512<false, true>};

const LaneKernels* kernel_for(CorrelationKernel kernel) {
    switch (kernel) {
        case CorrelationKernel::Avx512:
            return &AVX512_KERNELS;
        case CorrelationKernel::Avx:
            return &AVX_KERNELS;
        case CorrelationKernel::Portable:
            return &PORTABLE_KERNELS;
        case CorrelationKernel::Auto:
            break;
    }
    if (correlation_kernel_available(CorrelationKernel::Avx512)) return &AVX512_KERNELS;
    if (correlation_kernel_available(CorrelationKernel::Avx)) return &AVX_KERNELS;
    return &PORTABLE_KERNELS;
}

const LaneKernels*& current_kernel() {
    static const LaneKernels* kernel = kernel_for(CorrelationKernel::Auto);
    return kernel;
}

// ---------------------------------------------------------------------------
// All channel pairs.

// Shifts k_begin .. k_end-1 of one channel pair, one at a time in the literal
// order. Used where the number of terms changes from shift to shift (the two
// ends of the correlation, and everything when a is shorter than b).
void single_shifts(const double* x, Index n_a, const double* y, Index n_b, Index s, bool fixed_grid, Index k_begin,
                   Index k_end, double* C, double* E) {
    for (Index k = k_begin; k < k_end; ++k) {
        const Index shift = k - (n_b - 1);
        const Index lo = std::max<Index>(0, shift);
        Index i = fixed_grid ? (lo + s - 1) / s * s : lo;
        const Index hi = std::min(n_a - 1, k);
        double c = 0.0;
        double e = 0.0;
        if (C != nullptr) {
            for (Index j = i; j <= hi; j += s) c += x[j] * y[j - shift];
            C[k] += c;
        }
        if (E == nullptr) continue;
        for (; i <= hi; i += s) e += x[i] * x[i];
        if (E != nullptr) E[k] += e;
    }
}

// Shifts handled per block of this many lanes, every channel within a block,
// so that the block's part of C and E and of a stays in cache.
constexpr Index LANE_BLOCK = 1024;

// One run of lanes for every channel (see lane_sums): the samples of a that
// lane 0 reads first, the taps of b, and where lane 0's sums go.
struct LaneRun {
    std::vector<const double*> x;            // per channel
    std::vector<std::vector<double>> taps;   // per channel, M each
    Index ms = 1;
    Index m_count = 0;
    Index lanes = 0;
    Index k_first = 0;
    Index os = 1;
};

// C or E may be null: that sum is then not computed.
void run_lanes(const LaneRun& run, double* C, double* E, std::vector<double>& buffer) {
    const LaneKernels& kernels = *current_kernel();
    const LaneKernel kernel = C == nullptr ? kernels.energy : E == nullptr ? kernels.correlation : kernels.both;
    // The block's samples of a and their squares are copied to 64-byte
    // aligned places, so that fewer of the kernel's vector loads straddle
    // two cache lines.
    constexpr Index ALIGN = 8;  // doubles per 64 bytes
    const Index max_span = std::min(LANE_BLOCK, run.lanes) + (run.m_count - 1) * run.ms;
    const Index stride = (max_span + ALIGN - 1) / ALIGN * ALIGN;
    buffer.resize(static_cast<std::size_t>(2 * stride + ALIGN));
    double* samples = buffer.data();
    while (reinterpret_cast<std::uintptr_t>(samples) % 64 != 0) ++samples;
    double* squares = samples + stride;
    for (Index t0 = 0; t0 < run.lanes; t0 += LANE_BLOCK) {
        const Index lanes = std::min(LANE_BLOCK, run.lanes - t0);
        const Index span = lanes + (run.m_count - 1) * run.ms;
        for (std::size_t c = 0; c < run.x.size(); ++c) {
            const double* x = run.x[c] + t0;
            if (C != nullptr)
                for (Index i = 0; i < span; ++i) samples[i] = x[i];
            if (E != nullptr)
                for (Index i = 0; i < span; ++i) squares[i] = x[i] * x[i];
            const Index at = run.k_first + t0 * run.os;
            kernel(samples, squares, run.ms, run.taps[c].data(), run.m_count, lanes, C == nullptr ? nullptr : C + at,
                   E == nullptr ? nullptr : E + at, run.os);
        }
    }
}

// Adds the correlation sums of the channel pairs (a[c], b[c]) to C and the
// overlap energy of a[c] to E, channel after channel for every shift; C and
// E have n_a + n_b - 1 elements, and every channel of a has n_a samples and
// every channel of b n_b. C or E may be null, and then that sum is not
// computed; without C the channels of b are not read and may be null. fixed_grid selects the grid of Correlator
// (multiples of s); otherwise the grid starts at the first overlapping
// sample of every shift.
void accumulate(const std::vector<const std::vector<double>*>& a, const std::vector<const double*>& b, Index n_a,
                Index n_b, Index s, bool fixed_grid, double* C, double* E) {
    const Index n = n_a + n_b - 1;
    if (n <= 0 || b.empty()) return;
    if (n_b == 0 || n_a < n_b) {
        for (std::size_t c = 0; c < b.size(); ++c) single_shifts(a[c]->data(), n_a, b[c], n_b, s, fixed_grid, 0, n, C, E);
        return;
    }
    // Shifts n_b - 1 .. n_a - 1 lay the whole of b inside a; the ends, where
    // b hangs over, go one at a time.
    for (std::size_t c = 0; c < b.size(); ++c) {
        single_shifts(a[c]->data(), n_a, b[c], n_b, s, fixed_grid, 0, n_b - 1, C, E);
        single_shifts(a[c]->data(), n_a, b[c], n_b, s, fixed_grid, n_a, n, C, E);
    }
    std::vector<double> buffer;
    LaneRun run;
    run.x.resize(b.size());
    run.taps.resize(b.size());
    if (!fixed_grid || s == 1) {
        // Shift L starts at a's sample L and pairs it with b's sample 0:
        // consecutive shifts read consecutive samples of a.
        run.ms = s;
        run.m_count = (n_b - 1) / s + 1;
        run.lanes = n_a - n_b + 1;
        run.k_first = n_b - 1;
        for (std::size_t c = 0; c < b.size(); ++c) {
            run.x[c] = a[c]->data();
            run.taps[c].resize(static_cast<std::size_t>(run.m_count));
            if (b[c] != nullptr)
                for (Index m = 0; m < run.m_count; ++m) run.taps[c][m] = b[c][m * s];
        }
        run_lanes(run, C, E, buffer);
        return;
    }
    // Fixed grid: shift L starts at the multiple q * s of s at or after L,
    // paired with b's sample j0 = q * s - L. Shifts with the same j0 are s
    // apart and read consecutive grid samples of a, so a is first thinned
    // to its grid. Phases j0 >= n_b pair nothing and add nothing.
    const Index grid_count = (n_a + s - 1) / s;
    std::vector<std::vector<double>> thinned(b.size(), std::vector<double>(static_cast<std::size_t>(grid_count)));
    for (std::size_t c = 0; c < b.size(); ++c)
        for (Index q = 0; q < grid_count; ++q) thinned[c][q] = (*a[c])[q * s];
    run.ms = 1;
    run.os = s;
    for (Index j0 = 0; j0 < std::min(s, n_b); ++j0) {
        const Index q_lo = j0 > 0 ? 1 : 0;
        const Index q_hi = (n_a - n_b + j0) / s;
        if (q_hi < q_lo) continue;
        run.m_count = (n_b - 1 - j0) / s + 1;
        run.lanes = q_hi - q_lo + 1;
        run.k_first = q_lo * s - j0 + (n_b - 1);
        for (std::size_t c = 0; c < b.size(); ++c) {
            run.x[c] = thinned[c].data() + q_lo;
            run.taps[c].resize(static_cast<std::size_t>(run.m_count));
            if (b[c] != nullptr)
                for (Index m = 0; m < run.m_count; ++m) run.taps[c][m] = b[c][j0 + m * s];
        }
        run_lanes(run, C, E, buffer);
    }
}

std::vector<double> channel_correlation(const std::vector<double>& x, const std::vector<double>& y,
                                        std::vector<double>& energy, unsigned decimation, int last_b, bool fixed_grid) {
    // last_b says how much of y takes part; it must not reach past y.
    if (last_b < -1 || static_cast<Index>(last_b) >= static_cast<Index>(y.size())) throw LengthMismatchEx();
    const Index n_b = static_cast<Index>(last_b) + 1;
    const Index n = static_cast<Index>(x.size()) + n_b - 1;
    energy.clear();
    if (n < 0) return {};
    energy.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<double> correlation(static_cast<std::size_t>(n), 0.0);
    accumulate({&x}, {y.data()}, static_cast<Index>(x.size()), n_b, static_cast<Index>(decimation) + 1, fixed_grid,
               correlation.data(), energy.data());
    return correlation;
}

// The correlation of a with b; with known_energy, the overlap energy of a
// for b's length (as overlap_energy gives it) is taken from there instead of
// being summed again.
// C and own_energy receive the result and the summed energy; their room is
// reused.
void correlate_signals_into(const MultiChannelSignal& a, const MultiChannelSignal& b, unsigned decimation,
                            bool fixed_grid, const std::vector<double>* known_energy, std::vector<double>& C,
                            std::vector<double>& own_energy) {
    const Index n_a = sample_count(a);
    const Index n_b = sample_count(b);
    const Index n = n_a + n_b - 1;
    C.clear();
    // Two signals without samples have no shift at all.
    if (n < 0) return;
    if (known_energy != nullptr && static_cast<Index>(known_energy->size()) != n) throw LengthMismatchEx();
    const float e_b =
        peak_centred_energy(extract_interval(b, Interval{0, static_cast<int>(n_b - 1), n_b == 0}), decimation);
    // Every channel of b is paired with the same channel of a.
    if (a.size() < b.size()) throw ChannelMismatchEx(static_cast<int>(b.size()), static_cast<int>(a.size()));

    // Each channel's sums are added straight into C and E, element by
    // element and in channel order for every shift: the same additions as
    // building the per-channel vectors and combining them with add_vectors.
    C.assign(static_cast<std::size_t>(n), 0.0);
    if (known_energy == nullptr) own_energy.assign(static_cast<std::size_t>(n), 0.0);
    std::vector<const std::vector<double>*> a_channels;
    std::vector<const double*> b_channels;
    for (std::size_t c = 0; c < b.size(); ++c) {
        a_channels.push_back(&a[c]);
        b_channels.push_back(b[c].data());
    }
    accumulate(a_channels, b_channels, n_a, n_b, static_cast<Index>(decimation) + 1, fixed_grid, C.data(),
               known_energy == nullptr ? own_energy.data() : nullptr);
    const std::vector<double>& E = known_energy == nullptr ? own_energy : *known_energy;

    for (Index k = 0; k < n; ++k) {
        float d = static_cast<float>(std::sqrt(static_cast<double>(e_b) * E[k]));
        // A zero (or NaN) denominator becomes the smallest normal float; the
        // correlation sum is then 0.0 as well, so the element is 0.0.
        if (!(d > 0.0f)) d = FLT_MIN;
        C[k] = C[k] / static_cast<double>(d);
    }
}

std::vector<double> correlate_signals(const MultiChannelSignal& a, const MultiChannelSignal& b, unsigned decimation,
                                      bool fixed_grid, const std::vector<double>* known_energy = nullptr) {
    std::vector<double> C;
    std::vector<double> own_energy;
    correlate_signals_into(a, b, decimation, fixed_grid, known_energy, C, own_energy);
    return C;
}

std::vector<double> sum_vectors(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> sum = a.size() >= b.size() ? a : b;
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) sum[i] = a[i] + b[i];
    return sum;
}

}  // namespace

std::vector<double> Correlator::correlate(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                          unsigned decimation) const {
    return correlate_signals(a, b, decimation, true);
}

std::vector<double> Correlator::correlate_channel(const std::vector<double>& x, const std::vector<double>& y,
                                                  std::vector<double>& energy, unsigned decimation, int last_b) const {
    return channel_correlation(x, y, energy, decimation, last_b, true);
}

std::vector<double> Correlator::add_vectors(const std::vector<double>& a, const std::vector<double>& b) {
    return sum_vectors(a, b);
}

std::vector<double> CorrelatorNonsegmental::correlate(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                                      unsigned decimation) const {
    return correlate_signals(a, b, decimation, false);
}

std::vector<double> CorrelatorNonsegmental::correlate(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                                      unsigned decimation,
                                                      const std::vector<double>& overlap_energy) const {
    return correlate_signals(a, b, decimation, false, &overlap_energy);
}

void CorrelatorNonsegmental::correlate_into(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                            unsigned decimation, const std::vector<double>* overlap_energy,
                                            std::vector<double>& result, std::vector<double>& energy) const {
    correlate_signals_into(a, b, decimation, false, overlap_energy, result, energy);
}

std::vector<double> CorrelatorNonsegmental::overlap_energy(const MultiChannelSignal& a, int n_b, std::size_t channels,
                                                           unsigned decimation) {
    const Index n_a = sample_count(a);
    const Index n = n_a + n_b - 1;
    if (n_b < 0 || n < 0) return {};
    if (a.size() < channels) throw ChannelMismatchEx(static_cast<int>(channels), static_cast<int>(a.size()));
    std::vector<double> E(static_cast<std::size_t>(n), 0.0);
    std::vector<const std::vector<double>*> a_channels;
    for (std::size_t c = 0; c < channels; ++c) a_channels.push_back(&a[c]);
    const std::vector<const double*> b_channels(channels, nullptr);
    accumulate(a_channels, b_channels, n_a, n_b, static_cast<Index>(decimation) + 1, false, nullptr, E.data());
    return E;
}

std::vector<double> CorrelatorNonsegmental::correlate_channel(const std::vector<double>& x,
                                                              const std::vector<double>& y,
                                                              std::vector<double>& energy, unsigned decimation,
                                                              int last_b) const {
    return channel_correlation(x, y, energy, decimation, last_b, false);
}

std::vector<double> CorrelatorNonsegmental::add_vectors(const std::vector<double>& a, const std::vector<double>& b) {
    return sum_vectors(a, b);
}

float peak_centred_energy(const MultiChannelSignal& x, unsigned decimation) {
    if (x.empty()) return 0.0f;
    // Equal channel lengths, checked once: every channel with samples takes
    // at least one forward step, so a ragged signal never gets through.
    const Index n = sample_count(x);
    const Index s = static_cast<Index>(decimation) + 1;
    float e = 0.0f;
    for (const auto& channel : x) {
        // The first sample of largest |x|; the running maximum starts below
        // every magnitude, and a NaN never replaces it.
        Index peak = 0;
        double best = -1.0;
        for (Index i = 0; i < n; ++i) {
            const double v = std::fabs(channel[i]);
            if (v > best) {
                best = v;
                peak = i;
            }
        }
        // One float accumulator for all channels, each addition in double.
        for (Index i = peak; i < n; i += s) e = static_cast<float>(static_cast<double>(e) + channel[i] * channel[i]);
        for (Index i = peak - s; i >= 0; i -= s)
            e = static_cast<float>(static_cast<double>(e) + channel[i] * channel[i]);
    }
    return e;
}

MultiChannelSignal shift_template(int k, MultiChannelSignal t, int n) {
    sample_count(t);
    // Keep T's samples up to k (the one that falls on the reference's last
    // sample), then pad or cut at the front to n samples.
    resize_channels(t, k + 1);
    if (n > k + 1) return delay_channels(t, n - k - 1);
    if (k + 1 > n) return advance_channels(t, k + 1 - n);
    return t;
}

bool select_correlation_kernel(CorrelationKernel kernel) {
    if (!correlation_kernel_available(kernel)) return false;
    current_kernel() = kernel_for(kernel);
    return true;
}
