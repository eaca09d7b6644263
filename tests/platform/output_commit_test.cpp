// The run's outputs as one commit: staged outputs take their names all
// together or not at all, a failure part way is undone (files that were
// replaced come back), the parameter file goes afterwards only when it still
// holds what was read, a discarded run or a signal before the commit leaves
// the folder as it was, a signal after it is only noted, and a name that
// leads to another program's object is never renamed nor removed.
#include "platform/output_commit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/atomic_output_file.h"
#include "platform/file_reservation.h"
#include "platform/files.h"
#include "platform/internal/claim.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/staged_outputs.h"
#include "platform/interposed_rename.h"
#include "platform/interposed_unlink.h"
#include "platform/signals.h"
#include "support/foreign_object.h"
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

// Where the lines about a staged source go: those of the commit in hand, or
// of a removal outside a run.
std::vector<std::string>* told = nullptr;

// A source's removal whose fate is told as a line, as the run driver tells
// the parameter file's: `changed`, "<failure>: <reason>", or, where `beside`
// stands, `kept`.
platform::SourceRemoval removal_saying(const std::string& changed, const std::string& failure,
                                       const std::string& beside = "", const std::string& kept = "") {
    platform::SourceRemoval removal;
    if (!beside.empty()) removal.keeps = [beside] { return platform::name_exists(beside); };
    removal.tell = [=](platform::SourceFate fate, int error_number) {
        switch (fate) {
            case platform::SourceFate::removed: return;
            case platform::SourceFate::kept: told->push_back(kept); return;
            case platform::SourceFate::changed: told->push_back(changed); return;
            case platform::SourceFate::failed: told->push_back(failure + ": " + platform::reason_of(error_number)); return;
        }
    };
    return removal;
}

// Commits the staged run, its lines gathered in `lines`.
bool commit(std::vector<std::string>& lines, const platform::CommitSeams& seams = {}) {
    told = &lines;
    const bool committed =
        platform::commit_outputs([&lines](const std::string& line) { lines.push_back(line); }, seams);
    told = nullptr;
    return committed;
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
    platform::remove_with_outputs(
        parameters, "parameters",
        removal_saying("changed: " + parameters, "Cannot remove the parameter file " + parameters));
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

// The run's parameter file and the names a case starts from; returns the
// folder as it then stands.
std::map<std::string, std::string> lay_out(const fs::path& folder,
                                           const std::map<std::string, std::string>& names) {
    write_file("p.xml", "parameters");
    for (const auto& [name, content] : names) prepare(name, content);
    return snapshot(folder);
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
        const auto before = lay_out(dir.path(), c.before);
        const std::string conf_before = fs::exists("conf/p.xml") ? read_file("conf/p.xml") : "";
        stage_run(c.late, c.parameters);
        std::vector<std::string> lines;
        const bool committed = commit(lines);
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

// A failed run whose files cannot all be removed (here the file system
// refuses each unlink) says which, and still forgets them all. A name that
// has become something else meanwhile (here a folder with something in it)
// is no longer the run's file: it stays, and nothing is said.
TEST(OutputCommit, AFileThatCannotBeRemovedIsNamed) {
    for (const bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "names taken by folders" : "unlinks refused");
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
        const std::vector<std::string> names = {"rec.1.obr", "rec.1.trail.tmp1", "rec.1.atim.tmp1"};
        if (folders) {
            for (const std::string& name : names) {
                fs::remove(name);
                fs::create_directories(name + "/keep");
            }
        }
        const auto before = snapshot(dir.path());
        testing::internal::CaptureStderr();
        if (!folders) interposed_unlink::fail_next(3, EROFS);
        platform::discard_outputs();
        const std::string err = testing::internal::GetCapturedStderr();
        if (folders) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err,
                      "Cannot remove rec.1.trail.tmp1: Read-only file system\n"
                      "Cannot remove rec.1.obr: Read-only file system\n"
                      "Cannot remove rec.1.atim.tmp1: Read-only file system\n");
        }
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_EQ(platform::reserved_file(), "");
    }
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
    told = &lines;
    platform::remove_with_outputs("p.xml", "parameters", removal_saying("changed", "Cannot remove p.xml"));
    platform::remove_with_outputs("q.xml", "parameters", removal_saying("changed", "Cannot remove q.xml"));
    platform::remove_with_outputs("gone.xml", "parameters", removal_saying("changed", "Cannot remove gone.xml"));
    told = nullptr;
    EXPECT_EQ(lines, (std::vector<std::string>{"changed", "Cannot remove gone.xml: No such file or directory"}));
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"out.atim", "atim"}, {"q.xml", "edited"}}));
    EXPECT_EQ(platform::listed_count(), 0);
}

// A rename that fails in the commit (a file system that fails it, made to
// with the test seam) is undone; an older file that cannot be put back
// stays under the name it was kept aside as, the line says so, and neither
// the cleanup after the undo nor a later one removes it. The renames of the
// staged run over an older trail and firing-times file: 1 keeps the older
// trail aside, 2 puts the new one in place, 3 and 4 do the same for the
// firing-times file, 5 "Updated.xml", 6 the record, 7 the index onto its
// claim; the undo's renames follow.
TEST(OutputCommit, AnOlderFileThatCannotBePutBackIsKeptAside) {
    struct Case {
        const char* name;
        int first, last;                             // the renames that fail with EIO
        std::vector<std::string> lines;
        std::map<std::string, std::string> after;    // besides p.xml
    };
    const std::string eio = "Input/output error";
    const std::map<std::string, std::string> older = {{"rec.1.trail", "old trail"}, {"rec.1.atim", "old atim"}};
    const std::string kept_atim = "Cannot put rec.1.atim back from rec.1.atim.tmp2: " + eio +
                                  "; the older rec.1.atim is kept as rec.1.atim.tmp2";
    const std::vector<Case> cases = {
        {"the output fails, then putting the older file back", 4, 5,
         {"Cannot rename rec.1.atim.tmp1 to rec.1.atim: " + eio, kept_atim},
         {{"rec.1.trail", "old trail"}, {"rec.1.atim.tmp2", "old atim"}}},
        {"the index fails, then putting an earlier older file back", 7, 8,
         {"Cannot rename rec.1.obr.tmp1 to rec.1.obr: " + eio, kept_atim},
         {{"rec.1.trail", "old trail"}, {"rec.1.atim.tmp2", "old atim"}}},
        {"keeping the older file aside fails", 3, 3,
         {"Cannot keep rec.1.atim aside while the run's files take their names: " + eio}, older},
        {"the output fails, the older file comes back", 2, 2,
         {"Cannot rename rec.1.trail.tmp1 to rec.1.trail: " + eio}, older},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        for (const auto& [name, content] : older) write_file(name, content);
        stage_run();
        platform::CommitSeams seams;
        seams.rename_error = [&c](int rename) { return rename >= c.first && rename <= c.last ? EIO : 0; };
        std::vector<std::string> lines;
        EXPECT_FALSE(commit(lines, seams));
        EXPECT_EQ(lines, c.lines);
        std::map<std::string, std::string> after = c.after;
        after["p.xml"] = "parameters";
        EXPECT_EQ(snapshot(dir.path()), after);
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_EQ(platform::reserved_file(), "");
        // A later cleanup (at exit) finds nothing of its own to remove.
        platform::discard_outputs();
        EXPECT_EQ(snapshot(dir.path()), after);
    }
}

// An older file is kept aside under the first free "<name>.tmpK" by a rename
// that replaces nothing: a name that another run takes just before (here its
// temporary file, made just before the platform's rename or link) stays that
// run's, and the older file goes to the next number, whichever way the file
// system lets a name be taken without replacing anything. Seen where the
// older file cannot be put back: renames 3 (the firing-times file) and 4
// (putting the older one back) fail.
TEST(OutputCommit, AnOlderFileIsKeptAsideWithoutReplacingAnotherRunsFile) {
    const std::string eio = "Input/output error";
    for (const interposed_rename::Way& c : interposed_rename::ways) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        write_file("rec.1.atim", "old atim");
        stage_run();
        platform::CommitSeams seams;
        seams.rename_error = [](int rename) { return rename == 3 || rename == 4 ? EIO : 0; };
        interposed_rename::refuse_no_replace(c.no_replace_error);
        interposed_rename::refuse_links(c.link_error);
        interposed_rename::before_next([] { write_file("rec.1.atim.tmp2", "another run's temporary"); });
        std::vector<std::string> lines;
        const bool committed = commit(lines, seams);
        interposed_rename::refuse_no_replace(0);
        interposed_rename::refuse_links(0);
        EXPECT_FALSE(committed);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Cannot rename rec.1.atim.tmp1 to rec.1.atim: " + eio,
                             "Cannot put rec.1.atim back from rec.1.atim.tmp3: " + eio +
                                 "; the older rec.1.atim is kept as rec.1.atim.tmp3"}));
        EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{
                                            {"p.xml", "parameters"},
                                            {"rec.1.atim.tmp2", "another run's temporary"},
                                            {"rec.1.atim.tmp3", "old atim"}}));
        EXPECT_EQ(platform::listed_count(), 0);
    }
}

// A hook that throws part way through the commit (after the K-th output has
// taken its name): the commit undoes what it did before the exception passes
// on, older files come back, and the cleanup that follows leaves the folder
// as it was.
TEST(OutputCommit, AnExceptionInTheCommitIsUndoneBeforeItPassesOn) {
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        write_file("rec.1.atim", "old atim");
        write_file("Updated.xml", "old updated");
        const auto before = snapshot(dir.path());
        stage_run();
        int changes = 0;
        platform::CommitSeams seams;
        seams.after_each_change = [&changes, k]() {
            if (++changes == k) throw std::runtime_error("hook");
        };
        std::vector<std::string> lines;
        EXPECT_THROW(commit(lines, seams), std::runtime_error);
        EXPECT_EQ(lines, std::vector<std::string>());
        platform::discard_outputs();
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_EQ(platform::reserved_file(), "");
    }
}

// Another program puts an object of its own under a staged temporary's name
// (here the record's, the fourth of five): the commit fails before any
// output takes its name (no change is made, so none has to be undone),
// naming the temporary once. The object stays as it was put there, an older
// file of the run's names stays as it was, and the run's other temporaries
// and its claim go as on any failed run.
TEST(OutputCommit, ATemporaryThatIsNoLongerTheRunsTakesNoName) {
    for (const ForeignObject& foreign : foreign_objects) {
        SCOPED_TRACE(foreign.name);
        TempFolder dir;
        InFolder in(dir.path());
        const auto before = lay_out(dir.path(), {{"rec.1.atim", "old atim"}});
        stage_run();
        put_foreign("rec.1.xml.tmp1", foreign.kind);
        const NameLook put = look_at_name("rec.1.xml.tmp1");
        // The folder as it was, with the object and the file it links to.
        std::map<std::string, std::string> after = before;
        for (const auto& [name, content] : snapshot(dir.path()))
            if (name.rfind("rec.1.xml.tmp1", 0) == 0 || name == "another.txt") after[name] = content;
        int changes = 0;
        platform::CommitSeams seams;
        seams.after_each_change = [&changes] { ++changes; };
        std::vector<std::string> lines;
        EXPECT_FALSE(commit(lines, seams));
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(lines, std::vector<std::string>{"Cannot rename rec.1.xml.tmp1 to rec.1.xml: rec.1.xml.tmp1 is no "
                                                  "longer the run's file"});
        EXPECT_EQ(look_at_name("rec.1.xml.tmp1"), put);
        EXPECT_EQ(snapshot(dir.path()), after);
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_EQ(platform::reserved_file(), "");
        // A later cleanup (at exit) leaves the object too.
        platform::discard_outputs();
        EXPECT_EQ(look_at_name("rec.1.xml.tmp1"), put);
    }
}

// The run's own temporary under a second name made by someone else (a hard
// link) is still the run's file: the commit goes on, and the second name
// stays.
TEST(OutputCommit, ASecondNameOfTheRunsOwnTemporaryChangesNothing) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    stage_run();
    fs::create_hard_link("rec.1.trail.tmp1", "copy");
    fs::remove("rec.1.trail.tmp1");
    fs::create_hard_link("copy", "rec.1.trail.tmp1");
    std::vector<std::string> lines;
    EXPECT_TRUE(commit(lines));
    EXPECT_EQ(lines, std::vector<std::string>());
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"rec.1.xml", "parameters"},
                                                                         {"rec.1.trail", "trail"},
                                                                         {"rec.1.atim", "atim"},
                                                                         {"Updated.xml", "updated"},
                                                                         {"rec.1.obr", "index"},
                                                                         {"copy", "trail"}}));
}

// A rename that fails after the trail has taken its name, whose name another
// program has meanwhile given to a file of its own: the undo removes the
// run's other outputs but not that file, and does not put an older trail
// back over it; the older trail stays where it was kept aside, and the
// lines say both. Renames in a fresh folder: 1 the trail, 2 the
// firing-times file, 3 "Updated.xml"; with an older trail, one more first
// (keeping it aside).
TEST(OutputCommit, TheUndoNeverRemovesANameThatIsNoLongerTheRuns) {
    struct Case {
        const char* name;
        bool older_trail;
        int failing_rename;
        std::vector<std::string> lines;
        std::map<std::string, std::string> after;  // besides p.xml and the foreign trail
    };
    const std::string eio = "Input/output error";
    const std::string foreign_line = "Cannot remove rec.1.trail: it is no longer the run's file";
    const std::vector<Case> cases = {
        {"a fresh folder", false, 3, {"Cannot rename Updated.xml.tmp1 to Updated.xml: " + eio, foreign_line}, {}},
        {"over an older trail",
         true,
         4,
         {"Cannot rename Updated.xml.tmp1 to Updated.xml: " + eio, foreign_line,
          "Cannot put rec.1.trail back from rec.1.trail.tmp2: File exists; the older rec.1.trail is kept as "
          "rec.1.trail.tmp2"},
         {{"rec.1.trail.tmp2", "old trail"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        if (c.older_trail) write_file("rec.1.trail", "old trail");
        stage_run();
        NameLook put;
        platform::CommitSeams seams;
        seams.after_each_change = [&put] {
            if (put.inode != 0) return;
            put_foreign("rec.1.trail", ForeignKind::file);
            put = look_at_name("rec.1.trail");
        };
        seams.rename_error = [&c](int rename) { return rename == c.failing_rename ? EIO : 0; };
        std::vector<std::string> lines;
        EXPECT_FALSE(commit(lines, seams));
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(look_at_name("rec.1.trail"), put);
        std::map<std::string, std::string> after = c.after;
        after["p.xml"] = "parameters";
        after["rec.1.trail"] = "foreign\n";
        EXPECT_EQ(snapshot(dir.path()), after);
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_EQ(platform::reserved_file(), "");
    }
}

// An explicit rerun keeps the older trail aside as "rec.1.trail.tmp2" while
// the outputs take their names; another program then puts an object of its
// own under that name. A complete commit leaves it there with a line and is
// complete all the same; a commit that fails later (here "Updated.xml", the
// fourth rename) removes the run's trail but does not rename the object
// back. Either way the object stays as it was put there.
TEST(OutputCommit, AKeptAsideNameThatIsNoLongerTheRunsStays) {
    const std::string eio = "Input/output error";
    for (const ForeignKind kind : {ForeignKind::file, ForeignKind::symlink}) {
        for (const bool commits : {true, false}) {
            SCOPED_TRACE(std::string(kind == ForeignKind::file ? "a file" : "a symbolic link") +
                         (commits ? ", the commit complete" : ", the commit failed"));
            TempFolder dir;
            InFolder in(dir.path());
            write_file("p.xml", "parameters");
            write_file("rec.1.trail", "old trail");
            stage_run();
            NameLook put;
            platform::CommitSeams seams;
            seams.after_each_change = [&put, kind] {
                if (put.inode != 0) return;
                put_foreign("rec.1.trail.tmp2", kind);
                put = look_at_name("rec.1.trail.tmp2");
            };
            if (!commits) seams.rename_error = [](int rename) { return rename == 4 ? EIO : 0; };
            std::vector<std::string> lines;
            EXPECT_EQ(commit(lines, seams), commits);
            ASSERT_NE(put.inode, 0u);
            EXPECT_EQ(look_at_name("rec.1.trail.tmp2"), put);
            std::map<std::string, std::string> after = {{"p.xml", "parameters"}};
            if (kind == ForeignKind::symlink) after["another.txt"] = "another file\n";
            after["rec.1.trail.tmp2"] = kind == ForeignKind::symlink ? "another file\n" : "foreign\n";
            if (commits) {
                EXPECT_EQ(lines,
                          std::vector<std::string>{"Cannot remove rec.1.trail.tmp2: it is no longer the run's file"});
                after.erase("p.xml");
                after.insert({{"rec.1.xml", "parameters"}, {"rec.1.trail", "trail"}, {"rec.1.atim", "atim"},
                              {"Updated.xml", "updated"}, {"rec.1.obr", "index"}});
            } else {
                EXPECT_EQ(lines, (std::vector<std::string>{
                                     "Cannot rename Updated.xml.tmp1 to Updated.xml: " + eio,
                                     "Cannot put rec.1.trail back from rec.1.trail.tmp2: rec.1.trail.tmp2 is no "
                                     "longer the run's file"}));
            }
            EXPECT_EQ(snapshot(dir.path()), after);
            EXPECT_EQ(platform::listed_count(), 0);
            EXPECT_EQ(platform::reserved_file(), "");
        }
    }
}

// Under the folder lock the commit looks at the claimed index: when it is no
// longer the run's own (another run's index under the name, or gone), the
// caller's seam decides where the outputs go (here: run 2, as the driver
// moves them), before anything takes a name; the other run's index stays.
TEST(OutputCommit, AClaimThatIsNoLongerOwnIsLeftToTheCaller) {
    struct Case {
        const char* name;
        std::string in_place_of_the_claim;  // "" = left alone, "-" = removed, else another file
        platform::ClaimState seen;          // what the seam is told; none = not called
    };
    const std::vector<Case> cases = {
        {"the claim untouched", "", platform::ClaimState::none},
        {"another run's index", "other index", platform::ClaimState::replaced},
        {"removed", "-", platform::ClaimState::vanished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("p.xml", "parameters");
        stage_run();
        if (c.in_place_of_the_claim == "-") {
            fs::remove("rec.1.obr");
        } else if (!c.in_place_of_the_claim.empty()) {
            write_file("other", c.in_place_of_the_claim);
            fs::rename("other", "rec.1.obr");
        }
        EXPECT_EQ(platform::claim_state(), c.in_place_of_the_claim.empty() ? platform::ClaimState::own : c.seen);
        platform::ClaimState seen = platform::ClaimState::none;
        platform::CommitSeams seams;
        seams.claim_lost = [&seen](platform::ClaimState state, const platform::LineSink& say) {
            seen = state;
            int error_number = 0;
            ASSERT_TRUE(platform::reserve_file("rec.2.obr", error_number));
            for (const char* ending : {".trail", ".atim", ".xml"})
                ASSERT_TRUE(platform::restage_output(std::string("rec.1") + ending, std::string("rec.2") + ending));
            ASSERT_TRUE(platform::drop_staged_output("rec.1.obr"));
            stage("rec.2.obr", "index 2");
            say("moved to run 2");
        };
        std::vector<std::string> lines;
        EXPECT_TRUE(commit(lines, seams));
        EXPECT_EQ(seen, c.seen);
        std::map<std::string, std::string> after = {{"Updated.xml", "updated"}};
        if (c.seen == platform::ClaimState::none) {
            EXPECT_EQ(lines, std::vector<std::string>());
            after.insert({{"rec.1.xml", "parameters"}, {"rec.1.trail", "trail"}, {"rec.1.atim", "atim"},
                          {"rec.1.obr", "index"}});
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{"moved to run 2"});
            after.insert({{"rec.2.xml", "parameters"}, {"rec.2.trail", "trail"}, {"rec.2.atim", "atim"},
                          {"rec.2.obr", "index 2"}});
            if (c.seen == platform::ClaimState::replaced) after["rec.1.obr"] = c.in_place_of_the_claim;
        }
        EXPECT_EQ(snapshot(dir.path()), after);
        EXPECT_EQ(platform::listed_count(), 0);
    }
}

// What the commit removes besides putting the outputs in place: files staged
// with remove_at_commit() go, whatever they hold, only when the outputs take
// their names (outside a run, at once); a source beside which its kept_beside
// name stands stays, with its line.
TEST(OutputCommit, StagedRemovalsHappenOnlyWithTheOutputs) {
    struct Case {
        const char* name;
        bool in_run;
        bool commits;                              // false: the run is discarded
        std::map<std::string, std::string> before;  // besides p.xml; "/" at the end: a folder
        std::vector<std::string> lines;
        std::vector<std::string> gone;             // names that go
    };
    const std::vector<Case> cases = {
        {"a complete run", true, true, {{"Scratch.dat", "old"}, {"Summed.dat", "old"}}, {},
         {"Scratch.dat", "Summed.dat", "p.xml"}},
        {"a run that fails", true, false, {{"Scratch.dat", "old"}, {"Summed.dat", "old"}}, {}, {}},
        {"outside a run", false, false, {{"Scratch.dat", "old"}}, {}, {"Scratch.dat", "p.xml"}},
        {"a scratch name that is a folder", true, true, {{"Scratch.dat/", ""}},
         {"Cannot remove Scratch.dat: Is a directory"}, {"p.xml"}},
        {"the parameter file beside another run's index", true, true, {{"p.obr", ""}},
         {"p.xml is a record"}, {}},
        {"the same outside a run", false, false, {{"p.obr", ""}}, {"p.xml is a record"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        const auto before = lay_out(dir.path(), c.before);
        if (c.in_run) platform::hold_outputs();
        std::vector<std::string> lines;
        testing::internal::CaptureStderr();
        platform::remove_at_commit("Scratch.dat");
        platform::remove_at_commit("Summed.dat");
        told = &lines;
        platform::remove_with_outputs("p.xml", "parameters",
                                      removal_saying("changed", "Cannot remove p.xml", "p.obr", "p.xml is a record"));
        told = nullptr;
        // Nothing goes before the commit.
        if (c.in_run) {
            EXPECT_EQ(snapshot(dir.path()), before);
        }
        if (c.commits) {
            EXPECT_TRUE(commit(lines));
        }
        if (c.in_run && !c.commits) platform::discard_outputs();
        const std::string err = testing::internal::GetCapturedStderr();
        // Outside a run the scratch name's line goes to the standard error
        // stream.
        if (!err.empty()) lines.insert(lines.begin(), err.substr(0, err.size() - 1));
        EXPECT_EQ(lines, c.lines);
        auto after = before;
        for (const std::string& name : c.gone) after.erase(name);
        EXPECT_EQ(snapshot(dir.path()), after);
    }
}

// A run with its outputs staged, its signal handler in place and core files
// off (so that none lands in the folder).
void stage_signalled_run() {
    rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    platform::remove_listed_files_on_signals();
    stage_run();
}

// The signals whose default action ends the process and that a run only
// notes once its files are in place: every one but the faults, SIGKILL and
// SIGSTOP (which cannot be caught) and SIGPIPE (ignored); of the real-time
// signals, which are handled as one range, its ends and one inside.
std::vector<int> noted_signals() {
    return {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGTERM,          SIGSTKFLT, SIGXCPU,
            SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
}

// The faults, which end the program even once its files are in place. The
// address sanitizer catches SIGSEGV, SIGBUS and SIGFPE itself, and the run
// leaves its handler in place: there they are the sanitizer's.
std::vector<int> fault_signals() {
#if defined(__SANITIZE_ADDRESS__)
    return {SIGILL, SIGTRAP, SIGABRT, SIGSYS};
#else
    return {SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGSEGV, SIGBUS, SIGFPE};
#endif
}

// `check` for each of `signals`, each in a fresh working folder that holds
// the parameter file.
void for_each_signal(const std::vector<int>& signals, const std::function<void(int)>& check) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int signal_number : signals) {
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
    std::vector<int> signals = noted_signals();
    for (int s : fault_signals()) signals.push_back(s);
    for_each_signal(signals, [](int signal_number) {
        const auto before = snapshot(".");
        EXPECT_EXIT(stage_run_and_raise(signal_number), testing::KilledBySignal(signal_number), "");
        EXPECT_EQ(snapshot("."), before);
    });
}

// A complete commit, then `signal_number`: the run goes on to its end.
void commit_and_raise(int signal_number) {
    stage_signalled_run();
    std::vector<std::string> lines;
    if (!commit(lines)) std::abort();
    std::raise(signal_number);
    std::exit(7);
}

const std::map<std::string, std::string>& committed_run() {
    static const std::map<std::string, std::string> files = {{"rec.1.xml", "parameters"}, {"rec.1.trail", "trail"},
                                                              {"rec.1.atim", "atim"},       {"Updated.xml", "updated"},
                                                              {"rec.1.obr", "index"}};
    return files;
}

// Once the files are in place a signal ends the run with status 7 and one
// line, and every file of the run stays.
void expect_only_noted(void (*send)(int), int signal_number) {
    EXPECT_EXIT(send(signal_number), testing::ExitedWithCode(7),
                "^Signal " + std::to_string(signal_number) +
                    " received after the run's files were in place; the run is complete\n$");
    EXPECT_EQ(snapshot("."), committed_run());
}

TEST(OutputCommitDeathTest, ASignalAfterTheCommitIsOnlyNoted) {
    for_each_signal(noted_signals(), [](int signal_number) {
        expect_only_noted(commit_and_raise, signal_number);
    });
}

// A fault of the program itself (here raised by it, as abort() raises
// SIGABRT) cannot be noted and gone past: it ends the program whenever it
// comes, and once the files are in place it leaves them there.
TEST(OutputCommitDeathTest, AFaultAfterTheCommitEndsTheProgramAndLeavesTheFiles) {
    for_each_signal(fault_signals(), [](int signal_number) {
        EXPECT_EXIT(commit_and_raise(signal_number), testing::KilledBySignal(signal_number), "^$");
        EXPECT_EQ(snapshot("."), committed_run());
    });
}

// A complete commit, then `signal_number` sent by another process.
void commit_and_receive(int signal_number) {
    stage_signalled_run();
    std::vector<std::string> lines;
    if (!commit(lines)) std::abort();
    const pid_t self = ::getpid();
    const pid_t sender = ::fork();
    if (sender == 0) {
        ::kill(self, signal_number);
        ::_exit(0);
    }
    // The signal is handled before the wait returns.
    ::waitpid(sender, nullptr, 0);
    std::exit(7);
}

// The same signals sent by another process are requests like the others:
// once the files are in place, only noted.
TEST(OutputCommitDeathTest, AFaultSignalSentAfterTheCommitIsOnlyNoted) {
    for_each_signal(fault_signals(), [](int signal_number) {
        expect_only_noted(commit_and_receive, signal_number);
    });
}

// A signal the program was started with ignored (nohup) stays ignored, and
// one that already has a handler (a sanitizer's, a profiler's) keeps it: the
// run's handler goes only where the action is the default one.
void raise_with_earlier_actions() {
    rlimit no_core{};
    setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, [](int) { std::_Exit(9); });
    stage_signalled_run();
    std::raise(SIGHUP);
    std::raise(SIGUSR1);
    std::exit(7);
}

TEST(OutputCommitDeathTest, EarlierActionsOfTheSignalsStay) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    InFolder in(dir.path());
    write_file("p.xml", "parameters");
    EXPECT_EXIT(raise_with_earlier_actions(), testing::ExitedWithCode(9), "^$");
    // The earlier handler ended the process without the run's cleanup.
    EXPECT_EQ(snapshot(".").count("rec.1.obr"), 1u);
}

}  // namespace
