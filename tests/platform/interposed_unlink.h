// The platform tests' own unlink(): it stands in front of the C library's
// for every unlink of this test program, the platform's included, so that a
// test can make the next unlinks raise a signal or let another process act
// just before they unlink, or fail as a file system that refuses them would.
#pragma once

namespace interposed_unlink {

// The next unlink raises `signal_number` before it unlinks.
void raise_before_next(int signal_number);

// The next `count` unlinks fail with `error_number` and unlink nothing.
void fail_next(int count, int error_number);

// The next unlink calls `action` before it unlinks (another process acting
// in between).
void call_before_next(void (*action)());

}  // namespace interposed_unlink
