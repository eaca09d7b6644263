// The interpretation stage in the whole program: its banner once, then the
// chain step's and the delinker's trace lines in their order, and the
// correlations step announced once, its trail check, its trace line and the
// template trail file. The recording gives the run long chains (six chains,
// three of them long, in-process), so the chains and trains the run context
// keeps are real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"
#include "support/trail_file.h"

namespace {

using track_test::is_ending_trace;

TEST(InterpretationProgram, BannerThenTheChainAndDelinkerLines) {
    TempFolder work;
    write_file(work / "params.xml", example_parameters_with(ParameterValues{}));
    const RunResult w =
        run_captured(tool_exe("ombrel-recwriter"),
                     {"synthetic", "rec.raw", "--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20",
                      "--seed", "1"},
                     work.path().string());
    ASSERT_EQ(w.status, 0) << w.err;

    const RunResult r = run_captured(ombrel_exe(), {"params.xml", "rec.raw"}, work.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    const std::string banner = "*  Performing Initial Signal Interpretation  *";
    ASSERT_EQ(std::count(lines.begin(), lines.end(), banner), 1) << r.out;
    const auto at = std::find(lines.begin(), lines.end(), banner);
    ASSERT_GE(at - lines.begin(), 1);
    ASSERT_GE(lines.end() - at, 4) << r.out;
    EXPECT_EQ(*(at - 1), std::string(46, '*'));
    EXPECT_EQ(*(at + 1), std::string(46, '*'));
    EXPECT_TRUE(is_ending_trace(*(at + 2) + "\n", "\t\t", "GetChains", "GetChains::action")) << *(at + 2);
    EXPECT_TRUE(is_ending_trace(*(at + 3) + "\n", "\t\t\t", "IPIDelinker", "IPIDelinker::compute_min_ipi_floor"))
        << *(at + 3);

    // "\t Get correlations" once, after the delinker; then only the trail
    // check's lines up to the step's trace line and the next stage.
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "\t Get correlations"), 1) << r.out;
    auto step = std::find(lines.begin(), lines.end(), "\t Get correlations");
    ASSERT_GT(step, at + 3);
    auto line = step + 1;
    for (; line != lines.end() && !is_ending_trace(*line + "\n", "\t\t", "GetCorrelations", "GetCorrelations::action");
         ++line) {
        const bool check = line->rfind("contraction is approximately ", 0) == 0 ||
                           line->rfind("MAP min updates: ", 0) == 0 || line->rfind("ZUK# ", 0) == 0;
        EXPECT_TRUE(check) << *line;
    }
    ASSERT_NE(line, lines.end()) << r.out;
    ASSERT_NE(line + 1, lines.end());
    EXPECT_EQ(*(line + 1), "\t Utility Maximization");

    // The trail file: its count and whole records, as many of each checked
    // id as the check counted.
    const ParsedTrail trail = parse_trail(read_file(work / "rec.1.trail"));
    EXPECT_TRUE(trail.whole);
    int checked = 0;
    EXPECT_EQ(trail_check_mismatches(r.out, trail, checked), "");
}

}  // namespace
