/*
 * Encodes the recording in memory first, so no file is touched when encoding fails, then writes
 * the bytes in one call.
 */
#include "support/hpf_file.h"

#include <fstream>

bool write_hpf_recording(const std::string& path, double sample_rate, const std::vector<HpfChannel>& channels,
                         std::string& error) {
    std::string bytes;
    if (!encode_hpf_recording(sample_rate, channels, bytes, error)) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot create \"" + path + "\"";
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failed flush of buffered bytes is also reported.
    if (!out) {
        error = "cannot write \"" + path + "\"";
        return false;
    }
    return true;
}
