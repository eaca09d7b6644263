// File and path helpers. The folder separator is '/'.
#pragma once

#include <string>

namespace platform {

// Moves a file: a rename, or a copy and remove when the two paths lie on
// different file systems. Returns false and fills `error` on failure.
bool move_file(const std::string& from, const std::string& to, std::string& error);

bool file_exists(const std::string& path);

// Whether anything stands under `path` itself: a file, a folder, a link (even
// one that leads nowhere).
bool name_exists(const std::string& path);

// Whether the two paths name one existing file (by name, link or folder
// route). False when either does not exist.
bool same_file(const std::string& a, const std::string& b);

// The part of `path` before its last '/' (empty when there is none).
std::string folder_of(const std::string& path);

// The part of `path` after its last '/' (all of it when there is none).
std::string name_of(const std::string& path);

// `path` up to and including the last '.' of its file name; empty when the
// file name has no '.'. A '.' in a folder name never counts.
std::string up_to_last_dot(const std::string& path);

// `path` without the part from the last '.' of its file name on (the whole
// path when the file name has no '.').
std::string without_extension(const std::string& path);

// The folder of the running executable (from /proc/self/exe), falling back
// to the folder of `argv0` made absolute.
std::string program_folder(const char* argv0);

}  // namespace platform
