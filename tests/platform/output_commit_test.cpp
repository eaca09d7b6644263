// The run's outputs as one commit: staged outputs and the parameter file's
// move take their names all together or not at all, a failure part way is
// undone (files that were replaced come back), and a discarded run or a
// signal leaves the folder as it was.
#include "platform/output_commit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/atomic_output_file.h"
#include "platform/file_reservation.h"
#include "platform/removal_list.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Every name of a folder (folders marked with a trailing '/') with the
// content of each file.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory()) files[name + "/"] = "";
        else files[name] = read_file(e.path().string());
    }
    return files;
}

// Stages `content` for `name` as a run's output does.
void stage(const std::string& name, const std::string& content) {
    platform::AtomicOutputFile out(name);
    std::string error;
    ASSERT_TRUE(out.open(error)) << error;
    std::fputs(content.c_str(), out.file());
    ASSERT_TRUE(out.commit(error)) << error;
}

// A run's worth of staged changes in the working folder: the claimed index
// "rec.1.obr", the parameter file's move to "rec.1.xml", then the trail,
// firing-times, updated-parameters and index files (and, with `late`, one
// more after the index).
void stage_run(bool late = false) {
    platform::hold_outputs();
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
    std::string error;
    ASSERT_TRUE(platform::move_with_outputs("p.xml", "rec.1.xml", "Cannot move the parameter file", error));
    stage("rec.1.trail", "trail");
    stage("rec.1.atim", "atim");
    stage("Updated.xml", "updated");
    stage("rec.1.obr", "index");
    if (late) stage("rec.1.late", "late");
}

TEST(OutputCommit, EverythingTakesItsNameOrNothingDoes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // besides p.xml; a trailing '/' makes a folder
        bool commits;
        std::string error_start;
        bool late = false;
    };
    const std::vector<Case> cases = {
        {"a fresh folder", {}, true, ""},
        {"older files are replaced", {{"rec.1.atim", "old atim"}, {"Updated.xml", "old updated"}}, true, ""},
        {"the parameter file moved by another run", {{"-p.xml", ""}}, false,
         "Cannot move the parameter file p.xml to rec.1.xml: "},
        {"the moved name taken by a folder", {{"rec.1.xml/", ""}}, false,
         "Cannot move the parameter file p.xml to rec.1.xml: "},
        {"the first output's name taken by a folder", {{"rec.1.trail/", ""}, {"rec.1.xml", "older parameters"}},
         false, "Cannot rename rec.1.trail.tmp1 to rec.1.trail: "},
        {"the last output's name taken by a folder, older files put back",
         {{"Updated.xml/", ""}, {"rec.1.atim", "old atim"}, {"rec.1.xml", "older parameters"}}, false,
         "Cannot rename Updated.xml.tmp1 to Updated.xml: "},
        {"an output after the index fails, the claimed index goes", {{"rec.1.late/", ""}}, false,
         "Cannot rename rec.1.late.tmp1 to rec.1.late: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        for (const auto& [name, content] : c.before) {
            if (name[0] == '-') fs::remove(name.substr(1));
            else if (name.back() == '/') fs::create_directories(name + "keep");
            else write_file(name, content);
        }
        const auto before = snapshot(dir.path());
        stage_run(c.late);
        std::vector<std::string> errors;
        const bool committed = platform::commit_outputs(errors);
        EXPECT_EQ(committed, c.commits);
        EXPECT_FALSE(platform::outputs_held());
        EXPECT_EQ(platform::reserved_file(), "");
        EXPECT_EQ(platform::listed_count(), 0);
        if (c.commits) {
            EXPECT_TRUE(errors.empty());
            const std::map<std::string, std::string> after = {{"rec.1.xml", "parameters"},   {"rec.1.trail", "trail"},
                                                              {"rec.1.atim", "atim"},         {"Updated.xml", "updated"},
                                                              {"rec.1.obr", "index"}};
            EXPECT_EQ(snapshot(dir.path()), after);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.error_start, 0), 0u) << errors[0];
            EXPECT_EQ(snapshot(dir.path()), before);
        }
    }
}

TEST(OutputCommit, ARunThatFailsLeavesNothing) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    write_file("rec.1.atim", "old atim");
    const auto before = snapshot(dir.path());
    stage_run();
    // An output still being written when the run ends.
    platform::AtomicOutputFile open_output("rec.1.extra");
    std::string error;
    ASSERT_TRUE(open_output.open(error));
    platform::discard_outputs();
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(platform::listed_count(), 0);
}

// Outside a run, an output takes its name when complete and a move happens
// at once.
TEST(OutputCommit, NothingWaitsOutsideARun) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    ASSERT_FALSE(platform::outputs_held());
    stage("out.atim", "atim");
    std::string error;
    EXPECT_TRUE(platform::move_with_outputs("p.xml", "moved.xml", "Cannot move the parameter file", error));
    EXPECT_FALSE(platform::move_with_outputs("p.xml", "again.xml", "Cannot move the parameter file", error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"out.atim", "atim"}, {"moved.xml", "parameters"}}));
    EXPECT_EQ(platform::listed_count(), 0);
}

// A run with its outputs staged and one more still being written, ended by
// `signal_number` (with core files off, so that none lands in the folder).
void stage_run_and_raise(int signal_number) {
    rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    platform::remove_listed_files_on_signals();
    stage_run();
    platform::AtomicOutputFile open_output("rec.1.extra");
    std::string error;
    if (!open_output.open(error)) std::abort();
    std::raise(signal_number);
    std::abort();
}

TEST(OutputCommitDeathTest, ASignalRemovesTheClaimAndTheTemporaries) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(signal_number);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        const auto before = snapshot(dir.path());
        EXPECT_EXIT(stage_run_and_raise(signal_number), testing::KilledBySignal(signal_number), "");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
