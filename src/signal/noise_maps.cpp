#include "signal/noise_maps.h"

#include <cmath>
#include <cstddef>

#include "model/process_values.h"

std::map<int, double> NOISE_RMS_MAP;
std::map<int, double> LONG_NOISE_RMS_MAP;

namespace {

constexpr int window_step = 1000;

}  // namespace

double hann_weight(double a, double x) {
    if (std::fabs(x) > a) return 0.0;
    const double pi = std::acos(-1.0);
    return (std::cos(pi * x / a) + 1.0) * (1.0 / (2.0 * a));
}

std::map<int, double> windowed_noise_rms(const std::vector<double>& channel, int half_width, double scale) {
    std::map<int, double> levels;
    const long long n = static_cast<long long>(channel.size());
    const int width = 2 * half_width;
    if (half_width <= 0 || n < width) return levels;

    // The weights are the same for every window: computed once, they give
    // the very values that calling hann_weight per sample would.
    std::vector<double> weight(width);
    for (int k = -half_width; k < half_width; ++k)
        weight[k + half_width] = hann_weight(static_cast<double>(half_width), static_cast<double>(k));

    // The product is squared (not w^2 times the squared weight) and summed
    // in ascending k: the rounding is part of the value. Eight windows are
    // summed side by side, two to a vector (whose arithmetic rounds each
    // element as the scalar operation would), each into its own sum in that
    // same order, so that their additions overlap.
    using Pair = double __attribute__((vector_size(16)));
    constexpr int lanes = 8;
    long long a = 0;
    for (; a + (lanes - 1) * window_step + width - 1 < n; a += lanes * window_step) {
        const double* w = channel.data() + a;
        Pair s[lanes / 2] = {};
        for (int j = 0; j < width; ++j) {
            const Pair v = {weight[j], weight[j]};
            #pragma GCC unroll 4
            for (int h = 0; h < lanes / 2; ++h) {
                const Pair x = {w[2 * h * window_step + j], w[(2 * h + 1) * window_step + j]};
                const Pair p = x * v;
                s[h] += p * p;
            }
        }
        for (int b = 0; b < lanes; ++b) {
            const long long first = a + b * window_step;
            levels[static_cast<int>((first + first + width - 1) / 2)] = std::sqrt(s[b / 2][b % 2] * scale);
        }
    }
    for (; a + width - 1 < n; a += window_step) {
        const long long b = a + width - 1;
        const double* w = channel.data() + a;
        double s = 0.0;
        for (int j = 0; j < width; ++j) {
            const double p = w[j] * weight[j];
            s += p * p;
        }
        levels[static_cast<int>((a + b) / 2)] = std::sqrt(s * scale);
    }
    return levels;
}

std::map<int, double> short_noise_rms(const std::vector<double>& channel) {
    return windowed_noise_rms(channel, 6250, 8e-5);
}

std::map<int, double> long_noise_rms(const std::vector<double>& channel) {
    return windowed_noise_rms(channel, static_cast<int>(SAMPLE_RATE), 1e-5);
}
