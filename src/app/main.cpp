// The program entry: the run driver does everything. A return of -1 reaches
// the parent as 255.
#include <malloc.h>

#include <cerrno>
#include <climits>

#include "app/run_driver.h"
#include "model/console.h"
#include "platform/files.h"
#include "platform/process.h"

int main(int argc, char* argv[]) {
    // Before anything is opened: a standard stream started closed would
    // hand its descriptor to the first file the run opens (its claim, say),
    // and the stream's lines would go into that file.
    if (!platform::ensure_standard_descriptors()) {
        print_error_line("Cannot open /dev/null in place of a closed standard stream: " +
                         platform::reason_of(errno));
        return 1;
    }
    // The run allocates and frees buffers of many megabytes again and again
    // (segments, scans, template copies). With the C library's defaults the
    // freed memory goes back to the kernel, and every new buffer is first
    // touched, page by page, once more; kept in the heap instead (mapped
    // separately only from 32 MB on, never trimmed, grown 64 MB at a time),
    // it is reused. Half the page faults of a 16-channel minute go. Only
    // where memory comes from changes, not a single value.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_TOP_PAD, 64 * 1024 * 1024);
    return run_ombrel(argc, argv);
}
