/*
 * Counts the descriptors of this process that lead to a given file by reading the symbolic links
 * under /proc/self/fd. open_files lists each link's target with its close-on-exec flag, and
 * descriptors_on keeps those whose target is the path.
 */
#include "support/open_descriptors.h"

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the process's open descriptors lead to, each with whether it is
// close-on-exec.
std::vector<std::pair<std::string, bool>> open_files() {
    std::vector<std::pair<std::string, bool>> files;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(e.path(), ec);
        if (ec) continue;
        const int fd = std::stoi(e.path().filename().string());
        files.emplace_back(target.string(), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return files;
}

}  // namespace

int descriptors_on(const std::string& path, bool& all_close_on_exec) {
    int n = 0;
    all_close_on_exec = true;
    for (const auto& [target, close_on_exec] : open_files()) {
        // The kernel appends " (deleted)" to the link target of a removed file, so both forms
        // count as the same file.
        if (target != path && target != path + " (deleted)") continue;
        ++n;
        all_close_on_exec = all_close_on_exec && close_on_exec;
    }
    return n;
}
