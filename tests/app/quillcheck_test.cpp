// The validation utility Quillcheck, run as a program on run index files that
// the test writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace {

// A run index file of `size` bytes: magic, header and the names of the
// firing-times and template-trail files in fields 2 and 3.
std::string index_file(const std::string& atim, const std::string& trail, std::size_t size = 11290,
                       const char* magic = "OMBR") {
    // The buffer is always built at the full 11290 bytes so both names and the trailing tag are
    // written, then resized to `size`; for example, size 100 cuts the file before offset 1042, so
    // neither name survives, which gives the "too short to name" finding.
    std::string bytes(11290, '\0');
    std::memcpy(bytes.data(), magic, 4);
    bytes[4] = 3;
    bytes[10] = 1;
    // The names go 1024 bytes apart with no terminator of their own; the zero bytes after them end
    // each name. An empty `atim` leaves its field all zero, which the "unnamed firing-times file"
    // case relies on.
    bytes.replace(1042, atim.size(), atim);
    bytes.replace(2066, trail.size(), trail);
    bytes.replace(10266, 3, "v46");
    // Growing pads with zeros (11291 adds one byte) and shrinking drops the tail (11289 loses one
    // trailing zero byte), so only the length check fails.
    bytes.resize(size, '\0');
    return bytes;
}

// Runs the utility with the temporary folder as its working folder, so the relative index and data
// names resolve inside it.
RunResult quillcheck(const TempFolder& work, const std::vector<std::string>& args) {
    return run_captured(tool_exe("Quillcheck"), args, work.path());
}

// Four arguments, the program folder given first and last; WrongCommandLine passes only the first
// three to reach the usage error.
std::vector<std::string> utility_args(const std::string& index_name) { return {"/opt", "/data", index_name, "/opt"}; }

TEST(Quillcheck, AllChecksHold) {
    TempFolder work;
    write_file(work / "rec.1.obr", index_file("rec.1.atim", "rec.1.trail"));
    // 58 bytes is exactly two 29-byte records, hence "2 firing records".
    write_file(work / "rec.1.atim", std::string(58, 'a'));
    // Only the trail file's presence and byte count are reported, so zero bytes are enough.
    write_file(work / "rec.1.trail", std::string(4, '\0'));
    RunResult r = quillcheck(work, utility_args("rec.1.obr"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Quillcheck: rec.1.obr: 11290 bytes\n"
              "Quillcheck: rec.1.obr: magic OMBR\n"
              "Quillcheck: rec.1.atim: 2 firing records\n"
              "Quillcheck: rec.1.trail: present, 4 bytes\n"
              "Quillcheck: all checks passed\n");
    EXPECT_EQ(r.err, "");
}

TEST(Quillcheck, EmptyFiringTimesFileIsValid) {
    TempFolder work;
    write_file(work / "r.2.obr", index_file("r.2.atim", "r.2.trail"));
    // Zero bytes is a multiple of 29 (no records), and an empty trail file still counts as
    // present, so validation passes.
    write_file(work / "r.2.atim", "");
    write_file(work / "r.2.trail", "");
    EXPECT_EQ(quillcheck(work, utility_args("r.2.obr")).status, 0);
}

// Each case breaks one check and keeps the rest valid: 29 bytes is one whole record and the trail
// file exists.
TEST(Quillcheck, EachFailedCheckIsReported) {
    struct Case {
        std::string name;
        std::string index;       // contents of rec.1.obr ("" = no file)
        int atim_size;           // -1 = no file
        bool trail;
        std::string finding;
    };
    const std::string good = index_file("rec.1.atim", "rec.1.trail");
    const std::vector<Case> cases = {
        {"no index file", "", 29, true, "Quillcheck: rec.1.obr: missing"},
        {"short index file", index_file("rec.1.atim", "rec.1.trail", 11289), 29, true,
         "Quillcheck: rec.1.obr: 11289 bytes, expected 11290"},
        {"long index file", index_file("rec.1.atim", "rec.1.trail", 11291), 29, true,
         "Quillcheck: rec.1.obr: 11291 bytes, expected 11290"},
        {"truncated index file", index_file("rec.1.atim", "rec.1.trail", 100), 29, true,
         "Quillcheck: rec.1.obr: too short to name the firing-times and template-trail files"},
        {"wrong magic", index_file("rec.1.atim", "rec.1.trail", 11290, "OMBX"), 29, true,
         "Quillcheck: rec.1.obr: no magic OMBR"},
        {"no firing-times file", good, -1, true, "Quillcheck: rec.1.atim: missing"},
        {"partial record", good, 30, true, "Quillcheck: rec.1.atim: 30 bytes, not a multiple of 29"},
        {"no trail file", good, 29, false, "Quillcheck: rec.1.trail: missing"},
        {"unnamed firing-times file", index_file("", "rec.1.trail"), 29, true,
         "Quillcheck: firing-times file: not named in the run index file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work;
        // An empty `index` means the index file is not written at all.
        if (!c.index.empty()) write_file(work / "rec.1.obr", c.index);
        if (c.atim_size >= 0) write_file(work / "rec.1.atim", std::string(c.atim_size, 'a'));
        if (c.trail) write_file(work / "rec.1.trail", "t");
        RunResult r = quillcheck(work, utility_args("rec.1.obr"));
        // Status 1 is a failed validation, distinct from the usage error's 2.
        EXPECT_EQ(r.status, 1);
        // Other findings may be printed too; the case only needs its own line somewhere in the
        // output, and the whole output is shown on failure.
        EXPECT_GE(find_line(lines_of(r.out), c.finding), 0) << r.out;
    }
}

// ombrel waits for the utility: whatever a name points to, it ends, with a
// finding for what is not a regular file. A run that hangs is killed after
// 30 s and fails the test.
TEST(Quillcheck, NamesThatAreNotRegularFilesAreFindingsNotHangs) {
    struct Case {
        const char* name;
        std::string kind;  // what "rec.1.obr" (or, for "atim ...", "rec.1.atim") is
        std::string finding;
    };
    // A dangling link is reported as missing rather than as not a regular file, and a 2^32-byte
    // index must have its size printed in full.
    const std::vector<Case> cases = {
        {"index is a link to /dev/zero", "zero", "Quillcheck: rec.1.obr: not a regular file"},
        {"index is a FIFO", "fifo", "Quillcheck: rec.1.obr: not a regular file"},
        {"index is a link to a FIFO", "fifo link", "Quillcheck: rec.1.obr: not a regular file"},
        {"index is a folder", "folder", "Quillcheck: rec.1.obr: not a regular file"},
        {"index is a dangling link", "dangling", "Quillcheck: rec.1.obr: missing"},
        {"index is huge", "huge", "Quillcheck: rec.1.obr: 4294967296 bytes, expected 11290"},
        {"firing-times file is a FIFO", "atim fifo", "Quillcheck: rec.1.atim: not a regular file"},
        {"firing-times file is /dev/zero", "atim zero", "Quillcheck: rec.1.atim: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work;
        const std::string index = work / "rec.1.obr";
        const std::string atim = work / "rec.1.atim";
        write_file(work / "rec.1.trail", "t");
        // `rfind(…, 0) == 0` tests for the "atim" prefix. Those cases need a valid index so that
        // the check gets as far as the firing-times file; the others get an empty but valid
        // firing-times file.
        if (c.kind.rfind("atim", 0) == 0) write_file(index, index_file("rec.1.atim", "rec.1.trail"));
        else write_file(atim, "");
        if (c.kind == "zero") std::filesystem::create_symlink("/dev/zero", index);
        if (c.kind == "fifo") {
            ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);
        }
        if (c.kind == "fifo link") {
            ASSERT_EQ(mkfifo((work / "pipe").c_str(), 0600), 0);
            // The relative target "pipe" resolves beside the link, inside the work folder.
            std::filesystem::create_symlink("pipe", index);
        }
        if (c.kind == "folder") std::filesystem::create_directory(index);
        if (c.kind == "dangling") std::filesystem::create_symlink("nowhere", index);
        if (c.kind == "huge") {
            // Sparse: 4 GiB that take no room, read only as far as the check needs.
            write_file(index, index_file("rec.1.atim", "rec.1.trail"));
            // Extending with resize_file adds zeros past the valid 11290 bytes, so the first 11290
            // bytes keep the names.
            std::filesystem::resize_file(index, 4294967296ull);
        }
        if (c.kind == "atim fifo") {
            ASSERT_EQ(mkfifo(atim.c_str(), 0600), 0);
        }
        if (c.kind == "atim zero") std::filesystem::create_symlink("/dev/zero", atim);

        // Started rather than run to completion, so that a hanging run can be bounded by the 30 s
        // wait.
        StartedProgram started =
            start_argv(tool_exe("Quillcheck"), {tool_exe("Quillcheck"), "/opt", "/data", "rec.1.obr", "/opt"},
                       work.path());
        RunResult r = wait_program(started, 30);
        // A run that timed out has no meaningful status or output, so the remaining checks of this
        // case are skipped.
        ASSERT_FALSE(r.timed_out) << "Quillcheck did not end within 30 s";
        EXPECT_EQ(r.status, 1);
        EXPECT_GE(find_line(lines_of(r.out), c.finding), 0) << r.out;
        // Whatever the findings, the final line is the failure summary.
        EXPECT_EQ(lines_of(r.out).back(), "Quillcheck: validation failed");
    }
}

TEST(Quillcheck, WrongCommandLine) {
    TempFolder work;
    RunResult r = quillcheck(work, {"/opt", "/data", "rec.1.obr"});
    EXPECT_EQ(r.status, 2);
    // The usage text goes to standard error, not standard output.
    EXPECT_EQ(r.err, "Usage: Quillcheck <program folder> <data folder> <run index file> <program folder>\n");
}

}  // namespace
