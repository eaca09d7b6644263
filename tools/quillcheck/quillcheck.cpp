// Quillcheck: the validation utility that ombrel starts from its own folder
// when a run ends.
//
//   Quillcheck <program folder> <data folder> <run index name> <program folder>
//
// It reads the run index file named by its third argument from the working
// folder and checks that
//   - the file is 11290 bytes long and starts with the magic "OMBR";
//   - the firing-times file named in its second name field exists and its
//     size is a whole number of 29-byte records;
//   - the template-trail file named in its third name field exists.
// Each check prints one line on the standard output. The exit status is 0
// when every check holds, 1 when one fails, 2 for a wrong command line.
//
// ombrel waits for this utility, so it must end whatever the names point to:
// a name that is not a regular file (a FIFO, a device such as /dev/zero, a
// folder, or a link to one) is a finding and is never read, and of the run
// index at most one byte more than its expected size is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIndexFileSize = 11290;
constexpr std::size_t kNameFieldSize = 1024;
constexpr std::size_t kAtimNameOffset = 1042;   // name field 2
constexpr std::size_t kTrailNameOffset = 2066;  // name field 3
constexpr std::uintmax_t kAtimRecordSize = 29;

void finding(const std::string& subject, const std::string& text) {
    std::cout << "Quillcheck: " << subject << ": " << text << "\n";
}

// The text of a zero-padded name field: up to its first zero byte.
std::string name_field(const std::vector<char>& bytes, std::size_t offset) {
    const char* field = bytes.data() + offset;
    const void* end = std::memchr(field, 0, kNameFieldSize);
    std::size_t length = end ? static_cast<const char*>(end) - field : kNameFieldSize;
    return std::string(field, length);
}

// Whether `name` (links followed) is a regular file; prints the finding
// when it is missing or something else.
bool regular_file(const std::string& name) {
    std::error_code ec;
    const fs::file_status status = fs::status(name, ec);
    if (status.type() == fs::file_type::not_found || (ec && status.type() == fs::file_type::none)) {
        finding(name, "missing");
        return false;
    }
    if (status.type() != fs::file_type::regular) {
        finding(name, "not a regular file");
        return false;
    }
    return true;
}

// A regular file's size; prints the finding and returns false when the name
// is missing or not a regular file.
bool regular_file_size(const std::string& name, std::uintmax_t& size) {
    if (!regular_file(name)) return false;
    std::error_code ec;
    size = fs::file_size(name, ec);
    if (ec) finding(name, "missing");
    return !ec;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the run index file: its size and at most its first `limit` bytes.
// The name was found to be a regular file; it is opened without blocking
// (were it replaced by a FIFO meanwhile, the open would wait for a writer)
// and checked again on the open descriptor before anything is read.
bool read_index(const std::string& name, std::size_t limit, std::vector<char>& bytes, std::uintmax_t& size) {
    Descriptor file;
    file.fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) {
        finding(name, "missing");
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        finding(name, "not a regular file");
        return false;
    }
    size = static_cast<std::uintmax_t>(info.st_size);
    bytes.assign(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        const ssize_t got = ::read(file.fd, bytes.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            finding(name, std::string("cannot be read: ") + std::strerror(errno));
            return false;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    // A file that grew or shrank while it was read is judged by what was read.
    if (filled < limit || size < filled) size = filled;
    return true;
}

bool check_atim(const std::string& name) {
    if (name.empty()) {
        finding("firing-times file", "not named in the run index file");
        return false;
    }
    std::uintmax_t size = 0;
    if (!regular_file_size(name, size)) return false;
    if (size % kAtimRecordSize != 0) {
        finding(name, std::to_string(size) + " bytes, not a multiple of " + std::to_string(kAtimRecordSize));
        return false;
    }
    finding(name, std::to_string(size / kAtimRecordSize) + " firing records");
    return true;
}

bool check_trail(const std::string& name) {
    if (name.empty()) {
        finding("template-trail file", "not named in the run index file");
        return false;
    }
    std::uintmax_t size = 0;
    if (!regular_file_size(name, size)) return false;
    finding(name, "present, " + std::to_string(size) + " bytes");
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::cerr << "Usage: Quillcheck <program folder> <data folder> <run index file> <program folder>\n";
        return 2;
    }
    const std::string index_name = argv[3];

    std::vector<char> bytes;
    std::uintmax_t size = 0;
    if (!regular_file(index_name) || !read_index(index_name, kIndexFileSize + 1, bytes, size)) {
        std::cout << "Quillcheck: validation failed\n";
        return 1;
    }

    bool ok = true;
    if (size == kIndexFileSize) {
        finding(index_name, std::to_string(kIndexFileSize) + " bytes");
    } else {
        finding(index_name, std::to_string(size) + " bytes, expected " + std::to_string(kIndexFileSize));
        ok = false;
    }
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), "OMBR", 4) == 0) {
        finding(index_name, "magic OMBR");
    } else {
        finding(index_name, "no magic OMBR");
        ok = false;
    }
    if (bytes.size() >= kTrailNameOffset + kNameFieldSize) {
        ok = check_atim(name_field(bytes, kAtimNameOffset)) && ok;
        ok = check_trail(name_field(bytes, kTrailNameOffset)) && ok;
    } else {
        finding(index_name, "too short to name the firing-times and template-trail files");
        ok = false;
    }
    std::cout << "Quillcheck: " << (ok ? "all checks passed" : "validation failed") << "\n";
    return ok ? 0 : 1;
}
