/*
 * Replaces a name with a file, folder, hard link or symbolic link, made beside it. It also reads
 * back what a name itself leads to through lstat, so that two looks can be compared with == and
 * printed.
 */
#include "support/foreign_object.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace fs = std::filesystem;

void put_foreign(const std::string& path, ForeignKind kind) {
    const fs::path another = fs::path(path).parent_path() / "another.txt";
    switch (kind) {
        case ForeignKind::file: {
            // Moved over the name, as `mv x <name>` does.
            const std::string made = path + ".foreign";
            write_file(made, "foreign\n");
            fs::rename(made, path);
            return;
        }
        case ForeignKind::folder:
            fs::remove(path);
            fs::create_directory(path);
            write_file((fs::path(path) / "inside").string(), "inside");
            return;
        case ForeignKind::hard_link:
            write_file(another.string(), "another file\n");
            fs::remove(path);
            fs::create_hard_link(another, path);
            return;
        case ForeignKind::symlink:
            write_file(another.string(), "another file\n");
            fs::remove(path);
            // The link target is the bare file name, so it resolves relative to the link's own
            // folder.
            fs::create_symlink(another.filename(), path);
            return;
    }
}

NameLook look_at_name(const std::string& path) {
    NameLook look;
    struct stat st {};
    // lstat reports a symbolic link as itself, not as its target. When nothing stands under the
    // name, the look keeps inode 0 and empty fields.
    if (::lstat(path.c_str(), &st) != 0) return look;
    look.inode = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
        look.kind = "link";
        look.held = fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
        look.kind = "folder";
        for (const std::string& name : folder_listing(path)) look.held += name + "\n";
    } else if (S_ISREG(st.st_mode)) {
        look.kind = "file";
        look.held = read_file(path);
    } else {
        look.kind = "other";
    }
    return look;
}

std::ostream& operator<<(std::ostream& out, const NameLook& look) {
    // Inode 0 marks a look at a missing name.
    if (look.inode == 0) return out << "nothing";
    return out << look.kind << " (inode " << look.inode << ") holding \"" << look.held << "\"";
}
