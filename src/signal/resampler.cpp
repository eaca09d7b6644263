#include "signal/resampler.h"

#include <algorithm>
#include <cmath>

#include "model/exceptions.h"

Resampler::Resampler(const float samples[], std::int32_t count, std::int32_t rate) : count_(count), rate_(rate) {
    // Beyond these the output length is undefined (rate 0) or negative.
    if (count < 0 || rate < 1 || rate > target_rate) throw OutOfRangeEx();
    samples_.assign(samples, samples + count);
}

float Resampler::ratio() const {
    return static_cast<float>(20000.0 / static_cast<double>(rate_));
}

std::vector<double> Resampler::filter_taps() const {
    // Above 0.5 cycles per sample the windowed sinc aliases onto itself and
    // passes the upper half of the band with a gain of 2; holding the
    // cut-off at Nyquist keeps the gain at 1 there. Rates up to 10000 never
    // reach the limit.
    const double fc = std::min(1.0 / static_cast<double>(ratio()), 0.5);
    return design_filter(fc);
}

std::vector<float> Resampler::resample() const {
    const float ratio = this->ratio();
    const std::int32_t m_count = static_cast<std::int32_t>(static_cast<float>(count_) * ratio);
    if (m_count <= 0) return {};
    const std::size_t m = static_cast<std::size_t>(m_count);

    // Linear interpolation onto m points. Rounding may let t reach count
    // before the last point; those points stay 0.0.
    std::vector<float> y(m, 0.0f);
    const double step = static_cast<double>(count_) / static_cast<double>(m_count);
    double t = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::int64_t i = static_cast<std::int64_t>(std::floor(t));
        if (i >= count_) break;
        const std::size_t u = static_cast<std::size_t>(i);
        if (i + 1 < count_)
            y[j] = samples_[u] + static_cast<float>(t - static_cast<double>(i)) * (samples_[u + 1] - samples_[u]);
        else
            y[j] = samples_[u];
        t += step;
    }

    const std::vector<double> h = filter_taps();
    std::vector<float> z(m, 0.0f);
    filter_outputs(y.data(), h.data(), half_width, m_count - half_width, z.data());
    return z;
}

namespace {

// z[j] = sum over k = 0 .. 1000 of y[j - 500 + k] x h[k], in double, in tap
// order, for first <= j < last. Outputs are computed in blocks side by side:
// each keeps its own sum, built in the same order as a lone output's, so the
// result is the same bit for bit, while the independent sums keep the
// processor's adders busy (a lone sum waits for its previous add on every
// tap) and fill its vector registers.
inline __attribute__((always_inline)) void filter_body(const float* y, const double* h, std::int32_t first,
                                                       std::int32_t last, float* z) {
    constexpr std::int32_t block = 16;
    constexpr std::int32_t taps = Resampler::tap_count;
    std::int32_t j = first;
    for (; j + block <= last; j += block) {
        double sum[block] = {};
        const float* window = y + (j - Resampler::half_width);
        for (std::int32_t k = 0; k < taps; ++k) {
            const double tap = h[k];
            for (std::int32_t o = 0; o < block; ++o) sum[o] += static_cast<double>(window[o + k]) * tap;
        }
        for (std::int32_t o = 0; o < block; ++o) z[j + o] = static_cast<float>(sum[o]);
    }
    for (; j < last; ++j) {
        double sum = 0.0;
        const float* window = y + (j - Resampler::half_width);
        for (std::int32_t k = 0; k < taps; ++k) sum += static_cast<double>(window[k]) * h[k];
        z[j] = static_cast<float>(sum);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OMBREL_RESAMPLER_AVX2 1
// The same loops built for 256-bit vectors. AVX2 alone, without FMA: with
// contraction also forbidden by the build, every product is rounded before
// it is added, as in the portable form.
__attribute__((target("avx2"))) void filter_body_avx2(const float* y, const double* h, std::int32_t first,
                                                      std::int32_t last, float* z) {
    filter_body(y, h, first, last, z);
}
#endif

}  // namespace

void Resampler::filter_outputs(const float* y, const double* h, std::int32_t first, std::int32_t last, float* z) {
    if (!filter_outputs_avx2(y, h, first, last, z)) filter_outputs_portable(y, h, first, last, z);
}

void Resampler::filter_outputs_portable(const float* y, const double* h, std::int32_t first, std::int32_t last,
                                        float* z) {
    filter_body(y, h, first, last, z);
}

bool Resampler::filter_outputs_avx2(const float* y, const double* h, std::int32_t first, std::int32_t last,
                                    float* z) {
#ifdef OMBREL_RESAMPLER_AVX2
    if (!__builtin_cpu_supports("avx2")) return false;
    filter_body_avx2(y, h, first, last, z);
    return true;
#else
    (void)y, (void)h, (void)first, (void)last, (void)z;
    return false;
#endif
}

std::vector<double> Resampler::design_filter(double fc) {
    std::vector<double> h(tap_count);
    for (std::int32_t k = 0; k < tap_count; ++k) h[k] = ideal_lowpass_tap(k, fc) * blackman_window_tap(k);
    return h;
}

double Resampler::ideal_lowpass_tap(std::int32_t k, double fc) {
    if (k == half_width) return 2.0 * fc;
    const double n = static_cast<double>(k - half_width);
    return std::sin(6.283185307179586 * fc * n) / (3.141592653589793 * n);
}

double Resampler::blackman_window_tap(std::int32_t k) {
    return 0.42 - 0.5 * std::cos(6.283185307179586 * k * 0.001) + 0.08 * std::cos(12.566370614359172 * k * 0.001);
}
