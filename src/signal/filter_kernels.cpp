#include "signal/filter_kernels.h"

#include <cmath>

namespace {

// Written out rather than derived so that every build uses the same bits.
constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;

}  // namespace

void ideal_lowpass_tap(std::span<double> taps, double fc) {
    const int n = static_cast<int>(taps.size());
    const double m = (n - 1) * 0.5;
    for (int k = 0; k < n; ++k) {
        const double t = k - m;
        taps[k] = (t == 0.0) ? 2.0 * fc : std::sin(TWO_PI * fc * t) / (PI * t);
    }
}

void blackman_window_tap(std::span<double> taps) {
    const int n = static_cast<int>(taps.size());
    const double divisor = n - 1;
    for (int k = 0; k < n; ++k) {
        const double window =
            0.42 - 0.5 * std::cos(TWO_PI * k / divisor) + 0.08 * std::cos(FOUR_PI * k / divisor);
        taps[k] = taps[k] * window;
    }
}

void make_lowpass_kernel(std::span<double> taps, double fc) {
    ideal_lowpass_tap(taps, fc);
    blackman_window_tap(taps);
}

void make_highpass_kernel(std::span<double, HIGHPASS_KERNEL_TAPS> taps, double fc) {
    make_lowpass_kernel(taps, fc);
    for (double& tap : taps) tap = -tap;
    taps[HIGHPASS_UNIT_TAP] += 1.0;
    // The kernel is kept at single precision: the filter's output depends on
    // these rounded taps, not on the double ones.
    for (double& tap : taps) tap = static_cast<double>(static_cast<float>(tap));
}
