// The run's outputs as one commit. While a run holds its outputs back, every
// output file waits, complete and checked, under its temporary name; none of
// them takes its final name until commit_outputs() puts them all in place at
// once, or none.
//
// Runs in one working folder commit one at a time: the commit holds an
// exclusive lock on the folder, so one run number never ends with files of
// two runs (with the same explicit number the later commit replaces the
// whole set). Waiting for the lock is not yet the commit: a signal then
// still ends the run as before. A run that fails removes its claimed index
// under the same lock, so that no commit of another run lands between its
// look at the name and its removal.
//
// Under the lock, a run whose claimed index is no longer its own (another
// run given that number explicitly has put its index there) never replaces
// the other run's files: the run driver moves its outputs to a free number
// first (CommitSeams::claim_lost).
//
// Order of the commit: the outputs take their names in the order they were
// staged. A file an output replaces is first kept aside under the first free
// name "<name>.tmpK", by a rename that never replaces anything. A rename that
// fails part way undoes what was done: the outputs already in place are
// removed and a file they replaced is put back; a file that cannot be put
// back stays under the name it was kept aside as, and the line says so.
//
// The commit renames or removes a name only while it still leads to the
// run's own file, looked at under the lock beforehand: a temporary or an
// output by the device and inode of the descriptor the output was written
// through, a file kept aside by those its name had just before it was moved
// (a hard link someone made to the run's own file is the same file). Every
// temporary is looked at before the first rename: one that leads to another
// object (a file, a folder, a link put in its place) fails the commit with
// "Cannot rename <temporary> to <destination>: <temporary> is no longer the
// run's file" before anything takes a name, and the object stays where it
// is. In the undo, an output's name that leads elsewhere is neither removed
// nor given back to the older file ("Cannot remove <name>: it is no longer
// the run's file", then the older file's line), and a kept-aside name that
// leads elsewhere is not renamed back ("Cannot put <name> back from <kept>:
// <kept> is no longer the run's file"). After a complete commit such a
// kept-aside name stays too ("Cannot remove <kept>: it is no longer the
// run's file"), and the run is complete all the same.
// Nothing is allocated from the first rename to the end of the undo, and an
// exception from a hook meanwhile is undone the same way before it passes
// on. Signals are held back while the names change, and the cause of a
// failure is said before a held signal can end the run and before the
// cleanup names what it cannot remove. Once every output has its name the
// run is complete, and a signal received from then on until the process
// ends is only noted (signals.h). After the outputs, a source file that the
// run has recorded (the parameter file) loses its name when it still holds
// what the run read from it, and the files staged with remove_at_commit()
// go.
//
// Outside a run (tests of single steps) nothing is held: an output takes its
// name when it is complete and a source is removed when that is asked for.
#pragma once

#include <functional>
#include <string>

#include "platform/file_reservation.h"

namespace platform {

// From now on, outputs wait for commit_outputs() and signals end the run
// again: a run begins. Forgets anything staged before, and opens the working
// folder whose lock the run's commit and cleanup take.
void hold_outputs();

// The staged output for `destination` takes the name `new_destination`
// instead. False when no output is staged for `destination`.
bool restage_output(const std::string& destination, const std::string& new_destination);

// Forgets the staged output for `destination` and removes its temporary
// file. False when no output is staged for it.
bool drop_staged_output(const std::string& destination);

// What became of a source removed with the outputs (remove_with_outputs).
enum class SourceFate {
    removed,
    kept,     // the caller's rule kept it, whatever it holds
    changed,  // it holds other bytes than the run read, or is no longer a regular file
    failed,   // it could not be read or removed (the error number says why)
};

// What the caller adds to a source's removal: its own rule, and its word on
// what became of the source.
struct SourceRemoval {
    // Asked once the outputs have their names (outside a run, at once):
    // true keeps the source whatever it holds. Empty: nothing keeps it.
    std::function<bool()> keeps;
    // Told what became of the source, with the error number for `failed`
    // (for example ENOENT when another run has removed it).
    std::function<void(SourceFate, int error_number)> tell;
};

// Removes the name `path` (a link itself, never what it leads to) once the
// outputs have their names, but only when the file it leads to still holds
// exactly `bytes`, is not one of the run's outputs and the caller's rule
// does not keep it; outside a run, now. Either way the outputs stay as they
// are.
void remove_with_outputs(const std::string& path, const std::string& bytes, SourceRemoval removal);

// Forgets the removal staged for `path`. False when none is staged.
bool drop_staged_removal(const std::string& path);

// Removes the name `path` (a link itself), whatever it holds, once the
// outputs have their names; outside a run, now. A run that fails leaves it.
// A name already gone needs no word; one that cannot be removed (a folder)
// is named ("Cannot remove <path>: <reason>", with the commit's lines, or on
// the standard error stream outside a run) and stays.
void remove_at_commit(const std::string& path);

// Where the commit says its lines, each when it is due.
using LineSink = std::function<void(const std::string&)>;

// What a caller adds to the commit.
struct CommitSeams {
    // Called under the folder lock, signals held back, before any output
    // takes its name, when the run's claimed index is no longer its own
    // (`replaced` or `vanished`, file_reservation.h): it claims another name
    // and moves the staged outputs there (restage_output, drop_staged_output,
    // new outputs staged), saying what it did through the sink. An exception
    // from it fails the commit before anything has changed and passes on.
    // Without it the outputs take their names as staged.
    std::function<void(ClaimState, const LineSink&)> claim_lost;
    // For tests: called each time an output has taken its name.
    std::function<void()> after_each_change;
    // For tests: given the count of a rename in the commit (1 for the
    // first, counting the renames that keep older files aside and put them
    // back), the error number that rename is to fail with; 0 lets it run.
    std::function<int(int)> rename_error;
};

// Puts every staged output in place, all or nothing, then removes the
// sources staged for removal, and stops holding. The claimed run index, once
// an output has taken its name, stays. Returns false when an output could
// not take its name: everything done has been undone (except what the lines
// say could not be), and the temporary files and the claim are gone (those
// still the run's; another object under a temporary's name stays). `say`
// receives one line per failure, and on success one per scratch file or
// kept-aside name left in place; also a line when the folder could not be
// locked.
bool commit_outputs(const LineSink& say, const CommitSeams& seams = {});

// Removes the staged outputs, every other listed temporary file and the
// claimed run index (while each is still ours; the index under the folder
// lock), forgets the staged removals and stops holding: the end of a run
// that failed. A file that cannot be removed is named on the standard error
// stream.
void discard_outputs();

}  // namespace platform
