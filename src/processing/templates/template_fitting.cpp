#include "processing/templates/template_fitting.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/lane_routines.h"
#include "signal/multichannel_routines.h"

namespace {

// Sample interval in seconds at 50 kHz.
constexpr double kSampleSeconds = 2e-5;
// Hazard used when the hazard function gives nothing positive: a firing is
// then unlikely, never impossible.
constexpr double kHazardFloor = 0.001;
// A squared fit error this far below zero is rounding; below it the fit is
// broken.
constexpr double kRoundingLimit = -0.5;

// The channel argument picks an entry of a per-channel vector.
void require_channel(int channel, std::size_t channels) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels) throw OutOfRangeEx();
}

// The segment must supply a window for every template channel.
void require_segment_channels(const DataSegment& segment, std::size_t channels) {
    if (segment.samples().size() < channels)
        throw ChannelMismatchEx(static_cast<int>(channels), static_cast<int>(segment.samples().size()));
}

// Samples in a window over `interval` (none when last < first); EmptyIntervalEx
// for an empty interval, as window_around_peak does.
std::int64_t window_length(const Interval& interval) {
    if (interval.empty) throw EmptyIntervalEx();
    const std::int64_t length = static_cast<std::int64_t>(interval.last) - interval.first + 1;
    return length > 0 ? length : 0;
}

// The window sum of the matching loops, done in place for several shifts at
// once. For shift s (0 .. count - 1) the window is x[offset + s + i],
// i = 0 .. window - 1 (0.0 outside x), and sums[s] gets (t[i] - w[i])^2 added
// for i = 0 .. max(len t, window) - 1 in ascending i, a missing sample of
// either side counting as 0.0: exactly the terms, in exactly the order, of
// subtracting the window vector from t and summing the squares. Every shift
// keeps its own sum, so computing them side by side only saves the window
// copies and lets the additions of different shifts overlap.
template <int Lanes>
void add_residual_lanes(const double* t, std::int64_t lt, std::int64_t window, const double* x, std::int64_t n,
                        std::int64_t offset, double* sums) {
    const std::int64_t total = std::max(lt, window);
    const std::int64_t common = std::min(lt, window);
    double acc[Lanes];
    #pragma GCC unroll 8
    for (int b = 0; b < Lanes; ++b) acc[b] = sums[b];

    auto generic = [&](std::int64_t i) __attribute__((always_inline)) {
        const double tv = i < lt ? t[i] : 0.0;
        #pragma GCC unroll 8
        for (int b = 0; b < Lanes; ++b) {
            const std::int64_t j = offset + b + i;
            const double wv = i < window && j >= 0 && j < n ? x[j] : 0.0;
            const double d = tv - wv;
            acc[b] += d * d;
        }
    };
    // Where every lane's window sample lies inside x and t has a sample.
    const std::int64_t fast_first = std::min(std::max<std::int64_t>(-offset, 0), total);
    const std::int64_t fast_end =
        std::max(fast_first, std::min(n - (offset + Lanes - 1), common));
    for (std::int64_t i = 0; i < fast_first; ++i) generic(i);
    const double* tp = t;
    if constexpr (Lanes % 2 == 0) {
        // Two lanes per vector: element-wise subtraction, product and sum,
        // each rounded exactly as the scalar operation is.
        DoublePair vacc[Lanes / 2];
        #pragma GCC unroll 4
        for (int h = 0; h < Lanes / 2; ++h) vacc[h] = DoublePair{acc[2 * h], acc[2 * h + 1]};
        for (std::int64_t i = fast_first; i < fast_end; ++i) {
            const DoublePair tv = {tp[i], tp[i]};
            const double* w = x + (offset + i);
            #pragma GCC unroll 4
            for (int h = 0; h < Lanes / 2; ++h) {
                const DoublePair d = tv - load_pair(w + 2 * h);
                vacc[h] += d * d;
            }
        }
        #pragma GCC unroll 4
        for (int h = 0; h < Lanes / 2; ++h) {
            acc[2 * h] = vacc[h][0];
            acc[2 * h + 1] = vacc[h][1];
        }
    } else {
        for (std::int64_t i = fast_first; i < fast_end; ++i) {
            const double tv = tp[i];
            const double* w = x + (offset + i);
            #pragma GCC unroll 8
            for (int b = 0; b < Lanes; ++b) {
                const double d = tv - w[b];
                acc[b] += d * d;
            }
        }
    }
    for (std::int64_t i = fast_end; i < total; ++i) generic(i);
    #pragma GCC unroll 8
    for (int b = 0; b < Lanes; ++b) sums[b] = acc[b];
}

// ---------------------------------------------------------------------------
// add_residual_lanes for many shifts at once, with the widest vectors the
// processor has: up to W * NV consecutive shifts ("lanes") per pass over t,
// lane b in element b % W of vector b / W, so that the window samples of W
// neighbouring lanes are W neighbouring samples of x. Each lane keeps its
// own sum and gets exactly the terms, in exactly the order, of
// add_residual_lanes; lanes beyond `count` are computed on the way and
// dropped. There is no fused multiply-add (the build forbids contraction).

typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

template <class V, int W, int NV>
[[gnu::always_inline]] inline void residual_pass(const double* t, std::int64_t lt, std::int64_t window,
                                                 const double* x, std::int64_t n, std::int64_t offset,
                                                 std::int64_t count, double* sums) {
    constexpr std::int64_t L = static_cast<std::int64_t>(W) * NV;
    const std::int64_t total = std::max(lt, window);
    const std::int64_t common = std::min(lt, window);
    V acc[NV] = {};
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
#pragma GCC unroll 16
        for (int w = 0; w < W; ++w) {
            const std::int64_t b = static_cast<std::int64_t>(v) * W + w;
            acc[v][w] = b < count ? sums[b] : 0.0;
        }

    auto generic = [&](std::int64_t i) __attribute__((always_inline)) {
        const double tv = i < lt ? t[i] : 0.0;
        V tvv = {};
        V wv[NV] = {};
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v)
#pragma GCC unroll 16
            for (int w = 0; w < W; ++w) {
                const std::int64_t j = offset + static_cast<std::int64_t>(v) * W + w + i;
                wv[v][w] = i < window && j >= 0 && j < n ? x[j] : 0.0;
                tvv[w] = tv;
            }
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
            const V d = tvv - wv[v];
            acc[v] += d * d;
        }
    };
    // Where every lane's window sample lies inside x and t has a sample.
    const std::int64_t fast_first = std::min(std::max<std::int64_t>(-offset, 0), total);
    const std::int64_t fast_end = std::max(fast_first, std::min(n - (offset + L - 1), common));
    for (std::int64_t i = 0; i < fast_first; ++i) generic(i);
    for (std::int64_t i = fast_first; i < fast_end; ++i) {
        V tv;
#pragma GCC unroll 16
        for (int w = 0; w < W; ++w) tv[w] = t[i];
        const double* p = x + (offset + i);
#pragma GCC unroll 16
        for (int v = 0; v < NV; ++v) {
            V wv;
            __builtin_memcpy(&wv, p + v * W, sizeof wv);
            const V d = tv - wv;
            acc[v] += d * d;
        }
    }
    for (std::int64_t i = fast_end; i < total; ++i) generic(i);

#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v)
#pragma GCC unroll 16
        for (int w = 0; w < W; ++w) {
            const std::int64_t b = static_cast<std::int64_t>(v) * W + w;
            if (b < count) sums[b] = acc[v][w];
        }
}

// `count` consecutive shifts from offset, L = W * NV of them per pass.
template <class V, int W, int NV>
[[gnu::always_inline]] inline void residual_passes(const double* t, std::int64_t lt, std::int64_t window,
                                                   const double* x, std::int64_t n, std::int64_t offset,
                                                   std::int64_t count, double* sums) {
    constexpr std::int64_t L = static_cast<std::int64_t>(W) * NV;
    for (std::int64_t s = 0; s < count; s += L)
        residual_pass<V, W, NV>(t, lt, window, x, n, offset + s, std::min(L, count - s), sums + s);
}

using ResidualKernel = void (*)(const double*, std::int64_t, std::int64_t, const double*, std::int64_t,
                                std::int64_t, std::int64_t, double*);

// Without AVX: add_residual_lanes eight shifts at a time, then the rest in
// one group (a group costs about the same whether it has one lane or
// eight: each lane's additions wait on each other, so the number of groups
// is what counts). Measured faster than passes of residual_pass with two
// lanes per vector, whose twelve vector sums do not fit in the registers.
void residuals_portable(const double* t, std::int64_t lt, std::int64_t window, const double* x, std::int64_t n,
                        std::int64_t offset, std::int64_t count, double* sums) {
    std::int64_t s = 0;
    for (; count - s > 8; s += 8) add_residual_lanes<8>(t, lt, window, x, n, offset + s, sums + s);
    switch (count - s) {
        case 8: add_residual_lanes<8>(t, lt, window, x, n, offset + s, sums + s); break;
        case 7: add_residual_lanes<7>(t, lt, window, x, n, offset + s, sums + s); break;
        case 6: add_residual_lanes<6>(t, lt, window, x, n, offset + s, sums + s); break;
        case 5: add_residual_lanes<5>(t, lt, window, x, n, offset + s, sums + s); break;
        case 4: add_residual_lanes<4>(t, lt, window, x, n, offset + s, sums + s); break;
        case 3: add_residual_lanes<3>(t, lt, window, x, n, offset + s, sums + s); break;
        case 2: add_residual_lanes<2>(t, lt, window, x, n, offset + s, sums + s); break;
        case 1: add_residual_lanes<1>(t, lt, window, x, n, offset + s, sums + s); break;
        default: break;
    }
}

[[gnu::target("avx")]] void residuals_avx(const double* t, std::int64_t lt, std::int64_t window, const double* x,
                                          std::int64_t n, std::int64_t offset, std::int64_t count, double* sums) {
    residual_passes<Vec4, 4, 6>(t, lt, window, x, n, offset, count, sums);
}

[[gnu::target("avx512f")]] void residuals_avx512(const double* t, std::int64_t lt, std::int64_t window,
                                                 const double* x, std::int64_t n, std::int64_t offset,
                                                 std::int64_t count, double* sums) {
    residual_passes<Vec8, 8, 3>(t, lt, window, x, n, offset, count, sums);
}

ResidualKernel kernel_for(MatchKernel kernel) {
    switch (kernel) {
        case MatchKernel::Avx512:
            return residuals_avx512;
        case MatchKernel::Avx:
            return residuals_avx;
        case MatchKernel::Portable:
            return residuals_portable;
        case MatchKernel::Auto:
            break;
    }
    // AVX before AVX-512: with only three vectors of eight lanes, each
    // lane's additions wait on each other, and where the processor splits
    // 512-bit operations in two the wider form is slower still (measured on
    // such a processor: 7.2 to 8.2 against 5.8 to 7.5 G sums per second).
    if (match_kernel_available(MatchKernel::Avx)) return residuals_avx;
    return residuals_portable;
}

ResidualKernel& current_kernel() {
    static ResidualKernel kernel = kernel_for(MatchKernel::Auto);
    return kernel;
}

// add_residual_lanes for `count` consecutive shifts starting at offset.
void add_residuals(const std::vector<double>& t, std::int64_t window, std::span<const double> x,
                   std::int64_t offset, std::int64_t count, double* sums) {
    current_kernel()(t.data(), static_cast<std::int64_t>(t.size()), window, x.data(),
                     static_cast<std::int64_t>(x.size()), offset, count, sums);
}

// The energy left when `reference` (every channel the segment must supply),
// scaled by `scale`, is taken from the segment's window over `whole` with
// reference sample `template_peak` at `position`; summed channel by channel
// in sample order (w - scale x r, a missing sample of either counting as
// 0.0) and divided by scale^2 * energy.
double scaled_residual(const DataSegment& segment, const MultiChannelSignal& reference, int template_peak,
                       int position, const Interval& whole, double scale, double energy) {
    double sum = 0.0;
    const std::int64_t window = reference.empty() ? 0 : window_length(whole);
    const std::int64_t offset = static_cast<std::int64_t>(whole.first) + position - template_peak;
    for (std::size_t c = 0; c < reference.size(); ++c) {
        const std::span<const double> x = segment.samples()[c];
        const std::vector<double>& r = reference[c];
        const std::int64_t lr = static_cast<std::int64_t>(r.size());
        const std::int64_t total = std::max(lr, window);
        for (std::int64_t i = 0; i < total; ++i) {
            const double wv = i < window ? sample_or_zero(x, offset + i) : 0.0;
            const double rv = i < lr ? scale * r[static_cast<std::size_t>(i)] : 0.0;
            const double d = wv - rv;
            sum += d * d;
        }
    }
    return sum / (scale * scale * energy);
}

}  // namespace

bool select_match_kernel(MatchKernel kernel) {
    if (!match_kernel_available(kernel)) return false;
    current_kernel() = kernel_for(kernel);
    return true;
}

std::vector<double> window_around_peak(std::span<const double> x, int template_peak, int position,
                                       const Interval& interval) {
    if (interval.empty) throw EmptyIntervalEx();
    const std::int64_t length = static_cast<std::int64_t>(interval.last) - interval.first + 1;
    if (length <= 0) return {};
    std::vector<double> w(static_cast<std::size_t>(length), 0.0);
    // Wide arithmetic: a far-off position must read as "outside x", not wrap.
    const std::int64_t offset = static_cast<std::int64_t>(interval.first) + position - template_peak;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t j = offset + i;
        if (j >= 0 && j < n) w[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(j)];
    }
    return w;
}

bool MotorUnitTemplate::fit(const DataSegment& segment, int position, int channel, double k1,
                            double k2, double k3, double& scale, double& error) {
    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = short_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];

    double data_energy = 0.0;
    double residual_energy = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        const Interval& support = support_intervals_[c];
        const std::int64_t window = window_length(support);
        const std::int64_t offset = static_cast<std::int64_t>(support.first) + position - template_peak;
        const std::span<const double> x = segment.samples()[c];
        for (std::int64_t i = 0; i < window; ++i) {
            const double w = sample_or_zero(x, offset + i);
            data_energy += w * w;
        }
        const std::vector<double>& t = short_template_[c];
        add_residual_lanes<1>(t.data(), static_cast<std::int64_t>(t.size()), window, x.data(),
                              static_cast<std::int64_t>(x.size()), offset, &residual_energy);
    }

    // <t, w> / T written through the two energies: |t - w|^2 = T + Ed - 2<t, w>.
    const double t_energy = short_energy_;
    const double a = (t_energy + data_energy - residual_energy) / (2.0 * t_energy);
    double e2 = data_energy / t_energy - a * a;
    // Exact arithmetic cannot make e2 negative; a little below zero is
    // rounding, more (or NaN, e.g. from a zero template energy) is a fault.
    if (std::isnan(e2)) throw NumericalEx();
    if (e2 < 0.0) {
        if (e2 > kRoundingLimit)
            e2 = 0.0;
        else
            throw NumericalEx();
    }
    const double e = std::sqrt(e2);

    scale = a;
    error = e;
    const double da = a - 1.0;
    const bool accepted = std::fabs(da) < k1 && e < k2 && std::sqrt(da * da + e * e) < k3;
    if (accepted) {
        scale_ = a;
        fit_error_ = e;
    }
    return accepted;
}

double MotorUnitTemplate::best_match(const DataSegment& segment, int position, int channel,
                                     double& min_energy, int& best_position, int span) {
    min_energy = DBL_MAX;
    best_position = -1;
    double best_score = DBL_MAX;

    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(position) - span, 0);
    const std::int64_t hi = static_cast<std::int64_t>(position) + span;
    if (lo > hi) return best_score;

    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = short_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;

    // Shifts stop at the segment's last sample.
    const std::int64_t last = std::min<std::int64_t>(hi, static_cast<std::int64_t>(segment.length()) - 1);
    if (last < lo) return best_score;
    const std::int64_t count = last - lo + 1;

    // Every shift's residual energy, each summed channel by channel in
    // sample order as for a single window.
    std::vector<double> residual(static_cast<std::size_t>(count), 0.0);
    for (std::size_t c = 0; c < channels; ++c) {
        const Interval& support = support_intervals_[c];
        const std::int64_t window = window_length(support);
        const std::int64_t offset = static_cast<std::int64_t>(support.first) + lo - template_peak;
        add_residuals(short_template_[c], window, segment.samples()[c], offset, count, residual.data());
    }

    // Longer templates explain more of the data by chance; the length term
    // gives them the matching allowance.
    const int length = sample_count(shape_);
    const double length_term = tp.length_bias * std::log(0.01 * length);

    for (std::int64_t k = 0; k < count; ++k) {
        const int p = static_cast<int>(lo + k);
        double h = 1.0;
        if (!hazard_disabled_) {
            const std::int64_t since =
                std::llabs(static_cast<std::int64_t>(segment.start_) + p - last_firing_);
            double t = static_cast<double>(since) * kSampleSeconds;
            // A firing on the last one is one sample after it, not at zero.
            if (t == 0.0) t = kSampleSeconds;
            h = ipi_hazard(t);
            if (!(h > 0.0)) h = kHazardFloor;
        }

        const double normalised = residual[static_cast<std::size_t>(k)] / short_energy_;
        const double score = normalised - (length_term + tp.noise * std::log(h));

        if (score < best_score) {
            best_score = score;
            best_position = p;
        }
        if (normalised < min_energy) min_energy = normalised;
    }
    return best_score;
}

double MotorUnitTemplate::residual_distance(const DataSegment& segment, int position, int channel,
                                            double scale) const {
    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = shape_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];
    const int length = channels == 0 ? 0 : static_cast<int>(shape_[0].size());
    const Interval whole{0, length - 1, false};
    return scaled_residual(segment, shape_, template_peak, position, whole, scale, shape_energy_);
}

double MotorUnitTemplate::residual_distance_scaled(const DataSegment& segment, int position,
                                                   double scale) const {
    const std::size_t channels = core_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = argmax_abs_sample(core_template_);
    const Interval whole{0, sample_count(core_template_) - 1, false};
    return scaled_residual(segment, core_template_, template_peak, position, whole, scale, shape_energy_);
}

int MotorUnitTemplate::peak_sample() const {
    // Compared in single precision: channels whose peaks differ only beyond
    // float resolution count as equal, and the first of them wins.
    float best = -1.0f;
    int sample = 0;
    const std::size_t channels = std::min(shape_.size(), shape_abs_peaks_.size());
    for (std::size_t c = 0; c < channels; ++c) {
        const int i = shape_abs_peaks_[c];
        if (i < 0 || static_cast<std::size_t>(i) >= shape_[c].size()) throw OutOfRangeEx();
        const float magnitude = static_cast<float>(std::fabs(shape_[c][i]));
        if (magnitude > best) {
            best = magnitude;
            sample = i;
        }
    }
    return sample;
}
