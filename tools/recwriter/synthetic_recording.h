// A synthetic surface EMG recording at 20000 samples per second: a few motor
// units, each with its own multichannel action potential and an irregular
// firing train, plus Gaussian noise at a chosen signal-to-noise ratio.
//
// Everything is drawn from std::mt19937_64 (whose output the C++ standard
// fixes) and computed with +, -, *, / and sqrt only, all correctly rounded in
// IEEE arithmetic; no library transcendental function and no standard
// distribution is involved. The same options therefore give the same bytes
// with any standard library.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace recwriter {

inline constexpr double kRecordingRate = 20000.0;

// Samples are rounded and clamped to -25600 .. 25600, whatever the format
// written: the 16-bit values between -26214 and -25601 include some that an
// "hpf" recording cannot hold, and one clamp for both formats keeps a
// synthetic recording the same in both. Only very loud settings (many
// overlapping units, or noise far above the signal) reach the limit.
inline constexpr std::int16_t kSyntheticSampleLimit = 25600;

// Sample counts per microvolt as the hpf reader maps them (+-5 mV to
// +-32768): 1 mV is 6553.6 counts.
inline constexpr double kCountsPerMicrovolt = 6.5536;

// How loud the recording is.
//   counts: every unit's peak is drawn from 300 .. 1500 counts and the noise
//     follows `snr_db` (the default; the tests' recordings).
//   design: surface potentials as the program was designed for: every unit's
//     peak drawn from 20 .. 300 uV, the noise's standard deviation from
//     2 .. 5 uV (one draw per recording), in counts at kCountsPerMicrovolt;
//     `snr_db` does not apply.
enum class AmplitudeScale { counts, design };

struct SyntheticOptions {
    int channels = 4;
    double seconds = 20.0;
    int units = 6;
    double snr_db = 20.0;  // signal power over noise power, in decibels
    bool noise = true;
    std::uint64_t seed = 1;
    // Units recruit in turn: the drive rises from 0 to 1 over the first
    // `ramp` of the recording (a fraction, 0 for no ramp) and stays at 1; unit
    // u of U starts firing when the drive passes (u - 1) / U, first slowly,
    // then faster up to its own rate as the drive grows.
    double ramp = 0.0;
    // Unit 2's action potential is unit 1's, 0.85 times as large and with
    // every channel's gain changed by up to 10 %: two units that a shape
    // comparison can barely tell apart.
    bool similar_pair = false;
    // Every unit's mean firing rate is drawn from this range (Hz).
    double rate_lo_hz = 8.0;
    double rate_hi_hz = 25.0;
    AmplitudeScale scale = AmplitudeScale::counts;
};

struct SyntheticUnit {
    int id = 0;           // 1, 2, ...
    int phases = 2;       // 2 or 3
    int main_channel = 0; // the channel with the largest action potential
    double amplitude = 0.0;
    double rate_hz = 0.0;
    double ipi_cv = 0.0;
    // One action potential per channel, all of the same length; sample
    // `peak_index` of the main channel is the largest in magnitude and lies
    // exactly on each firing time.
    std::vector<std::vector<double>> waveform;
    int peak_index = 0;
    std::vector<std::int64_t> firings;  // sample indices, increasing
};

struct SyntheticRecording {
    std::vector<SyntheticUnit> units;
    std::vector<std::vector<std::int16_t>> channels;
    double noise_sd = 0.0;
    std::uint16_t block_length = 0;
    std::uint32_t block_count = 0;
};

// Throws std::invalid_argument for options out of range (1..16 channels, at
// least one unit, at least 0.1 s, rates 1 .. 100 Hz with lo <= hi).
SyntheticRecording make_synthetic_recording(const SyntheticOptions& options);

// Random values drawn in a fully specified way from std::mt19937_64.
class DeterministicRandom {
public:
    explicit DeterministicRandom(std::uint64_t seed) : engine_(seed) {}
    double uniform();                      // [0, 1), from the top 53 bits of one draw
    double uniform(double lo, double hi);  // [lo, hi)
    int integer(int lo, int hi);           // lo .. hi inclusive
    // Zero mean, unit variance: the sum of twelve uniform values minus six
    // (the Irwin-Hall approximation of a Gaussian, bounded at +-6).
    double gaussian();

private:
    std::mt19937_64 engine_;
};

// 10 to the power x / 10 from basic arithmetic only.
double power_ratio_from_db(double db);

}  // namespace recwriter
