// File and path helpers. The folder separator is '/'.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace platform {

// The probes, one per question a caller asks. None of them opens anything
// but a regular file, so none waits on what stands under a name.

// Whether anything stands under `path` itself: a file, a folder, a link (even
// one that leads nowhere).
bool name_exists(const std::string& path);

// Whether the two paths name one existing file (by name, link or folder
// route). False when either does not exist.
bool same_file(const std::string& a, const std::string& b);

// What stands under a name, links followed.
enum class FileKind { none, regular, folder, fifo, socket, character_device, block_device, other };

// The kind of what stands under `path`, links followed: `none` when nothing
// does (a link that leads nowhere included) or it cannot be examined.
FileKind file_kind(const std::string& path);

// The kind as a message says it: "a regular file", "a folder", "a FIFO",
// "a socket", "a character device", "a block device", "a special file".
std::string kind_name(FileKind kind);

// The line that refuses an input for its kind: "The <what> <path> is
// <kind name>, not a regular file".
std::string not_a_regular_file_message(const std::string& what, const std::string& path, FileKind kind);

// Opens `path` for binary reading only when it is a regular file (links
// followed), and never waits on it: what stands there is looked at before it
// is opened, and the open itself does not block, so a FIFO put in its place
// meanwhile is found rather than waited on. Returns null otherwise, with
// `kind` saying what stands there: `none` when nothing does or it cannot be
// opened (errno then says why).
std::FILE* open_regular_file(const std::string& path, FileKind& kind);

// Closes a stream when its owner goes; OpenFile owns one.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// What an error number means, for a message: the system's text, or
// "I/O error" when no number was set (a stream that failed without one).
std::string reason_of(int error_number);

// The most read_regular_file reads of one file: 16 MiB, far above any
// parameter file, DTD or entity, far below what would exhaust the memory.
constexpr std::uint64_t WHOLE_FILE_READ_LIMIT = 16777216;

// How a whole-file read ended.
enum class WholeRead {
    read,       // every byte is there
    too_large,  // more than WHOLE_FILE_READ_LIMIT bytes: none kept
    failed,     // not a regular file, not there, or not readable to its end
};

// Reads the whole of the regular file at `path` (links followed), opened as
// open_regular_file opens it, so it never waits on what stands there, and
// never more than WHOLE_FILE_READ_LIMIT bytes of it: a file larger than that
// when opened, or found larger while it is read (it grew meanwhile), is
// `too_large`. `read` with its bytes; otherwise `bytes` is empty and `kind`
// says what stands there (`regular` for a file too large or not readable to
// its end, `none` when nothing does or it cannot be opened; errno says why a
// read `failed`).
WholeRead read_regular_file(const std::string& path, std::string& bytes, FileKind& kind);

// The same read held to `limit` bytes (at most WHOLE_FILE_READ_LIMIT): what
// is left of a budget that several reads share. `size` is what the file was
// found to hold: its size when opened, or, when it grew past `limit` while it
// was read, the bytes counted up to one past the limit (0 when it was not
// opened).
WholeRead read_regular_file(const std::string& path, std::string& bytes, FileKind& kind, std::uint64_t limit,
                            std::uint64_t& size);

// What a reader finds at `path` (links followed): `regular` for a regular
// file that opens for reading, `none` when nothing stands there or a regular
// file does not open (errno then says why), else the kind that stands there
// and that a reader refuses (a folder, a FIFO, a device).
FileKind input_kind(const std::string& path);

// The first of stem + "1", stem + "2", ... under which nothing stands: a
// file, a folder, a FIFO, a link (even one that leads nowhere) takes its
// number (name_exists). Only looks, never opens, so whatever stands there
// cannot hold the search up.
std::string first_free_name(const std::string& stem);

// `path` made absolute against the working folder as std::filesystem makes
// it (no link resolved, no "." or ".." taken out). False, with the reason in
// `error`, when the working folder cannot be found.
bool absolute_path(const std::string& path, std::string& absolute, std::string& error);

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
