#include "platform/atomic_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"
#include "platform/internal/file_identity.h"
#include "platform/internal/numbered_name.h"
#include "platform/internal/open_without_waiting.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/signal_handling.h"
#include "platform/internal/staged_outputs.h"
#include "platform/internal/working_folder.h"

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
    FileKind kind = FileKind::none;
    file = open_without_waiting(path, O_WRONLY, "wb", is_device, kind);
    if (file != nullptr) return DirectOpen::opened;
    if (is_refused(kind)) {
        error = refusal(kind);
        return DirectOpen::refused;
    }
    if (kind != FileKind::none) return DirectOpen::not_a_device;  // replaced meanwhile: written as a file
    // ENXIO: a FIFO without a reader; EISDIR: a folder now.
    if (errno == ENXIO) {
        error = refusal(FileKind::fifo);
        return DirectOpen::refused;
    }
    if (errno == EISDIR || errno == ENOENT) return DirectOpen::not_a_device;
    error = "cannot open it: " + reason_of(errno);
    return DirectOpen::refused;
}

}  // namespace

AtomicOutputFile::AtomicOutputFile(std::string path, OutputName naming) : path_(std::move(path)) {
    if (naming == OutputName::first_free_number) stem_ = path_;
}

AtomicOutputFile::~AtomicOutputFile() { discard(); }

bool AtomicOutputFile::open(std::string& error) {
    discard();
    if (!stem_.empty()) {
        // Named after the number free now; it takes a free one at the end.
        path_ = first_free_name(stem_);
        return open_temporary(error);
    }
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
    return open_temporary(error);
}

bool AtomicOutputFile::open_temporary(std::string& error) {
    // The file and its place in the removal list come together: a signal
    // between the two would leave the file behind.
    BlockedSignals blocked;
    NumberedName temporary(path_ + ".tmp");
    int fd = -1;
    // O_EXCL: never write into a file that someone else made, nor through a
    // link someone left under the temporary name.
    const int error_number = temporary.take_first_free(1000, [&fd](const std::string& name) {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0 ? 0 : errno;
    });
    if (error_number != 0) {
        error = "cannot create a temporary file: " + reason_of(error_number);
        return false;
    }
    temporary_path_ = temporary.name();
    pin_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    file_ = pin_ >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
        error = "cannot create a temporary file: " + reason_of(errno);
        ::close(fd);
        ::unlink(temporary_path_.c_str());
        temporary_path_.clear();
        close_pin(pin_);
        return false;
    }
    slot_ = list_for_removal(temporary_path_, identity_of(pin_));
    if (slot_ >= 0) return true;
    discard();
    error = "cannot create a temporary file: too many open output files";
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

    if (with_the_run && stem_.empty() && outputs_held()) {
        // Complete and checked: it takes its name with the run's other
        // outputs, at the commit, which now owns the file and its pin.
        stage_output(temporary_path_, slot_, pin_, path_);
        temporary_path_.clear();
        slot_ = -1;
        pin_ = -1;
        return true;
    }
    return take_the_name(error);
}

bool AtomicOutputFile::take_the_name(std::string& error) {
    // Looked at and renamed under the lock, as the run's commit does: what
    // stands under the temporary name is renamed only while it is the file
    // written here.
    const FolderLock lock;
    if (look_at(temporary_path_.c_str(), identity_of(pin_), false) == Found::other) {
        error = "cannot rename " + temporary_path_ + " into place: " + temporary_path_ +
                " is no longer the run's file";
        discard();  // the object under the name is not the run's: it stays
        return false;
    }
    int error_number = 0;
    if (stem_.empty()) {
        error_number = ::rename(temporary_path_.c_str(), path_.c_str()) == 0 ? 0 : errno;
    } else {
        NumberedName name(stem_);
        error_number = name.take_first_free(~0ull, [this](const std::string& candidate) {
            return rename_without_replacing(temporary_path_, candidate);
        });
        if (error_number == 0) path_ = name.name();
    }
    if (error_number != 0) {
        error = "cannot rename " + temporary_path_ + " into place: " + reason_of(error_number);
        discard();
        return false;
    }
    temporary_path_.clear();
    unlist(slot_);
    slot_ = -1;
    close_pin(pin_);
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
    close_pin(pin_);
}

}  // namespace platform
