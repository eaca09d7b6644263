// Runs of the whole program with damaged parameter files: each ends through
// the driver's catch with the parameter-file error, status 1, and the
// validation run still happens; nothing is written and the parameter file is
// not moved.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace {

std::string example_params() { return read_file(source_path("examples/params.xml")); }

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
    return text.replace(at, from.size(), to);
}

// The example file with the element of `key` (and its value) removed.
std::string without_key(const std::string& key) {
    std::string text = example_params();
    std::size_t open = text.find("<" + key + ">");
    std::string close = "</" + key + ">";
    std::size_t end = text.find(close, open);
    if (open == std::string::npos || end == std::string::npos)
        throw std::runtime_error("fixture key not found: " + key);
    return text.erase(open, end + close.size() - open);
}

std::string with_value(const std::string& key, const std::string& value) {
    return example_parameters_with(ParameterValues{{key, value}});
}

TEST(ParameterFileRun, DamagedFilesEndTheRunWithTheParameterError) {
    struct Case {
        const char* name;
        std::string content;
        const char* diagnostic;  // a line the run prints on the standard error stream
    };
    const std::vector<Case> cases = {
        {"not well formed", replace_once(example_params(), "</k1>", "</k2>"), "XMLException: "},
        {"no DTD", "<?xml version=\"1.0\"?>\n<parameters><k1>0.3</k1></parameters>\n", "XMLException: "},
        {"does not validate", replace_once(example_params(), "<k1>", "<not_a_key>1</not_a_key><k1>"),
         "XMLException: "},
        {"missing key", without_key("half_span"), "Missing parameter: half_span"},
        {"max_segs_ipi below 2", with_value("max_segs_ipi", "1"),
         "Invalid parameter: max_segs_ipi must be at least 2"},
        {"not XML at all", "k1 = 0.3\nk2 = 0.5\n", "XMLException: "},
        {"empty file", "", "XMLException: "},
        // atoi would read the word as 0, which the IPI statistics cannot
        // divide by; it is refused as no number before any range is looked at.
        {"a word for a number", with_value("max_segs_ipi", "two"),
         "Invalid parameter: max_segs_ipi = \"two\" is not a number"},
        {"infinite k1", with_value("k1", "inf"), "Invalid parameter: k1 is not a finite number"},
        {"one-sample templates", with_value("max_long_template_semi_width", "0"),
         "Invalid parameter: max_long_template_semi_width must be at least 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        write_file(work / "p.xml", c.content);
        const std::vector<std::string> inputs = folder_listing(work.path());

        RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, work.path());
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> err = lines_of(r.err);
        EXPECT_GE(find_line(err, c.diagnostic, true), 0) << r.err;
        EXPECT_GE(find_line(err, "Exception: Parameter file is not properly formatted"), 0) << r.err;
        EXPECT_GE(find_line(err, "Premature termination"), 0);
        EXPECT_EQ(r.out.find("Parameters Loaded"), std::string::npos);
        EXPECT_GE(find_line(lines_of(r.out), "ValidationInfo: ", true), 0);
        EXPECT_TRUE(program.stub_started());
        EXPECT_EQ(folder_listing(work.path()), inputs);
        EXPECT_EQ(read_file(work / "p.xml"), c.content);
    }
}

// Mistyped values end the run before anything is read or written, naming the
// key and the text; other spellings of the reference's padding of 100 (see
// write_run_inputs), a value in pieces among them, give the same firing
// times and template trail. The runs go at once,
// each in a folder of its own.
TEST(ParameterFileRun, AValueMustBeANumberAllThrough) {
    struct Case {
        const char* name;
        const char* key;
        const char* text;
        const char* refusal;  // the line on the standard error stream; "" = runs as the reference
        const char* declaration = "";  // added to the file's DTD
    };
    const Case cases[] = {
        {"reference", "padding", "100", ""},
        {"letter O for a zero", "padding", "5O", "Invalid parameter: padding = \"5O\" is not a number"},
        {"decimal comma", "k1", "0,3", "Invalid parameter: k1 = \"0,3\" is not a number"},
        {"letter l for a one", "scan_threshold", "-l", "Invalid parameter: scan_threshold = \"-l\" is not a number"},
        {"empty element", "no_channels", "", "Invalid parameter: no_channels = \"\" is not a number"},
        {"decimal point", "padding", "100.0", ""},
        {"blanks around", "padding", " 100 ", ""},
        {"blanks and a sign around", "padding", " +100 ", ""},
        {"exponent in a whole number", "padding", "1e1", "Invalid parameter: padding = \"1e1\" is not a whole number"},
        {"hexadecimal", "padding", "0x1", "Invalid parameter: padding = \"0x1\" is not a whole number"},
        {"fraction", "padding", "12.9", "Invalid parameter: padding = \"12.9\" is not a whole number"},
        {"infinity", "padding", "inf", "Invalid parameter: padding = \"inf\" is not a whole number"},
        {"beyond the int range", "padding", "2147483648",
         "Invalid parameter: padding = \"2147483648\" is not a whole number"},
        {"a comment inside", "padding", "1<!-- c -->00", ""},
        {"a CDATA piece", "padding", "10<![CDATA[0]]>", ""},
        {"a declared entity", "padding", "&pad;", "", "<!ENTITY pad \"100\">\n"},
    };
    TempFolder inputs;
    write_run_inputs(inputs / "p.xml", inputs / "rec.raw");
    const ProgramFolder program(ombrel_exe());
    struct Started {
        std::unique_ptr<TempFolder> work;
        std::string parameters;
        std::vector<std::string> before;
        StartedProgram run;
    };
    std::vector<Started> started;
    for (const Case& c : cases) {
        std::string parameters = example_parameters_with(ParameterValues{{"padding", "100"}, {c.key, c.text}});
        parameters.insert(parameters.find("]>"), c.declaration);
        Started s{std::make_unique<TempFolder>(), parameters, {}, {}};
        write_file(*s.work / "p.xml", s.parameters);
        s.before = folder_listing(s.work->path());
        s.run = start_argv(program.program(), {program.program(), "p.xml", inputs / "rec.raw"}, s.work->path());
        started.push_back(std::move(s));
    }
    std::string reference_atim, reference_trail;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Started& s = started[i];
        SCOPED_TRACE(c.name);
        const RunResult r = wait_program(s.run, 300);
        ASSERT_FALSE(r.timed_out);
        if (*c.refusal) {
            EXPECT_EQ(r.status, 1);
            const std::vector<std::string> err = lines_of(r.err);
            EXPECT_GE(find_line(err, c.refusal), 0) << r.err;
            EXPECT_GE(find_line(err, "Exception: Parameter file is not properly formatted"), 0) << r.err;
            EXPECT_EQ(r.out.find("Parameters Loaded"), std::string::npos);
            EXPECT_EQ(folder_listing(s.work->path()), s.before);
            EXPECT_EQ(read_file(*s.work / "p.xml"), s.parameters);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string atim = read_file(*s.work / "rec.1.atim");
        const std::string trail = read_file(*s.work / "rec.1.trail");
        if (i == 0) {
            ASSERT_FALSE(atim.empty());
            reference_atim = atim;
            reference_trail = trail;
            continue;
        }
        EXPECT_TRUE(atim == reference_atim) << "the firing times differ";
        EXPECT_TRUE(trail == reference_trail) << "the template trail differs";
    }
}

// The address space a run is held to while a file of 8 GB stands where its
// parameters are read, so that reading it whole would fail rather than take
// the machine's memory. The sanitizers reserve far more than that up front:
// there the run goes without the limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryLimit = 0;
#else
constexpr long kMemoryLimit = 3L << 29;  // 1.5 GB
#endif

// Runs the program on "p.xml" and "rec.raw" in `work`, held to kMemoryLimit,
// for a run that must end by itself with status 1 and without running out
// of memory; gives its lines on the standard error stream.
std::vector<std::string> refused_run_errors(const ProgramFolder& program, const TempFolder& work) {
    const RunResult r =
        run_argv_limited(program.program(), {program.program(), "p.xml", "rec.raw"}, work.path(), kMemoryLimit, 60);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown error"), std::string::npos) << r.err;
    return lines_of(r.err);
}

// A parameter file or a DTD of 8 GB (a sparse file) is refused unread, by
// its size: one line names it and the limit, the run ends with status 1,
// and the folder stays as it was.
TEST(ParameterFileRun, AFileLargerThanTheProgramReadsEndsTheRunUnread) {
    struct Case {
        const char* what;
        const char* large;  // the file made 8 GB
        bool dtd;           // the parameter file names the example's declarations in "params.dtd"
        std::vector<std::string> err;  // after the line that names the file
    };
    const std::string too_large = " is larger than 16777216 bytes, the most the program reads";
    const std::vector<Case> cases = {
        {"the parameter file", "p.xml", false, {"Exception: File I/O error", "Premature termination"}},
        {"the DTD", "params.dtd", true,
         {"XMLException: ", "Exception: Parameter file is not properly formatted", "Premature termination"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder program(ombrel_exe());
        TempFolder work;
        write_run_inputs(work / "p.xml", work / "rec.raw");
        if (c.dtd) {
            const std::string parameters = read_file(work / "p.xml");
            const std::size_t open = parameters.find("<!DOCTYPE parameters [");
            const std::size_t close = parameters.find("]>", open);
            ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
            write_file(work / "p.xml", std::string(parameters).replace(open, close + 2 - open,
                                                                      "<!DOCTYPE parameters SYSTEM \"params.dtd\">"));
            write_file(work / "params.dtd", "");
        }
        const std::uint64_t size = std::uint64_t{8} << 30;
        std::filesystem::resize_file(work / c.large, size);
        const std::vector<std::string> inputs = folder_listing(work.path());

        const std::vector<std::string> err = refused_run_errors(program, work);
        ASSERT_EQ(err.size(), c.err.size() + 1) << ::testing::PrintToString(err);
        const std::string named = c.dtd ? "The external entity " + (work / c.large) : "The parameter file p.xml";
        EXPECT_EQ(err[0], named + too_large);
        for (std::size_t i = 0; i < c.err.size(); ++i) EXPECT_EQ(err[i + 1].rfind(c.err[i], 0), 0u) << err[i + 1];
        EXPECT_EQ(folder_listing(work.path()), inputs);
        EXPECT_EQ(std::filesystem::file_size(work / c.large), size);
    }
}

// A hundred references to an entity of 15 MiB: the first is read, the
// second would take the parse past what one parse reads, so the run ends
// there, at once and within a small address space, with one line naming the
// entity and the folder as it was.
TEST(ParameterFileRun, ReadsThatAddUpPastTheLimitEndTheRunAtOnce) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    std::string parameters = read_file(work / "p.xml");
    std::string references = "<!ENTITY % big SYSTEM \"d15.dtd\">\n";
    for (int i = 0; i < 100; ++i) references += "%big;\n";
    parameters.insert(parameters.find("]>"), references);
    write_file(work / "p.xml", parameters);
    write_file(work / "d15.dtd", std::string(std::size_t{15} << 20, ' '));
    const std::vector<std::string> inputs = folder_listing(work.path());

    const std::vector<std::string> err = refused_run_errors(program, work);
    ASSERT_EQ(err.size(), 3u) << ::testing::PrintToString(err);
    EXPECT_EQ(err[0], "The external entity " + (work / "d15.dtd") +
                          " takes what one parse reads past 16777216 bytes, the most the program reads");
    EXPECT_EQ(err[1], "Exception: Parameter file is not properly formatted");
    EXPECT_EQ(err[2].rfind("Premature termination", 0), 0u) << err[2];
    EXPECT_EQ(folder_listing(work.path()), inputs);
    EXPECT_EQ(read_file(work / "p.xml"), parameters);
}

TEST(ParameterFileRun, TheExampleFileLoads) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    RunResult r = run_captured(program.program(), {"p.xml", "rec.raw"}, work.path());
    EXPECT_GE(find_line(lines_of(r.out), "Parameters Loaded"), 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("Exception:"), std::string::npos) << r.err;
}

}  // namespace
