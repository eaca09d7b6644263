// How an output file hands itself to the run's commit (output_commit.h).
#pragma once

#include <string>

namespace platform {

// Whether outputs are being held back.
bool outputs_held();

// A complete output under `temporary` (listed for removal in `slot`, its
// inode held by the open descriptor `pin`) that takes the name `destination`
// at the commit; the commit takes over the file, the slot and the
// descriptor. Only while outputs are held.
void stage_output(const std::string& temporary, int slot, int pin, const std::string& destination);

// Closes an output's pin, if it holds one, and marks it closed.
void close_pin(int& pin);

}  // namespace platform
