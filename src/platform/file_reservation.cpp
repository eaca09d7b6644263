#include "platform/file_reservation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

namespace {

std::string& held() {
    static std::string name;
    return name;
}

}  // namespace

bool reserve_file(const std::string& path, int& error_number) {
    // O_EXCL also refuses a link of that name, even a dangling one, so the
    // claim is always a new file of our own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_number = errno;
        return false;
    }
    ::close(fd);
    held() = path;
    error_number = 0;
    return true;
}

const std::string& reserved_file() { return held(); }

void release_reserved_file() {
    std::string& name = held();
    if (name.empty()) return;
    std::remove(name.c_str());
    name.clear();
}

void keep_reserved_file() { held().clear(); }

}  // namespace platform
