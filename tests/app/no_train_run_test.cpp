// A run whose candidates give no motor-unit train ends in utility
// maximization, directly: status 255, the folder as it was and no validation
// run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(NoTrainRun, EndsWithStatus255AndWritesNoOutputs) {
    ProgramFolder program(OMBREL_HOOKED_EXE);
    TempFolder work;
    write_run_inputs(work / "p.xml", work / "rec.raw");
    const std::vector<std::string> before = folder_listing(work.path());

    // Step 25 is utility maximization; nothing has filed a candidate.
    RunResult r = run_captured(program.program(), {"25", "seed", "p.xml", "rec.raw", "3"}, work.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    const int message = find_line(lines, "Insufficient MATCH conclusives...");
    ASSERT_GE(message, 0) << r.out;
    // Only the process timer prints: the driver's own timer never ends.
    ASSERT_EQ(static_cast<int>(lines.size()), message + 2) << r.out;
    EXPECT_EQ(lines.back().rfind("Duration: ", 0), 0u);
    EXPECT_EQ(count_lines_starting(lines, "Duration: "), 1);
    EXPECT_EQ(find_line(lines, "Success!"), -1);
    // No output at all, not even the trail file that the correlations step
    // wrote before utility maximization; the parameter file stays where it
    // was; no validation.
    EXPECT_EQ(folder_listing(work.path()), before);
    EXPECT_FALSE(fs::exists(work / "rec.3.atim"));
    EXPECT_FALSE(fs::exists(work / "rec.3.obr"));
    EXPECT_FALSE(fs::exists(work / "UpdatedParameters.xml"));
    EXPECT_TRUE(fs::exists(work / "p.xml"));
    EXPECT_FALSE(program.stub_started());
}

}  // namespace
