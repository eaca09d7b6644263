// A "raw" recording of arbitrary bytes: the header, sample blocks and trailer
// are read as the loader reads them; a damaged file must end in the program's
// own exception, never in a crash or an unbounded allocation. The channel
// selection is taken from the file's own mask: a selection that does not
// match ends the process by design, which is not what is fuzzed here.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>

#include "fuzz_input.h"
#include "model/exceptions.h"
#include "signal/data_file_reader.h"

namespace {

// The active mask of the file's header, or nothing when the header is damaged.
bool read_mask(const std::string& path, std::uint16_t& mask) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bool ok = true;
    try {
        std::array<std::int32_t, DataFileReader::max_channels> keys{};
        DataFileReader probe(0, keys);
        probe.read_raw_header(file);
        mask = probe.header().active_mask;
    } catch (const Exception&) {
        ok = false;
    }
    std::fclose(file);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInputFile input(data, size, ".raw");
    std::uint16_t mask = 0;
    if (!read_mask(input.path(), mask)) return 0;
    std::array<std::int32_t, DataFileReader::max_channels> keys{};
    for (int c = 0; c < DataFileReader::max_channels; ++c) keys[c] = (mask >> c) & 1u;
    DataFileReader reader(std::popcount(mask), keys);
    std::FILE* file = std::fopen(input.path().c_str(), "rb");
    if (file == nullptr) return 0;
    try {
        reader.read_raw_header(file);
        MultiChannelSignal signal = reader.read_raw_samples(file);
        reader.read_trailer(file);
        (void)signal;
    } catch (const Exception&) {
    }
    std::fclose(file);
    reader.free_channel_buffers();
    return 0;
}
