/*
 * Decodes the firing-times file into records by copying each field from its fixed offset within
 * every 29-byte record. It also groups the records' times by train number. read_atim_file reads
 * the whole file and passes its bytes to read_atim_records.
 */
#include "support/atim_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>

// The memcpy calls below read the file's little-endian integers and doubles straight into native
// fields, so any other byte order stops the build here.
static_assert(std::endian::native == std::endian::little, "the record reader copies bytes as they lie");

std::vector<AtimRecord> read_atim_records(const std::string& bytes) {
    EXPECT_EQ(bytes.size() % 29, 0u);
    std::vector<AtimRecord> records;
    // A trailing partial record is skipped. With 60 bytes, records start at 0 and 29, and at 58
    // the loop stops because 58 + 29 > 60.
    for (std::size_t at = 0; at + 29 <= bytes.size(); at += 29) {
        AtimRecord r{};
        std::memcpy(&r.k, bytes.data() + at + 0, 4);
        std::memcpy(&r.unit, bytes.data() + at + 4, 4);
        std::memcpy(&r.time, bytes.data() + at + 8, 4);
        std::memcpy(&r.value, bytes.data() + at + 12, 8);
        r.kind = bytes[at + 20];
        std::memcpy(&r.second, bytes.data() + at + 21, 8);
        records.push_back(r);
    }
    return records;
}

std::vector<AtimRecord> read_atim_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_atim_records(bytes);
}

std::map<std::int32_t, std::vector<std::int64_t>> atim_trains(const std::vector<AtimRecord>& records) {
    std::map<std::int32_t, std::vector<std::int64_t>> trains;
    for (const AtimRecord& r : records) trains[r.k].push_back(r.time);
    return trains;
}
