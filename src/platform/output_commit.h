// The run's outputs as one commit. While a run holds its outputs back, every
// output file waits, complete and checked, under its temporary name; none of
// them takes its final name until commit_outputs() puts them all in place at
// once, or none.
//
// Runs in one working folder commit one at a time: the commit holds an
// exclusive lock on the folder, so one run number never ends with files of
// two runs (with the same explicit number the later commit replaces the
// whole set). Waiting for the lock is not yet the commit: a signal then
// still ends the run as before.
//
// Order of the commit: the outputs take their names in the order they were
// staged. A rename that fails part way undoes what was done: the outputs
// already in place are removed and a file they replaced is put back.
// Signals are held back while the names change: once every output has its
// name the run is complete, and a signal received from then on until the
// process ends is only noted (removal_list.h); one held back by a commit
// that failed ends the run when the undo is over. After the outputs, a
// source file that the run has recorded (the parameter file) loses its name
// when it still holds what the run read from it.
//
// Outside a run (tests of single steps) nothing is held: an output takes its
// name when it is complete and a source is removed when that is asked for.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// From now on, outputs wait for commit_outputs() and signals end the run
// again. Forgets anything staged before.
void hold_outputs();

// Whether outputs are being held back.
bool outputs_held();

// A complete output under `temporary` (listed for removal in `slot`, see
// removal_list.h) that takes the name `destination` at the commit; the
// commit takes over the file and the slot. Only while outputs are held.
void stage_output(const std::string& temporary, int slot, const std::string& destination);

// Removes the name `path` (a link itself, never what it leads to) once the
// outputs have their names, but only when the file it leads to still holds
// exactly `bytes` and is not one of the run's outputs; outside a run, now.
// What is left and why goes, one line each, to `lines` (now) or to the
// commit's lines: `changed_line` when the file holds anything else (or is no
// longer a regular file), "<failure_text>: <reason>" when the name cannot be
// read or removed (for example "No such file or directory" when another run
// has removed it). Either way the outputs stay as they are.
void remove_with_outputs(const std::string& path, const std::string& bytes, const std::string& changed_line,
                         const std::string& failure_text, std::vector<std::string>& lines);

// Puts every staged output in place, all or nothing, then removes the
// sources staged for removal, and stops holding. The claimed run index, once
// an output has taken its name, stays. `after_each_change` (when set) is
// called after each output takes its name. Returns false when an output
// could not take its name: everything done has been undone, and the
// temporary files and the claim are gone. `lines` receives one line per
// failure, and on success one per source left in place and a line when the
// folder could not be locked.
bool commit_outputs(std::vector<std::string>& lines, const std::function<void()>& after_each_change = {});

// Removes the staged outputs, every other listed temporary file and the
// claimed run index, forgets the staged removals and stops holding: the end
// of a run that failed. A file that cannot be removed is named on the
// standard error stream.
void discard_outputs();

}  // namespace platform
