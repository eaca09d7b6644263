// An "hpf" recording of arbitrary bytes through the local recording server
// and the resampler: a damaged file or one that asks for more than a run can
// hold must end in the program's own exception.
#include <array>
#include <cstdint>

#include "fuzz_input.h"
#include "model/exceptions.h"
#include "signal/hpf_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInputFile input(data, size, ".hpf");
    std::array<std::int32_t, HpfFileReader::max_channels> keys{};
    keys.fill(1);
    try {
        MultiChannelSignal signal = HpfFileReader().read(input.path(), keys);
        (void)signal;
    } catch (const Exception&) {
    }
    return 0;
}
