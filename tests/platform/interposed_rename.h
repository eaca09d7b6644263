// The platform tests' own renameat2() and link(): they stand in front of the
// C library's for every call of this test program, the platform's included,
// so that a test can have another run take a name just before the platform
// takes it, or have the file system refuse a rename that does not replace
// (as one without the flag does) or a hard link (as one without them does).
#pragma once

#include <cerrno>

namespace interposed_rename {

// Just before the next renameat2() or link(), whichever comes first, calls
// `action` (another process taking the name in between).
void before_next(void (*action)());

// Every renameat2() with RENAME_NOREPLACE fails with `error_number` (0: none
// does) and renames nothing.
void refuse_no_replace(int error_number);

// Every link() fails with `error_number` (0: none does) and links nothing.
void refuse_links(int error_number);

// The three ways a name is taken without replacing anything, as a file
// system allows them: a rename that refuses to replace, else a hard link,
// else a look and a rename.
struct Way {
    const char* name;
    int no_replace_error;  // the rename that does not replace fails with it (0: it works)
    int link_error;        // a hard link fails with it (0: it works)
};
inline const Way ways[] = {
    {"a rename that does not replace", 0, 0},
    {"that flag refused: a hard link", EINVAL, 0},
    {"no hard links either: a look and a rename", EINVAL, EPERM},
};

}  // namespace interposed_rename
