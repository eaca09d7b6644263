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
    for (std::int32_t j = half_width; j < m_count - half_width; ++j) {
        double sum = 0.0;
        const float* window = y.data() + (j - half_width);
        for (std::int32_t k = 0; k < tap_count; ++k) sum += static_cast<double>(window[k]) * h[k];
        z[static_cast<std::size_t>(j)] = static_cast<float>(sum);
    }
    return z;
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
