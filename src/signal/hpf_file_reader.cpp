#include "signal/hpf_file_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include "model/exceptions.h"
#include "platform/files.h"
#include "signal/resampler.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::cerr << message << std::endl;
    throw FileIOEx();
}

// Floats in increasing order map to increasing unsigned keys (NaNs aside).
std::uint32_t order_key(float f) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

float from_order_key(std::uint32_t k) {
    return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k);
}

// The channel number of the k-th kept channel.
std::int32_t kept_channel(const std::array<std::int32_t, HpfFileReader::max_channels>& channel_keys, std::size_t k) {
    for (std::int32_t i = 0; i < HpfFileReader::max_channels; ++i)
        if (channel_keys[i] == 1 && k-- == 0) return i;
    return -1;
}

// The lengths at 20000 samples per second of the kept channels whose counts
// at `rate` are `counts`. A recording whose kept channels would hold more
// than max_resampled_channel_samples samples in all at that rate is refused:
// beyond it the run's buffers (the recording at 20 kHz, its filtered and
// 50 kHz copies) outgrow what a run can hold, and a few bytes at a low rate
// can stand for hours at 20 kHz, which would take hours to resample.
std::vector<std::size_t> lengths_at_target_rate(const std::string& path, const std::vector<std::uint64_t>& counts,
                                                std::int32_t rate,
                                                const std::array<std::int32_t, HpfFileReader::max_channels>& keys) {
    constexpr std::uint64_t most = HpfFileReader::max_resampled_channel_samples;
    std::vector<std::size_t> lengths;
    if (rate == Resampler::target_rate) {
        std::uint64_t total = 0;
        for (std::uint64_t count : counts) {
            lengths.push_back(static_cast<std::size_t>(count));
            total += count;
        }
        if (total > most)
            fail("Hpf recording \"" + path + "\" is too long: " + std::to_string(total) + " samples over " +
                 std::to_string(counts.size()) + " channels, at most " + std::to_string(most) +
                 " (30 minutes at 16 channels)");
        return lengths;
    }

    // The channel's length is fixed in double precision; the resampler
    // counts its outputs in single precision and may deliver one fewer.
    double total = 0.0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const double exact_length = static_cast<double>(counts[k]) * (20000.0 / static_cast<double>(rate));
        if (exact_length >= static_cast<double>(std::numeric_limits<std::int32_t>::max() / 2))
            fail("Hpf recording \"" + path + "\": channel " + std::to_string(kept_channel(keys, k)) +
                 " is too long to resample to 20000 samples per second");
        lengths.push_back(static_cast<std::size_t>(exact_length));
        total += static_cast<double>(lengths.back());
    }
    if (total > static_cast<double>(most))
        fail("Hpf recording \"" + path + "\" is too long to resample to 20000 samples per second: " +
             std::to_string(static_cast<std::uint64_t>(total)) + " samples over " + std::to_string(counts.size()) +
             " channels, at most " + std::to_string(most) + " (30 minutes at 16 channels)");
    return lengths;
}

}  // namespace

float to_sample_scale(float v) {
    float x = v * 1000.0f;
    if (x >= 5.0f)
        x = 5.0f;
    else if (!(x > -5.0f))
        x = -5.0f;
    return 65536.0f * (x + 5.0f) * 0.1f - 32768.0f;
}

std::optional<float> float_for_sample_scale(std::int16_t value) {
    // to_sample_scale never decreases: search the floats of -0.01 .. 0.01
    // (everything beyond is clamped) for the first that reaches `value`.
    const float target = static_cast<float>(value);
    std::uint32_t lo = order_key(-0.01f);
    std::uint32_t hi = order_key(0.01f);
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (to_sample_scale(from_order_key(mid)) >= target)
            hi = mid;
        else
            lo = mid + 1;
    }
    const float found = from_order_key(lo);
    if (to_sample_scale(found) == target) return found;
    return std::nullopt;
}

HpfFileReader::HpfFileReader() : HpfFileReader(create_hpf_server) {}

HpfFileReader::HpfFileReader(ServerFactory create_server) : create_server_(std::move(create_server)) {}

MultiChannelSignal HpfFileReader::read(const std::string& data_path,
                                       const std::array<std::int32_t, max_channels>& channel_keys) {
    std::string error;
    if (!platform::absolute_path(data_path, path_, error))
        fail("Cannot make the hpf recording path \"" + data_path + "\" absolute: " + error);
    labels_ = {};

    try {
        std::unique_ptr<HpfServer> server = create_server_ ? create_server_() : nullptr;
        if (!server) throw HpfServerError("no recording server could be created");
        MultiChannelSignal result = read_channels(*server, channel_keys);
        server.reset();  // releases the server
        return result;
    } catch (const HpfServerError& e) {
        fail("Hpf recording server error: " + std::string(e.what()));
    }
}

MultiChannelSignal HpfFileReader::read_channels(HpfServer& server,
                                               const std::array<std::int32_t, max_channels>& channel_keys) {
    server.open(path_);
    const std::int32_t n = server.channel_count();
    const double reported_rate = server.sample_rate(0);
    // Only 1 .. 20000 samples per second can be brought to 20000; the test
    // is written so that a NaN fails it too.
    if (!(reported_rate >= 1.0 && reported_rate < 20001.0))
        fail("Unsupported sample rate in hpf recording \"" + path_ + "\": " + std::to_string(reported_rate) +
             " samples per second (1 to 20000 can be read)");
    const std::int32_t rate = static_cast<std::int32_t>(reported_rate);

    const std::int32_t channels = std::min(n, max_channels);
    for (std::int32_t i = 0; i < channels; ++i) {
        std::string label = server.channel_name(i);
        if (label.size() > static_cast<std::size_t>(label_length)) label.resize(label_length);
        labels_[i] = std::move(label);
    }

    // The kept channels' lengths as the server announces them are checked
    // before a single sample is read: a recording too long to hold is
    // refused without holding any of it.
    std::vector<std::uint64_t> announced;
    bool told = true;
    for (std::int32_t i = 0; told && i < channels; ++i) {
        if (channel_keys[i] != 1) continue;
        const std::optional<std::uint64_t> count = server.announced_sample_count(i);
        if (count)
            announced.push_back(*count);
        else
            told = false;
    }
    if (told) lengths_at_target_rate(path_, announced, rate, channel_keys);

    // Every kept channel is read before any is resampled: the resampled
    // lengths, and so the work and memory the recording asks for, are known
    // before anything grows with them. The samples of a channel that is not
    // kept are never asked for, so it costs nothing however long it is.
    std::vector<std::vector<float>> kept;
    for (std::int32_t i = 0; i < channels; ++i) {
        const std::int32_t q3 = server.query_3();
        const std::int32_t q2 = server.query_2();
        if (channel_keys[i] == 1) {
            std::vector<float> buffer = server.channel_samples(i, q2, q3);
            if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                fail("Hpf recording \"" + path_ + "\": channel " + std::to_string(i) + " holds too many samples");
            for (float& v : buffer) v = to_sample_scale(v);
            kept.push_back(std::move(buffer));
        }
        server.query_9(i);
    }
    server.close();

    // What was delivered is checked too, whatever was announced.
    std::vector<std::uint64_t> counts;
    for (const std::vector<float>& buffer : kept) counts.push_back(buffer.size());
    const std::vector<std::size_t> lengths = lengths_at_target_rate(path_, counts, rate, channel_keys);

    MultiChannelSignal result;
    if (rate == Resampler::target_rate) {
        for (std::vector<float>& buffer : kept) {
            result.emplace_back(buffer.begin(), buffer.end());
            std::vector<float>().swap(buffer);
        }
        return result;
    }

    // Samples the resampler does not deliver are 0.0, like its last 500
    // outputs.
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::vector<float> resampled =
            Resampler(kept[k].data(), static_cast<std::int32_t>(kept[k].size()), rate).resample();
        std::vector<float>().swap(kept[k]);
        std::vector<double> channel(lengths[k], 0.0);
        const std::size_t delivered = std::min(lengths[k], resampled.size());
        for (std::size_t j = 0; j < delivered; ++j) channel[j] = resampled[j];
        result.push_back(std::move(channel));
    }
    return result;
}
