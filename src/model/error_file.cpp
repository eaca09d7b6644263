#include "model/error_file.h"

#include <cstdio>
#include <iostream>

#include "model/console.h"
#include "platform/atomic_output_file.h"

bool write_error_file(const std::string& path, const std::string& text) {
    // Written as the run's outputs are, under a temporary name renamed into
    // place: a link under the name is replaced, never written through, and a
    // FIFO is refused rather than waited on. It takes its name at once,
    // while the run still holds its other outputs back: it is what a failed
    // run leaves, and the run's cleanup never removes it.
    platform::AtomicOutputFile file(path);
    std::string reason;
    bool written = file.open(reason);
    if (written) {
        // A failed write shows at the commit, with its reason.
        std::fwrite(text.data(), 1, text.size(), file.file());
        written = file.commit_at_once(reason);
    }
    if (written) return true;

    print_error_line("Cannot write the error file " + path + ": " + reason);
    std::cerr << text;
    if (text.empty() || text.back() != '\n') std::cerr << '\n';
    std::cerr.flush();
    return false;
}
