// Whole-program runs with the 32-bit edge values (0, -1, 2147483647,
// -2147483648) of every integer key that a later stage computes with: each
// run ends by itself well inside its time limit, with a status the program
// defines, and without a sanitizer report. A value outside its key's range
// is refused at load time with the key's "Invalid parameter" line; a value
// inside it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace {

// A run that takes longer than this is taken for one that never ends. The
// longest accepted case takes a few seconds in the sanitizer build.
constexpr int kLimitSeconds = 120;
// Runs started at once: the table takes the time of a few runs, not of all.
constexpr std::size_t kBatch = 4;

enum class Expect {
    Refused,  // status 1 with "Invalid parameter: <key>" on the standard error stream
    Ends,     // any status the program defines, no "Invalid parameter: <key>" at load
};

struct Case {
    std::string key;
    std::string value;
    Expect expect;
};

std::vector<Case> edge_cases() {
    const Expect R = Expect::Refused;
    const Expect E = Expect::Ends;
    struct Row {
        const char* key;
        Expect zero, minus_one, largest, smallest;
    };
    // What each key does with 0, -1, 2147483647 and -2147483648.
    const Row rows[] = {
        {"max_segs_ipi", R, R, R, R},
        {"max_segs_shape", R, R, E, R},
        {"max_long_template_semi_width", R, R, R, R},
        {"half_span", E, R, R, R},
        {"rec_min_tail_length", E, R, R, R},
        {"int_extra", E, R, R, R},
        {"int_max_sub_thresh", R, R, R, R},
        // Checked against the recording once it is segmented, or used in
        // 64-bit positions and plain comparisons: every value ends the run.
        {"padding", E, E, E, E},
        {"max_segment_length", E, E, E, E},
        {"start_segment", E, E, E, E},
        {"end_segment", E, E, E, E},
        {"bandpass_low_cutoff", E, E, E, E},
        {"no_channels", E, E, E, E},
        {"channel_0", E, E, E, E},
    };
    const char* const values[] = {"0", "-1", "2147483647", "-2147483648"};
    std::vector<Case> cases;
    for (const Row& row : rows) {
        const Expect expects[] = {row.zero, row.minus_one, row.largest, row.smallest};
        for (int i = 0; i < 4; ++i) cases.push_back(Case{row.key, values[i], expects[i]});
    }
    return cases;
}

TEST(ParameterEdgeValuesRun, EveryRunEndsByItselfWithTheProgramsOwnStatus) {
    TempFolder inputs;
    // A 1 s recording: long enough to give segments, short enough that the
    // table of whole runs stays quick.
    const RunResult made = run_captured(tool_exe("ombrel-recwriter"),
                                        {"synthetic", inputs / "rec.raw", "--seconds", "1"},
                                        inputs.path().string());
    ASSERT_EQ(made.status, 0) << made.err;

    const std::vector<Case> cases = edge_cases();
    struct Started {
        const Case* c;
        std::unique_ptr<TempFolder> work;
        StartedProgram program;
    };
    for (std::size_t from = 0; from < cases.size(); from += kBatch) {
        std::vector<Started> batch;
        for (std::size_t i = from; i < cases.size() && i < from + kBatch; ++i) {
            Started s{&cases[i], std::make_unique<TempFolder>(), {}};
            write_file(*s.work / "p.xml", example_parameters_with(ParameterValues{{cases[i].key, cases[i].value}}));
            s.program = start_argv(ombrel_exe(), {ombrel_exe(), "p.xml", inputs / "rec.raw"}, s.work->path());
            batch.push_back(std::move(s));
        }
        for (Started& s : batch) {
            const Case& c = *s.c;
            SCOPED_TRACE(c.key + " = " + c.value);
            const RunResult r = wait_program(s.program, kLimitSeconds);
            ASSERT_FALSE(r.timed_out) << "still running after " << kLimitSeconds << " s";
            // 0, 1 and 255 (-1) are the program's statuses; a sanitizer
            // report ends the process with another one.
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 255) << r.status << "\n" << r.err;
            EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            const std::vector<std::string> err = lines_of(r.err);
            const bool refused = find_line(err, "Invalid parameter: " + c.key + " must be", true) >= 0;
            if (c.expect == Expect::Refused) {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(refused) << r.err;
                EXPECT_EQ(r.out.find("Parameters Loaded"), std::string::npos);
            } else {
                EXPECT_FALSE(refused) << r.err;
                EXPECT_GE(find_line(lines_of(r.out), "Parameters Loaded"), 0) << r.out;
            }
        }
    }
}

}  // namespace
