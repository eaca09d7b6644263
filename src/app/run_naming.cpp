#include "app/run_naming.h"

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <limits>

#include "platform/file_reservation.h"
#include "platform/files.h"

std::int32_t parse_run_number(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Clamp at every digit: a long digit string stays at the limit instead of
    // overflowing, which atoi leaves undefined.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string run_base_name(const char* data_path) {
    std::string head = platform::up_to_last_dot(data_path ? data_path : "");
    std::cout << "OBR No Path 1. " << head << std::endl;
    std::string name = platform::name_of(head);
    std::cout << "OBR No Path 2. " << name << std::endl;
    return name;
}

std::string file_not_found_name(const char* data_path) {
    return platform::name_of(platform::without_extension(data_path ? data_path : "") + "_file_not_found.txt");
}

std::string RunName::with_extension(const std::string& extension) const {
    return base + "." + std::to_string(number) + extension;
}

bool other_run_files_exist(const RunName& run) {
    for (const char* extension : {".atim", ".trail", ".xml"})
        if (platform::name_exists(run.with_extension(extension))) return true;
    return false;
}

namespace {

// run_base_name without its trailing '.'.
std::string base_of(const char* data_path) {
    std::string name = run_base_name(data_path);
    if (!name.empty()) name.pop_back();
    return name;
}

// N = 1, 2, ...: the first N whose files are all free, claimed by creating
// its index exclusively; `base_for` gives the base name for each N probed.
// A number whose other files exist was left by a run whose index was
// deleted; taking it would replace them.
template <typename BaseFor>
RunName first_free_number(const BaseFor& base_for) {
    RunName run;
    for (std::int32_t n = 1;; ++n) {
        run.base = base_for();
        run.number = n;
        run.index_name = run.with_extension(".obr");
        if (n < std::numeric_limits<std::int32_t>::max() && other_run_files_exist(run)) continue;
        int error_number = 0;
        if (platform::reserve_file(run.index_name, error_number)) {
            run.reserved = true;
            return run;
        }
        if (n == std::numeric_limits<std::int32_t>::max()) return run;
        if (error_number == EEXIST) continue;
        if (platform::file_kind(run.index_name) == platform::FileKind::none) return run;
    }
}

}  // namespace

RunName name_run(const char* data_path, std::int32_t requested_number) {
    if (requested_number != 0) {
        RunName run;
        run.base = base_of(data_path);
        run.number = requested_number;
        run.index_name = run.with_extension(".obr");
        return run;
    }
    // Each number probed prints its "OBR No Path" pair again.
    return first_free_number([data_path] { return base_of(data_path); });
}

RunName claim_free_run_number(const std::string& base) {
    return first_free_number([&base] { return base; });
}
