// The run's outputs through the real program: a run on a synthetic recording
// and the example parameters leaves the template trail file, the firing-times
// file, the run index, "UpdatedParameters.xml" and the parameter record; a
// run that fails once it has begun to write leaves the folder as it was,
// while troubles after the commit fail nothing; an object another program
// puts under a temporary's name fails the run and stays; a parameter file
// that is the copy itself is refused before anything is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/driver_test_support.h"
#include "support/atim_file.h"
#include "support/foreign_object.h"
#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/trail_file.h"

namespace fs = std::filesystem;

namespace {

const std::string kMarker = "<scan_threshold>-1</scan_threshold>";

// Left in the working folder by earlier runs; a run that completes removes
// them, one that fails leaves them.
const char* const kScratchFiles[] = {"SimulatedBaseline.dat", "SummedMUAPs.dat"};

void write_scratch_files(const TempFolder& work) {
    for (const char* scratch : kScratchFiles) write_file(work / scratch, "scratch");
}

// The address space a run that would read /dev/zero whole is held to, so
// that it fails rather than takes the machine's memory. The sanitizers
// reserve far more address space than that up front: there the run goes
// without the limit (it refuses the file before reading it in any case).
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryLimit = 0;
#else
constexpr long kMemoryLimit = 2L << 30;
#endif

// The address sanitizer catches SIGSEGV, SIGBUS and SIGFPE itself, and the
// program leaves its handler in place so that the sanitizer build still
// reports them: there they end a run as the sanitizer ends it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerFaults = true;
#else
constexpr bool kSanitizerFaults = false;
#endif

// The example parameters under `parameter_name` and a synthetic recording
// "synthetic.raw" long enough for the automatic threshold.
std::string write_inputs(const TempFolder& work, const std::string& parameter_name) {
    // A 3 s recording is too short for the example's padding to give a
    // conclusive match (the run would end in utility maximization); with
    // a padding of 100 it goes through every stage.
    const std::string parameters = example_parameters_with(ParameterValues{{"padding", "100"}});
    write_file(work / parameter_name, parameters);
    RunResult r = run_captured(tool_exe("ombrel-recwriter"), {"synthetic", "synthetic.raw", "--seconds", "3"},
                               work.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    return parameters;
}

std::string field(const std::string& index, std::size_t offset) {
    std::string text = index.substr(offset, 1024);
    return text.substr(0, text.find('\0'));
}

// The offset of the run index's name field that holds the side file `name`
// ("synthetic.scan2", "synthetic.tvk1", ...).
std::size_t side_field_offset(const std::string& name) {
    const std::pair<const char*, std::size_t> fields[] = {
        {".tvk", 18}, {".seg", 6162}, {".scan", 7186}, {".chain", 8210}, {".res", 9234}};
    for (const auto& [word, offset] : fields)
        if (name.find(word) != std::string::npos) return offset;
    ADD_FAILURE() << name << " is no side file";
    return 0;
}

std::string after_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    int at = find_line(lines, prefix, true);
    return at < 0 ? std::string() : lines[at].substr(prefix.size());
}

TEST(RunOutputs, SetupRunWritesEveryOutput) {
    TempFolder work;
    const std::string parameters = write_inputs(work, "params.xml");
    ASSERT_NE(parameters.find(kMarker), std::string::npos);

    // The program as built, with the real validation utility beside it.
    RunResult r = run_captured(ombrel_exe(), {"params.xml", "synthetic.raw"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);

    // The console, from the outputs to the end of the run: the success is
    // announced once every output has taken its name.
    const std::string scan_file = after_prefix(lines, "scan file = ");
    const std::vector<std::string> tail = {
        "saving time file...",
        "ATIM file saved!",
        "OBR file = synthetic.1.obr",
        "tvk = synthetic.tvk1",
        "writing to OBR file; tvk = synthetic.tvk1",
        "atim = synthetic.1.atim",
        "relativePath: newFile.Write() called",
        "trail = synthetic.1.trail",
        "data = synthetic.raw",
        "parameter = params.xml",
        "tmp_param: synthetic.1.xml",
        "update_xml_filename: move \"params.xml\" \"synthetic.1.xml\"",
        "seg file = synthetic.seg1",
        "scan file = " + scan_file,
        "chain file = synthetic.chain1",
        "residual file = synthetic.res1",
    };
    int outputs = find_line(lines, "saving time file...");
    ASSERT_GE(outputs, 0);
    ASSERT_GE(lines.size(), outputs + tail.size() + 2);
    for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(lines[outputs + i], tail[i]);
    EXPECT_EQ(lines[outputs + tail.size()].rfind("Duration: ", 0), 0u);
    EXPECT_EQ(lines[outputs + tail.size() + 1], "Success!");
    EXPECT_EQ(count_lines_starting(lines, "Success!"), 1);

    // The motor units: whole 29-byte records, and the index counts the trains
    // the firing-times file holds.
    EXPECT_TRUE(fs::is_regular_file(work / "synthetic.1.atim"));
    const std::vector<AtimRecord> records = read_atim_file(work / "synthetic.1.atim");
    EXPECT_EQ(fs::file_size(work / "synthetic.1.atim"), 29u * records.size());
    ASSERT_FALSE(records.empty());
    const std::int32_t trains = static_cast<std::int32_t>(atim_trains(records).size());
    const std::string index = read_file(work / "synthetic.1.obr");
    ASSERT_EQ(index.size(), 11290u);
    std::string header("OMBR\x03\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 18);
    header[6] = static_cast<char>(trains & 0xff);
    header[7] = static_cast<char>((trains >> 8) & 0xff);
    EXPECT_EQ(index.substr(0, 18), header);
    EXPECT_EQ(field(index, 18), "synthetic.tvk1");
    EXPECT_EQ(field(index, 1042), "synthetic.1.atim");
    EXPECT_EQ(field(index, 2066), "synthetic.1.trail");
    EXPECT_EQ(field(index, 3090), "synthetic.raw");
    EXPECT_EQ(index.substr(4114, 1024), std::string(1024, '\0'));
    EXPECT_EQ(field(index, 5138), "synthetic.1.xml");
    EXPECT_EQ(field(index, 6162), "synthetic.seg1");
    EXPECT_EQ(field(index, 7186), fs::path(scan_file).filename().string());
    EXPECT_EQ(field(index, 8210), "synthetic.chain1");
    EXPECT_EQ(field(index, 9234), "synthetic.res1");
    EXPECT_EQ(index.substr(10258, 8), std::string(8, '\0'));
    EXPECT_EQ(field(index, 10266), "v46");

    // The threshold the segmentation printed replaces the automatic marker.
    const std::string threshold = after_prefix(lines, "Final Segmentation Thresold is ");
    ASSERT_FALSE(threshold.empty());
    std::string updated = parameters;
    updated.replace(updated.find(kMarker), kMarker.size(), "<scan_threshold>" + threshold + "</scan_threshold>");
    EXPECT_EQ(read_file(work / "UpdatedParameters.xml"), updated);
    EXPECT_FALSE(fs::exists(work / "params.xml"));
    EXPECT_EQ(read_file(work / "synthetic.1.xml"), parameters);

    // The trail file: its count and whole records, as many of each checked
    // id as the trail check counted.
    const std::string trail = read_file(work / "synthetic.1.trail");
    const ParsedTrail parsed = parse_trail(trail);
    EXPECT_TRUE(parsed.whole);
    int checked = 0;
    EXPECT_EQ(trail_check_mismatches(r.out, parsed, checked), "");

    // The validation utility ran and found every file.
    EXPECT_GE(find_line(lines, "Quillcheck: synthetic.1.trail: present, " + std::to_string(trail.size()) + " bytes"),
              0);
    EXPECT_GE(find_line(lines, "Quillcheck: all checks passed"), 0);
    EXPECT_EQ(r.err, "");
}

// The console of utility maximization, from "\t Utility Maximization" to
// "saving time file..." (both excluded), with the elapsed time of its one elapsed-time
// line blanked out.
std::vector<std::string> stage_console(const std::vector<std::string>& lines) {
    const int begin = find_line(lines, "\t Utility Maximization");
    const int end = find_line(lines, "saving time file...");
    EXPECT_GE(begin, 0);
    EXPECT_GT(end, begin);
    std::vector<std::string> stage;
    if (begin < 0 || end <= begin) return stage;
    const std::string elapsed = "\t\t\t\t***Duration So Far: ";
    for (int i = begin + 1; i < end; ++i)
        stage.push_back(lines[i].rfind(elapsed, 0) == 0 ? elapsed + "*" : lines[i]);
    return stage;
}

// Utility maximization's analysis by synthesis feeds nothing that follows
// it: the run without it (the hooked program's test-only switch) writes the
// same files, byte for byte, and the same stage console. That console holds
// only the candidate file's loading line, one elapsed-time line and the
// removal lines.
TEST(RunOutputs, AnalysisBySynthesisChangesNoOutput) {
    ProgramFolder program(OMBREL_HOOKED_EXE);
    struct Run {
        TempFolder work;
        RunResult result;
    };
    Run with, without;
    for (auto [run, kind] : {std::pair{&with, "none"}, std::pair{&without, "no-synthesis"}}) {
        write_inputs(run->work, "params.xml");
        run->result = run_captured(program.program(), {"0", kind, "params.xml", "synthetic.raw"}, run->work.path());
        ASSERT_EQ(run->result.status, 0) << kind << run->result.err;
    }

    const std::vector<std::string> files = folder_listing(with.work.path());
    ASSERT_EQ(folder_listing(without.work.path()), files);
    EXPECT_NE(std::find(files.begin(), files.end(), "synthetic.1.atim"), files.end());
    for (const std::string& name : files)
        EXPECT_EQ(read_file(with.work / name), read_file(without.work / name)) << name;

    const std::vector<std::string> stage = stage_console(lines_of(with.result.out));
    EXPECT_EQ(stage_console(lines_of(without.result.out)), stage);
    int elapsed = 0;
    for (const std::string& line : stage) {
        if (line == "\t\t\t\t***Duration So Far: *") {
            ++elapsed;
        } else {
            EXPECT_TRUE(line == "Loading from IDSes__.dat ..." || line.rfind("LOW MFR removing MU#", 0) == 0 ||
                        line.rfind("FAKE removing MU#", 0) == 0)
                << line;
        }
    }
    EXPECT_EQ(elapsed, 1);
}

// The program is deterministic: the same inputs in two fresh working folders
// give the same files, byte for byte, motor units included.
TEST(RunOutputs, TwoRunsOnTheSameInputsWriteTheSameBytes) {
    TempFolder first, second;
    write_inputs(first, "params.xml");
    write_file(second / "params.xml", read_file(first / "params.xml"));
    write_file(second / "synthetic.raw", read_file(first / "synthetic.raw"));
    for (const TempFolder* work : {&first, &second}) {
        const RunResult r = run_captured(ombrel_exe(), {"params.xml", "synthetic.raw"}, work->path());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_FALSE(read_atim_file(first / "synthetic.1.atim").empty());
    for (const char* name : {"synthetic.1.atim", "synthetic.1.trail", "synthetic.1.obr", "UpdatedParameters.xml",
                             "synthetic.1.xml"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::is_regular_file(first / name));
        ASSERT_TRUE(fs::is_regular_file(second / name));
        EXPECT_EQ(read_file(first / name), read_file(second / name));
    }
}

TEST(RunOutputs, ParameterFileNameIsNeverGivenToAShell) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    const std::string odd = "my \"odd\" params; $(touch Z) `touch Z2` & touch Z3.xml";
    const std::string parameters = write_inputs(work, odd);
    RunResult r = run_captured(program.program(), {odd, "synthetic.raw"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(find_line(lines_of(r.out), "update_xml_filename: move \"" + odd + "\" \"synthetic.1.xml\""), 0);
    EXPECT_FALSE(fs::exists(work / odd));
    EXPECT_EQ(read_file(work / "synthetic.1.xml"), parameters);
    for (const std::string& folder : {work.path().string(), program.folder()}) {
        for (const char* name : {"Z", "Z2", "Z3"}) EXPECT_FALSE(fs::exists(folder + "/" + name)) << folder;
    }
}

// A run that completed in `work`: the folder holds what it held `before`
// (less the parameter file "params.xml" unless it `stays`) and the five
// files of run 1, no more; the record and "UpdatedParameters.xml" are made
// from `parameters`; "Success!" is printed unless the standard output was
// lost.
void expect_complete_run(const TempFolder& work, const std::vector<std::string>& before,
                         const std::string& parameters, bool stays, const std::string& out, bool output_lost) {
    const std::vector<std::string> outputs = {"synthetic.1.atim", "synthetic.1.trail", "synthetic.1.obr",
                                              "synthetic.1.xml", "UpdatedParameters.xml"};
    std::vector<std::string> expected = before;
    if (!stays) std::erase(expected, "params.xml");
    // The scratch files of earlier runs go with a run that completes.
    for (const char* scratch : kScratchFiles) std::erase(expected, scratch);
    expected.insert(expected.end(), outputs.begin(), outputs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_listing(work.path()), expected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work.path() / "synthetic.1.xml")));
    EXPECT_EQ(read_file(work / "synthetic.1.xml"), parameters);
    const std::string updated = read_file(work / "UpdatedParameters.xml");
    const std::size_t open = updated.find("<scan_threshold>");
    const std::size_t close = updated.find("</scan_threshold>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
    std::string expected_updated = parameters;
    expected_updated.replace(expected_updated.find(kMarker), kMarker.size(), updated.substr(open, close + 17 - open));
    EXPECT_EQ(updated, expected_updated);
    const std::string index = read_file(work / "synthetic.1.obr");
    ASSERT_EQ(index.size(), 11290u);
    EXPECT_EQ(field(index, 5138), "synthetic.1.xml");
    EXPECT_FALSE(read_atim_file(work / "synthetic.1.atim").empty());
    EXPECT_TRUE(parse_trail(read_file(work / "synthetic.1.trail")).whole);
    if (!output_lost) {
        EXPECT_EQ(count_lines_starting(lines_of(out), "Success!"), 1);
    }
}

// Every way a run can fail once it has begun to write: an output's name taken
// by a folder (found when the outputs take their names), an output that is a
// link to a full device (found as it is written), files that cannot grow past
// a size limit, the direct end with status 255 of a run without trains, a
// signal (every one whose default action ends the process). None of them is
// announced as a success, and each leaves the folder as it was: no output, no
// temporary file, no claimed index, the parameter file in its place with its
// content, and the scratch files of earlier runs still there.
//
// Inputs and outputs that are not files (a FIFO, a folder, a link to
// /dev/zero) are refused before the run starts, each run under a time limit
// (and, for /dev/zero, a memory limit) so that a run that would wait or grow
// without end fails the test instead of holding it.
//
// And the troubles that must not fail a run (the rows marked `completes`,
// which also remove the scratch files): a signal once the commit has begun,
// a standard output whose reader has gone,
// a parameter file on another file system, behind a link, or edited during
// the run, a FIFO under a side file's name (which only takes its number).
// Each ends with 0 and the whole set of files, the record holding the
// parameters as the run read them, nothing else left behind.
TEST(RunOutputs, AFailedRunLeavesTheFolderAsItWas) {
    enum class Fault {
        fifo, late_fifo, link_to_zero, folder, full_device, size_limit, no_train, signal,
        closed_stdout, parameters_elsewhere, parameters_link, parameters_edited
    };
    // Where `name` goes on the command line, if anywhere.
    enum class Given { no, as_parameter_file, as_data_file };
    // Steps where the hooked program acts besides 5 to 31: in the commit,
    // once the first output has its name; just before the validation run.
    constexpr int kInCommit = -1;
    constexpr int kBeforeValidation = 32;
    struct Case {
        Fault fault;
        std::string name;  // the output or input in the way, the signal sent, or ""
        int step;          // where the hooked program acts (no train, signal, stdout, edit)
        bool explicit_number;
        int status;
        std::vector<std::string> err_starts;  // the lines of the standard error stream, each by its start
        bool more_lines = false;              // further lines may follow them
        bool completes = false;               // the run completes (status 0)
        Given given = Given::no;
        bool before_start = false;  // refused before the run starts: no validation run
        std::string side_name = "";  // a completed run's index names this side file
    };
    const std::string exception = "Exception: File I/O error";
    const std::string premature = "Premature termination";
    const std::string not_file = ", not a regular file";
    const std::string not_output = " in the working folder is a FIFO, not a file or a device; remove it and run again";
    const std::vector<Case> cases = {
        {Fault::fifo, "p.xml", 0, false, 1, {"The parameter file p.xml is a FIFO" + not_file}, false, false,
         Given::as_parameter_file, true},
        {Fault::folder, "p.xml", 0, false, 1, {"The parameter file p.xml is a folder" + not_file}, false, false,
         Given::as_parameter_file, true},
        {Fault::fifo, "s.raw", 0, false, 1, {"The data file s.raw is a FIFO" + not_file}, false, false, Given::as_data_file,
         true},
        {Fault::folder, "s.raw", 0, false, 1, {"The data file s.raw is a folder" + not_file}, false, false,
         Given::as_data_file, true},
        {Fault::fifo, "IDSes__.dat", 0, false, 1, {"The candidate file IDSes__.dat is a FIFO" + not_file}, false, false,
         Given::no, true},
        {Fault::folder, "IDSes__.dat", 0, false, 1, {"The candidate file IDSes__.dat is a folder" + not_file},
         false, false, Given::no, true},
        {Fault::link_to_zero, "IDSes__.dat", 0, false, 1,
         {"The candidate file IDSes__.dat is a character device" + not_file}, false, false, Given::no, true},
        {Fault::fifo, "thresholds.dat", 0, false, 1, {"The threshold file thresholds.dat is a FIFO" + not_file},
         false, false, Given::no, true},
        {Fault::folder, "thresholds.dat", 0, false, 1,
         {"The threshold file thresholds.dat is a folder" + not_file}, false, false, Given::no, true},
        {Fault::link_to_zero, "thresholds.dat", 0, false, 1,
         {"The threshold file thresholds.dat is a character device" + not_file}, false, false, Given::no, true},
        {Fault::fifo, "synthetic.1.atim", 0, true, 1, {"The output synthetic.1.atim" + not_output}, false, false, Given::no,
         true},
        {Fault::fifo, "synthetic.1.trail", 0, true, 1, {"The output synthetic.1.trail" + not_output}, false, false,
         Given::no, true},
        {Fault::fifo, "synthetic.1.obr", 0, true, 1, {"The output synthetic.1.obr" + not_output}, false, false, Given::no,
         true},
        {Fault::fifo, "synthetic.1.xml", 0, true, 1, {"The output synthetic.1.xml" + not_output}, false, false, Given::no,
         true},
        // Its one fixed name stops every run in the folder, numbered or not.
        {Fault::fifo, "UpdatedParameters.xml", 0, false, 1, {"The output UpdatedParameters.xml" + not_output},
         false, false, Given::no, true},
        // A FIFO made once the run has checked its files (the hooked program
        // makes it before the step) is refused where the file is read or
        // written.
        {Fault::late_fifo, "IDSes__.dat", 24, false, 1,
         {"The candidate file IDSes__.dat is a FIFO" + not_file, exception, premature}},
        {Fault::late_fifo, "thresholds.dat", 25, false, 1,
         {"The threshold file thresholds.dat is a FIFO" + not_file, exception, premature}},
        {Fault::late_fifo, "synthetic.1.atim", 28, true, 1,
         {"Cannot write the firing-times file synthetic.1.atim: it is a FIFO, not a file or a device", exception,
          premature}},
        {Fault::late_fifo, "UpdatedParameters.xml", 28, false, 1,
         {"Cannot write UpdatedParameters.xml from the parameter file params.xml: it is a FIFO, not a file or a "
          "device"}},
        {Fault::folder, "synthetic.1.trail", 0, true, 1,
         {"Cannot rename synthetic.1.trail.tmp1 to synthetic.1.trail: Is a directory"}},
        {Fault::folder, "synthetic.1.atim", 0, true, 1,
         {"Cannot rename synthetic.1.atim.tmp1 to synthetic.1.atim: Is a directory"}},
        {Fault::folder, "synthetic.1.obr", 0, true, 1,
         {"Cannot rename synthetic.1.obr.tmp1 to synthetic.1.obr: Is a directory"}},
        {Fault::folder, "UpdatedParameters.xml", 0, false, 1,
         {"Cannot rename UpdatedParameters.xml.tmp1 to UpdatedParameters.xml: Is a directory"}},
        {Fault::folder, "synthetic.1.xml", 0, true, 1,
         {"Cannot rename synthetic.1.xml.tmp1 to synthetic.1.xml: Is a directory"}},
        {Fault::full_device, "synthetic.1.trail", 0, true, 1,
         {"Cannot write the template trail file synthetic.1.trail: write error: No space left on device"}},
        {Fault::full_device, "synthetic.1.atim", 0, true, 1,
         {"Cannot write the firing-times file synthetic.1.atim: write error: No space left on device", exception,
          premature}},
        {Fault::full_device, "synthetic.1.obr", 0, true, 1,
         {"Cannot write the run index file synthetic.1.obr: write error: No space left on device", exception,
          premature}},
        {Fault::full_device, "UpdatedParameters.xml", 0, false, 1,
         {"Cannot write UpdatedParameters.xml from the parameter file params.xml: write error: No space left on "
          "device"}},
        // The first file to outgrow the limit is the trail file's temporary.
        {Fault::size_limit, "", 0, false, 1,
         {"Cannot write the template trail file synthetic.1.trail: write error: File too large"}, true},
        // Utility maximization ends the process when no train can be seeded.
        {Fault::no_train, "", 25, false, 255, {}},
        {Fault::signal, "SIGHUP", 13, false, 128 + SIGHUP, {}},
        {Fault::signal, "SIGTERM", 25, false, 128 + SIGTERM, {}},
        {Fault::signal, "SIGINT", 29, true, 128 + SIGINT, {}},
        {Fault::signal, "SIGXFSZ", 29, false, 128 + SIGXFSZ, {}},
        // Every other signal whose default action ends the process does the
        // same: the asynchronous ones, the real-time ones and the faults,
        // once the claim is made, and a few once the outputs are staged.
        {Fault::signal, "SIGQUIT", 31, false, 128 + SIGQUIT, {}},
        {Fault::signal, "SIGUSR1", 13, false, 128 + SIGUSR1, {}},
        {Fault::signal, "SIGUSR2", 13, false, 128 + SIGUSR2, {}},
        {Fault::signal, "SIGALRM", 13, false, 128 + SIGALRM, {}},
        {Fault::signal, "SIGVTALRM", 13, false, 128 + SIGVTALRM, {}},
        {Fault::signal, "SIGPROF", 13, false, 128 + SIGPROF, {}},
        {Fault::signal, "SIGPWR", 13, false, 128 + SIGPWR, {}},
        {Fault::signal, "SIGXCPU", 13, false, 128 + SIGXCPU, {}},
        {Fault::signal, "SIGIO", 13, false, 128 + SIGIO, {}},
        {Fault::signal, "SIGSTKFLT", 13, false, 128 + SIGSTKFLT, {}},
        {Fault::signal, "SIGRTMIN", 29, true, 128 + SIGRTMIN, {}},
        {Fault::signal, "SIGRTMAX", 13, false, 128 + SIGRTMAX, {}},
        {Fault::signal, "SIGABRT", 31, true, 128 + SIGABRT, {}},
        {Fault::signal, "SIGSEGV", 13, false, 128 + SIGSEGV, {}},
        {Fault::signal, "SIGBUS", 13, false, 128 + SIGBUS, {}},
        {Fault::signal, "SIGFPE", 13, false, 128 + SIGFPE, {}},
        {Fault::signal, "SIGILL", 13, false, 128 + SIGILL, {}},
        {Fault::signal, "SIGTRAP", 13, false, 128 + SIGTRAP, {}},
        {Fault::signal, "SIGSYS", 13, false, 128 + SIGSYS, {}},
        // The run completes.
        {Fault::signal, "SIGTERM", kBeforeValidation, false, 0,
         {"Signal 15 received after the run's files were in place; the run is complete"}, false, true},
        {Fault::signal, "SIGINT", kInCommit, true, 0,
         {"Signal 2 received after the run's files were in place; the run is complete"}, false, true},
        {Fault::signal, "SIGHUP", kInCommit, false, 0,
         {"Signal 1 received after the run's files were in place; the run is complete"}, false, true},
        {Fault::signal, "SIGUSR1", kInCommit, false, 0,
         {"Signal 10 received after the run's files were in place; the run is complete"}, false, true},
        {Fault::signal, "SIGRTMAX", kBeforeValidation, true, 0,
         {"Signal " + std::to_string(SIGRTMAX) + " received after the run's files were in place; the run is complete"},
         false, true},
        {Fault::closed_stdout, "", 5, false, 0, {}, false, true},
        {Fault::closed_stdout, "", 25, true, 0, {}, false, true},
        {Fault::parameters_elsewhere, "", 0, false, 0, {}, false, true},
        {Fault::parameters_link, "", 0, false, 0, {}, false, true},
        {Fault::parameters_edited, "", 25, false, 0,
         {"The parameter file params.xml changed during the run and stays where it is; synthetic.1.xml holds the "
          "parameters the run used"},
         false, true},
        // A FIFO under a side file's name, before the run or made before the
        // step that makes the names, only takes its number: the index names
        // the next one.
        {Fault::fifo, "synthetic.scan1", 0, false, 0, {}, false, true, Given::no, false, "synthetic.scan2"},
        {Fault::fifo, "synthetic.chain1", 0, false, 0, {}, false, true, Given::no, false, "synthetic.chain2"},
        {Fault::fifo, "synthetic.seg1", 0, true, 0, {}, false, true, Given::no, false, "synthetic.seg2"},
        {Fault::fifo, "synthetic.res1", 0, false, 0, {}, false, true, Given::no, false, "synthetic.res2"},
        {Fault::fifo, "synthetic.tvk1", 0, false, 0, {}, false, true, Given::no, false, "synthetic.tvk2"},
        {Fault::late_fifo, "synthetic.chain1", 27, false, 0, {}, false, true, Given::no, false, "synthetic.chain2"},
    };
    // A parameter file on another file system than the working folder, when
    // there is one.
    const fs::path elsewhere = fs::path("/dev/shm") / ("ombrel-test-" + std::to_string(::getpid()) + ".xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.fault)) + " at " + std::to_string(c.step));
        if (c.fault == Fault::signal && kSanitizerFaults &&
            (c.name == "SIGSEGV" || c.name == "SIGBUS" || c.name == "SIGFPE")) {
            std::cout << "[ NOTE     ] " << c.name << " is the sanitizer's: row left out\n";
            continue;
        }
        const bool hooked = c.fault == Fault::no_train || c.fault == Fault::signal ||
                            c.fault == Fault::closed_stdout || c.fault == Fault::parameters_edited ||
                            c.fault == Fault::late_fifo;
        ProgramFolder program(hooked ? OMBREL_HOOKED_EXE : ombrel_exe());
        TempFolder work;
        const std::string parameters = write_inputs(work, "params.xml");
        std::string parameter_path = "params.xml";
        if (c.fault == Fault::fifo) {
            ASSERT_EQ(::mkfifo((work / c.name).c_str(), 0600), 0);
        } else if (c.fault == Fault::link_to_zero) {
            fs::create_symlink("/dev/zero", work.path() / c.name);
        } else if (c.fault == Fault::full_device) {
            fs::create_symlink("/dev/full", work.path() / c.name);
        } else if (c.fault == Fault::folder) {
            fs::create_directory(work.path() / c.name);
            write_file(work / (c.name + "/keep"), "k");
        } else if (c.fault == Fault::parameters_elsewhere) {
            struct stat shm {}, here {};
            if (::stat("/dev/shm", &shm) != 0 || ::stat(work.path().c_str(), &here) != 0 ||
                shm.st_dev == here.st_dev) {
                std::cout << "[ NOTE     ] no /dev/shm on another file system: row left out\n";
                continue;
            }
            write_file(elsewhere.string(), parameters);
            fs::remove(work.path() / "params.xml");
            parameter_path = elsewhere.string();
        } else if (c.fault == Fault::parameters_link) {
            // conf/params.xml -> p.xml, a link relative to its own folder.
            fs::create_directory(work.path() / "conf");
            fs::rename(work.path() / "params.xml", work.path() / "conf/p.xml");
            fs::create_symlink("p.xml", work.path() / "conf/params.xml");
            parameter_path = "conf/params.xml";
        }
        write_scratch_files(work);
        std::vector<std::string> before = folder_listing(work.path());
        if (c.fault == Fault::late_fifo) {
            before.push_back(c.name);  // the hook's, which stays
            std::sort(before.begin(), before.end());
        }

        std::vector<std::string> argv = {program.program()};
        const std::string step = c.step == kInCommit ? "commit" : std::to_string(c.step);
        if (c.fault == Fault::no_train) argv.insert(argv.end(), {step, "seed"});
        if (c.fault == Fault::signal) argv.insert(argv.end(), {step, c.name});
        if (c.fault == Fault::closed_stdout) argv.insert(argv.end(), {step, "close-stdout"});
        if (c.fault == Fault::parameters_edited) argv.insert(argv.end(), {step, "edit-parameters"});
        if (c.fault == Fault::late_fifo) argv.insert(argv.end(), {step, "mkfifo=" + c.name});
        argv.push_back(c.given == Given::as_parameter_file ? c.name : parameter_path);
        argv.push_back(c.given == Given::as_data_file ? c.name : "synthetic.raw");
        if (c.explicit_number) argv.push_back("1");
        RunResult r;
        if (c.fault == Fault::size_limit) {
            r = run_argv_with_file_size_limit(program.program(), argv, work.path(), 8192);
        } else if (c.fault == Fault::fifo || c.fault == Fault::late_fifo || c.fault == Fault::link_to_zero) {
            r = run_argv_limited(program.program(), argv, work.path(), kMemoryLimit, 60);
        } else {
            r = run_argv(program.program(), argv, work.path());
        }
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> err = lines_of(r.err);
        if (c.more_lines) {
            ASSERT_GE(err.size(), c.err_starts.size()) << r.err;
        } else {
            ASSERT_EQ(err.size(), c.err_starts.size()) << r.err;
        }
        for (std::size_t i = 0; i < c.err_starts.size(); ++i) EXPECT_EQ(err[i].rfind(c.err_starts[i], 0), 0u) << err[i];
        if (c.completes) {
            expect_complete_run(work, before, parameters, c.fault == Fault::parameters_edited, r.out,
                                c.fault == Fault::closed_stdout);
            EXPECT_TRUE(program.stub_started());
            if (!c.side_name.empty()) {
                EXPECT_EQ(field(read_file(work / "synthetic.1.obr"), side_field_offset(c.side_name)), c.side_name);
                EXPECT_EQ(fs::symlink_status(work / c.name).type(), fs::file_type::fifo);
            }
            if (c.fault == Fault::parameters_elsewhere) {
                EXPECT_FALSE(fs::exists(elsewhere));
                fs::remove(elsewhere);
            } else if (c.fault == Fault::parameters_link) {
                EXPECT_EQ(folder_listing((work.path() / "conf").string()), std::vector<std::string>{"p.xml"});
                EXPECT_EQ(read_file(work / "conf/p.xml"), parameters);
            } else if (c.fault == Fault::parameters_edited) {
                EXPECT_EQ(read_file(work / "params.xml"), parameters + "<!-- edited during the run -->\n");
            }
            continue;
        }
        EXPECT_EQ(r.out.find("Success!"), std::string::npos);
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_EQ(read_file(work / "params.xml"), parameters);
        // A run that ends normally still ends with its validation and both
        // timers.
        if (c.before_start) {
            EXPECT_FALSE(program.stub_started());
            EXPECT_EQ(r.out.find("Starting Setup Actions"), std::string::npos);
        } else if (c.status == 1 && c.fault != Fault::size_limit) {
            EXPECT_TRUE(program.stub_started());
            EXPECT_EQ(count_lines_starting(lines_of(r.out), "Duration: "), 2);
        }
    }
}

// The runs that stop early with a file of their own in the way: the error
// file that says why the run stopped, or the parameter file's DTD. A FIFO
// under such a name is never opened (each run is held to a time limit, so
// that one that would wait fails the test instead of holding it): the error
// file's text goes to the standard error stream with the reason, and the
// DTD is refused as a missing one is. A link under an error file's name is
// replaced by a regular file holding the text; what it leads to stays as it
// was. The numbered no-segment error file passes over whatever stands under
// a number. Each run ends with status 1, without outputs, the folder as it
// was but for the error file written.
TEST(RunOutputs, AnErrorFileOrADtdInTheWayNeverHoldsTheRunUp) {
    enum class Stop { missing_parameters, channel_mismatch, no_segment, dtd };
    enum class Obstacle { fifo, link, dangling_link };
    struct Case {
        Stop stop;
        Obstacle obstacle;
        std::string name;     // what stands in the way
        std::string written;  // the error file written ("" none)
    };
    const std::string not_found = "synthetic_file_not_found.txt";
    const std::string selection = "synthetic_channel_selection_error.txt";
    const std::vector<Case> cases = {
        {Stop::missing_parameters, Obstacle::fifo, not_found, ""},
        {Stop::missing_parameters, Obstacle::link, not_found, not_found},
        {Stop::missing_parameters, Obstacle::dangling_link, not_found, not_found},
        {Stop::channel_mismatch, Obstacle::fifo, selection, ""},
        {Stop::channel_mismatch, Obstacle::link, selection, selection},
        {Stop::no_segment, Obstacle::fifo, "synthetic.threshold_error1", "synthetic.threshold_error2"},
        {Stop::no_segment, Obstacle::link, "synthetic.threshold_error1", "synthetic.threshold_error2"},
        {Stop::dtd, Obstacle::fifo, "params.dtd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(static_cast<int>(c.obstacle)));
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_inputs(work, "params.xml");
        std::string parameter_path = "params.xml";
        std::string text;  // of the error file
        if (c.stop == Stop::missing_parameters) {
            parameter_path = "missing.xml";
            text = " Parameter File \" missing.xml \"does not exist.\n Exiting the Ombrel Program\n";
        } else if (c.stop == Stop::channel_mismatch) {
            write_file(work / "params.xml", example_parameters_with(ParameterValues{{"no_channels", "3"}}));
            text = " Error! \n The entered no of active channels do not match ...\n to the entered value of total no of "
                   "active channels \n \n Entered Value of Total No of channels = 3 \n No of Channels entered as "
                   "active = 4\n";
        } else if (c.stop == Stop::no_segment) {
            write_file(work / "params.xml",
                       example_parameters_with(ParameterValues{{"padding", "100"}, {"scan_threshold", "40000"}}));
            text = " Errror .. no Segments found..exiting...Scan_threshold too high .. 40000\n";
        } else {
            // The example's declarations in a DTD of their own, named by the
            // parameter file.
            std::string parameters = read_file(work / "params.xml");
            const std::size_t open = parameters.find("<!DOCTYPE parameters [");
            const std::size_t close = parameters.find("]>", open);
            ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
            parameters.replace(open, close + 2 - open, "<!DOCTYPE parameters SYSTEM \"params.dtd\">");
            write_file(work / "params.xml", parameters);
        }
        write_file(work / "victim.txt", "the victim's own text\n");
        if (c.obstacle == Obstacle::fifo) {
            ASSERT_EQ(::mkfifo((work / c.name).c_str(), 0600), 0);
        }
        if (c.obstacle == Obstacle::link) fs::create_symlink("victim.txt", work.path() / c.name);
        if (c.obstacle == Obstacle::dangling_link) fs::create_symlink("nowhere.txt", work.path() / c.name);
        std::vector<std::string> after = folder_listing(work.path());
        if (!c.written.empty() && c.written != c.name) {
            after.push_back(c.written);
            std::sort(after.begin(), after.end());
        }

        const RunResult r = run_argv_limited(program.program(), {program.program(), parameter_path, "synthetic.raw"},
                                             work.path(), kMemoryLimit, 60);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out.find("Success!"), std::string::npos);
        if (c.stop == Stop::dtd) {
            const std::vector<std::string> err = lines_of(r.err);
            ASSERT_EQ(err.size(), 4u) << r.err;
            EXPECT_EQ(err[0], "The external entity " + (work / c.name) + " is a FIFO, not a regular file");
            EXPECT_EQ(err[1].rfind("XMLException: ", 0), 0u) << err[1];
            EXPECT_EQ(err[2], "Exception: Parameter file is not properly formatted");
            EXPECT_EQ(err[3], "Premature termination");
        } else if (c.written.empty()) {
            EXPECT_EQ(r.err, "Cannot write the error file " + c.name + ": it is a FIFO, not a file or a device\n" + text);
        } else {
            // A channel selection error says on the error stream where its
            // file is; the numbered file says which number it took.
            const std::string said = c.stop == Stop::channel_mismatch ? "Channel selection error: see " + c.written + "\n"
                                     : c.stop == Stop::no_segment      ? "Threshold error: see " + c.written + "\n"
                                                                       : "";
            EXPECT_EQ(r.err, said);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work / c.written)));
            EXPECT_EQ(read_file(work / c.written), text);
        }
        EXPECT_EQ(folder_listing(work.path()), after);
        EXPECT_EQ(read_file(work / "victim.txt"), "the victim's own text\n");
        if (c.obstacle == Obstacle::fifo) {
            EXPECT_EQ(fs::symlink_status(work / c.name).type(), fs::file_type::fifo);
        }
        if (c.obstacle == Obstacle::link && c.written != c.name) {
            EXPECT_TRUE(fs::is_symlink(work / c.name));
        }
    }
}

// Every file of a folder with its content.
std::map<std::string, std::string> contents_of(const TempFolder& work) {
    std::map<std::string, std::string> files;
    for (const std::string& name : folder_listing(work.path())) files[name] = read_file(work / name);
    return files;
}

// A commit that fails part way over an older set of run 1 (an explicit
// rerun): each output that took its name is removed again and the older
// file it replaced comes back; an older file that cannot come back stays
// under the name it was kept aside as, and the line says where. Nothing of
// the run is left, and the scratch files stay. The hooked program makes a
// rename of the commit fail (as a file system that fails it would), or
// throws once the K-th output has its name. Every output has an older file
// to keep aside first, so the renames go: 1 and 2 the trail file, 3 and 4
// the firing-times file, 5 and 6 "UpdatedParameters.xml", 7 and 8 the
// record, 9 and 10 the index; then the undo's.
TEST(RunOutputs, AFailedCommitPutsTheOlderFilesBack) {
    struct Case {
        std::string step;  // the hooked program's
        std::string kind;
        std::vector<std::string> err;
        std::string kept;  // the older file left under its kept-aside name "<name>.tmp2" ("" = none)
    };
    const std::string eio = "Input/output error";
    const auto kept_line = [&eio](const std::string& name) {
        return "Cannot put " + name + " back from " + name + ".tmp2: " + eio + "; the older " + name +
               " is kept as " + name + ".tmp2";
    };
    const std::vector<std::string> thrown = {"Exception: An invalid state occurred", "Premature termination"};
    const std::vector<Case> cases = {
        {"0", "rename-error=4-5:5",
         {"Cannot rename synthetic.1.atim.tmp1 to synthetic.1.atim: " + eio, kept_line("synthetic.1.atim")},
         "synthetic.1.atim"},
        {"0", "rename-error=10-11:5",
         {"Cannot rename synthetic.1.obr.tmp1 to synthetic.1.obr: " + eio, kept_line("synthetic.1.obr")},
         "synthetic.1.obr"},
        {"0", "rename-error=7:5",
         {"Cannot keep synthetic.1.xml aside while the run's files take their names: " + eio}, ""},
        {"commit:1", "own", thrown, ""},
        {"commit:2", "own", thrown, ""},
        {"commit:3", "own", thrown, ""},
        {"commit:4", "own", thrown, ""},
        {"commit:5", "own", thrown, ""},
    };
    const std::map<std::string, std::string> older = {
        {"synthetic.1.atim", "older atim"},   {"synthetic.1.trail", "older trail"},
        {"synthetic.1.obr", "older index"},   {"synthetic.1.xml", "older record"},
        {"UpdatedParameters.xml", "older updated"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + " " + c.kind);
        ProgramFolder program(OMBREL_HOOKED_EXE);
        TempFolder work;
        write_inputs(work, "params.xml");
        for (const auto& [name, content] : older) write_file(work / name, content);
        write_scratch_files(work);
        std::map<std::string, std::string> expected = contents_of(work);
        if (!c.kept.empty()) {
            expected[c.kept + ".tmp2"] = expected[c.kept];
            expected.erase(c.kept);
        }

        const RunResult r = run_argv_limited(
            program.program(), {program.program(), c.step, c.kind, "params.xml", "synthetic.raw", "1"}, work.path(),
            0, 300);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_of(r.err), c.err);
        EXPECT_EQ(r.out.find("Success!"), std::string::npos);
        EXPECT_EQ(contents_of(work), expected);
    }
}

// Whether a run held by the hooked program's gate has arrived there, waiting
// at most `seconds`.
bool arrived_at_gate(const TempFolder& gate, int seconds) {
    for (int tenths = 0; tenths < 10 * seconds; ++tenths) {
        if (!fs::is_empty(gate.path())) return true;
        ::usleep(100000);
    }
    return false;
}

// A run never takes another run's files. An automatic run claims run 1 and
// is held once its outputs wait for the commit; meanwhile a run given the
// number 1 completes, and its index replaces the claim. Stopped then by
// SIGTERM, the automatic run removes its own files and leaves the other
// run's set whole; let go on, it takes run 2, with a whole set of its own
// (the same files the other run wrote, named for run 2), and says so, while
// set 1 stays as the other run left it. And a run whose parameter file is
// run 1's record, beside run 1's index, becomes run 2 and leaves the record
// where it is, saying so.
TEST(RunOutputs, ARunNeverTakesAnotherRunsFiles) {
    enum class Then { stopped, completes, record_as_parameters };
    for (const Then then : {Then::stopped, Then::completes, Then::record_as_parameters}) {
        SCOPED_TRACE(static_cast<int>(then));
        ProgramFolder hooked(OMBREL_HOOKED_EXE);
        ProgramFolder plain(ombrel_exe());
        TempFolder work, gate;
        const std::string parameters = write_inputs(work, "pa.xml");

        if (then == Then::record_as_parameters) {
            fs::rename(work.path() / "pa.xml", work.path() / "synthetic.1.xml");
            write_file(work / "synthetic.1.obr", "index of run 1");
            const RunResult r = run_argv_limited(plain.program(), {plain.program(), "synthetic.1.xml", "synthetic.raw"},
                                                 work.path(), 0, 300);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err,
                      "The parameter file synthetic.1.xml is the parameter record of run 1 (synthetic.1.obr beside "
                      "it) and stays where it is\n");
            EXPECT_GE(find_line(lines_of(r.out), "OBR filename: synthetic.2.obr"), 0);
            EXPECT_EQ(read_file(work / "synthetic.1.xml"), parameters);
            EXPECT_EQ(read_file(work / "synthetic.1.obr"), "index of run 1");
            EXPECT_EQ(read_file(work / "synthetic.2.xml"), parameters);
            EXPECT_EQ(folder_listing(work.path()),
                      (std::vector<std::string>{"UpdatedParameters.xml", "synthetic.1.obr", "synthetic.1.xml",
                                                "synthetic.2.atim", "synthetic.2.obr", "synthetic.2.trail",
                                                "synthetic.2.xml", "synthetic.raw", "synthetic_firings.txt"}));
            continue;
        }

        write_file(work / "pb.xml", parameters + "<!-- the run given number 1 -->\n");
        StartedProgram automatic =
            start_argv(hooked.program(),
                       {hooked.program(), "31", "gate:" + gate.path().string(), "pa.xml", "synthetic.raw"},
                       work.path());
        const bool held = arrived_at_gate(gate, 120);
        if (!held) kill(automatic.pid, SIGKILL);
        ASSERT_TRUE(held);
        const RunResult given = run_argv_limited(plain.program(), {plain.program(), "pb.xml", "synthetic.raw", "1"},
                                                 work.path(), 0, 300);
        ASSERT_EQ(given.status, 0) << given.err;
        const std::vector<std::string> set_1 = {"synthetic.1.atim", "synthetic.1.trail", "synthetic.1.obr",
                                                "synthetic.1.xml"};
        std::map<std::string, std::string> first_set;
        for (const std::string& name : set_1) first_set[name] = read_file(work / name);

        if (then == Then::stopped) {
            kill(automatic.pid, SIGTERM);
        } else {
            write_file(gate / "go", "");
        }
        const RunResult r = wait_program(automatic, 300);
        EXPECT_FALSE(r.timed_out);
        for (const std::string& name : set_1) EXPECT_EQ(read_file(work / name), first_set[name]) << name;
        EXPECT_EQ(first_set["synthetic.1.xml"], parameters + "<!-- the run given number 1 -->\n");
        ASSERT_EQ(first_set["synthetic.1.obr"].size(), 11290u);
        EXPECT_EQ(field(first_set["synthetic.1.obr"], 5138), "synthetic.1.xml");
        if (then == Then::stopped) {
            EXPECT_EQ(r.status, 128 + SIGTERM);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(folder_listing(work.path()),
                      (std::vector<std::string>{"UpdatedParameters.xml", "pa.xml", "synthetic.1.atim",
                                                "synthetic.1.obr", "synthetic.1.trail", "synthetic.1.xml",
                                                "synthetic.raw", "synthetic_firings.txt"}));
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Run 1 was replaced by another run; this run's files are run 2\n");
        const std::vector<std::string> lines = lines_of(r.out);
        EXPECT_GE(find_line(lines, "OBR file = synthetic.1.obr"), 0);
        EXPECT_GE(find_line(lines, "OBR filename: synthetic.2.obr"), 0);
        EXPECT_EQ(count_lines_starting(lines, "Success!"), 1);
        EXPECT_EQ(folder_listing(work.path()),
                  (std::vector<std::string>{"UpdatedParameters.xml", "synthetic.1.atim", "synthetic.1.obr",
                                            "synthetic.1.trail", "synthetic.1.xml", "synthetic.2.atim",
                                            "synthetic.2.obr", "synthetic.2.trail", "synthetic.2.xml",
                                            "synthetic.raw", "synthetic_firings.txt"}));
        // The same inputs give the same files: run 2's are run 1's, and its
        // index is run 1's with the names of run 2.
        EXPECT_EQ(read_file(work / "synthetic.2.xml"), parameters);
        EXPECT_EQ(read_file(work / "synthetic.2.atim"), first_set["synthetic.1.atim"]);
        EXPECT_EQ(read_file(work / "synthetic.2.trail"), first_set["synthetic.1.trail"]);
        std::string index = first_set["synthetic.1.obr"];
        for (const auto& [offset, name] : {std::pair{1042, "synthetic.2.atim"}, std::pair{2066, "synthetic.2.trail"},
                                           std::pair{5138, "synthetic.2.xml"}}) {
            std::string text = name;
            text.resize(1024, '\0');
            index.replace(offset, 1024, text);
        }
        EXPECT_EQ(read_file(work / "synthetic.2.obr"), index);
    }
}

// Another program puts an object of its own under the trail's temporary name
// while the run's outputs wait for their commit (the run held just before
// step 31): the run ends with status 1 and one line naming the temporary, no
// output takes a name, the object stays as it was put there, and nothing
// else of the run is left.
TEST(RunOutputs, ATemporaryThatIsNoLongerTheRunsFailsTheRun) {
    for (const ForeignObject& foreign : foreign_objects) {
        SCOPED_TRACE(foreign.name);
        ProgramFolder hooked(OMBREL_HOOKED_EXE);
        TempFolder work, gate;
        write_inputs(work, "params.xml");
        std::vector<std::string> expected = folder_listing(work.path());
        StartedProgram run = start_argv(
            hooked.program(), {hooked.program(), "31", "gate:" + gate.path().string(), "params.xml", "synthetic.raw"},
            work.path());
        const bool held = arrived_at_gate(gate, 120);
        if (!held) kill(run.pid, SIGKILL);
        ASSERT_TRUE(held);
        const std::string temporary = work / "synthetic.1.trail.tmp1";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(temporary)));
        put_foreign(temporary, foreign.kind);
        const NameLook put = look_at_name(temporary);
        expected.push_back("synthetic.1.trail.tmp1");
        if (fs::exists(work / "another.txt")) expected.push_back("another.txt");
        std::sort(expected.begin(), expected.end());
        write_file(gate / "go", "");

        const RunResult r = wait_program(run, 300);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"Cannot rename synthetic.1.trail.tmp1 to synthetic.1.trail: "
                                                            "synthetic.1.trail.tmp1 is no longer the run's file"});
        EXPECT_EQ(r.out.find("Success!"), std::string::npos);
        EXPECT_EQ(look_at_name(temporary), put);
        EXPECT_EQ(folder_listing(work.path()), expected);
    }
}

TEST(RunOutputs, ParameterFileThatIsTheCopyIsRefusedBeforeAnythingIsWritten) {
    const std::vector<std::string> names = {"UpdatedParameters.xml", "./UpdatedParameters.xml", "link.xml"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        const std::string parameters = write_inputs(work, "UpdatedParameters.xml");
        fs::create_symlink("UpdatedParameters.xml", work.path() / "link.xml");
        const std::vector<std::string> before = folder_listing(work.path());

        RunResult r = run_captured(program.program(), {name, "synthetic.raw"}, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The parameter file " + name +
                             " is UpdatedParameters.xml in the working folder, which the run overwrites; rename it "
                             "and run again\n");
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_EQ(read_file(work / "UpdatedParameters.xml"), parameters);
        EXPECT_EQ(r.out.find("Starting Setup Actions"), std::string::npos);
        EXPECT_FALSE(program.stub_started());
    }
}

}  // namespace
