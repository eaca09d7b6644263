// Runs of the whole program on damaged recordings, as a user would meet
// them: each ends with the reader's diagnostic, the caught file error and
// status 1, and leaves nothing behind that claims a finished run: no
// firing-times file, run index or trail, no "UpdatedParameters.xml", and the
// parameter file stays where it was, unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Writes a synthetic recording of 0.2 s in `format` to `path` (a raw one of
// 33764 bytes, so that a header length of 65535 runs past its end).
void write_recording(const std::string& path, const char* format) {
    const RunResult w = run_captured(tool_exe("ombrel-recwriter"),
                                     {"synthetic", path, "--format", format, "--seconds", "0.2"},
                                     fs::path(path).parent_path().string());
    if (w.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + w.err);
    fs::remove(fs::path(path).replace_extension().string() + "_firings.txt");
}

void cut_end(const std::string& path, std::uintmax_t bytes) {
    fs::resize_file(path, fs::file_size(path) - bytes);
}

// The raw header's first field, its length, big-endian.
void raw_header_length(const std::string& path, unsigned value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const char bytes[2] = {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
    f.write(bytes, 2);
}

TEST(DamagedRecordingRun, EndsWithTheReadersMessageAndLeavesNoOutputs) {
    struct Case {
        const char* name;
        const char* data;    // the data file's name in the working folder
        const char* format;  // written by the recording writer, or nullptr: an empty file
        void (*damage)(const std::string& path);
        const char* diagnostic;  // the start of the reader's line on the standard error stream
    };
    const std::vector<Case> cases = {
        {"truncated raw", "rec.raw", "raw", [](const std::string& p) { cut_end(p, 3000); },
         "Raw data file is truncated: "},
        {"raw without its trailer's last byte", "rec.raw", "raw", [](const std::string& p) { cut_end(p, 1); },
         "Raw data file is truncated: "},
        {"raw header length past the end", "rec.raw", "raw", [](const std::string& p) { raw_header_length(p, 65535); },
         "Raw data file header length 65535 runs past the end of the file (33764 bytes)"},
        {"zero-length raw", "rec.raw", nullptr, nullptr, "Raw data file is truncated: 1764 bytes expected, 0 found"},
        {"hpf a byte short", "rec.hpf", "hpf", [](const std::string& p) { cut_end(p, 1); },
         "Hpf recording server error: "},
        {"hpf with bytes after its samples", "rec.hpf", "hpf",
         [](const std::string& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "tail"; },
         "Hpf recording server error: "},
        {"hpf without its magic", "rec.hpf", "hpf",
         [](const std::string& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.write("OMBRHPF2", 8);
         },
         "Hpf recording server error: "},
        {"zero-length hpf", "rec.hpf", nullptr, nullptr, "Hpf recording server error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        const std::string parameters = read_file(source_path("examples/params.xml"));
        write_file(work / "p.xml", parameters);
        if (c.format) {
            write_recording(work / c.data, c.format);
            c.damage(work / c.data);
        } else {
            write_file(work / c.data, "");
        }
        const std::vector<std::string> inputs = folder_listing(work.path());

        const RunResult r = run_captured(program.program(), {"p.xml", c.data}, work.path());
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> err = lines_of(r.err);
        const int diagnostic = find_line(err, c.diagnostic, true);
        EXPECT_GE(diagnostic, 0) << r.err;
        EXPECT_GT(find_line(err, "Exception: File I/O error"), diagnostic) << r.err;
        EXPECT_GE(find_line(err, "Premature termination"), 0) << r.err;
        EXPECT_EQ(r.out.find("HPF Data Loaded"), std::string::npos);
        EXPECT_EQ(r.out.find("Success!"), std::string::npos);
        // Nothing written, nothing moved: the folder holds the inputs alone.
        EXPECT_EQ(folder_listing(work.path()), inputs);
        EXPECT_EQ(read_file(work / "p.xml"), parameters);
        EXPECT_TRUE(program.stub_started());
    }
}

}  // namespace
