// The run's outputs as one commit: staged outputs take their names all
// together or not at all, a failure part way is undone (files that were
// replaced come back), the parameter file goes afterwards only when it still
// holds what was read, a discarded run or a signal before the commit leaves
// the folder as it was, and a signal after it is only noted.
#include "platform/output_commit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
// "rec.1.obr", then the trail, firing-times, updated-parameters, parameter
// record and index files (and, with `late`, one more after the index), and
// the removal of the parameter file `parameters` when it still holds
// "parameters".
void stage_run(bool late = false, const std::string& parameters = "p.xml") {
    platform::hold_outputs();
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
    stage("rec.1.trail", "trail");
    stage("rec.1.atim", "atim");
    stage("Updated.xml", "updated");
    stage("rec.1.xml", "parameters");
    std::vector<std::string> lines;
    platform::remove_with_outputs(parameters, "parameters", "changed: " + parameters,
                                  "Cannot remove the parameter file " + parameters, lines);
    EXPECT_TRUE(lines.empty());
    stage("rec.1.obr", "index");
    if (late) stage("rec.1.late", "late");
}

// Before the run a name in the folder becomes: a file with this content, a
// folder ("/" at its end), a link ("->" and its target at its start), or,
// with "-" before it, nothing (the file is removed).
void prepare(const std::string& name, const std::string& content) {
    if (name[0] == '-') fs::remove(name.substr(1));
    else if (name.back() == '/') fs::create_directories(name + "keep");
    else if (content.rfind("->", 0) == 0) fs::create_symlink(content.substr(2), name);
    else write_file(name, content);
}

TEST(OutputCommit, EverythingTakesItsNameOrNothingDoes) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // besides p.xml, made by prepare()
        bool commits;
        std::vector<std::string> line_starts;       // the commit's lines, each by its start
        std::map<std::string, std::string> kept;    // on success: what stays beside the outputs
        bool late = false;
        std::string parameters = "p.xml";
    };
    const std::vector<Case> cases = {
        {"a fresh folder", {}, true, {}, {}},
        {"older files are replaced", {{"rec.1.atim", "old atim"}, {"Updated.xml", "old updated"}}, true, {}, {}},
        {"the parameter file removed by another run", {{"-p.xml", ""}}, true,
         {"Cannot remove the parameter file p.xml: No such file or directory"}, {}},
        {"the parameter file changed", {{"p.xml", "edited"}}, true, {"changed: p.xml"}, {{"p.xml", "edited"}}},
        {"the parameter file a link: the link goes, its target stays",
         {{"-p.xml", ""}, {"conf/", ""}, {"conf/p.xml", "parameters"}, {"link.xml", "->conf/p.xml"}}, true, {},
         {{"conf/", ""}}, false, "link.xml"},
        {"the parameter file is the record: replaced, never removed", {{"rec.1.xml", "parameters"}}, true, {}, {{"p.xml", "parameters"}},
         false, "rec.1.xml"},
        {"the record's name taken by a folder", {{"rec.1.xml/", ""}}, false,
         {"Cannot rename rec.1.xml.tmp1 to rec.1.xml: "}, {}},
        {"the first output's name taken by a folder", {{"rec.1.trail/", ""}, {"rec.1.xml", "older parameters"}},
         false, {"Cannot rename rec.1.trail.tmp1 to rec.1.trail: "}, {}},
        {"the last output's name taken by a folder, older files put back",
         {{"Updated.xml/", ""}, {"rec.1.atim", "old atim"}, {"rec.1.xml", "older parameters"}}, false,
         {"Cannot rename Updated.xml.tmp1 to Updated.xml: "}, {}},
        {"an output after the index fails, the claimed index goes", {{"rec.1.late/", ""}}, false,
         {"Cannot rename rec.1.late.tmp1 to rec.1.late: "}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        for (const auto& [name, content] : c.before) prepare(name, content);
        const auto before = snapshot(dir.path());
        const std::string conf_before = fs::exists("conf/p.xml") ? read_file("conf/p.xml") : "";
        stage_run(c.late, c.parameters);
        std::vector<std::string> lines;
        const bool committed = platform::commit_outputs(lines);
        EXPECT_EQ(committed, c.commits);
        EXPECT_FALSE(platform::outputs_held());
        EXPECT_EQ(platform::reserved_file(), "");
        EXPECT_EQ(platform::listed_count(), 0);
        ASSERT_EQ(lines.size(), c.line_starts.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.line_starts[i], 0), 0u) << lines[i];
        if (c.commits) {
            std::map<std::string, std::string> after = {{"rec.1.xml", "parameters"}, {"rec.1.trail", "trail"},
                                                        {"rec.1.atim", "atim"},       {"Updated.xml", "updated"},
                                                        {"rec.1.obr", "index"}};
            after.insert(c.kept.begin(), c.kept.end());
            EXPECT_EQ(snapshot(dir.path()), after);
            EXPECT_EQ(fs::exists("conf/p.xml") ? read_file("conf/p.xml") : "", conf_before);
        } else {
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

// A failed run whose files cannot all be removed (here each name has become
// a folder with something in it) says which, and still forgets them all.
TEST(OutputCommit, AFileThatCannotBeRemovedIsNamed) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    platform::hold_outputs();
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
    stage("rec.1.trail", "trail");
    platform::AtomicOutputFile open_output("rec.1.atim");
    std::string error;
    ASSERT_TRUE(open_output.open(error));
    for (const std::string name : {"rec.1.obr", "rec.1.trail.tmp1", "rec.1.atim.tmp1"}) {
        fs::remove(name);
        fs::create_directories(name + "/keep");
    }
    testing::internal::CaptureStderr();
    platform::discard_outputs();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Cannot remove rec.1.trail.tmp1: Is a directory\n"
              "Cannot remove rec.1.obr: Is a directory\n"
              "Cannot remove rec.1.atim.tmp1: Is a directory\n");
    EXPECT_EQ(platform::listed_count(), 0);
    EXPECT_EQ(platform::reserved_file(), "");
}

// Outside a run, an output takes its name when complete and a source is
// removed at once, when it still holds what was read.
TEST(OutputCommit, NothingWaitsOutsideARun) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    write_file("q.xml", "edited");
    ASSERT_FALSE(platform::outputs_held());
    stage("out.atim", "atim");
    std::vector<std::string> lines;
    platform::remove_with_outputs("p.xml", "parameters", "changed", "Cannot remove p.xml", lines);
    platform::remove_with_outputs("q.xml", "parameters", "changed", "Cannot remove q.xml", lines);
    platform::remove_with_outputs("gone.xml", "parameters", "changed", "Cannot remove gone.xml", lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"changed", "Cannot remove gone.xml: No such file or directory"}));
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"out.atim", "atim"}, {"q.xml", "edited"}}));
    EXPECT_EQ(platform::listed_count(), 0);
}

// A run with its outputs staged, its signal handler in place and core files
// off (so that none lands in the folder).
void stage_signalled_run() {
    rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    platform::remove_listed_files_on_signals();
    stage_run();
}

// `check` for each signal that ends a run, each in a fresh working folder
// that holds the parameter file.
void for_each_run_signal(const std::function<void(int)>& check) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        SCOPED_TRACE(signal_number);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        check(signal_number);
    }
}

// The staged run with one more output still being written, ended by
// `signal_number`.
void stage_run_and_raise(int signal_number) {
    stage_signalled_run();
    platform::AtomicOutputFile open_output("rec.1.extra");
    std::string error;
    if (!open_output.open(error)) std::abort();
    std::raise(signal_number);
    std::abort();
}

TEST(OutputCommitDeathTest, ASignalRemovesTheClaimAndTheTemporaries) {
    for_each_run_signal([](int signal_number) {
        const auto before = snapshot(".");
        EXPECT_EXIT(stage_run_and_raise(signal_number), testing::KilledBySignal(signal_number), "");
        EXPECT_EQ(snapshot("."), before);
    });
}

// A complete commit, then `signal_number`: the run goes on to its end.
void commit_and_raise(int signal_number) {
    stage_signalled_run();
    std::vector<std::string> lines;
    if (!platform::commit_outputs(lines)) std::abort();
    std::raise(signal_number);
    std::exit(7);
}

TEST(OutputCommitDeathTest, ASignalAfterTheCommitIsOnlyNoted) {
    for_each_run_signal([](int signal_number) {
        EXPECT_EXIT(commit_and_raise(signal_number), testing::ExitedWithCode(7),
                    "^Signal " + std::to_string(signal_number) +
                        " received after the run's files were in place; the run is complete\n$");
        const std::map<std::string, std::string> after = {{"rec.1.xml", "parameters"}, {"rec.1.trail", "trail"},
                                                          {"rec.1.atim", "atim"},       {"Updated.xml", "updated"},
                                                          {"rec.1.obr", "index"}};
        EXPECT_EQ(snapshot("."), after);
    });
}

}  // namespace
