/*
 * Answers what stands under a path and reads regular files whole, with every open going through
 * open_without_waiting so no probe blocks on a FIFO or device. read_regular_file first checks the
 * kind by stat and opens through open_regular_file, which checks the opened descriptor again. It
 * then caps the read twice: by the size at open and by a running byte count. The path helpers
 * split strings at the last '/' and the last '.'.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/internal/numbered_name.h"
#include "platform/internal/open_without_waiting.h"

namespace fs = std::filesystem;

namespace platform {

bool name_exists(const std::string& path) {
    // symlink_status does not follow a final link, so a dangling link still counts; with the
    // error_code overload, a failure yields a status that exists() reports as false.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool same_file(const std::string& a, const std::string& b) {
    // The error_code overload returns false on failure, and ec is checked as well so that an error
    // never reads as a match.
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

FileKind file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::none;
    return kind_of_mode(st.st_mode);
}

std::string reason_of(int error_number) { return error_number != 0 ? std::strerror(error_number) : "I/O error"; }

std::string kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::none: return "nothing";
        case FileKind::regular: return "a regular file";
        case FileKind::folder: return "a folder";
        case FileKind::fifo: return "a FIFO";
        case FileKind::socket: return "a socket";
        case FileKind::character_device: return "a character device";
        case FileKind::block_device: return "a block device";
        case FileKind::other: break;
    }
    return "a special file";
}

std::string not_a_regular_file_message(const std::string& what, const std::string& path, FileKind kind) {
    return "The " + what + " " + path + " is " + kind_name(kind) + ", not a regular file";
}

std::FILE* open_regular_file(const std::string& path, FileKind& kind) {
    // Looked at first: opening a device can have effects of its own, and
    // opening a FIFO for reading would wait for a writer.
    kind = file_kind(path);
    if (kind != FileKind::regular) {
        if (kind == FileKind::none) errno = ENOENT;
        return nullptr;
    }
    return open_without_waiting(path, O_RDONLY, "rb", [](FileKind k) { return k == FileKind::regular; }, kind);
}

WholeRead read_regular_file(const std::string& path, std::string& bytes, FileKind& kind) {
    std::uint64_t size = 0;
    return read_regular_file(path, bytes, kind, WHOLE_FILE_READ_LIMIT, size);
}

WholeRead read_regular_file(const std::string& path, std::string& bytes, FileKind& kind, std::uint64_t limit,
                            std::uint64_t& size) {
    bytes.clear();
    size = 0;
    // The caller's budget is clamped, so no share of a shared budget lets one read pass
    // WHOLE_FILE_READ_LIMIT.
    limit = std::min(limit, WHOLE_FILE_READ_LIMIT);
    std::FILE* in = open_regular_file(path, kind);
    if (in == nullptr) return WholeRead::failed;
    // The size the file has now decides before a byte is read; a file that
    // grows meanwhile is caught by the count below, which never lets more
    // than one byte past the limit in.
    struct stat st {};
    if (::fstat(::fileno(in), &st) != 0) {
        const int saved = errno;
        std::fclose(in);
        errno = saved;
        return WholeRead::failed;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
        std::fclose(in);
        return WholeRead::too_large;
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    // One byte past the limit is read so that growth shows: with limit 10 and a file of 5 bytes at
    // open that grows to 20, the loop stops at 11 bytes, and the check below sees 11 > 10 and
    // returns too_large with size 11.
    const std::size_t most = static_cast<std::size_t>(limit) + 1;
    std::size_t n = 0;
    // Cleared so that a failed read that set no error number can be told apart and reported as EIO
    // below.
    errno = 0;
    while (content.size() < most &&
           (n = std::fread(buffer, 1, std::min(sizeof buffer, most - content.size()), in)) > 0) {
        content.append(buffer, n);
    }
    // A zero from fread means end of file or an error; ferror tells which, and it must be asked
    // before fclose discards the stream.
    const bool complete = std::ferror(in) == 0;
    const int saved = errno;
    std::fclose(in);
    // Growth is checked before the error, so a file that both grew and failed reads as too large.
    if (content.size() > limit) {
        size = content.size();
        return WholeRead::too_large;
    }
    if (!complete) {
        errno = saved != 0 ? saved : EIO;
        return WholeRead::failed;
    }
    bytes = std::move(content);
    return WholeRead::read;
}

FileKind input_kind(const std::string& path) {
    FileKind kind = FileKind::none;
    // The stream is opened only to learn the kind and is closed at once; a regular file that does
    // not open comes back as none, with errno from the open.
    std::FILE* file = open_regular_file(path, kind);
    if (file != nullptr) std::fclose(file);
    return kind;
}

std::string first_free_name(const std::string& stem) {
    // The search ends at the first gap, so a removed middle file gets its
    // number back.
    NumberedName name(stem);
    // ~0ull leaves the numbers unbounded in practice; the lambda only looks, answering EEXIST for
    // a taken name so the next number is tried, and 0 to stop there.
    name.take_first_free(~0ull, [](const std::string& candidate) { return name_exists(candidate) ? EEXIST : 0; });
    return name.name();
}

bool absolute_path(const std::string& path, std::string& absolute, std::string& error) {
    std::error_code ec;
    const fs::path made = fs::absolute(path, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    absolute = made.string();
    return true;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
// Finds the last '.' within the final component only: for "a.d/file" the dot at 1 lies before the
// slash at 3, so npos; for "d/x.tar.gz" it is the dot before "gz".
std::size_t last_dot_of_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string::npos;
    if (slash != std::string::npos && dot < slash) return std::string::npos;
    return dot;
}
}  // namespace

std::string up_to_last_dot(const std::string& path) {
    std::size_t dot = last_dot_of_name(path);
    return dot == std::string::npos ? std::string() : path.substr(0, dot + 1);
}

std::string without_extension(const std::string& path) {
    std::size_t dot = last_dot_of_name(path);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string program_folder(const char* argv0) {
    std::error_code ec;
    // The /proc link names the real executable even when argv0 is a bare name found on PATH;
    // argv0, made absolute against the working folder, is used only when the link cannot be read.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty()) return exe.parent_path().string();
    fs::path p = fs::absolute(fs::path(argv0 ? argv0 : ""), ec);
    if (ec) return std::string();
    return p.parent_path().string();
}

}  // namespace platform
