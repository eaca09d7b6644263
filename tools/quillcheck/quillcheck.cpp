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
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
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

// A regular file's size, or false when there is none.
bool regular_file_size(const std::string& name, std::uintmax_t& size) {
    std::error_code ec;
    if (!fs::is_regular_file(name, ec)) return false;
    size = fs::file_size(name, ec);
    return !ec;
}

bool check_atim(const std::string& name) {
    if (name.empty()) {
        finding("firing-times file", "not named in the run index file");
        return false;
    }
    std::uintmax_t size = 0;
    if (!regular_file_size(name, size)) {
        finding(name, "missing");
        return false;
    }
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
    if (!regular_file_size(name, size)) {
        finding(name, "missing");
        return false;
    }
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

    std::ifstream in(index_name, std::ios::binary);
    std::error_code ec;
    if (!in || fs::is_directory(index_name, ec)) {
        finding(index_name, "missing");
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    bool ok = true;
    if (bytes.size() == kIndexFileSize) {
        finding(index_name, std::to_string(kIndexFileSize) + " bytes");
    } else {
        finding(index_name, std::to_string(bytes.size()) + " bytes, expected " + std::to_string(kIndexFileSize));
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
