// Runs of the whole program started with standard streams closed, as a
// shell's `<&-`, `>&-` and `2>&-` leave them. No file the run opens may take
// a closed stream's descriptor: the run ends as it would with the streams
// open, and what it writes to a closed stream is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.rfind(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// The parameters of a complete run with one element that is no key, declared
// so that the file still validates: loading it prints "Unknown element" on
// the standard error stream while the run's claimed index is open.
std::string with_an_unknown_element(const std::string& parameters) {
    const std::string declared = replace_once(parameters, "| duration_ramp_up)*>",
                                              "| duration_ramp_up | mystery)*>\n<!ELEMENT mystery (#PCDATA)>");
    return replace_once(declared, "</parameters>", "  <mystery>42</mystery>\n</parameters>");
}

// A validation utility that writes where its descriptors 0, 1 and 2 lead,
// one line each ("closed" for one that is not open), into "stub_fds" beside
// itself. They are looked at from a subshell, before the shell redirects
// anything itself.
void record_descriptors_in_stub(const ProgramFolder& program) {
    write_file(program.folder() + "/Quillcheck",
               "#!/bin/sh\n"
               "fds=\"$(for fd in 0 1 2; do readlink \"/proc/$$/fd/$fd\" || echo closed; done)\"\n"
               "printf '%s\\n' \"$fds\" > \"$(dirname \"$0\")/stub_fds\"\n");
}

std::string shell_form(const std::vector<int>& closed) {
    const char* const forms[] = {"<&-", ">&-", "2>&-"};
    std::string text;
    for (const int fd : closed) text += (text.empty() ? "" : " ") + std::string(forms[fd]);
    return text;
}

const std::vector<std::vector<int>> kClosedStreams = {{2}, {1, 2}, {0, 1, 2}};

// A data file that is a folder is refused at the argument check, with
// status 1, and the folder stays as it was: no claimed index holding the
// refusal that was meant for the closed error stream.
TEST(StandardStreamsRun, ARefusedRunLeavesTheFolderAsItWas) {
    for (const std::vector<int>& closed : kClosedStreams) {
        SCOPED_TRACE(shell_form(closed));
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        fs::create_directory(work.path() / "d.raw");
        const std::vector<std::string> before = folder_listing(work.path());

        StartedProgram started =
            start_argv(program.program(), {program.program(), "p.xml", "d.raw"}, work.path(), false, closed);
        const RunResult r = wait_program(started);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_TRUE(fs::is_empty(work.path() / "d.raw"));
        EXPECT_EQ(r.out.find("is a folder"), std::string::npos) << r.out;
    }
}

// A complete run, its parameter file printing "Unknown element" on the
// standard error stream: with any of the streams closed it leaves exactly
// the files, byte for byte, that it leaves with all of them open (run 1, an
// index of 11290 bytes, no run 2), and the validation utility gets /dev/null
// in place of each closed stream.
TEST(StandardStreamsRun, ACompleteRunLeavesTheFilesItLeavesWithTheStreamsOpen) {
    TempFolder reference;
    write_run_inputs(reference / "p.xml", reference / "rec.raw");
    write_file(reference / "p.xml", with_an_unknown_element(read_file(reference / "p.xml")));
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& name : folder_listing(reference.path())) inputs.emplace_back(name, read_file(reference / name));
    {
        ProgramFolder program(ombrel_exe());
        const RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, reference.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_GE(find_line(lines_of(r.err), "Unknown element"), 0) << r.err;
    }
    const std::vector<std::string> files = folder_listing(reference.path());
    ASSERT_TRUE(fs::exists(reference.path() / "rec.1.atim"));
    ASSERT_EQ(fs::file_size(reference.path() / "rec.1.obr"), 11290u);

    for (const std::vector<int>& closed : kClosedStreams) {
        SCOPED_TRACE(shell_form(closed));
        ProgramFolder program(ombrel_exe());
        record_descriptors_in_stub(program);
        TempFolder work;
        for (const auto& [name, bytes] : inputs) write_file(work / name, bytes);

        StartedProgram started =
            start_argv(program.program(), {program.program(), "p.xml", "rec.raw"}, work.path(), false, closed);
        const RunResult r = wait_program(started);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(folder_listing(work.path()), files);
        for (const std::string& name : files) {
            EXPECT_EQ(read_file(work / name), read_file(reference / name)) << name;
        }
        EXPECT_EQ(fs::file_size(work.path() / "rec.1.obr"), 11290u);
        auto is_closed = [&closed](int fd) { return std::find(closed.begin(), closed.end(), fd) != closed.end(); };
        if (!is_closed(1)) {
            EXPECT_GE(find_line(lines_of(r.out), "Success!"), 0) << r.out;
        }
        const std::vector<std::string> targets = lines_of(read_file(program.folder() + "/stub_fds"));
        ASSERT_EQ(targets.size(), 3u);
        for (int fd = 0; fd < 3; ++fd) {
            SCOPED_TRACE("descriptor " + std::to_string(fd));
            EXPECT_NE(targets[fd], "closed");
            if (is_closed(fd)) {
                EXPECT_EQ(targets[fd], "/dev/null");
            }
        }
    }
}

}  // namespace
