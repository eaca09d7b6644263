// A run never destroys its own inputs or another run's outputs, through the
// real program: inputs that are files of the run are refused before anything
// is written, runs started together in one folder take distinct numbers, and
// a run that fails leaves no claimed run index behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

std::string field(const std::string& index, std::size_t offset) {
    std::string text = index.substr(offset, 1024);
    return text.substr(0, text.find('\0'));
}

// One run of a program started together with others: its arguments (after
// the program) and its working folder.
struct RunSpec {
    std::vector<std::string> args;
    std::string folder;
};

// Starts every run at once, then waits for each (at most 300 s apiece).
std::vector<RunResult> run_together(const std::string& program, const std::vector<RunSpec>& runs) {
    std::vector<StartedProgram> started;
    for (const RunSpec& run : runs) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), run.args.begin(), run.args.end());
        started.push_back(start_argv(program, argv, run.folder));
    }
    std::vector<RunResult> results;
    for (StartedProgram& s : started) results.push_back(wait_program(s, 300));
    return results;
}

// "rec.N" from the run's "OBR filename: rec.N.obr" line; empty without one.
std::string run_name_of(const RunResult& r) {
    const std::vector<std::string> lines = lines_of(r.out);
    const int at = find_line(lines, "OBR filename: rec.", true);
    if (at < 0) return "";
    const std::string index = lines[at].substr(std::string("OBR filename: ").size());
    if (index.size() < 4 || index.compare(index.size() - 4, 4, ".obr") != 0) return "";
    return index.substr(0, index.size() - 4);
}

// Puts the real validation utility beside the program of a folder made
// without the stub.
void add_real_quillcheck(const ProgramFolder& folder) {
    fs::copy_file(tool_exe("Quillcheck"), fs::path(folder.folder()) / "Quillcheck");
}

// ---------------------------------------------------------------------------
// Inputs that are files of the run.

TEST(RunClaims, AnInputThatIsAFileOfTheRunIsRefusedAndLeftUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string link;         // made in the folder before the run ("" = none) ...
        std::string link_target;  // ... pointing here
        bool hard_link;
        std::string message;
    };
    const std::string tail = " in the working folder, which the run writes; rename it and run again\n";
    const std::vector<Case> cases = {
        {"parameters named as the firing-times file", {"rec.1.atim", "rec.raw", "1"}, "", "", false,
         "The parameter file rec.1.atim is rec.1.atim" + tail},
        {"parameters named as the run index", {"rec.1.obr", "rec.raw", "1"}, "", "", false,
         "The parameter file rec.1.obr is rec.1.obr" + tail},
        {"parameters named as the trail file", {"rec.1.trail", "rec.raw", "1"}, "", "", false,
         "The parameter file rec.1.trail is rec.1.trail" + tail},
        {"parameters reached through a link", {"p.xml", "rec.raw", "1"}, "rec.1.atim", "p.xml", false,
         "The parameter file p.xml is rec.1.atim" + tail},
        {"parameters reached through a folder route", {"./sub/../rec.1.obr", "rec.raw", "1"}, "", "", false,
         "The parameter file ./sub/../rec.1.obr is rec.1.obr" + tail},
        {"data behind the parameter record's name", {"p.xml", "rec.raw", "1"}, "rec.1.xml", "rec.raw", false,
         "The data file rec.raw is rec.1.xml" + tail},
        {"data behind UpdatedParameters.xml", {"p.xml", "rec.raw", "1"}, "UpdatedParameters.xml", "rec.raw", false,
         "The data file rec.raw is UpdatedParameters.xml" + tail},
        {"data hard-linked as the run index", {"p.xml", "rec.raw", "1"}, "rec.1.obr", "rec.raw", true,
         "The data file rec.raw is rec.1.obr" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        fs::create_directory(work.path() / "sub");
        write_run_inputs(work / "p.xml", work / "rec.raw");
        const std::string& parameter_name = fs::path(c.args[0]).filename().string();
        if (parameter_name != "p.xml") fs::rename(work / "p.xml", work / parameter_name);
        if (c.hard_link) fs::create_hard_link(work / c.link_target, work / c.link);
        else if (!c.link.empty()) fs::create_symlink(c.link_target, work / c.link);
        const std::string parameters = read_file(work / parameter_name);
        const std::string data = read_file(work / "rec.raw");
        const std::vector<std::string> before = folder_listing(work.path());

        RunResult r = run_captured(program.program(), c.args, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_EQ(read_file(work / parameter_name), parameters);
        EXPECT_EQ(read_file(work / "rec.raw"), data);
        EXPECT_EQ(r.out.find("Starting Setup Actions"), std::string::npos);
        EXPECT_FALSE(program.stub_started());
    }
}

// With the first free number, a number whose files are there is passed over,
// so an input that is one of them is never a file of the run: the run takes
// the next number and leaves the input as it was (the parameter file is
// recorded under its run name and removed, as every run's is).
TEST(RunClaims, AnAutomaticNumberPassesOverAnInputThatIsAFileOfItsRun) {
    struct Case {
        const char* name;
        std::string parameter_name;
        std::string link;  // made in the folder before the run, pointing at the data file ("" = none)
    };
    const std::vector<Case> cases = {
        {"parameters named as the trail file of run 1", "rec.1.trail", ""},
        {"data behind the firing-times file of run 1", "p.xml", "rec.1.atim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / c.parameter_name, work / "rec.raw");
        if (!c.link.empty()) fs::create_symlink("rec.raw", work.path() / c.link);
        const std::string parameters = read_file(work / c.parameter_name);
        const std::string data = read_file(work / "rec.raw");

        RunResult r = run_captured(program.program(), {c.parameter_name, "rec.raw"}, work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GE(find_line(lines_of(r.out), "OBR filename: rec.2.obr"), 0);
        EXPECT_EQ(read_file(work / "rec.2.xml"), parameters);
        EXPECT_EQ(read_file(work / "rec.raw"), data);
        if (!c.link.empty()) {
            EXPECT_EQ(fs::read_symlink(work.path() / c.link), "rec.raw");
        }
        EXPECT_FALSE(fs::exists(work.path() / "rec.1.obr"));
    }
}

// Rerunning run N with its parameter record, by its name or another route to
// it: the run's own record replaces it, it is never removed, and nothing is
// said about it.
TEST(RunClaims, TheParameterFileMayBeItsOwnRecord) {
    for (const std::string parameter_path : {"rec.1.xml", "./rec.1.xml", "link.xml"}) {
        SCOPED_TRACE(parameter_path);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / "rec.1.xml", work / "rec.raw");
        fs::create_symlink("rec.1.xml", work.path() / "link.xml");
        const std::string parameters = read_file(work / "rec.1.xml");
        const std::vector<std::string> before = folder_listing(work.path());

        RunResult r = run_captured(program.program(), {parameter_path, "rec.raw", "1"}, work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work.path() / "rec.1.xml")));
        EXPECT_EQ(read_file(work / "rec.1.xml"), parameters);
        EXPECT_EQ(fs::read_symlink(work.path() / "link.xml"), "rec.1.xml");
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), {"UpdatedParameters.xml", "rec.1.atim", "rec.1.obr", "rec.1.trail"});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folder_listing(work.path()), expected);
        const std::string index = read_file(work / "rec.1.obr");
        ASSERT_EQ(index.size(), 11290u);
        EXPECT_EQ(field(index, 5138), "rec.1.xml");
    }
}

// ---------------------------------------------------------------------------
// The claimed run index.

TEST(RunClaims, ARunThatEndsBeforeItsIndexLeavesNoIndexBehind) {
    struct Case {
        const char* name;
        bool hooked;                    // the fixture that throws before step 13
        std::vector<std::string> args;  // after the program (and the fixture's two)
        ParameterValues parameters;
        int status;
        std::string existing_index;     // rec.1.obr before the run ("" = none); it must stay as it was
        std::string console;            // a line the run prints
    };
    const std::vector<Case> cases = {
        {"wrong argument count", false, {"p.xml", "rec.raw", "0", "x", "y"}, {}, 255, "", "Usage: Ombrel params.xml file.omr"},
        {"missing data file", false, {"p.xml", "gone.raw"}, {}, 1, "", " Raw Data File \" gone.raw \" does not exist."},
        {"missing parameter file", false, {"none.xml", "rec.raw"}, {}, 1, "", " Parameter file \" none.xml \" does not exist."},
        {"channel selection", false, {"p.xml", "rec.raw"}, {{"no_channels", "3"}}, 1, "", "Parameters Loaded"},
        {"no segment", false, {"p.xml", "rec.raw"}, {{"scan_threshold", "1e9"}}, 1, "", "HPF Data Loaded"},
        {"caught exception", true, {"p.xml", "rec.raw"}, {}, 1, "", "Quillcheck: rec.1.obr: missing"},
        {"explicit number keeps an older index", true, {"p.xml", "rec.raw", "1"}, {}, 1, "older index",
         "Quillcheck: rec.1.obr: 11 bytes, expected 11290"},
        {"explicit number, channel selection", false, {"p.xml", "rec.raw", "1"}, {{"no_channels", "3"}}, 1,
         "older index", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(c.hooked ? OMBREL_HOOKED_EXE : ombrel_exe(), 0, false);
        add_real_quillcheck(program);
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        write_file(work / "p.xml", example_parameters_with(c.parameters));
        if (!c.existing_index.empty()) write_file(work / "rec.1.obr", c.existing_index);

        std::vector<std::string> argv = {program.program()};
        if (c.hooked) argv.insert(argv.end(), {"13", "own"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_argv(program.program(), argv, work.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.console.empty()) {
            EXPECT_GE(find_line(lines_of(r.out), c.console, true), 0) << r.out;
        }
        for (const std::string& name : folder_listing(work.path())) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".obr") != 0) continue;
            EXPECT_EQ(name, "rec.1.obr") << "a claimed index is left behind";
            EXPECT_EQ(read_file(work / name), c.existing_index);
        }
    }
}

TEST(RunClaims, RunsStartedTogetherInOneFolderTakeDistinctNumbers) {
    constexpr int kRuns = 8;
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    // Each run has parameters of its own (a run moves its file away), told
    // apart by a comment.
    std::vector<std::string> parameters(kRuns);
    for (int k = 0; k < kRuns; ++k) {
        parameters[k] = read_file(work / "p.xml") + "<!-- run " + std::to_string(k) + " -->\n";
        write_file(work / ("p" + std::to_string(k) + ".xml"), parameters[k]);
    }
    std::vector<RunSpec> runs;
    for (int k = 0; k < kRuns; ++k) runs.push_back({{"p" + std::to_string(k) + ".xml", "rec.raw"}, work.path()});
    const std::vector<RunResult> results = run_together(ombrel_exe(), runs);

    std::set<int> numbers;
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const RunResult& r = results[k];
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string name = run_name_of(r);
        ASSERT_FALSE(name.empty()) << r.out;
        const int n = std::stoi(name.substr(4));
        numbers.insert(n);
        const std::string run = "rec." + std::to_string(n);
        EXPECT_EQ(name, run);
        const std::string index = read_file(work / (run + ".obr"));
        ASSERT_EQ(index.size(), 11290u);
        EXPECT_EQ(field(index, 1042), run + ".atim");
        EXPECT_EQ(field(index, 5138), run + ".xml");
        EXPECT_TRUE(fs::is_regular_file(work.path() / (run + ".atim")));
        EXPECT_EQ(read_file(work / (run + ".xml")), parameters[k]);
        EXPECT_FALSE(fs::exists(work.path() / ("p" + std::to_string(k) + ".xml")));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kRuns));
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), kRuns);
}

// Runs started together on one shared parameter file, as a batch script
// would start them, all complete, each with its own record of the
// parameters: the first to commit removes the file, each of the others finds
// it gone and says so. (The hooked program holds every run back until all
// have read the file, as runs that start together do.)
TEST(RunClaims, RunsSharingOneParameterFileAllComplete) {
    constexpr int kRuns = 4;
    TempFolder work, gathering;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    const std::string parameters = read_file(work / "p.xml");
    const std::vector<std::string> before = folder_listing(work.path());
    const ProgramFolder program(OMBREL_HOOKED_EXE);
    const std::string hooked = program.program();
    const std::vector<RunResult> results = run_together(
        hooked, std::vector<RunSpec>(kRuns, {{std::to_string(kRuns), "gather:" + gathering.path().string(), "p.xml",
                                              "rec.raw"},
                                             work.path()}));

    int removed = 0;
    std::vector<std::string> expected = before;
    std::erase(expected, "p.xml");
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const RunResult& r = results[k];
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(count_lines_starting(lines, "Success!"), 1);
        const std::string run = run_name_of(r);
        ASSERT_FALSE(run.empty()) << r.out;
        if (r.err.empty()) {
            ++removed;
        } else {
            EXPECT_EQ(r.err, "Cannot remove the parameter file p.xml: No such file or directory\n");
        }
        EXPECT_EQ(read_file(work / (run + ".xml")), parameters);
        EXPECT_EQ(field(read_file(work / (run + ".obr")), 5138), run + ".xml");
        expected.insert(expected.end(), {run + ".atim", run + ".obr", run + ".trail", run + ".xml"});
    }
    EXPECT_EQ(removed, 1);
    expected.push_back("UpdatedParameters.xml");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_listing(work.path()), expected);
}

// Runs given the same explicit number at once, each on its own recording of
// the same name and its own parameters, with their commits side by side and
// slowed: the commits take turns, so the folder ends with one complete set
// of files, every one of them from the same run. The files each run writes
// alone (in a folder of its own) tell the runs apart.
TEST(RunClaims, RunsWithTheSameExplicitNumberLeaveOneWholeSet) {
    constexpr int kRuns = 4;
    // Recordings on which a run finds motor units.
    constexpr int kSeeds[kRuns] = {1, 3, 5, 7};
    const std::vector<std::string> outputs = {"rec.1.atim", "rec.1.trail", "rec.1.obr", "rec.1.xml",
                                              "UpdatedParameters.xml"};
    // The inputs of run k in `folder`: d<k>/rec.raw and p<k>.xml.
    std::vector<std::string> parameters(kRuns);
    const auto write_inputs_of = [&](const TempFolder& folder, int k) {
        const std::string tag = std::to_string(k);
        fs::create_directory(folder.path() / ("d" + tag));
        const RunResult r = run_captured(tool_exe("ombrel-recwriter"),
                                         {"synthetic", "rec.raw", "--seconds", "3", "--seed", std::to_string(kSeeds[k])},
                                         (folder.path() / ("d" + tag)).string());
        ASSERT_EQ(r.status, 0) << r.err;
        // As write_run_inputs writes them, with a comment that the record
        // shows.
        parameters[k] = example_parameters_with(ParameterValues{{"padding", "100"}}) + "<!-- run " + tag + " -->\n";
        write_file(folder / ("p" + tag + ".xml"), parameters[k]);
    };
    const auto run_args = [](int k) {
        return std::vector<std::string>{"p" + std::to_string(k) + ".xml", "d" + std::to_string(k) + "/rec.raw", "1"};
    };

    // Each run alone.
    std::vector<std::unique_ptr<TempFolder>> alone;
    std::vector<RunSpec> runs;
    const ProgramFolder alone_program(ombrel_exe());
    for (int k = 0; k < kRuns; ++k) {
        alone.push_back(std::make_unique<TempFolder>());
        write_inputs_of(*alone[k], k);
        runs.push_back({run_args(k), alone[k]->path()});
    }
    for (const RunResult& r : run_together(alone_program.program(), runs)) ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 1; k < kRuns; ++k)
        ASSERT_NE(read_file(*alone[k] / "rec.1.atim"), read_file(*alone[0] / "rec.1.atim")) << "runs alike";

    // All of them in one folder.
    TempFolder work, gathering;
    for (int k = 0; k < kRuns; ++k) write_inputs_of(work, k);
    const ProgramFolder program(OMBREL_HOOKED_EXE);
    const std::string hooked = program.program();
    runs.clear();
    for (int k = 0; k < kRuns; ++k) {
        std::vector<std::string> args = {std::to_string(kRuns), "slow-commit:" + gathering.path().string()};
        for (const std::string& a : run_args(k)) args.push_back(a);
        runs.push_back({args, work.path()});
    }
    const std::vector<RunResult> results = run_together(hooked, runs);
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        const RunResult& r = results[k];
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }

    int last = -1;
    for (int k = 0; k < kRuns; ++k)
        if (read_file(work / "rec.1.xml") == parameters[k]) last = k;
    ASSERT_GE(last, 0) << "the record is no run's parameters";
    for (const std::string& name : outputs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(work / name), read_file(*alone[last] / name));
    }
    std::vector<std::string> expected = outputs;
    for (int k = 0; k < kRuns; ++k) expected.push_back("d" + std::to_string(k));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_listing(work.path()), expected);
}

}  // namespace
