/*
 * Opens a path with O_NONBLOCK so that a FIFO without a partner cannot hold the open. It then asks
 * fstat on the descriptor, not the name, what was opened, and passes that kind to wanted. An
 * accepted descriptor has the non-blocking flag cleared and is wrapped in a stdio stream.
 */
#include "platform/internal/open_without_waiting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FileKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::folder;
    if (S_ISFIFO(mode)) return FileKind::fifo;
    if (S_ISSOCK(mode)) return FileKind::socket;
    if (S_ISCHR(mode)) return FileKind::character_device;
    if (S_ISBLK(mode)) return FileKind::block_device;
    return FileKind::other;
}

std::FILE* open_without_waiting(const std::string& path, int access, const char* mode, bool (*wanted)(FileKind),
                                FileKind& kind) {
    kind = FileKind::none;
    const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Closes the descriptor while keeping the errno of the failure that led to giving up.
    const auto give_up = [fd]() {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give_up();
    kind = kind_of_mode(st.st_mode);
    if (!wanted(kind)) return give_up();
    // The flag only guarded the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        // kind goes back to none so that the caller reads errno as the reason the stream could not
        // be made.
        kind = FileKind::none;
        return give_up();
    }
    return file;
}

}  // namespace platform
