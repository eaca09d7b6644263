// Reads an "hpf" recording through the recording server: the selected
// channels, in channel order, on the 16-bit sample scale and at 20000
// samples per second.
//
// Unlike the "raw" reader it does not compare the selection with the
// expected channel count: a selected channel that the recording lacks is
// simply absent from the result.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signal/hpf_server.h"
#include "signal/multi_channel_signal.h"

class HpfFileReader {
public:
    static constexpr std::int32_t max_channels = 16;
    static constexpr std::int32_t label_length = 64;
    // The most samples at 20000 per second, summed over the kept channels,
    // that a recording may have, whether it is recorded at that rate or
    // resampled to it: 16 channels for 30 minutes. Beyond it the run's
    // buffers (the recording at 20 kHz, its filtered and 50 kHz copies)
    // outgrow what a run can hold.
    static constexpr std::uint64_t max_resampled_channel_samples = 16ull * 30 * 60 * 20000;

    using ServerFactory = std::function<std::unique_ptr<HpfServer>()>;

    // Reads through the local recording server.
    HpfFileReader();
    // Reads through the servers that `create_server` makes (one per read).
    explicit HpfFileReader(ServerFactory create_server);

    // Reads the recording at `data_path` (made absolute against the working
    // folder). Channel i is kept when channel_keys[i] (the value of the
    // parameter `channel_i`) is 1; the samples of the other channels are
    // never asked for. A server failure, a sample rate the reader cannot
    // bring to 20000 samples per second, or a recording whose kept channels
    // would hold more than `max_resampled_channel_samples` samples in all at
    // that rate (checked on the counts the server announces before any
    // sample is read, and again on what it delivers) prints a message on the
    // standard error stream and throws FileIOEx.
    MultiChannelSignal read(const std::string& data_path, const std::array<std::int32_t, max_channels>& channel_keys);

    // The absolute path handed to the server by the last `read`.
    const std::string& path() const { return path_; }
    // The labels of channels 0 .. min(n, 16) - 1 (at most 64 characters);
    // kept for completeness, not used.
    const std::array<std::string, max_channels>& labels() const { return labels_; }

private:
    MultiChannelSignal read_channels(HpfServer& server,
                                     const std::array<std::int32_t, max_channels>& channel_keys);

    ServerFactory create_server_;
    std::string path_;
    std::array<std::string, max_channels> labels_;
};

// A server sample v on the 16-bit scale, in single precision: v x 1000
// clamped to -5 .. 5, then 65536 x (x + 5) x 0.1 - 32768, left to right.
float to_sample_scale(float v);

// The smallest float of -0.01 .. 0.01 that `to_sample_scale` turns into
// exactly `value`; none when no float does (a few hundred values near
// -26000 have none).
// The test-recording writer uses it to write an "hpf" recording that reads
// back with the same samples as a "raw" one.
std::optional<float> float_for_sample_scale(std::int16_t value);
