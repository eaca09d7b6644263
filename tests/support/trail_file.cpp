/*
 * Walks a template trail file's bytes as a reader would, a uint32 count and then whole
 * variable-length records, tallying records per id, and matches those tallies against the
 * console's ZUK# lines.
 */
#include "support/trail_file.h"

#include <cstring>
#include <regex>

namespace {

// memcpy reads a field at any byte offset without an alignment requirement; the caller checks
// beforehand that sizeof(T) bytes remain.
template <typename T>
T read_at(const std::string& bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
}

}  // namespace

ParsedTrail parse_trail(const std::string& bytes) {
    ParsedTrail p;
    if (bytes.size() < 4) return p;
    p.count = read_at<std::uint32_t>(bytes, 0);
    std::size_t at = 4;
    while (at < bytes.size()) {
        // Each early return leaves whole false but keeps the records tallied so far, so a cut-off
        // tail still shows in the counts.
        if (bytes.size() - at < 33) return p;
        const std::int32_t id = read_at<std::int32_t>(bytes, at);
        const std::uint64_t channels = read_at<std::uint32_t>(bytes, at + 21);
        const std::uint64_t intervals = read_at<std::uint32_t>(bytes, at + 25);
        if (bytes.size() - at < 33 + 8 * intervals) return p;
        const std::uint64_t samples = read_at<std::uint32_t>(bytes, at + 29 + 8 * intervals);
        // Example: 2 intervals, 10 samples and 4 channels give 33 + 16 + 160 = 209 bytes; the
        // counts are widened to 64 bits before they are multiplied.
        const std::uint64_t length = 33 + 8 * intervals + 4 * samples * channels;
        if (bytes.size() - at < length) return p;
        ++p.records_by_id[id];
        at += length;
    }
    p.whole = true;
    return p;
}

std::string trail_check_mismatches(const std::string& console, const ParsedTrail& trail, int& checked) {
    static const std::regex zuk(R"(ZUK# (-?\d+) has (\d+) instances in Template Trail\.)");
    std::string mismatches;
    checked = 0;
    for (std::sregex_iterator m(console.begin(), console.end(), zuk), end; m != end; ++m) {
        ++checked;
        const std::int32_t id = std::stoi((*m)[1]);
        const int n = std::stoi((*m)[2]);
        const auto found = trail.records_by_id.find(id);
        const int records = found == trail.records_by_id.end() ? 0 : found->second;
        if (records != n)
            mismatches += std::to_string(id) + ": " + std::to_string(n) + " lines, " + std::to_string(records) +
                          " records\n";
    }
    return mismatches;
}
