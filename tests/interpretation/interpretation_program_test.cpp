// The interpretation stage in the whole program: its banner once, then the
// chain step's and the delinker's trace lines in their order. The recording
// gives the run long chains (six chains, three of them long, in-process), so
// the chains and trains the run context keeps are real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"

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
}

}  // namespace
