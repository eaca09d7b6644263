#include "model/error_file.h"

#include <cstdio>
#include <iostream>

#include "model/console.h"
#include "platform/atomic_output_file.h"

namespace {

// Writes the text into `file` and takes its name at once; otherwise the
// reason must not be lost with the file.
bool write_into(platform::AtomicOutputFile& file, const std::string& text) {
    std::string reason;
    bool written = file.open(reason);
    if (written) {
        // A failed write shows at the commit, with its reason.
        std::fwrite(text.data(), 1, text.size(), file.file());
        written = file.commit_at_once(reason);
    }
    if (written) return true;

    print_error_line("Cannot write the error file " + file.path() + ": " + reason);
    std::cerr << text;
    if (text.empty() || text.back() != '\n') std::cerr << '\n';
    std::cerr.flush();
    return false;
}

}  // namespace

bool write_error_file(const std::string& path, const std::string& text) {
    // Written as the run's outputs are, under a temporary name renamed into
    // place: a link under the name is replaced, never written through, and a
    // FIFO is refused rather than waited on. It takes its name at once,
    // while the run still holds its other outputs back: it is what a failed
    // run leaves, and the run's cleanup never removes it.
    platform::AtomicOutputFile file(path);
    return write_into(file, text);
}

std::string write_numbered_error_file(const std::string& stem, const std::string& text) {
    // A numbered name replaces nothing: what stands under a number, a link
    // or a FIFO included, keeps it, and so does another run's error file.
    platform::AtomicOutputFile file(stem, platform::OutputName::first_free_number);
    return write_into(file, text) ? file.path() : std::string();
}
