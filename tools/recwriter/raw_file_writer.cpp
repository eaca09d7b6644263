/*
 * Validates a layout against its sample sequences, then writes a raw recording: a header built in
 * memory as big-endian fields, then the blocks of interleaved samples, then a fixed-size trailer.
 * samples_per_block is the one rule behind both the length check and the block writer, so they
 * agree on each channel's share of a block. Every inconsistency is reported before the file is
 * opened.
 */
#include "raw_file_writer.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace recwriter {

namespace {

// High byte first, so 1508 (0x05E4) is written as 0x05 then 0xE4.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A fixed-size text field: the text, then NUL bytes.
void put_text(std::string& out, const std::string& text, std::size_t size) {
    std::string field = text.substr(0, size);
    field.resize(size, '\0');
    out += field;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::uint64_t samples_per_block(const RawFileLayout& layout, int channel) {
    const std::uint32_t denominator = layout.ratio_denominators[channel];
    if (layout.block_count == 0 || denominator == 0) return 0;
    // The product wraps modulo 2^32 like a reader's. For example, block_length 1000, block_count
    // 3, numerator 1 and denominator 2 give a total of 1500, so 500 samples per block.
    const std::uint32_t product = static_cast<std::uint32_t>(layout.block_length) * layout.block_count;
    const double total = std::trunc(static_cast<double>(product) * static_cast<double>(layout.ratio_numerator) /
                                    static_cast<double>(denominator));
    // Counts beyond 64 bits cannot be written anyway; report them as empty.
    if (!(total < 18446744073709551616.0)) return 0;
    // Integer division drops any remainder, so a total of 1501 over 3 blocks still gives 500 per
    // block.
    return static_cast<std::uint64_t>(total) / layout.block_count;
}

bool write_raw_file(const std::string& path, const RawFileLayout& layout,
                    const std::vector<std::vector<std::int16_t>>& channels, std::string& error) {
    // Set bits of the mask in increasing order; channels[k] belongs to channel present[k].
    std::vector<int> present;
    for (int i = 0; i < kMaxChannels; ++i)
        if (layout.active_mask & (1u << i)) present.push_back(i);
    if (channels.size() != present.size()) {
        error = "the channel mask selects " + std::to_string(present.size()) + " channels but " +
                std::to_string(channels.size()) + " sample sequences were given";
        return false;
    }
    for (std::size_t k = 0; k < present.size(); ++k) {
        // Computed per channel because each channel has its own denominator.
        const std::uint64_t expected = samples_per_block(layout, present[k]) * layout.block_count;
        if (channels[k].size() != expected) {
            error = "channel " + std::to_string(present[k]) + " needs " + std::to_string(expected) +
                    " samples, " + std::to_string(channels[k].size()) + " given";
            return false;
        }
    }
    const std::size_t extra_length =
        layout.header_length > kFixedHeaderLength ? layout.header_length - kFixedHeaderLength : 0;
    if (layout.extra_header.size() > extra_length) {
        error = "the extra header text is longer than header_length allows";
        return false;
    }
    if (layout.trailer.size() > kTrailerLength) {
        error = "the trailer text is longer than 256 bytes";
        return false;
    }
    if (layout.channel_labels.size() > static_cast<std::size_t>(kMaxChannels)) {
        error = "more than 16 channel labels";
        return false;
    }

    std::string header;
    header.reserve(kFixedHeaderLength + extra_length);
    put_u16(header, layout.header_length);
    put_u16(header, 0);                       // word_2
    put_text(header, layout.description, 128);  // text_4
    for (int field = 0; field < 4; ++field) put_text(header, "", 64);  // text_132 .. text_324
    put_u16(header, 0);  // word_388
    put_u16(header, 0);  // word_390
    put_u16(header, layout.active_mask);
    for (int i = 0; i < kMaxChannels; ++i) {
        const std::string label =
            static_cast<std::size_t>(i) < layout.channel_labels.size() ? layout.channel_labels[i] : "";
        put_text(header, label, 64);
    }
    // Each channel is declared as 2 bytes per sample, matching the put_u16 calls in the blocks.
    for (int i = 0; i < kMaxChannels; ++i) header.push_back(static_cast<char>(2));  // channel_bytes
    put_u32(header, layout.ratio_numerator);
    for (int i = 0; i < kMaxChannels; ++i) put_u32(header, layout.ratio_denominators[i]);
    put_u16(header, layout.block_length);
    put_u32(header, layout.block_count);
    // The fields add up to 4 + 128 + 256 + 6 + 1024 + 16 + 4 + 64 + 2 + 4 = 1508. A changed field
    // width makes this check fail before anything is written.
    if (header.size() != kFixedHeaderLength) {
        error = "internal error: fixed header of " + std::to_string(header.size()) + " bytes";
        return false;
    }
    put_text(header, layout.extra_header, extra_length);

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();

    // Block b holds, for each present channel in increasing order, that
    // channel's samples b * p .. (b + 1) * p - 1.
    std::string block;
    // Stops at the first failed write; ok then stays false, so the trailer write is skipped too.
    for (std::uint32_t b = 0; ok && b < layout.block_count; ++b) {
        block.clear();
        for (std::size_t k = 0; k < present.size(); ++k) {
            const std::uint64_t p = samples_per_block(layout, present[k]);
            for (std::uint64_t j = 0; j < p; ++j)
                put_u16(block, static_cast<std::uint16_t>(channels[k][b * p + j]));
        }
        ok = std::fwrite(block.data(), 1, block.size(), file.get()) == block.size();
    }

    std::string trailer;
    put_text(trailer, layout.trailer, kTrailerLength);
    ok = ok && std::fwrite(trailer.data(), 1, trailer.size(), file.get()) == trailer.size();
    // release() gives up ownership so the file is closed only once. The result of fclose counts
    // too, since a failed flush of buffered data also fails the write.
    ok = std::fclose(file.release()) == 0 && ok;
    if (!ok) error = "cannot write " + path;
    return ok;
}

}  // namespace recwriter
