#include "platform/output_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

struct StagedMove {
    std::string from;
    std::string to;
    std::string failure_text;
};

struct Held {
    bool on = false;
    std::vector<StagedOutput> outputs;
    std::vector<StagedMove> moves;
};

Held& held() {
    static Held state;
    return state;
}

std::string reason_of(int error_number) { return error_number != 0 ? std::strerror(error_number) : "I/O error"; }

// One change of the commit: a move or an output's rename, with the file it
// replaces kept aside under `backup` until the commit is over.
struct Change {
    bool is_move = false;
    std::string from;
    std::string to;
    std::string failure_text;  // moves only
    bool skip = false;         // a move onto the same file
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

// Puts a change back: the output goes (or the moved file returns), then the
// file it replaced returns to its name.
void undo(const Change& c, std::vector<std::string>& errors) {
    if (c.done) {
        if (c.is_move) {
            std::string error;
            if (!move_file(c.to, c.from, error))
                errors.push_back("Cannot move " + c.to + " back to " + c.from + ": " + error);
        } else if (::unlink(c.to.c_str()) != 0) {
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
        if (!c.backup.empty()) ::unlink(c.backup.c_str());
}

}  // namespace

void hold_outputs() {
    Held& state = held();
    state = Held();
    state.on = true;
}

bool outputs_held() { return held().on; }

void stage_output(const std::string& temporary, int slot, const std::string& destination) {
    held().outputs.push_back({temporary, slot, destination});
}

bool move_with_outputs(const std::string& from, const std::string& to, const std::string& failure_text,
                       std::string& error) {
    Held& state = held();
    if (state.on) {
        state.moves.push_back({from, to, failure_text});
        return true;
    }
    return move_file(from, to, error);
}

bool commit_outputs(std::vector<std::string>& errors) {
    Held& state = held();
    // Every name is made before the first change, so that nothing in
    // between can fail for want of memory.
    std::vector<Change> changes;
    for (const StagedMove& m : state.moves) {
        Change c;
        c.is_move = true;
        c.from = m.from;
        c.to = m.to;
        c.failure_text = m.failure_text;
        // Rerunning run N with its own moved parameters: a rename onto the
        // same file changes nothing.
        c.skip = same_file(m.from, m.to);
        changes.push_back(std::move(c));
    }
    for (const StagedOutput& o : state.outputs) {
        Change c;
        c.from = o.temporary;
        c.to = o.destination;
        c.onto_claim = o.destination == reserved_file();
        changes.push_back(std::move(c));
    }

    BlockedSignals blocked;
    bool ok = true;
    // A file that a change replaces is kept aside until the commit is over;
    // a folder is never replaced (the rename fails), so it needs no copy.
    // Nor does the claimed index: a failed run removes it anyway, and while
    // it was aside its name would be free for another run to claim.
    for (Change& c : changes) {
        struct stat st {};
        if (c.skip || c.onto_claim || ::lstat(c.to.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!make_backup_name(c.to, c.backup)) {
            errors.push_back("Cannot keep " + c.to + " aside while the run's files take their names: " +
                             reason_of(errno));
            ok = false;
            break;
        }
    }
    std::size_t failed_at = changes.size();
    for (std::size_t i = 0; ok && i < changes.size(); ++i) {
        Change& c = changes[i];
        if (c.skip) continue;
        if (!c.backup.empty()) {
            if (::rename(c.to.c_str(), c.backup.c_str()) != 0) {
                errors.push_back("Cannot keep " + c.to + " aside while the run's files take their names: " +
                                 reason_of(errno));
                ok = false;
                failed_at = i;
                break;
            }
            c.backed_up = true;
        }
        if (c.is_move) {
            std::string error;
            c.done = move_file(c.from, c.to, error);
            if (!c.done) errors.push_back(c.failure_text + " " + c.from + " to " + c.to + ": " + error);
        } else {
            c.done = ::rename(c.from.c_str(), c.to.c_str()) == 0;
            if (!c.done) errors.push_back("Cannot rename " + c.from + " to " + c.to + ": " + reason_of(errno));
        }
        if (!c.done) {
            ok = false;
            failed_at = i;
        }
    }
    if (!ok) {
        for (std::size_t i = failed_at < changes.size() ? failed_at + 1 : changes.size(); i-- > 0;)
            undo(changes[i], errors);
        remove_backups(changes);
        discard_outputs();
        return false;
    }
    remove_backups(changes);
    // The temporary names are now the outputs' own: no longer ours to remove.
    for (const StagedOutput& o : state.outputs) unlist(o.slot);
    keep_reserved_file();
    state = Held();
    return true;
}

void discard_outputs() {
    Held& state = held();
    for (const StagedOutput& o : state.outputs) {
        unlist(o.slot);
        ::unlink(o.temporary.c_str());
    }
    state = Held();
    release_reserved_file();
    remove_listed_files();
}

}  // namespace platform
