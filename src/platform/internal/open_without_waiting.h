// The one way the platform opens an existing file: without waiting on what
// stands under the name, and keeping only what it meant to open.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "platform/files.h"

namespace platform {

// The kind of a file by its mode.
FileKind kind_of_mode(mode_t mode);

// Opens `path` (links followed) with `access` (O_RDONLY or O_WRONLY),
// close-on-exec, without waiting: a FIFO without a partner is refused or
// opened at once rather than waited on, and a terminal never becomes the
// controlling one. What was opened is what counts, since the name may have
// changed hands since anyone looked at it: only when `wanted` accepts its
// kind is it given back, as a stream in `mode` ("rb", "wb") whose reads and
// writes wait as usual. Otherwise null, with `kind` saying what was opened
// (`none` when nothing could be: errno says why).
std::FILE* open_without_waiting(const std::string& path, int access, const char* mode, bool (*wanted)(FileKind),
                                FileKind& kind);

}  // namespace platform
