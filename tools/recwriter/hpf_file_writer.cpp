/*
 * Writes "hpf" recordings: a header (magic, channel count, rate, then a label and sample count per
 * channel) followed by every channel's float32 samples, all little-endian. The int16 overload
 * turns each sample into a float with a binary search over float ranks against hpf_sample_scale,
 * caching the result per 16-bit value, then passes the floats to the float overload. The float
 * overload checks labels and sizes, builds the whole file in memory, and only then creates and
 * writes it.
 */
#include "hpf_file_writer.h"

#include <bit>
#include <cstdio>
#include <memory>

namespace recwriter {

namespace {

constexpr char kMagic[] = "OMBRHPF1";
constexpr std::size_t kLabelLength = 64;
constexpr std::size_t kMostSamples = 2147483647;  // a channel's count must fit in an int32

// Least significant byte first, so the bytes are little-endian whatever the host's byte order.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Floats by rank: rank order is numeric order, neighbouring floats have
// neighbouring ranks, and both zeros have rank 0.
std::int64_t rank_of(float f) {
    // A positive float's bit pattern grows with its value, so a negative float takes the negated
    // pattern of its magnitude: 1.0f ranks 0x3F800000, -1.0f ranks -0x3F800000.
    return f < 0.0f ? -static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(-f))
                    : static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(f));
}

float float_of_rank(std::int64_t r) {
    return r < 0 ? -std::bit_cast<float>(static_cast<std::uint32_t>(-r))
                 : std::bit_cast<float>(static_cast<std::uint32_t>(r));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

float hpf_sample_scale(float v) {
    float x = v * 1000.0f;
    // The negated test also catches NaN, since every comparison with NaN is false, and clamps it
    // to -5.
    if (x >= 5.0f) {
        x = 5.0f;
    } else if (!(x > -5.0f)) {
        x = -5.0f;
    }
    const float two_to_16 = 65536.0f;
    const float tenth = 0.1f;
    // The steps stay separate single-precision operations so that their rounding is that of the
    // reader's conversion.
    float y = two_to_16 * (x + 5.0f);
    y = y * tenth;
    return y - 32768.0f;
}

std::optional<float> hpf_float_for(std::int16_t value) {
    // The conversion never decreases and clamps everything outside
    // -0.005 .. 0.005, so the first float of -0.01 .. 0.01 whose value
    // reaches `value` is the answer if any float is.
    const float target = static_cast<float>(value);
    std::int64_t below = rank_of(-0.01f) - 1;  // converts below the target (or lies outside the range)
    std::int64_t reaches = rank_of(0.01f);     // converts to 32768, at or above any target
    // Invariant: the float at `below` converts under the target and the one at `reaches` converts
    // to it or above; the gap halves until the ranks are adjacent.
    while (reaches - below > 1) {
        const std::int64_t middle = below + (reaches - below) / 2;
        if (hpf_sample_scale(float_of_rank(middle)) >= target)
            reaches = middle;
        else
            below = middle;
    }
    const float candidate = float_of_rank(reaches);
    // For a value inside the gap the conversion jumps past the target, so the first float reaching
    // it converts to more and none is returned.
    if (hpf_sample_scale(candidate) == target) return candidate;
    return std::nullopt;
}

bool write_hpf_file(const std::string& path, const HpfFileLayout& layout,
                    const std::vector<std::vector<std::int16_t>>& channels, std::string& error) {
    // Each 16-bit value is searched for once.
    std::vector<std::optional<float>> floats(65536);
    std::vector<bool> searched(65536, false);
    std::vector<std::vector<float>> values(channels.size());
    for (std::size_t c = 0; c < channels.size(); ++c) {
        values[c].reserve(channels[c].size());
        for (std::size_t k = 0; k < channels[c].size(); ++k) {
            const std::int16_t s = channels[c][k];
            // The cache slot is the value's 16-bit pattern: -1 goes to slot 65535.
            const std::size_t slot = static_cast<std::uint16_t>(s);
            if (!searched[slot]) {
                floats[slot] = hpf_float_for(s);
                searched[slot] = true;
            }
            // The first sample without a float stops the write before the file is opened.
            if (!floats[slot]) {
                error = "sample " + std::to_string(k) + " of channel " + std::to_string(c) + " (" + std::to_string(s) +
                        ") has no float that reads back as it in an hpf recording";
                return false;
            }
            values[c].push_back(*floats[slot]);
        }
    }
    return write_hpf_file(path, layout, values, error);
}

bool write_hpf_file(const std::string& path, const HpfFileLayout& layout,
                    const std::vector<std::vector<float>>& channels, std::string& error) {
    // No labels at all is accepted; every label field is then 64 zero bytes.
    if (!layout.channel_labels.empty() && layout.channel_labels.size() != channels.size()) {
        error = std::to_string(layout.channel_labels.size()) + " channel labels for " +
                std::to_string(channels.size()) + " channels";
        return false;
    }
    if (channels.size() > 0xFFFFFFFFu) {
        error = "too many channels";
        return false;
    }

    std::string head(kMagic, 8);
    put_u32(head, static_cast<std::uint32_t>(channels.size()));
    put_u64(head, std::bit_cast<std::uint64_t>(layout.sample_rate));
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // Checked before the file is opened, so a refused channel leaves no file behind.
        if (channels[c].size() > kMostSamples) {
            error = "channel " + std::to_string(c) + " holds more samples than an hpf recording can";
            return false;
        }
        std::string label = layout.channel_labels.empty() ? "" : layout.channel_labels[c].substr(0, kLabelLength);
        label.resize(kLabelLength, '\0');
        head += label;
        put_u32(head, static_cast<std::uint32_t>(channels[c].size()));
    }

    std::string body;
    for (const std::vector<float>& channel : channels)
        for (float v : channel) put_u32(body, std::bit_cast<std::uint32_t>(v));

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(head.data(), 1, head.size(), file.get()) == head.size();
    ok = ok && std::fwrite(body.data(), 1, body.size(), file.get()) == body.size();
    // Released first so the deleter does not close it again; buffered data is flushed at fclose,
    // so its failure counts as a failed write.
    ok = std::fclose(file.release()) == 0 && ok;
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace recwriter
