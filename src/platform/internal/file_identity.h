// What a file of the run is, and whether a name still leads to it. A file
// the run made is known by its open descriptor, never by its name: the name
// may already lead elsewhere by the time it is looked at. A file the run only
// moves (an older output kept aside during the commit) is known by what its
// name leads to just before the move, taken under the folder lock.
#pragma once

#include <sys/types.h>

namespace platform {

struct FileIdentity {
    bool known = false;  // otherwise any file under the name counts as the run's
    dev_t device = 0;
    ino_t inode = 0;
    // An inode number freed by a removal is soon given to a new file: where
    // the file system keeps a birth time, it tells the two apart.
    bool birth_known = false;
    long long birth_seconds = 0;
    unsigned birth_nanoseconds = 0;
};

// The identity of the file open on `fd`; unknown when it cannot be examined.
FileIdentity identity_of(int fd);

// The identity of what `name` itself leads to now (a link is not followed);
// unknown when the name cannot be looked at.
FileIdentity identity_at(const char* name);

// What a name leads to now, for a file of the run: that file, nothing, or
// another file (another run's under the same name, or the claimed index once
// something was written into it).
enum class Found { ours, gone, other };

// Looks at `name` itself (a link is not followed) with one statx call, so
// that a signal handler may call it. With `only_when_empty` the file counts
// as the run's only while it is a regular file that is still empty (the
// claimed index). A name that cannot be looked at (a folder made
// unsearchable) counts as the run's, so that its removal says why it fails.
Found look_at(const char* name, const FileIdentity& identity, bool only_when_empty);

}  // namespace platform
