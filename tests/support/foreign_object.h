// What another program may put under one of the run's names in place of the
// run's own file, and a look at what a name leads to, so that a test can tell
// that the object stayed as it was put there.
#pragma once

#include <ostream>
#include <string>

enum class ForeignKind { file, folder, hard_link, symlink };

struct ForeignObject {
    const char* name;
    ForeignKind kind;
};

// Every kind, each with a readable name for the cases of a table.
inline const ForeignObject foreign_objects[] = {
    {"a file", ForeignKind::file},
    {"a folder", ForeignKind::folder},
    {"a hard link to another file", ForeignKind::hard_link},
    {"a symbolic link to another file", ForeignKind::symlink},
};

// Puts an object of `kind` under `path` in place of whatever stands there:
// a file moved over the name, a folder with a file in it, or a hard or
// symbolic link to the file "another.txt" beside `path` (made here).
void put_foreign(const std::string& path, ForeignKind kind);

// What a name itself leads to (a link is not followed): its inode, its kind,
// and what it holds (a file's bytes, a link's target, a folder's names).
struct NameLook {
    unsigned long long inode = 0;  // 0: nothing stands under the name
    std::string kind;
    std::string held;
    bool operator==(const NameLook&) const = default;
};
NameLook look_at_name(const std::string& path);

std::ostream& operator<<(std::ostream& out, const NameLook& look);
