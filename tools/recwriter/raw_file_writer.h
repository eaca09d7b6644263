// Writing a "raw" recording: a big-endian file with a 1508-byte fixed header,
// optional extra header bytes, blocks of 16-bit samples and a 256-byte text
// trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recwriter {

inline constexpr int kMaxChannels = 16;
inline constexpr std::uint32_t kFixedHeaderLength = 1508;
inline constexpr std::size_t kTrailerLength = 256;

struct RawFileLayout {
    // Written as given. When it exceeds the fixed header, that many bytes
    // minus 1508 of extra header follow the fixed header.
    std::uint16_t header_length = kFixedHeaderLength;
    std::uint16_t active_mask = 0;
    std::uint32_t ratio_numerator = 1;
    std::uint32_t ratio_denominators[kMaxChannels] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    std::uint16_t block_length = 0;
    std::uint32_t block_count = 0;
    // Padded with NUL bytes to header_length - 1508; must not be longer.
    std::string extra_header;
    // Padded with NUL bytes to 256; must not be longer (exactly 256 bytes
    // gives a trailer without any NUL).
    std::string trailer;
    std::string description;  // the first header text field
    std::vector<std::string> channel_labels;  // up to 16, 64 bytes each at most
};

// Samples per block of channel i, as a reader computes it: the total
// trunc((double)(block_length * block_count) * numerator / denominator), the
// product taken as an unsigned 32-bit value, divided by block_count. A zero
// denominator or block count gives 0.
std::uint64_t samples_per_block(const RawFileLayout& layout, int channel);

// Writes the file. `channels` holds one sample sequence per present channel,
// in increasing channel order, each exactly samples_per_block * block_count
// long. Returns false and fills `error` when the description is inconsistent
// or the file cannot be written.
bool write_raw_file(const std::string& path, const RawFileLayout& layout,
                    const std::vector<std::vector<std::int16_t>>& channels, std::string& error);

}  // namespace recwriter
