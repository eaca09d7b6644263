// Reading the template trail file back as a reader walks it: the uint32
// count, then whole variable-length records to the end of the file, each
// sized from its own channel, interval and sample counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct ParsedTrail {
    bool whole = false;  // the count and whole records, nothing left over
    std::uint32_t count = 0;
    std::map<std::int32_t, int> records_by_id;
};

ParsedTrail parse_trail(const std::string& bytes);

// Compares the n of every "ZUK# <id> has <n> instances in Template Trail."
// line of `console` with the file's records of that id. Returns the
// disagreements as "id: n lines, m records" lines (empty when all agree);
// `checked` gets the number of such console lines.
std::string trail_check_mismatches(const std::string& console, const ParsedTrail& trail, int& checked);
