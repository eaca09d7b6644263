// The run's name: the base name taken from the data file, the run number, and
// the names of the files the run writes in the working folder.
#pragma once

#include <cstdint>
#include <string>

// The run number as atoi reads it (leading blanks, optional sign, digits;
// anything else gives 0), clamped to the int32 range instead of overflowing.
std::int32_t parse_run_number(const char* text);

// Prints "OBR No Path 1. " with the data path up to and including the last
// '.' of its file name (empty when the file name has none) and
// "OBR No Path 2. " with the part of that after its last '/'; returns that
// part.
std::string run_base_name(const char* data_path);

// "<data path without extension>_file_not_found.txt" without its folder.
std::string file_not_found_name(const char* data_path);

struct RunName {
    std::int32_t number = 0;
    std::string base;        // the data file's name without its extension
    std::string index_name;  // "<base>.<N>.obr"
    bool reserved = false;   // index_name was created empty to claim N

    // "<base>.<N>" followed by `extension` (".trail", ".atim", ".xml").
    std::string with_extension(const std::string& extension) const;
};

// With a run number other than 0: that number, one "OBR No Path" pair;
// nothing is created. With 0: N = 1, 2, ..., one pair per number probed. Each
// N is claimed by creating "<base>.<N>.obr" exclusively in the working folder
// (platform::reserve_file), so that runs started together in one folder
// never share a number; a name that exists moves on to N + 1, and so does an
// N for which "<base>.<N>.atim", ".trail" or ".xml" exists (left by a run
// whose index was deleted), which the run would replace. When the
// create fails for another reason (a read-only folder, a name too long) the
// first N whose index does not exist is taken unclaimed, and the output steps
// report the failure when they write.
RunName name_run(const char* data_path, std::int32_t requested_number);

// The first free number by the same rule as name_run with number 0, claimed
// the same way, for the base name `base` and without the console lines: the
// number a run takes at its commit when another run has taken its own.
RunName claim_free_run_number(const std::string& base);

// Whether any other file of the run, "<base>.<N>.atim", ".trail" or ".xml",
// is already there (a link, even a dangling one, counts).
bool other_run_files_exist(const RunName& run);
