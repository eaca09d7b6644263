#include "platform/output_commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_reservation.h"
#include "platform/files.h"
#include "platform/removal_list.h"

namespace platform {

namespace {

struct StagedOutput {
    std::string temporary;
    int slot = -1;
    std::string destination;
};

struct StagedRemoval {
    std::string path;
    std::string bytes;
    std::string changed_line;
    std::string failure_text;
    bool keep = false;  // one of the outputs: never removed
};

struct Held {
    bool on = false;
    std::vector<StagedOutput> outputs;
    std::vector<StagedRemoval> removals;
};

Held& held() {
    static Held state;
    return state;
}

std::string reason_of(int error_number) { return error_number != 0 ? std::strerror(error_number) : "I/O error"; }

// One output's rename, with the file it replaces kept aside under `backup`
// until the commit is over.
struct Change {
    std::string from;
    std::string to;
    bool onto_claim = false;   // an output that replaces the claimed index
    std::string backup;        // empty: nothing to keep aside
    bool backed_up = false;
    bool done = false;
};

// A name beside `path` that nobody uses, made as an empty file of ours so
// that the rename that keeps the old file aside replaces only our own.
bool make_backup_name(const std::string& path, std::string& backup) {
    for (int i = 1; i <= 1000; ++i) {
        const std::string candidate = path + ".tmp" + std::to_string(i);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            backup = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Puts a change back: the output goes, then the file it replaced returns to
// its name.
void undo(const Change& c, std::vector<std::string>& errors) {
    if (c.done) {
        if (::unlink(c.to.c_str()) != 0) {
            errors.push_back("Cannot remove " + c.to + ": " + reason_of(errno));
        } else if (c.onto_claim) {
            // The claim went with the index that replaced it; once the name
            // is free another run may claim it, so it is never removed again.
            keep_reserved_file();
        }
    }
    if (c.backed_up && ::rename(c.backup.c_str(), c.to.c_str()) != 0)
        errors.push_back("Cannot put " + c.to + " back from " + c.backup + ": " + reason_of(errno));
}

void remove_backups(const std::vector<Change>& changes) {
    for (const Change& c : changes)
        if (!c.backup.empty()) remove_or_report(c.backup);
}

// The exclusive lock on the working folder that one commit at a time holds;
// the kernel drops it with the process, however that ends.
class FolderLock {
public:
    FolderLock() {
        fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // 0 when the lock is held.
    int error() const { return fd_ >= 0 ? 0 : (error_ != 0 ? error_ : EIO); }

private:
    int fd_ = -1;
    int error_ = 0;
};

// Whether the regular file at `path` (links followed) holds exactly `bytes`.
// Opened without waiting, so that a FIFO put in its place cannot stop the
// run; read no further than one byte past `bytes`.
enum class Content { same, changed, unreadable };

Content compare_content(const std::string& path, const std::string& bytes, int& error_number) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error_number = errno;
        return Content::unreadable;
    }
    Content result = Content::same;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_number = errno;
        result = Content::unreadable;
    } else if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != bytes.size()) {
        result = Content::changed;
    } else {
        std::string buffer(bytes.size() + 1, '\0');
        std::size_t got = 0;
        while (got < buffer.size()) {
            const ssize_t n = ::read(fd, &buffer[got], buffer.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_number = errno;
                result = Content::unreadable;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (result == Content::same && (got != bytes.size() || buffer.compare(0, got, bytes) != 0))
            result = Content::changed;
    }
    ::close(fd);
    return result;
}

void remove_if_unchanged(const StagedRemoval& r, std::vector<std::string>& lines) {
    int error_number = 0;
    switch (compare_content(r.path, r.bytes, error_number)) {
        case Content::unreadable:
            lines.push_back(r.failure_text + ": " + reason_of(error_number));
            return;
        case Content::changed:
            lines.push_back(r.changed_line);
            return;
        case Content::same:
            break;
    }
    if (::unlink(r.path.c_str()) != 0) lines.push_back(r.failure_text + ": " + reason_of(errno));
}

}  // namespace

void hold_outputs() {
    Held& state = held();
    state = Held();
    state.on = true;
    end_runs_on_signals();
}

bool outputs_held() { return held().on; }

void stage_output(const std::string& temporary, int slot, const std::string& destination) {
    held().outputs.push_back({temporary, slot, destination});
}

void remove_with_outputs(const std::string& path, const std::string& bytes, const std::string& changed_line,
                         const std::string& failure_text, std::vector<std::string>& lines) {
    StagedRemoval removal{path, bytes, changed_line, failure_text, false};
    Held& state = held();
    if (state.on) {
        state.removals.push_back(std::move(removal));
        return;
    }
    remove_if_unchanged(removal, lines);
}

bool commit_outputs(std::vector<std::string>& lines, const std::function<void()>& after_each_change) {
    Held& state = held();
    // Every name is made before the first change, so that nothing in
    // between can fail for want of memory.
    std::vector<Change> changes;
    for (const StagedOutput& o : state.outputs) {
        Change c;
        c.from = o.temporary;
        c.to = o.destination;
        c.onto_claim = o.destination == reserved_file();
        changes.push_back(std::move(c));
    }

    // Taken before the signals are held back: a run waiting for another
    // run's commit can still be stopped.
    const FolderLock lock;
    if (lock.error() != 0)
        lines.push_back("Cannot lock the working folder while the run's files take their names: " +
                        reason_of(lock.error()));
    BlockedSignals blocked;

    // A source that is one of the outputs (run N rerun with its own
    // parameter record) is replaced by the output and never removed.
    for (StagedRemoval& r : state.removals)
        for (const StagedOutput& o : state.outputs)
            if (same_file(r.path, o.destination)) r.keep = true;

    bool ok = true;
    // A file that a change replaces is kept aside until the commit is over;
    // a folder is never replaced (the rename fails), so it needs no copy.
    // Nor does the claimed index: a failed run removes it anyway, and while
    // it was aside its name would be free for another run to claim.
    for (Change& c : changes) {
        struct stat st {};
        if (c.onto_claim || ::lstat(c.to.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!make_backup_name(c.to, c.backup)) {
            lines.push_back("Cannot keep " + c.to + " aside while the run's files take their names: " +
                            reason_of(errno));
            ok = false;
            break;
        }
    }
    std::size_t failed_at = changes.size();
    for (std::size_t i = 0; ok && i < changes.size(); ++i) {
        Change& c = changes[i];
        if (!c.backup.empty()) {
            if (::rename(c.to.c_str(), c.backup.c_str()) != 0) {
                lines.push_back("Cannot keep " + c.to + " aside while the run's files take their names: " +
                                reason_of(errno));
                ok = false;
                failed_at = i;
                break;
            }
            c.backed_up = true;
        }
        c.done = ::rename(c.from.c_str(), c.to.c_str()) == 0;
        if (!c.done) {
            lines.push_back("Cannot rename " + c.from + " to " + c.to + ": " + reason_of(errno));
            ok = false;
            failed_at = i;
            break;
        }
        if (after_each_change) after_each_change();
    }
    if (!ok) {
        for (std::size_t i = failed_at < changes.size() ? failed_at + 1 : changes.size(); i-- > 0;)
            undo(changes[i], lines);
        remove_backups(changes);
        discard_outputs();
        return false;
    }
    // Every output has its name: the run is complete, whatever comes now.
    note_signals_from_now_on();
    remove_backups(changes);
    // The temporary names are now the outputs' own: no longer ours to remove.
    for (const StagedOutput& o : state.outputs) unlist(o.slot);
    keep_reserved_file();
    for (const StagedRemoval& r : state.removals)
        if (!r.keep) remove_if_unchanged(r, lines);
    state = Held();
    return true;
}

void discard_outputs() {
    Held& state = held();
    for (const StagedOutput& o : state.outputs) {
        unlist(o.slot);
        remove_or_report(o.temporary);
    }
    state = Held();
    release_reserved_file();
    remove_listed_files();
}

}  // namespace platform
