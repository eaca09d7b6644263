// The run's outputs as one commit. While a run holds its outputs back, every
// output file waits, complete and checked, under its temporary name, and the
// move of the parameter file waits with them; none of them takes its final
// name until commit_outputs() puts them all in place at once, or none.
//
// Order of the commit: the moves first (when the parameter file cannot be
// moved, for example because another run has moved it, nothing is
// committed), then the outputs in the order they were staged. A rename that
// fails part way undoes what was done: the outputs already in place are
// removed, a file they replaced is put back, a moved file goes back where it
// was. Signals are held back for the whole commit, so a signal ends the run
// either before anything is in place or after everything is.
//
// Outside a run (tests of single steps) nothing is held: an output takes its
// name when it is complete and a move happens when it is asked for.
#pragma once

#include <string>
#include <vector>

namespace platform {

// From now on, outputs and moves wait for commit_outputs(). Forgets anything
// staged before.
void hold_outputs();

// Whether outputs are being held back.
bool outputs_held();

// A complete output under `temporary` (listed for removal in `slot`, see
// removal_list.h) that takes the name `destination` at the commit; the
// commit takes over the file and the slot. Only while outputs are held.
void stage_output(const std::string& temporary, int slot, const std::string& destination);

// Moves `from` to `to` (move_file) now, or, while outputs are held, at the
// commit, before every output. A failure, now or at the commit, is reported
// as "<failure_text> <from> to <to>: <reason>" (now through `error`, without
// that prefix). Returns false only when a move done now failed.
bool move_with_outputs(const std::string& from, const std::string& to, const std::string& failure_text,
                       std::string& error);

// Puts every staged output in place after the staged moves, all or nothing,
// and stops holding. The claimed run index, once an output has taken its
// name, stays. False when something could not be done: `errors` then holds
// one line per failure, everything done has been undone, and the temporary
// files and the claim are gone.
bool commit_outputs(std::vector<std::string>& errors);

// Removes the staged outputs, every other listed temporary file and the
// claimed run index, forgets the moves and stops holding: the end of a run
// that failed.
void discard_outputs();

}  // namespace platform
