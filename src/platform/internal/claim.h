// The held claim (file_reservation.h) as the commit and the cleanup see it.
#pragma once

#include <string>

#include "platform/file_reservation.h"

namespace platform {

// The held name; empty when nothing is held.
const std::string& reserved_file();

// What stands under the held name now.
ClaimState claim_state();

// Removes the held file, if it is still the claim, under the working
// folder's lock, and forgets it; a file that cannot be removed is named on
// the standard error stream.
void release_reserved_file();

// Forgets the held name and leaves its file in place.
void keep_reserved_file();

}  // namespace platform
