#include "platform/file_reservation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal/claim.h"
#include "platform/internal/file_identity.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/signal_handling.h"
#include "platform/internal/working_folder.h"

namespace platform {

namespace {

struct Claim {
    std::string name;
    int slot = -1;  // in the removal list
    // Held open for as long as the claim is held: its inode cannot be freed
    // and given to another file meanwhile.
    int fd = -1;
    FileIdentity identity;
};

Claim& held() {
    static Claim claim;
    return claim;
}

void forget(Claim& claim) {
    if (claim.fd >= 0) ::close(claim.fd);
    claim = Claim();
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
    const FileIdentity identity = identity_of(fd);
    if (!identity.known) {
        error_number = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    Claim& claim = held();
    unlist(claim.slot);
    forget(claim);
    claim.fd = fd;
    claim.name = path;
    claim.identity = identity;
    claim.slot = list_claim_for_removal(path, identity);
    error_number = 0;
    return true;
}

const std::string& reserved_file() { return held().name; }

ClaimState claim_state() {
    const Claim& claim = held();
    if (claim.name.empty()) return ClaimState::none;
    switch (look_at(claim.name.c_str(), claim.identity, true)) {
        case Found::ours: return ClaimState::own;
        case Found::gone: return ClaimState::vanished;
        case Found::other: break;
    }
    return ClaimState::replaced;
}

void release_reserved_file() {
    Claim& claim = held();
    if (claim.name.empty()) return;
    // No other run's commit lands between the look and the removal.
    const FolderLock lock;
    // Removed first, unlisted after; only while it is still the claim.
    if (claim.slot >= 0) remove_listed(claim.slot, claim.name);
    else if (claim_state() == ClaimState::own) remove_or_report(claim.name);
    forget(claim);
}

void keep_reserved_file() {
    Claim& claim = held();
    unlist(claim.slot);
    forget(claim);
}

}  // namespace platform
