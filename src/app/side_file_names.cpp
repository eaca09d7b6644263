#include "app/side_file_names.h"

#include <cstdio>
#include <string>

#include "platform/files.h"

namespace {

bool opens_for_reading(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

std::string next_side_file_name(const char* data_path, const char* word) {
    const std::string head = platform::up_to_last_dot(data_path ? data_path : "") + word;
    // A name is free when it cannot be opened; the search ends at the first
    // gap, so a removed middle file gets its number back.
    for (unsigned long long k = 1;; ++k) {
        std::string candidate = head + std::to_string(k);
        if (!opens_for_reading(candidate)) return platform::name_of(candidate);
    }
}

}  // namespace

std::string next_tvk_file_name(const char* data_path) { return next_side_file_name(data_path, "tvk"); }
std::string next_chain_file_name(const char* data_path) { return next_side_file_name(data_path, "chain"); }
std::string next_seg_file_name(const char* data_path) { return next_side_file_name(data_path, "seg"); }
std::string next_res_file_name(const char* data_path) { return next_side_file_name(data_path, "res"); }
