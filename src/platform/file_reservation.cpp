#include "platform/file_reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/removal_list.h"

namespace platform {

namespace {

struct Claim {
    std::string name;
    int slot = -1;  // in the removal list
    // Held open for as long as the claim is held: its inode cannot be freed
    // and given to another file meanwhile, so a file found under the name
    // with this device and inode is the claim itself.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

Claim& held() {
    static Claim claim;
    return claim;
}

}  // namespace

bool reserve_file(const std::string& path, int& error_number) {
    // The file and its place in the removal list come together: a signal
    // between the two would leave the claim behind.
    BlockedSignals blocked;
    // O_EXCL also refuses a link of that name, even a dangling one, so the
    // claim is always a new file of our own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_number = errno;
        return false;
    }
    // What was created is what the claim is, whatever its name comes to
    // lead to later.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error_number = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    Claim& claim = held();
    unlist(claim.slot);
    if (claim.fd >= 0) ::close(claim.fd);
    claim.fd = fd;
    claim.name = path;
    claim.device = st.st_dev;
    claim.inode = st.st_ino;
    claim.slot = list_for_removal_while_empty(path, st.st_dev, st.st_ino);
    error_number = 0;
    return true;
}

const std::string& reserved_file() { return held().name; }

ClaimState claim_state() {
    const Claim& claim = held();
    if (claim.name.empty()) return ClaimState::none;
    struct stat st {};
    // A name that cannot be looked at (a folder made unsearchable) tells
    // nothing; the claim is taken to be as it was.
    if (::lstat(claim.name.c_str(), &st) != 0) return errno == ENOENT ? ClaimState::vanished : ClaimState::own;
    if (st.st_dev != claim.device || st.st_ino != claim.inode || !S_ISREG(st.st_mode) || st.st_size != 0)
        return ClaimState::replaced;
    return ClaimState::own;
}

void release_reserved_file() {
    Claim& claim = held();
    if (claim.name.empty()) return;
    // Removed first, unlisted after; only while it is still the claim.
    if (claim.slot >= 0) remove_listed(claim.slot, claim.name);
    else if (claim_state() == ClaimState::own) remove_or_report(claim.name);
    if (claim.fd >= 0) ::close(claim.fd);
    claim = Claim();
}

void keep_reserved_file() {
    Claim& claim = held();
    unlist(claim.slot);
    if (claim.fd >= 0) ::close(claim.fd);
    claim = Claim();
}

}  // namespace platform
