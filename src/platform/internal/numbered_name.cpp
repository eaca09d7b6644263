#include "platform/internal/numbered_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <utility>

namespace platform {

namespace {

// A file system that cannot rename without replacing: the flag is unknown
// to it (or to the kernel).
bool flag_refused(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP ||
           error_number == EOPNOTSUPP;
}

// A file system, or a file, that takes no second name: no hard links at all,
// too many of them, or links to files of other users forbidden.
bool link_refused(int error_number) {
    return error_number == EPERM || error_number == EMLINK || error_number == ENOSYS ||
           error_number == ENOTSUP || error_number == EOPNOTSUPP;
}

}  // namespace

int rename_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!flag_refused(errno)) return errno;
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) == 0) return 0;
        // Both names lead to the file now: the new one goes again.
        const int error_number = errno;
        ::unlink(to.c_str());
        return error_number;
    }
    if (!link_refused(errno)) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

NumberedName::NumberedName(std::string prefix) : name_(std::move(prefix)), prefix_size_(name_.size()) {
    name_.reserve(prefix_size_ + 24);
}

const std::string& NumberedName::with(unsigned long long k) {
    char digits[24];
    const auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, k);
    name_.resize(prefix_size_);
    name_.append(digits, end);
    return name_;
}

}  // namespace platform
