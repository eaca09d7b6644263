// Windowed-sinc kernels of the band-pass filter's long FIR stage.
//
// Each routine fills the taps it is given; n is the number of taps in the
// span. Frequencies are normalised, in cycles per sample.
#pragma once

#include <cstddef>
#include <span>

// The high-pass kernel's length. Its unit tap sits at 4095, half a sample
// before the centre 4095.5 of the even-length window.
inline constexpr int HIGHPASS_KERNEL_TAPS = 8192;
inline constexpr int HIGHPASS_UNIT_TAP = 4095;

// taps[k] = sin(2 pi fc (k - m)) / (pi (k - m)), m = (n - 1) / 2; 2 fc where
// k equals m (only possible for an odd n).
void ideal_lowpass_tap(std::span<double> taps, double fc);

// Multiplies every tap by the Blackman window over the n points:
// 0.42 - 0.5 cos(2 pi k / (n - 1)) + 0.08 cos(4 pi k / (n - 1)).
void blackman_window_tap(std::span<double> taps);

// taps[k] = ideal low-pass tap x Blackman window tap, k = 0 .. n - 1.
void make_lowpass_kernel(std::span<double> taps, double fc);

// The spectrally inverted low-pass kernel: every low-pass tap negated, 1.0
// added to tap 4095, and every tap rounded to single precision.
void make_highpass_kernel(std::span<double, HIGHPASS_KERNEL_TAPS> taps, double fc);
