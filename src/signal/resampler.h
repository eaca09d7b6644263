// Brings one channel recorded below 20000 samples per second up to 20000:
// linear interpolation onto the new sample grid, then a 1001-tap
// Blackman-windowed sinc low-pass. The first and last 500 outputs, where the
// filter would run off the signal, are 0.0.
#pragma once

#include <cstdint>
#include <vector>

class Resampler {
public:
    static constexpr std::int32_t target_rate = 20000;
    static constexpr std::int32_t tap_count = 1001;
    static constexpr std::int32_t half_width = 500;

    // Copies `count` samples recorded at `rate` samples per second. A rate
    // outside 1 .. 20000 or a negative count throws OutOfRangeEx.
    Resampler(const float samples[], std::int32_t count, std::int32_t rate);

    // The channel at 20000 samples per second: trunc(count x ratio) samples,
    // ratio and product in single precision.
    std::vector<float> resample() const;

    // The taps that `resample` applies: `design_filter` at rate / 20000
    // cycles per output sample, held at 0.5 (the output's Nyquist frequency)
    // for rates above 10000.
    std::vector<double> filter_taps() const;

    // h[k] = ideal_lowpass_tap(k, fc) x blackman_window_tap(k), k = 0 .. 1000.
    static std::vector<double> design_filter(double fc);
    static double ideal_lowpass_tap(std::int32_t k, double fc);
    static double blackman_window_tap(std::int32_t k);

    // The filter step of `resample`: z[j] for first <= j < last, each the
    // sum over k = 0 .. 1000 of y[j - 500 + k] x h[k], accumulated in double
    // in tap order and stored as float. Uses the 256-bit form where the
    // processor has AVX2, else the portable one; both give the same bits.
    static void filter_outputs(const float* y, const double* h, std::int32_t first, std::int32_t last, float* z);
    static void filter_outputs_portable(const float* y, const double* h, std::int32_t first, std::int32_t last,
                                        float* z);
    // Returns false, computing nothing, on a processor without AVX2.
    static bool filter_outputs_avx2(const float* y, const double* h, std::int32_t first, std::int32_t last,
                                    float* z);

private:
    float ratio() const;

    std::vector<float> samples_;
    std::int32_t count_;
    std::int32_t rate_;
};
