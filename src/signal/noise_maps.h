// The two process-wide noise maps: Hann-weighted RMS levels of windows of the
// 50 kHz recording, keyed by each window's centre sample. The automatic
// segmentation threshold and utility maximization use them to tell where
// the recording is active; they compare values only with each other or with
// a reference, so the scale of the weighting does not matter, but the
// values themselves are compared against thresholds and are computed in a
// fixed order.
#pragma once

#include <map>
#include <vector>

// 12500-sample windows of channel 0, stepping by 1000 samples.
extern std::map<int, double> NOISE_RMS_MAP;

// 100000-sample windows of the channel with the largest positive sample,
// stepping by 1000 samples.
extern std::map<int, double> LONG_NOISE_RMS_MAP;

// 0.0 when |x| > a, otherwise (cos(pi x / a) + 1.0) x (1.0 / (2.0 a)), with
// pi = acos(-1.0).
double hann_weight(double a, double x);

// For windows [a, b] with a = 0, 1000, 2000, ..., b = a + 2 half_width - 1,
// as long as b < len channel: key (a + b) / 2, value sqrt(s x scale), where
// s = sum over k = -half_width .. half_width - 1, in ascending k, of
// (channel[a + half_width + k] x hann_weight(half_width, k))^2. Empty when
// the channel is shorter than one window.
std::map<int, double> windowed_noise_rms(const std::vector<double>& channel, int half_width, double scale);

// The two maps' windows: 12500 samples with scale 8e-5, and 100000 samples
// (a half-width of the working sample rate, one second) with scale 1e-5.
std::map<int, double> short_noise_rms(const std::vector<double>& channel);
std::map<int, double> long_noise_rms(const std::vector<double>& channel);
