#include "platform/output_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/internal/claim.h"
#include "platform/internal/file_identity.h"
#include "platform/internal/numbered_name.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/signal_handling.h"
#include "platform/internal/staged_outputs.h"
#include "platform/internal/working_folder.h"

namespace platform {

namespace {

struct StagedOutput {
    std::string temporary;
    int slot = -1;
    int pin = -1;  // holds the temporary file's inode until it has its name or is gone
    std::string destination;
};

struct StagedRemoval {
    std::string path;
    bool whatever_it_holds = false;  // a scratch file: no content to compare, no rule
    std::string bytes;
    SourceRemoval removal;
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

// Forgets everything staged; the temporary files stay unless removed first.
void forget_staged(Held& state) {
    for (StagedOutput& o : state.outputs) close_pin(o.pin);
    state = Held();
}

// ---------------------------------------------------------------------------
// The sources removed with the outputs.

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
    const auto tell = [&r](SourceFate fate, int error_number) {
        if (r.removal.tell) r.removal.tell(fate, error_number);
    };
    // Decided now, with every output in place: what has changed since the
    // run started counts too.
    if (r.removal.keeps && r.removal.keeps()) {
        tell(SourceFate::kept, 0);
        return;
    }
    int error_number = 0;
    switch (compare_content(r.path, r.bytes, error_number)) {
        case Content::unreadable:
            tell(SourceFate::failed, error_number);
            return;
        case Content::changed:
            tell(SourceFate::changed, 0);
            return;
        case Content::same:
            break;
    }
    if (::unlink(r.path.c_str()) != 0) tell(SourceFate::failed, errno);
    else tell(SourceFate::removed, 0);
}

// ---------------------------------------------------------------------------
// The commit's changes.

// One output's rename, with the file it replaces kept aside until the commit
// is over. Each name the commit renames or removes is the run's only while
// it still leads to the file the run put there: the output by the identity
// of its pinned descriptor, the older file by the identity its name had
// just before it was kept aside.
struct Change {
    std::string from;
    std::string to;
    FileIdentity output;      // the temporary file's, from its pin
    bool onto_claim = false;  // an output that replaces the claimed index
    bool keeps_aside = false; // an older file stands under `to`
    NumberedName backup;      // where it is kept aside: "<to>.tmpK"
    FileIdentity older;       // the older file's, taken as it was kept aside
    bool backed_up = false;
    bool done = false;
    bool kept = false;  // the older file was not put back: whatever stands under the backup name stays
};

// What went wrong in the renames or in their undo, recorded without
// allocating (the record's room is made before the first rename) and said
// once the folder is as it can be made again.
struct Failure {
    enum Kind {
        keep_aside,
        rename,
        remove,
        put_back,
        foreign_temporary,  // the temporary's name leads to another object now
        foreign_output,     // so does the output's name, when the undo would remove it
        foreign_backup,     // so does the kept-aside name, when the undo would put it back
    } kind;
    std::size_t change;
    int error_number;  // 0 for the foreign kinds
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
            return "Cannot put " + c.to + " back from " + c.backup.name() + ": " + reason + "; the older " + c.to +
                   " is kept as " + c.backup.name();
        case Failure::foreign_temporary:
            return "Cannot rename " + c.from + " to " + c.to + ": " + c.from + " is no longer the run's file";
        case Failure::foreign_output:
            return "Cannot remove " + c.to + ": it is no longer the run's file";
        case Failure::foreign_backup:
            return "Cannot put " + c.to + " back from " + c.backup.name() + ": " + c.backup.name() +
                   " is no longer the run's file";
    }
    return reason;
}

// The renames of one commit, each counted, so that a test can make a chosen
// one fail.
class Renamer {
public:
    explicit Renamer(const std::function<int(int)>& injected_error) : injected_error_(injected_error) {}

    // 0, or the error number of the failed rename.
    int operator()(const std::string& from, const std::string& to) {
        if (const int error_number = injected(); error_number != 0) return error_number;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    // Keeps the older file under the change's name aside, as one counted
    // rename: under the first free "<to>.tmpK", never replacing anything.
    // What the name leads to is taken first, so that the file kept aside can
    // be told from one put under its new name later.
    int keep_aside(Change& c) {
        if (const int error_number = injected(); error_number != 0) return error_number;
        c.older = identity_at(c.to.c_str());
        return c.backup.take_first_free(
            1000, [&c](const std::string& backup) { return rename_without_replacing(c.to, backup); });
    }

private:
    int injected() {
        ++count_;
        return injected_error_ ? injected_error_(count_) : 0;
    }

    const std::function<int(int)>& injected_error_;
    int count_ = 0;
};

// One commit: the staged outputs' renames, all or none.
class Commit {
public:
    Commit(Held& state, const CommitSeams& seams) : state_(state), seams_(seams), rename_(seams.rename_error) {}

    // Every name is made before the first change, so that nothing in between
    // can fail for want of memory.
    void plan() {
        changes_.reserve(state_.outputs.size());
        for (const StagedOutput& o : state_.outputs) {
            Change& c = changes_.emplace_back();
            c.from = o.temporary;
            c.to = o.destination;
            c.output = identity_of(o.pin);
            c.onto_claim = o.destination == reserved_file();
            // A file that a change replaces is kept aside until the commit is
            // over; a folder is never replaced (the rename fails), so it
            // needs no copy. Nor does the claimed index: a failed run removes
            // it anyway, and while it was aside its name would be free for
            // another run to claim.
            struct stat st {};
            c.keeps_aside = !c.onto_claim && ::lstat(c.to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
            if (c.keeps_aside) c.backup = NumberedName(c.to + ".tmp");
        }
        // Room for the cause and for two failures of each undo (or for one
        // line per temporary that is no longer the run's, which ends the
        // commit before any rename).
        failures_.reserve(2 * changes_.size() + 1);
        // A source that is one of the outputs (run N rerun with its own
        // parameter record) is replaced by the output and never removed.
        for (StagedRemoval& r : state_.removals)
            for (const StagedOutput& o : state_.outputs)
                if (!r.whatever_it_holds && same_file(r.path, o.destination)) r.keep = true;
    }

    // From the first rename to the end of the undo nothing allocates: every
    // failure is recorded in the room made by plan() and said afterwards.
    // False when the folder has been put back as it was (as far as it can).
    bool put_in_place() {
        // A temporary that is no longer the run's fails the commit before
        // anything takes a name, so that nothing has to be undone.
        if (!temporaries_are_ours()) return false;
        std::size_t last = 0;  // the change in hand when the renames stopped
        bool ok = true;
        try {
            for (; last < changes_.size() && ok; ++last) ok = change(last);
            if (!ok) --last;
        } catch (...) {
            // A hook that throws part way: undone as a failed rename is,
            // then passed on.
            escaped_ = std::current_exception();
            ok = false;
        }
        if (!ok)
            for (std::size_t i = std::min(last + 1, changes_.size()); i-- > 0;) undo(i);
        return ok;
    }

    // After a failed put_in_place: says what went wrong, passes on an
    // exception, and cleans up.
    void fail(const LineSink& say) {
        if (claim_gone_) keep_reserved_file();
        // The cause first, then what the undo could not do, then what the
        // cleanup cannot remove; all before a held signal can end the run.
        for (const Failure& f : failures_) say(line_of(f, changes_));
        if (escaped_) std::rethrow_exception(escaped_);  // the caller reports it, then cleans up
        discard_outputs();
    }

    // After a complete put_in_place: the run is complete, whatever comes
    // now; the files kept aside and the staged sources go.
    void complete(const LineSink& say) {
        note_signals_from_now_on();
        // The temporary names are now the outputs' own: no longer ours to
        // remove.
        for (const StagedOutput& o : state_.outputs) unlist(o.slot);
        keep_reserved_file();
        try {
            for (const Change& c : changes_)
                if (c.backed_up) remove_kept_aside(c, say);
            for (const StagedRemoval& r : state_.removals)
                if (!r.keep) remove_source(r, say);
        } catch (...) {
            // A line that could not be made (memory exhausted) changes
            // nothing: the outputs are in place.
        }
        forget_staged(state_);
    }

private:
    // Whether every temporary's name still leads to the file the run wrote
    // there; each one that does not is recorded. One that is gone fails at
    // its rename, with the rename's own reason, as before.
    bool temporaries_are_ours() {
        bool ours = true;
        for (std::size_t i = 0; i < changes_.size(); ++i) {
            if (look_at(changes_[i].from.c_str(), changes_[i].output, false) != Found::other) continue;
            failures_.push_back({Failure::foreign_temporary, i, 0});
            ours = false;
        }
        return ours;
    }

    // Keeps the older file aside and puts the output in place; false, with
    // the failure recorded, when either fails.
    bool change(std::size_t index) {
        Change& c = changes_[index];
        if (c.keeps_aside) {
            const int error_number = rename_.keep_aside(c);
            if (error_number != 0) {
                failures_.push_back({Failure::keep_aside, index, error_number});
                return false;
            }
            c.backed_up = true;
        }
        const int error_number = rename_(c.from, c.to);
        if (error_number != 0) {
            failures_.push_back({Failure::rename, index, error_number});
            return false;
        }
        c.done = true;
        if (seams_.after_each_change) seams_.after_each_change();
        return true;
    }

    // Puts a change back: the output goes, then the file it replaced returns
    // to its name. A file that cannot return stays where it was kept aside.
    // A name that leads elsewhere now is not the run's: the output's is
    // neither removed nor replaced by the older file, and a kept-aside name
    // is not renamed back.
    void undo(std::size_t index) {
        Change& c = changes_[index];
        int remove_error = 0;
        bool output_foreign = false;
        if (c.done && look_at(c.to.c_str(), c.output, false) == Found::other) {
            output_foreign = true;
        } else if (c.done) {
            if (::unlink(c.to.c_str()) != 0) {
                remove_error = errno;
            } else if (c.onto_claim) {
                // The claim went with the index that replaced it; once the
                // name is free another run may claim it, so it is never
                // removed again.
                claim_gone_ = true;
            }
        }
        int put_back_error = 0;
        bool backup_foreign = false;
        if (c.backed_up) {
            if (output_foreign) {
                // The older file would replace what stands there now.
                put_back_error = EEXIST;
            } else if (look_at(c.backup.name().c_str(), c.older, false) == Found::other) {
                backup_foreign = true;
            } else {
                // Replaces the output too, where it could not be removed.
                put_back_error = rename_(c.backup.name(), c.to);
            }
            c.kept = put_back_error != 0 || backup_foreign;
        }
        if (output_foreign) failures_.push_back({Failure::foreign_output, index, 0});
        // An output that stays under its name is worth a line only when no
        // older file has taken the name back.
        if (remove_error != 0 && (!c.backed_up || c.kept))
            failures_.push_back({Failure::remove, index, remove_error});
        if (put_back_error != 0) failures_.push_back({Failure::put_back, index, put_back_error});
        if (backup_foreign) failures_.push_back({Failure::foreign_backup, index, 0});
    }

    // After the outputs have their names: the older file kept aside goes,
    // while its name still leads to it.
    static void remove_kept_aside(const Change& c, const LineSink& say) {
        if (look_at(c.backup.name().c_str(), c.older, false) == Found::other) {
            say("Cannot remove " + c.backup.name() + ": it is no longer the run's file");
            return;
        }
        remove_or_report(c.backup.name());
    }

    Held& state_;
    const CommitSeams& seams_;
    Renamer rename_;
    std::vector<Change> changes_;
    std::vector<Failure> failures_;
    std::exception_ptr escaped_;
    bool claim_gone_ = false;
};

// Under the folder lock: another run's index under the claimed name is that
// run's, so this run's files go elsewhere rather than replace its set.
void settle_the_claim(const CommitSeams& seams, const LineSink& say) {
    const ClaimState claim = claim_state();
    if ((claim == ClaimState::replaced || claim == ClaimState::vanished) && seams.claim_lost)
        seams.claim_lost(claim, say);
}

}  // namespace

bool outputs_held() { return held().on; }

void close_pin(int& pin) {
    if (pin >= 0) ::close(pin);
    pin = -1;
}

void stage_output(const std::string& temporary, int slot, int pin, const std::string& destination) {
    held().outputs.push_back({temporary, slot, pin, destination});
}

void hold_outputs() {
    Held& state = held();
    forget_staged(state);
    state.on = true;
    end_runs_on_signals();
    open_working_folder();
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
        close_pin(it->pin);
        outputs.erase(it);
        return true;
    }
    return false;
}

void remove_with_outputs(const std::string& path, const std::string& bytes, SourceRemoval removal) {
    StagedRemoval staged{path, false, bytes, std::move(removal), false};
    Held& state = held();
    if (state.on) {
        state.removals.push_back(std::move(staged));
        return;
    }
    remove_source(staged, [](const std::string&) {});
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
    // Taken before the signals are held back: a run waiting for another
    // run's commit can still be stopped.
    const FolderLock lock;
    if (lock.error() != 0)
        say("Cannot lock the working folder while the run's files take their names: " + reason_of(lock.error()));
    BlockedSignals blocked;
    settle_the_claim(seams, say);
    Commit commit(held(), seams);
    commit.plan();
    if (!commit.put_in_place()) {
        commit.fail(say);
        return false;
    }
    commit.complete(say);
    return true;
}

void discard_outputs() {
    Held& state = held();
    for (StagedOutput& o : state.outputs) {
        remove_listed(o.slot, o.temporary);
        close_pin(o.pin);
    }
    state = Held();
    release_reserved_file();
    remove_listed_files();
}

}  // namespace platform
