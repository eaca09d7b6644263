// Writing an "hpf" recording for a test: the local server's bytes
// (encode_hpf_recording) in a file.
#pragma once

#include <string>
#include <vector>

#include "signal/hpf_server.h"

// Writes the recording at `path` (created or truncated). Returns false and
// fills `error` when the recording cannot be encoded or the file cannot be
// written.
bool write_hpf_recording(const std::string& path, double sample_rate, const std::vector<HpfChannel>& channels,
                         std::string& error);
