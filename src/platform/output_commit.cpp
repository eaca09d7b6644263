#include "platform/output_commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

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
    bool whatever_it_holds = false;  // a scratch file: no content to compare
    std::string bytes;
    std::string changed_line;
    std::string failure_text;
    std::string kept_beside;
    std::string kept_line;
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

// One output's rename, with the file it replaces kept aside under `backup`
// until the commit is over.
struct Change {
    std::string from;
    std::string to;
    bool onto_claim = false;   // an output that replaces the claimed index
    std::string backup;        // empty: nothing to keep aside
    bool backed_up = false;
    bool done = false;
    bool kept = false;         // the older file could not be put back: it stays under `backup`
};

// What went wrong in the renames or in their undo, recorded without
// allocating (the record's room is made before the first rename) and said
// once the folder is as it can be made again.
struct Failure {
    enum Kind { keep_aside, rename, remove, put_back } kind;
    std::size_t change;
    int error_number;
};

std::string line_of(const Failure& f, const std::vector<Change>& changes) {
    const Change& c = changes[f.change];
    const std::string reason = reason_of(f.error_number);
    switch (f.kind) {
        case Failure::keep_aside:
            return "Cannot keep " + c.to + " aside while the run's files take their names: " + reason;
        case Failure::rename:
            return "Cannot rename " + c.from + " to " + c.to + ": " + reason;
        case Failure::remove:
            return "Cannot remove " + c.to + ": " + reason;
        case Failure::put_back:
            return "Cannot put " + c.to + " back from " + c.backup + ": " + reason + "; the older " + c.to +
                   " is kept as " + c.backup;
    }
    return reason;
}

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

// The renames of one commit, each counted, so that a test can make a chosen
// one fail.
class Renamer {
public:
    explicit Renamer(const std::function<int(int)>& injected_error) : injected_error_(injected_error) {}

    // 0, or the error number of the failed rename.
    int operator()(const std::string& from, const std::string& to) {
        ++count_;
        if (injected_error_) {
            const int error_number = injected_error_(count_);
            if (error_number != 0) return error_number;
        }
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

private:
    const std::function<int(int)>& injected_error_;
    int count_ = 0;
};

// Puts a change back: the output goes, then the file it replaced returns to
// its name. A file that cannot return stays where it was kept aside.
void undo(std::size_t index, std::vector<Change>& changes, std::vector<Failure>& failures, Renamer& rename,
          bool& claim_gone) {
    Change& c = changes[index];
    int remove_error = 0;
    if (c.done) {
        if (::unlink(c.to.c_str()) != 0) {
            remove_error = errno;
        } else if (c.onto_claim) {
            // The claim went with the index that replaced it; once the name
            // is free another run may claim it, so it is never removed again.
            claim_gone = true;
        }
    }
    int put_back_error = 0;
    if (c.backed_up) {
        // Replaces the output too, where it could not be removed.
        put_back_error = rename(c.backup, c.to);
        c.kept = put_back_error != 0;
    }
    // An output that stays under its name is worth a line only when no older
    // file has taken the name back.
    if (remove_error != 0 && (!c.backed_up || c.kept)) failures.push_back({Failure::remove, index, remove_error});
    if (put_back_error != 0) failures.push_back({Failure::put_back, index, put_back_error});
}

// The names that held older files aside, now empty or holding a replaced
// file; never one whose file could not be put back.
void remove_backups(const std::vector<Change>& changes) {
    for (const Change& c : changes)
        if (!c.backup.empty() && !c.kept) remove_or_report(c.backup);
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
    FileKind kind = FileKind::none;
    std::FILE* file = open_regular_file(path, kind);
    if (file == nullptr) {
        if (kind != FileKind::none) return Content::changed;  // a folder, a FIFO, a device
        error_number = errno;
        // Where the name could not even be looked at, the look says why
        // (a folder that may not be searched, a loop of links).
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) error_number = errno;
        return Content::unreadable;
    }
    Content result = Content::same;
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) {
        error_number = errno;
        result = Content::unreadable;
    } else if (static_cast<std::size_t>(st.st_size) != bytes.size()) {
        result = Content::changed;
    } else {
        std::string buffer(bytes.size() + 1, '\0');
        errno = 0;
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (std::ferror(file) != 0) {
            error_number = errno;
            result = Content::unreadable;
        } else if (got != bytes.size() || buffer.compare(0, got, bytes) != 0) {
            result = Content::changed;
        }
    }
    std::fclose(file);
    return result;
}

// Removes a staged source, or says why it stays.
void remove_source(const StagedRemoval& r, const LineSink& say) {
    if (r.whatever_it_holds) {
        if (::unlink(r.path.c_str()) != 0 && errno != ENOENT)
            say("Cannot remove " + r.path + ": " + reason_of(errno));
        return;
    }
    // Decided now, with every output in place: an index that has appeared
    // beside it since the run started counts too.
    if (!r.kept_beside.empty() && name_exists(r.kept_beside)) {
        say(r.kept_line);
        return;
    }
    int error_number = 0;
    switch (compare_content(r.path, r.bytes, error_number)) {
        case Content::unreadable:
            say(r.failure_text + ": " + reason_of(error_number));
            return;
        case Content::changed:
            say(r.changed_line);
            return;
        case Content::same:
            break;
    }
    if (::unlink(r.path.c_str()) != 0) say(r.failure_text + ": " + reason_of(errno));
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

bool restage_output(const std::string& destination, const std::string& new_destination) {
    for (StagedOutput& o : held().outputs) {
        if (o.destination != destination) continue;
        o.destination = new_destination;
        return true;
    }
    return false;
}

bool drop_staged_output(const std::string& destination) {
    std::vector<StagedOutput>& outputs = held().outputs;
    for (auto it = outputs.begin(); it != outputs.end(); ++it) {
        if (it->destination != destination) continue;
        remove_listed(it->slot, it->temporary);
        outputs.erase(it);
        return true;
    }
    return false;
}

void remove_with_outputs(const std::string& path, const std::string& bytes, const std::string& changed_line,
                         const std::string& failure_text, std::vector<std::string>& lines,
                         const std::string& kept_beside, const std::string& kept_line) {
    StagedRemoval removal{path, false, bytes, changed_line, failure_text, kept_beside, kept_line, false};
    Held& state = held();
    if (state.on) {
        state.removals.push_back(std::move(removal));
        return;
    }
    remove_source(removal, [&lines](const std::string& line) { lines.push_back(line); });
}

bool drop_staged_removal(const std::string& path) {
    std::vector<StagedRemoval>& removals = held().removals;
    for (auto it = removals.begin(); it != removals.end(); ++it) {
        if (it->path != path || it->whatever_it_holds) continue;
        removals.erase(it);
        return true;
    }
    return false;
}

void remove_at_commit(const std::string& path) {
    Held& state = held();
    if (!state.on) {
        remove_or_report(path);
        return;
    }
    StagedRemoval removal;
    removal.path = path;
    removal.whatever_it_holds = true;
    state.removals.push_back(std::move(removal));
}

bool commit_outputs(const LineSink& say, const CommitSeams& seams) {
    Held& state = held();

    // Taken before the signals are held back: a run waiting for another
    // run's commit can still be stopped.
    const FolderLock lock;
    if (lock.error() != 0)
        say("Cannot lock the working folder while the run's files take their names: " + reason_of(lock.error()));
    BlockedSignals blocked;

    // Another run's index under our claimed name is that run's: this run's
    // files go elsewhere rather than replace its set.
    const ClaimState claim = claim_state();
    if ((claim == ClaimState::replaced || claim == ClaimState::vanished) && seams.claim_lost)
        seams.claim_lost(claim, say);

    // Every name is made before the first change, so that nothing in
    // between can fail for want of memory.
    std::vector<Change> changes;
    changes.reserve(state.outputs.size());
    for (const StagedOutput& o : state.outputs) {
        Change c;
        c.from = o.temporary;
        c.to = o.destination;
        c.onto_claim = o.destination == reserved_file();
        changes.push_back(std::move(c));
    }
    // Room for the cause and for two failures of each undo.
    std::vector<Failure> failures;
    failures.reserve(2 * changes.size() + 1);

    // A source that is one of the outputs (run N rerun with its own
    // parameter record) is replaced by the output and never removed.
    for (StagedRemoval& r : state.removals)
        for (const StagedOutput& o : state.outputs)
            if (!r.whatever_it_holds && same_file(r.path, o.destination)) r.keep = true;

    bool ok = true;
    // A file that a change replaces is kept aside until the commit is over;
    // a folder is never replaced (the rename fails), so it needs no copy.
    // Nor does the claimed index: a failed run removes it anyway, and while
    // it was aside its name would be free for another run to claim.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Change& c = changes[i];
        struct stat st {};
        if (c.onto_claim || ::lstat(c.to.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!make_backup_name(c.to, c.backup)) {
            failures.push_back({Failure::keep_aside, i, errno});
            ok = false;
            break;
        }
    }

    // From the first rename to the end of the undo nothing allocates: every
    // failure is recorded in the room made above and said afterwards.
    Renamer rename(seams.rename_error);
    std::size_t last = 0;  // the change in hand when the renames stopped
    std::exception_ptr escaped;
    bool claim_gone = false;
    if (ok) {
        try {
            for (; last < changes.size(); ++last) {
                Change& c = changes[last];
                if (!c.backup.empty()) {
                    const int error_number = rename(c.to, c.backup);
                    if (error_number != 0) {
                        failures.push_back({Failure::keep_aside, last, error_number});
                        ok = false;
                        break;
                    }
                    c.backed_up = true;
                }
                const int error_number = rename(c.from, c.to);
                if (error_number != 0) {
                    failures.push_back({Failure::rename, last, error_number});
                    ok = false;
                    break;
                }
                c.done = true;
                if (seams.after_each_change) seams.after_each_change();
            }
        } catch (...) {
            // A hook that throws part way: undone as a failed rename is,
            // then passed on.
            escaped = std::current_exception();
            ok = false;
        }
        if (!ok) {
            for (std::size_t i = std::min(last + 1, changes.size()); i-- > 0;)
                undo(i, changes, failures, rename, claim_gone);
        }
    }
    if (!ok) {
        if (claim_gone) keep_reserved_file();
        // The cause first, then what the undo could not do, then what the
        // cleanup cannot remove; all before a held signal can end the run.
        for (const Failure& f : failures) say(line_of(f, changes));
        remove_backups(changes);
        if (escaped) std::rethrow_exception(escaped);  // the caller reports it, then cleans up
        discard_outputs();
        return false;
    }
    // Every output has its name: the run is complete, whatever comes now.
    note_signals_from_now_on();
    // The temporary names are now the outputs' own: no longer ours to remove.
    for (const StagedOutput& o : state.outputs) unlist(o.slot);
    keep_reserved_file();
    try {
        remove_backups(changes);
        for (const StagedRemoval& r : state.removals)
            if (!r.keep) remove_source(r, say);
    } catch (...) {
        // A line that could not be made (memory exhausted) changes nothing:
        // the outputs are in place.
    }
    state = Held();
    return true;
}

void discard_outputs() {
    Held& state = held();
    for (const StagedOutput& o : state.outputs) remove_listed(o.slot, o.temporary);
    state = Held();
    release_reserved_file();
    remove_listed_files();
}

}  // namespace platform
