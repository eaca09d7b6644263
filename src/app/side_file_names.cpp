/*
 * Builds the side-file names from the data path and a word, taking the first free numbered name
 * through the platform helpers and keeping only its file part.
 */
#include "app/side_file_names.h"

#include <string>

#include "platform/files.h"

namespace {

std::string next_side_file_name(const char* data_path, const char* word) {
    // A null data path is taken as an empty one.
    return platform::name_of(platform::first_free_name(platform::up_to_last_dot(data_path ? data_path : "") + word));
}

}  // namespace

std::string next_tvk_file_name(const char* data_path) { return next_side_file_name(data_path, "tvk"); }
std::string next_chain_file_name(const char* data_path) { return next_side_file_name(data_path, "chain"); }
std::string next_seg_file_name(const char* data_path) { return next_side_file_name(data_path, "seg"); }
std::string next_res_file_name(const char* data_path) { return next_side_file_name(data_path, "res"); }
