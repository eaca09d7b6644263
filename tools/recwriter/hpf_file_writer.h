// Writing an "hpf" recording in the format that the program's local
// recording server reads: little-endian throughout,
//
//   the 8 ASCII bytes "OMBRHPF1"
//   the channel count n (uint32)
//   the sample rate in samples per second (float64)
//   n table entries: a 64-byte label (NUL-padded), the channel's sample
//                    count (uint32)
//   the float32 samples of channel 0, then of channel 1, and so on.
//
// Samples are given either as the floats to store (in volts: the reader reads
// -0.005 .. 0.005 V as its full scale and clips beyond) or on the 16-bit
// scale, like those of a "raw" recording. The reader brings a float v to that scale with x = v * 1000 clamped to
// -5 .. 5, then 65536 * (x + 5) * 0.1 - 32768, all in single precision. Each
// sample is written as the smallest float of -0.01 .. 0.01 that this turns
// back into exactly the sample, so that an "hpf" recording reads back with
// the samples of the "raw" one. A few hundred values between -26214 and
// -25601 have no such float (single-precision rounding skips them); they
// cannot be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recwriter {

// The range that holds every 16-bit value without a float.
inline constexpr std::int16_t kHpfGapLow = -26214;
inline constexpr std::int16_t kHpfGapHigh = -25601;

struct HpfFileLayout {
    double sample_rate = 20000.0;
    std::vector<std::string> channel_labels;  // one per channel or none; 64 bytes each are kept
};

// The reader's conversion of a server sample to the 16-bit scale, written out
// here on its own.
float hpf_sample_scale(float v);

// The float written for `value`; none when no float reads back as it.
std::optional<float> hpf_float_for(std::int16_t value);

// Writes the file (created or truncated). `channels` holds one sample
// sequence per channel, in channel order; their lengths may differ. Returns
// false and fills `error` when a sample has no float, the labels do not
// match the channels, or the file cannot be written.
bool write_hpf_file(const std::string& path, const HpfFileLayout& layout,
                    const std::vector<std::vector<std::int16_t>>& channels, std::string& error);

// The same with the floats themselves, written as given.
bool write_hpf_file(const std::string& path, const HpfFileLayout& layout,
                    const std::vector<std::vector<float>>& channels, std::string& error);

}  // namespace recwriter
