#include "platform/atomic_output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/output_commit.h"
#include "platform/removal_list.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

bool is_device(FileKind kind) { return kind == FileKind::character_device || kind == FileKind::block_device; }

// A FIFO or a socket under an output's name: writing into it would wait for
// a reader (or fail), and renaming over it would replace something that is
// no file of the run's.
bool is_refused(FileKind kind) { return kind == FileKind::fifo || kind == FileKind::socket; }

std::string refusal(FileKind kind) { return "it is " + kind_name(kind) + ", not a file or a device"; }

enum class DirectOpen { opened, refused, not_a_device };

// Opens an existing device (links followed) for writing in place. The open
// does not wait, so a FIFO that took the name since it was looked at is
// refused rather than waited on; what was opened is checked again.
DirectOpen open_device(const std::string& path, std::FILE*& file, std::string& error) {
    errno = 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader; EISDIR: a folder now.
        if (errno == ENXIO) {
            error = refusal(FileKind::fifo);
            return DirectOpen::refused;
        }
        if (errno == EISDIR || errno == ENOENT) return DirectOpen::not_a_device;
        error = "cannot open it: " + reason_of(errno);
        return DirectOpen::refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot open it: " + reason_of(errno);
        ::close(fd);
        return DirectOpen::refused;
    }
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ::close(fd);
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            error = refusal(S_ISFIFO(st.st_mode) ? FileKind::fifo : FileKind::socket);
            return DirectOpen::refused;
        }
        return DirectOpen::not_a_device;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        error = "cannot open it: " + reason_of(errno);
        ::close(fd);
        return DirectOpen::refused;
    }
    return DirectOpen::opened;
}

}  // namespace

AtomicOutputFile::AtomicOutputFile(std::string path) : path_(std::move(path)) {}

AtomicOutputFile::~AtomicOutputFile() { discard(); }

bool AtomicOutputFile::open(std::string& error) {
    discard();
    const FileKind kind = file_kind(path_);
    if (is_refused(kind)) {
        error = refusal(kind);
        return false;
    }
    if (is_device(kind) || kind == FileKind::other) {
        switch (open_device(path_, file_, error)) {
            case DirectOpen::opened: return true;
            case DirectOpen::refused: return false;
            case DirectOpen::not_a_device: break;  // replaced meanwhile: written as a file
        }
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

bool AtomicOutputFile::commit(std::string& error) { return finish(error, true); }

bool AtomicOutputFile::commit_at_once(std::string& error) { return finish(error, false); }

bool AtomicOutputFile::finish(std::string& error, bool with_the_run) {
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

    if (with_the_run && outputs_held()) {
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
    if (!temporary_path_.empty()) {
        // Removed before it is unlisted, so that a signal in between finds
        // nothing left. A temporary file that stays (the folder turned
        // read-only) is named, so the user knows what to delete.
        remove_listed(slot_, temporary_path_);
        temporary_path_.clear();
    } else {
        unlist(slot_);
    }
    slot_ = -1;
}

}  // namespace platform
