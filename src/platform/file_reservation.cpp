#include "platform/file_reservation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/removal_list.h"

namespace platform {

namespace {

struct Claim {
    std::string name;
    int slot = -1;  // in the removal list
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
    ::close(fd);
    Claim& claim = held();
    unlist(claim.slot);
    claim.name = path;
    claim.slot = list_for_removal(path);
    error_number = 0;
    return true;
}

const std::string& reserved_file() { return held().name; }

void release_reserved_file() {
    Claim& claim = held();
    if (claim.name.empty()) return;
    unlist(claim.slot);
    remove_or_report(claim.name);
    claim = Claim();
}

void keep_reserved_file() {
    Claim& claim = held();
    unlist(claim.slot);
    claim = Claim();
}

}  // namespace platform
