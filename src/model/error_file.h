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

// Writes `text` as write_error_file does, under the first name stem + K
// (K = 1, 2, ...) under which nothing stands, taken without replacing
// anything: when another run takes that name first, the file takes the next
// free one. Returns the name it took; empty when the file could not be
// written (the line then names the first free name).
std::string write_numbered_error_file(const std::string& stem, const std::string& text);
