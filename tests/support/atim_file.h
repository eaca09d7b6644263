// Reading the firing-times file back: 29-byte little-endian records, field by
// field at their offsets, as the time-file writer lays them out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AtimRecord {
    std::int32_t k;     // train number, 1.. in file order
    std::int32_t unit;  // the firing's initial unit id
    std::int32_t time;  // sample at 50 kHz
    double value;
    char kind;          // 'c' or 'l'
    double second;
};

// Every whole record of `bytes`; a test failure is recorded when the size is
// not a multiple of 29.
std::vector<AtimRecord> read_atim_records(const std::string& bytes);

// The records of the file at `path` (none when it cannot be read).
std::vector<AtimRecord> read_atim_file(const std::string& path);

// The firing times of each train, keyed by train number, in file order.
std::map<std::int32_t, std::vector<std::int64_t>> atim_trains(const std::vector<AtimRecord>& records);
