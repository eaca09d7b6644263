/*
 * Records a file's device, inode and, where the file system reports it, birth time with statx, and
 * later compares a name against that record. identity_of reads an open descriptor; identity_at and
 * look_at read the name itself without following a link.
 */
#include "platform/internal/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace platform {

namespace {

constexpr unsigned kWanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME;

bool same_birth(const FileIdentity& identity, const struct statx& st) {
    // When either side lacks a birth time, the match rests on device and inode alone.
    if (!identity.birth_known || (st.stx_mask & STATX_BTIME) == 0) return true;
    return st.stx_btime.tv_sec == identity.birth_seconds && st.stx_btime.tv_nsec == identity.birth_nanoseconds;
}

FileIdentity identity_from(int dirfd, const char* name, int flags) {
    FileIdentity identity;
    struct statx st {};
    if (::statx(dirfd, name, flags, kWanted, &st) != 0 || (st.stx_mask & STATX_INO) == 0) return identity;
    identity.known = true;
    identity.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    identity.inode = st.stx_ino;
    identity.birth_known = (st.stx_mask & STATX_BTIME) != 0;
    if (identity.birth_known) {
        identity.birth_seconds = st.stx_btime.tv_sec;
        identity.birth_nanoseconds = st.stx_btime.tv_nsec;
    }
    return identity;
}

}  // namespace

FileIdentity identity_of(int fd) {
    if (fd < 0) return FileIdentity();
    // An empty name with AT_EMPTY_PATH makes statx examine the descriptor itself, so a later
    // rename of the name cannot change the answer.
    return identity_from(fd, "", AT_EMPTY_PATH);
}

FileIdentity identity_at(const char* name) { return identity_from(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW); }

Found look_at(const char* name, const FileIdentity& identity, bool only_when_empty) {
    if (!identity.known) return Found::ours;
    struct statx st {};
    if (::statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, kWanted, &st) != 0)
        return errno == ENOENT ? Found::gone : Found::ours;
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != identity.device || st.stx_ino != identity.inode ||
        !same_birth(identity, st))
        return Found::other;
    if (only_when_empty && (!S_ISREG(st.stx_mode) || st.stx_size != 0)) return Found::other;
    return Found::ours;
}

}  // namespace platform
