#include "platform/atomic_output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/output_commit.h"
#include "platform/removal_list.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::string reason_of(int error_number) { return error_number != 0 ? std::strerror(error_number) : "I/O error"; }

// An existing destination (links followed) that a rename must not replace.
bool is_special(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return false;
    return !fs::is_regular_file(status) && !fs::is_directory(status);
}

}  // namespace

AtomicOutputFile::AtomicOutputFile(std::string path) : path_(std::move(path)) {}

AtomicOutputFile::~AtomicOutputFile() { discard(); }

bool AtomicOutputFile::open(std::string& error) {
    discard();
    if (is_special(path_)) {
        errno = 0;
        file_ = std::fopen(path_.c_str(), "wb");
        if (file_ != nullptr) return true;
        error = "cannot open it: " + reason_of(errno);
        return false;
    }
    for (int i = 1; i <= 1000; ++i) {
        const std::string candidate = path_ + ".tmp" + std::to_string(i);
        // The file and its place in the removal list come together: a
        // signal between the two would leave the file behind.
        BlockedSignals blocked;
        errno = 0;
        // "x": never write into a file that someone else made, nor through a
        // link someone left under the temporary name.
        file_ = std::fopen(candidate.c_str(), "wbx");
        if (file_ != nullptr) {
            temporary_path_ = candidate;
            slot_ = list_for_removal(candidate);
            if (slot_ >= 0) return true;
            discard();
            error = "cannot create a temporary file: too many open output files";
            return false;
        }
        if (errno != EEXIST) break;
    }
    error = "cannot create a temporary file: " + reason_of(errno);
    return false;
}

bool AtomicOutputFile::commit(std::string& error) {
    if (file_ == nullptr) {
        error = "the file is not open";
        return false;
    }
    // errno still holds the failed write's reason: nothing since has set it.
    const bool write_failed = std::ferror(file_) != 0;
    int error_number = write_failed ? errno : 0;
    errno = 0;
    const bool close_failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (close_failed && !write_failed) error_number = errno;
    if (write_failed || close_failed) {
        error = "write error: " + reason_of(error_number);
        discard();
        return false;
    }
    if (temporary_path_.empty()) return true;  // written directly

    if (outputs_held()) {
        // Complete and checked: it takes its name with the run's other
        // outputs, at the commit, which now owns the file.
        stage_output(temporary_path_, slot_, path_);
        temporary_path_.clear();
        slot_ = -1;
        return true;
    }
    std::error_code ec;
    fs::rename(temporary_path_, path_, ec);
    if (ec) {
        error = "cannot rename " + temporary_path_ + " into place: " + ec.message();
        discard();
        return false;
    }
    temporary_path_.clear();
    unlist(slot_);
    slot_ = -1;
    return true;
}

void AtomicOutputFile::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    unlist(slot_);
    slot_ = -1;
    if (!temporary_path_.empty()) {
        std::error_code ignored;
        fs::remove(temporary_path_, ignored);
        temporary_path_.clear();
    }
}

}  // namespace platform
