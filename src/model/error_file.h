// The small text files that say why a run stopped (a missing input, a
// channel selection that does not match the recording, no segment found).
#pragma once

#include <string>

// Writes `text` into the file `path` as a new file that takes the name at
// once (platform::AtomicOutputFile::commit_at_once): an older file or a link
// under the name is replaced, a device (or a link to one) is written
// directly, a FIFO or a socket is refused. When the file cannot be written,
// the reason must not be lost with it: the standard error stream gets
// "Cannot write the error file <path>: <reason>" followed by the text the
// file would have held. Returns whether the file was written.
bool write_error_file(const std::string& path, const std::string& text);
