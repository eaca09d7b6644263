// The run driver, through the real program in a temporary working folder: the
// argument forms, run naming, the missing-input stops, the validation run
// without a shell, and the handling of an exception thrown by a step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kDuration = "Duration: ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "Duration: " minutes ":" two-digit seconds.
bool is_duration_line(const std::string& line) {
    // Takes only a line that starts with the prefix, has a colon after it, and has exactly two
    // characters after that colon, every other character being a digit; "Duration: 3:07" passes
    // (colon at 11, size 14), while "Duration: :07" and "Duration: 3:7" do not. The seconds are
    // not range-checked.
    const std::string head = "Duration: ";
    if (line.rfind(head, 0) != 0) return false;
    // The search starts past the prefix because the prefix itself holds a colon.
    std::size_t colon = line.find(':', head.size());
    // colon == head.size() rejects empty minutes; the size test fixes the seconds at two
    // characters.
    if (colon == std::string::npos || colon == head.size() || line.size() != colon + 3) return false;
    for (std::size_t i = head.size(); i < line.size(); ++i) {
        // Skips the colon's own position, so the line holds only one non-digit after the prefix.
        if (i != colon && !is_digit(line[i])) return false;
    }
    return true;
}

// "Ombrel.exe (build date:" + the compiler's date ("Mmm dd yyyy", the day
// padded with a blank) + ")".
bool is_build_line(const std::string& line) {
    const std::string head = "Ombrel.exe (build date:";
    // The total length is the prefix, the 11-character date and the closing parenthesis; the date
    // follows "date:" with no blank.
    if (line.rfind(head, 0) != 0 || line.size() != head.size() + 12) return false;
    const std::string date = line.substr(head.size(), 11);
    // Checks the shape of the standard __DATE__ macro: a capitalised three-letter month, a blank,
    // a day that is blank-padded or two digits, a blank and four year digits. The values
    // themselves are not checked.
    return std::isupper(static_cast<unsigned char>(date[0])) && std::islower(static_cast<unsigned char>(date[1])) &&
           std::islower(static_cast<unsigned char>(date[2])) && date[3] == ' ' &&
           (date[4] == ' ' || is_digit(date[4])) && is_digit(date[5]) && date[6] == ' ' && is_digit(date[7]) &&
           is_digit(date[8]) && is_digit(date[9]) && is_digit(date[10]) && line.back() == ')';
}

// Every end of the process leaves the process timer's line last.
void expect_process_duration_last(const std::string& out) {
    // The process's timer line must be the last line on every path the tests take: usage, missing
    // input, success and exception.
    std::vector<std::string> lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(is_duration_line(lines.back())) << "last line: " << lines.back();
    // The raw output must end in a newline, so the last line was finished and is not a cut-off
    // fragment.
    EXPECT_EQ(out.back(), '\n');
}

// The path lines cut a folder at its last '/': "/tmp" gives "", not "/".
std::string up_to_last_slash(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // With no slash the result is empty; "/a/b" gives "/a" and "/a" gives "". This matches how the
    // program cuts the KV and Corvel paths from its folder.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// run_argv takes the whole argv, so the program path is put in front to stand as argument 0.
std::vector<std::string> with_program(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
}

// ---------------------------------------------------------------------------
// Wrong argument counts.

TEST(RunDriver, WrongArgumentCountPrintsUsageAndEndsWith255) {
    // The cases pass 0, 1, 5 and 7 user arguments. The other tests use the accepted forms of 2, 3,
    // 4 and 6.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"p.xml"},
        {"p.xml", "rec.raw", "1", "x", "y"},
        {"p.xml", "rec.raw", "1", "2", "3.5", "4.5", "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        // Each case gets a fresh program folder, so stub_started shows only whether this case
        // started the utility.
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        // The inputs exist, so the only cause of failure is the argument count.
        write_run_inputs(work / "p.xml", work / "rec.raw");
        // This listing is compared after the run to show the usage stop creates and removes
        // nothing.
        std::vector<std::string> before = folder_listing(work.path());

        // The program's own path is passed as argv[0], so the "argument 0 is" line can be matched
        // exactly.
        RunResult r = run_argv(program.program(), with_program(program.program(), args), work.path());
        EXPECT_EQ(r.status, 255);
        std::vector<std::string> lines = lines_of(r.out);
        int mode = find_line(lines, "MODE: 0");
        // The count includes argv[0]: with one user argument the line reads "argument count 2".
        int count = find_line(lines, "argument count " + std::to_string(args.size() + 1));
        // The date part varies, so this lookup passes true; is_build_line then checks the exact
        // form.
        int build = find_line(lines, "Ombrel.exe (build date:", true);
        int usage = find_line(lines, "Usage: Ombrel params.xml file.omr");
        ASSERT_GE(mode, 0);
        EXPECT_LT(mode, count);
        // Argument 0 comes right after the count line, and each user argument follows in order.
        EXPECT_EQ(find_line(lines, "argument 0 is " + program.program()), count + 1);
        for (std::size_t i = 0; i < args.size(); ++i) {
            EXPECT_EQ(find_line(lines, "argument " + std::to_string(i + 1) + " is " + args[i]),
                      count + 2 + static_cast<int>(i));
        }
        // The build line comes right after the last argument line. With one user argument and the
        // count at c, argument 0 is at c+1, argument 1 at c+2 and the build line at c+3.
        EXPECT_EQ(build, count + 1 + static_cast<int>(args.size()) + 1);
        EXPECT_TRUE(is_build_line(lines[build])) << lines[build];
        EXPECT_EQ(usage, build + 1);
        // There is exactly one duration line, the process's, because the driver's timer never
        // starts on a usage stop.
        EXPECT_EQ(count_lines_starting(lines, kDuration), 1);
        expect_process_duration_last(r.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_FALSE(program.stub_started());
    }
}

// ---------------------------------------------------------------------------
// Run naming.

TEST(RunDriver, FirstFreeRunNumberProbesEveryNumber) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    // With runs 1 and 2 taken, the first free number is 3.
    write_file(work / "rec.1.obr", "x");
    write_file(work / "rec.2.obr", "x");

    RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, work.path());
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 7u);
    // Each probed number prints one pair of name lines. Probing 1, 2 and 3 gives three pairs,
    // ahead of everything else.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[2 * i], "OBR No Path 1. rec.");
        EXPECT_EQ(lines[2 * i + 1], "OBR No Path 2. rec.");
    }
    // The mode line comes directly after the probe pairs, at index 2 × 3.
    EXPECT_EQ(lines[6], "MODE: 0");
    EXPECT_GE(find_line(lines, "OBR filename: rec.3.obr"), 0);
    expect_process_duration_last(r.out);
}

TEST(RunDriver, RunNumberFromTheCommandLine) {
    struct Case {
        std::vector<std::string> extra;  // arguments after the data file
        std::string index_name;
        int pairs;  // "OBR No Path" pairs printed
    };
    // rec.1.obr and rec.7.obr exist in every case.
    const std::vector<Case> cases = {
        {{"7"}, "rec.7.obr", 1},          // an explicit number overwrites
        {{"-2"}, "rec.-2.obr", 1},        // a negative number keeps its sign
        {{" +12x"}, "rec.12.obr", 1},     // read like atoi
        {{"abc"}, "rec.2.obr", 2},        // not a number: the first free one
        {{"0"}, "rec.2.obr", 2},          // 0: the first free one
        {{"7", "ignored"}, "rec.7.obr", 1},  // the four-argument form
        {{"99999999999"}, "rec.2147483647.obr", 1},  // clamped, not overflowed
    };
    for (const Case& c : cases) {
        // Each case is traced by its first extra argument, which is the one that picks the number.
        SCOPED_TRACE(c.extra[0]);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        write_file(work / "rec.1.obr", "x");
        write_file(work / "rec.7.obr", "x");
        std::vector<std::string> args = {"p.xml", "rec.raw"};
        // The extra arguments are appended after the two required ones, giving the three- or
        // four-argument form.
        args.insert(args.end(), c.extra.begin(), c.extra.end());

        RunResult r = run_captured(program.program(), args, work.path());
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines = lines_of(r.out);
        // One pair means no probing: the number came from the command line. Two pairs mean 1 was
        // taken and 2 was free.
        EXPECT_EQ(count_lines_starting(lines, "OBR No Path 1. rec."), c.pairs);
        EXPECT_EQ(count_lines_starting(lines, "OBR No Path 2. rec."), c.pairs);
        // The mode line always follows the pairs, so its index is twice the pair count.
        EXPECT_EQ(find_line(lines, "MODE: 0"), 2 * c.pairs);
        EXPECT_GE(find_line(lines, "OBR filename: " + c.index_name), 0);
        // The stub records each argument it got in brackets, so the chosen index name must reach
        // the validation utility as one whole argument.
        EXPECT_NE(program.stub_args().find("[" + c.index_name + "]"), std::string::npos);
        expect_process_duration_last(r.out);
    }
}

TEST(RunDriver, NamesComeFromTheFileNameNotTheFolder) {
    struct Case {
        std::string data_path;
        std::string line1, line2, index_name;
        int status;  // a name without ending is no recording type the program reads
    };
    const std::vector<Case> cases = {
        {"v1.2/rec.raw", "OBR No Path 1. v1.2/rec.", "OBR No Path 2. rec.", "rec.1.obr", 0},
        {"v1.2/rec", "OBR No Path 1. ", "OBR No Path 2. ", ".1.obr", 1},
        {"v1.2/a.b.raw", "OBR No Path 1. v1.2/a.b.", "OBR No Path 2. a.b.", "a.b.1.obr", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_path);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        // The folder name holds a dot, so cutting the path at its first dot would give a wrong
        // base name.
        fs::create_directory(work / "v1.2");
        write_run_inputs(work / "p.xml", work / c.data_path);

        // Only the data path varies; the parameter file is the same in every case.
        RunResult r = run_captured(program.program(), {"p.xml", c.data_path}, work.path());
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u);
        // The first name line keeps the folder and the second drops it. Both stop after the dot
        // that starts the ending, and a name with no ending gives an empty base.
        EXPECT_EQ(lines[0], c.line1);
        EXPECT_EQ(lines[1], c.line2);
        // The data path line is the folder without its trailing slash, even when the data name has
        // no ending.
        EXPECT_GE(find_line(lines, "Data path: v1.2"), 0);
        EXPECT_GE(find_line(lines, "OBR filename: " + c.index_name), 0);
    }
}

TEST(RunDriver, SixArgumentFormPrintsItsValuesBeforeTheMode) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");

    // The four extra values are the run number, TOP_CONCLUSIVE_ORDER and the start and end of the
    // RMS block in seconds. They are echoed in that order before the mode line.
    RunResult r = run_captured(program.program(), {"p.xml", "rec.raw", "3", "12", "1.5", "2.25"}, work.path());
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "OBR No Path 1. rec.");
    EXPECT_EQ(lines[1], "OBR No Path 2. rec.");
    EXPECT_EQ(lines[2], "TOP_CONCLUSIVE_ORDER = 12");
    EXPECT_EQ(lines[3], "RMS_BLOCK_START: 1.5s\tRMS_BLOCK_END: 2.25s");
    EXPECT_EQ(lines[4], "MODE: 0");
    // The argument echo starts right after the mode line. The count 7 includes argv[0].
    EXPECT_EQ(lines[5], "argument count 7");
    EXPECT_GE(find_line(lines, "OBR filename: rec.3.obr"), 0);
    expect_process_duration_last(r.out);
}

TEST(RunDriver, StartupOrderAndBanners) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");

    RunResult r = run_captured(program.program(), {"p.xml", "rec.raw", "4"}, work.path());
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    const std::vector<std::string> in_order = {
        "OBR No Path 1. rec.",
        "OBR No Path 2. rec.",
        "MODE: 0",
        "argument count 4",
        "argument 3 is 4",
        std::string(28, '*'),
        "*  Starting Setup Actions  *",
        std::string(28, '*'),
        std::string(42, '*'),
        "*  Performing Initial Signal Processing  *",
        std::string(42, '*'),
        std::string(46, '*'),
        "*  Performing Initial Signal Interpretation  *",
        std::string(46, '*'),
        "\t Utility Maximization",
        "saving time file...",
    };
    // "at" holds the index of the last match. Each search starts just past it, so a line that
    // appears only before its predecessor counts as missing.
    int at = -1;
    for (const std::string& line : in_order) {
        auto it = std::find(lines.begin() + (at + 1), lines.end(), line);
        ASSERT_NE(it, lines.end()) << "missing or out of order: " << line;
        at = static_cast<int>(it - lines.begin());
    }
    // Utility maximization prints one elapsed-time line (its decision rule's)
    // and ends without a trace line of its own.
    EXPECT_EQ(lines[at - 2], "\t Utility Maximization");
    EXPECT_EQ(lines[at - 1].rfind("\t\t\t\t***Duration So Far: ", 0), 0u) << lines[at - 1];
    // The outputs follow; the driver's timer ends after them, then the
    // outputs take their names and the success is announced, before the
    // validation run.
    int saved = find_line(lines, "ATIM file saved!");
    EXPECT_GT(saved, at);
    // The first duration line after the time file is the driver's timer. The process's line is the
    // last one in the output.
    auto duration = std::find_if(lines.begin() + (at + 1), lines.end(), is_duration_line);
    ASSERT_NE(duration, lines.end());
    EXPECT_GT(duration - lines.begin(), saved);
    // This guard makes duration + 1 and duration + 2 safe to dereference.
    ASSERT_NE(duration + 2, lines.end());
    EXPECT_EQ(*(duration + 1), "Success!");
    EXPECT_EQ((duration + 2)->rfind("KV_Analysis_path: ", 0), 0u);
    // Two duration lines are expected, the driver's and the process's.
    EXPECT_EQ(count_lines_starting(lines, kDuration), 2);
    expect_process_duration_last(r.out);
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Missing inputs.

TEST(RunDriver, MissingInputFileWritesTheErrorFileAndEndsWith1) {
    struct Case {
        bool parameter_present;
        std::string data_path;  // relative to the working folder
        bool data_present;
        std::string file_text, console_text;
    };
    // tail is shared by both message forms. The file and console texts differ in the capital
    // letter and in the blank before "does".
    const std::string tail = "does not exist.\n Exiting the Ombrel Program\n";
    // With the parameter file missing, the message is the same whether or not the data exists,
    // because the parameter file is checked first.
    const std::vector<Case> cases = {
        {false, "d/rec.hpf", true, " Parameter File \" p.xml \"" + tail, " Parameter file \" p.xml \" " + tail},
        {false, "d/rec.hpf", false, " Parameter File \" p.xml \"" + tail, " Parameter file \" p.xml \" " + tail},
        {true, "d/rec.hpf", false, " Raw Data File \" d/rec.hpf \" " + tail, " Raw Data File \" d/rec.hpf \" " + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.console_text);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        // The data files sit in "d/", so the messages show the data path exactly as it was given.
        fs::create_directory(work / "d");
        if (c.parameter_present) write_file(work / "p.xml", "<parameters/>\n");
        if (c.data_present) write_file(work / c.data_path, "data");
        // A longer stale error file is left in place first. An exact match afterwards shows the
        // file is replaced whole, with none of the old tail left.
        write_file(work / "rec_file_not_found.txt", "an older and much longer error text\n");

        RunResult r = run_captured(program.program(), {"p.xml", c.data_path}, work.path());
        EXPECT_EQ(r.status, 1);
        // The error file is named from the data file's base name, "rec".
        EXPECT_EQ(read_file(work / "rec_file_not_found.txt"), c.file_text);
        const std::string arguments = "argument 2 is " + c.data_path + "\n";
        // The console message must come directly after the last argument echo line.
        std::size_t at = r.out.find(arguments);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(r.out.substr(at + arguments.size(), c.console_text.size()), c.console_text);
        // The run stops before setup and before the validation run, so there is no setup banner
        // and no ValidationInfo line.
        EXPECT_EQ(r.out.find("ValidationInfo: "), std::string::npos);
        EXPECT_EQ(r.out.find("Starting Setup Actions"), std::string::npos);
        EXPECT_EQ(count_lines_starting(lines_of(r.out), kDuration), 1);
        expect_process_duration_last(r.out);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(program.stub_started());
    }
}

// ---------------------------------------------------------------------------
// The validation run.

TEST(RunDriver, ValidationUtilityGetsItsArgumentsWithoutAShell) {
    // The stub ends with status 3, so the run reports "Validation incomplete." on stderr while
    // still ending with 0.
    ProgramFolder program(ombrel_exe(), 3);
    TempFolder work;
    // The folder name holds a quote, a semicolon, $( ), & and backquotes. A shell parsing it would
    // run one of the touch commands and create Z, Z2 or Z3.
    const std::string data_folder = work / "d a\"t;a $(touch Z) & touch Z2; `touch Z3`";
    fs::create_directory(data_folder);
    const std::string data_path = data_folder + "/rec.raw";
    write_run_inputs(work / "p.xml", data_path);

    RunResult r = run_captured(program.program(), {"p.xml", data_path}, work.path());
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(program.stub_started());
    const std::string pf = program.folder();
    // The stub writes its argument count, then each argument in brackets. The utility gets four
    // arguments as single words: the program folder, the data folder, the index name and the
    // program folder again.
    EXPECT_EQ(program.stub_args(), "4\n[" + pf + "]\n[" + data_folder + "]\n[rec.1.obr]\n[" + pf + "]\n");
    // The marker files are looked for in every folder a shell could have run in.
    for (const std::string& folder : {work.path().string(), pf, data_folder}) {
        for (const char* name : {"Z", "Z2", "Z3"}) EXPECT_FALSE(fs::exists(folder + "/" + name)) << folder;
    }
    EXPECT_EQ(r.err, "Validation incomplete.\n");

    std::vector<std::string> lines = lines_of(r.out);
    // The printed ValidationInfo line wraps each piece in quotes. The utility itself receives the
    // raw arguments checked above.
    const std::vector<std::string> path_lines = {
        "KV_Analysis_path: " + pf,
        "KV_path: " + up_to_last_slash(pf),
        "Corvel_path: " + up_to_last_slash(up_to_last_slash(pf)),
        "EXE path: " + pf,
        "Data path: " + data_folder,
        "OBR filename: rec.1.obr",
        "Utility path: " + pf,
        "ValidationInfo: \"\"" + pf + "/Quillcheck\" \"" + pf + "\" \"" + data_folder + "\" \"rec.1.obr\" \"" + pf +
            "\"\"",
    };
    int first = find_line(lines, path_lines[0]);
    ASSERT_GE(first, 0);
    // The path lines must be consecutive and in this order.
    for (std::size_t i = 0; i < path_lines.size(); ++i) EXPECT_EQ(lines[first + i], path_lines[i]);
    expect_process_duration_last(r.out);
}

TEST(RunDriver, ValidationStatusDecidesTheMessageOnly) {
    struct Case {
        int stub_status;
        bool with_stub;
        std::string err;
    };
    const std::vector<Case> cases = {
        {0, true, ""},
        {1, true, "Validation incomplete.\n"},
        {0, false, "Validation incomplete.\n"},  // no utility at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stub_status) + (c.with_stub ? "" : " without utility"));
        // When with_stub is false, no utility is placed in the program folder, so the start fails
        // and only the message changes.
        ProgramFolder program(ombrel_exe(), c.stub_status, c.with_stub);
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, work.path());
        // The run's own status stays 0 whatever the validation gives.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        expect_process_duration_last(r.out);
    }
}

TEST(RunDriver, ProgramStartedWithoutAFolderFindsItsOwnFolder) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");

    // As a shell starts a program found through PATH: argv[0] has no folder.
    RunResult r = run_argv(program.program(), {"ombrel", "p.xml", "rec.raw"}, work.path());
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_GE(find_line(lines, "argument 0 is ombrel"), 0);
    // The utility is found in the program's real folder, not in the working folder.
    EXPECT_GE(find_line(lines, "KV_Analysis_path: " + program.folder()), 0);
    EXPECT_TRUE(program.stub_started());
    EXPECT_EQ(r.err, "");
}

// The value of a "Sig...:" line of a /proc/<pid>/status text.
std::uint64_t signal_mask(const std::string& status, const std::string& key) {
    for (const std::string& line : lines_of(status))
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
    // A missing key fails the test and gives 0, so the later comparisons still run.
    ADD_FAILURE() << "no " << key << " in " << status;
    return 0;
}

// The validation utility starts as from a shell, whatever the run did with
// the signals: none of them held back, none ignored that this test did not
// ignore itself (SIGPIPE, which the run ignores, included); the handlers of
// the run go with the start of another program anyway.
TEST(RunDriver, TheValidationUtilityStartsWithTheDefaultActions) {
    // with_stub is false, so the test writes its own stub below instead of the default one.
    ProgramFolder program(ombrel_exe(), 0, false);
    const std::string stub = program.folder() + "/Quillcheck";
    // The stub becomes the reader itself (exec): a shell that waits for a
    // child blocks every signal while it waits, so its own status, read by
    // the child, would show that wait rather than how it was started.
    write_file(stub, "#!/bin/sh\nexec cat /proc/self/status > \"$(dirname \"$0\")/status\"\n");
    // The script must be executable for the run to start it.
    fs::permissions(stub, fs::perms::owner_all, fs::perm_options::add);
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    const RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The status file lies beside the stub, because the stub writes it to its own folder.
    const std::string status = read_file(program.folder() + "/status");
    ASSERT_FALSE(status.empty());
    // The /proc masks keep signal n at bit n-1, so SIGPIPE (13) is bit 12.
    const auto bit = [](int signal_number) { return std::uint64_t{1} << (signal_number - 1); };
    // The C library keeps the signals between 31 and SIGRTMIN for itself,
    // and starts every program with posix_spawn with them ignored.
    std::uint64_t library_bits = 0;
    for (int s = 32; s < SIGRTMIN; ++s) library_bits |= bit(s);
    // The comparison leaves out the C library's reserved range and SIGPIPE, and checks every other
    // signal.
    const std::uint64_t compared = ~(library_bits | bit(SIGPIPE));
    EXPECT_EQ(signal_mask(status, "SigBlk"), 0u);
    // The child ignores exactly what this test process ignores, so the run does not pass on any
    // ignore of its own.
    EXPECT_EQ(signal_mask(status, "SigIgn") & compared,
              signal_mask(read_file("/proc/self/status"), "SigIgn") & compared);
    // SIGPIPE is checked on its own: the run ignores it, but the utility must start with the
    // default action.
    EXPECT_EQ(signal_mask(status, "SigIgn") & bit(SIGPIPE), 0u);
}

TEST(RunDriver, BuiltQuillcheckRunsBesideTheProgram) {
    // The real utility in the build folder finds every file the run names.
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    // The program runs straight from the build folder, so the real Quillcheck built beside it is
    // the one started.
    RunResult r = run_captured(ombrel_exe(), {"p.xml", "rec.raw"}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(find_line(lines_of(r.out), "KV_Analysis_path: " + fs::path(ombrel_exe()).parent_path().string()), 0);
    // true is passed because the rest of the line after "present, " varies.
    EXPECT_GE(find_line(lines_of(r.out), "Quillcheck: rec.1.trail: present, ", true), 0);
    EXPECT_GE(find_line(lines_of(r.out), "Quillcheck: all checks passed"), 0);
    EXPECT_EQ(r.err, "");
    expect_process_duration_last(r.out);
}

// ---------------------------------------------------------------------------
// An exception thrown by a step.

std::string hooked_exe() { return OMBREL_HOOKED_EXE; }

TEST(RunDriver, ProgramExceptionFromAStepEndsTheRunInOrder) {
    // Stub status 3 adds the "Validation incomplete." line to the expected order.
    ProgramFolder program(hooked_exe(), 3);
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");

    // Both streams in one file: the order a user sees in a terminal.
    RunResult r = run_argv(program.program(), {program.program(), "13", "own", "p.xml", "rec.raw"}, work.path(),
                           true);
    // The hooked build reads a step number and an exception kind before the usual arguments; here
    // it throws its own exception at step 13.
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.out);
    int setup = find_line(lines, "*  Starting Setup Actions  *");
    int duration = find_line(lines, kDuration, true);
    int exception = find_line(lines, "Exception: An invalid state occurred");
    int premature = find_line(lines, "Premature termination");
    int kv = find_line(lines, "KV_Analysis_path: " + program.folder());
    int info = find_line(lines, "ValidationInfo: ", true);
    int incomplete = find_line(lines, "Validation incomplete.");
    ASSERT_GE(setup, 0);
    // The banner's closing line sits at setup+1, so "Parameters Loaded" comes right after the
    // banner.
    EXPECT_EQ(find_line(lines, "Parameters Loaded"), setup + 2);
    // The exception at step 13 comes right after loading, and the driver's timer line is printed
    // before the exception report.
    EXPECT_EQ(duration, setup + 3);
    EXPECT_EQ(exception, duration + 1);
    EXPECT_EQ(premature, exception + 1);
    EXPECT_EQ(kv, premature + 1);
    // kv is the first of the seven path lines, and the ValidationInfo line follows the seventh.
    EXPECT_EQ(info, kv + 7);
    EXPECT_EQ(incomplete, info + 1);
    // Only the process's duration line follows "Validation incomplete.".
    EXPECT_EQ(static_cast<int>(lines.size()), incomplete + 2);
    EXPECT_EQ(count_lines_starting(lines, kDuration), 2);
    EXPECT_EQ(lines_of(r.out).back().rfind(kDuration, 0), 0u);
    EXPECT_EQ(r.out.find("Performing Initial Signal Processing"), std::string::npos);
    EXPECT_EQ(r.out.find("Success!"), std::string::npos);
    // A failed run leaves no index file.
    EXPECT_FALSE(fs::exists(work / "rec.1.obr"));
    EXPECT_TRUE(program.stub_started());
}

TEST(RunDriver, ExceptionAtEachStageOfTheFrame) {
    struct Case {
        int step;
        int duration_lines;  // the driver's line once its timer runs (steps 10 to 31), and the process's
    };
    // Steps 5 to 9 come before the driver's timer starts, so they show only the process's line.
    // Steps 10 to 31 show both.
    const std::vector<Case> cases = {{5, 1}, {6, 1}, {8, 1}, {9, 1}, {10, 2}, {23, 2}, {29, 2}, {30, 2}, {31, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        ProgramFolder program(hooked_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        const std::vector<std::string> before = folder_listing(work.path());
        // The trailing 5 fixes the run number, so the index name is known without probing.
        RunResult r = run_captured(program.program(), {std::to_string(c.step), "own", "p.xml", "rec.raw", "5"},
                                   work.path());
        EXPECT_EQ(r.status, 1);
        // run_captured keeps stderr apart, so it holds exactly the two failure lines.
        EXPECT_EQ(r.err, "Exception: An invalid state occurred\nPremature termination\n");
        std::vector<std::string> lines = lines_of(r.out);
        EXPECT_EQ(count_lines_starting(lines, kDuration), c.duration_lines);
        // The OBR filename line is present even at step 5, so the name is printed before step 5 is
        // reached.
        EXPECT_GE(find_line(lines, "OBR filename: rec.5.obr"), 0);
        // Even after every output is written (steps 30 and 31), a run that
        // fails is no success and leaves the folder as it was.
        EXPECT_EQ(find_line(lines, "Success!"), -1);
        // The listing taken before the run must match, even for steps 30 and 31, which come after
        // the outputs are written.
        EXPECT_EQ(folder_listing(work.path()), before);
        EXPECT_TRUE(program.stub_started());
        expect_process_duration_last(r.out);
    }
}

TEST(RunDriver, OtherExceptionsAreCaughtAsALastResort) {
    struct Case {
        std::string kind, message;
    };
    const std::vector<Case> cases = {
        {"std", "vector::_M_default_append"},
        {"alloc", "std::bad_alloc"},
        {"empty", "unknown error"},
        {"xml", "NULL pointer"},  // the XML library's message, from UTF-16
        {"other", "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        ProgramFolder program(hooked_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        // Step 14 comes after the driver's timer starts, which is why each case expects two
        // duration lines.
        RunResult r = run_captured(program.program(), {"14", c.kind, "p.xml", "rec.raw"}, work.path());
        EXPECT_EQ(r.status, 1);
        // Kinds with no message of their own, "empty" and "other", are reported as "unknown
        // error".
        EXPECT_EQ(r.err, "Exception: " + c.message + "\nPremature termination\n");
        EXPECT_EQ(count_lines_starting(lines_of(r.out), kDuration), 2);
        EXPECT_TRUE(program.stub_started());
        expect_process_duration_last(r.out);
    }
}

}  // namespace
