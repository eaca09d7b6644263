// Run naming and the texts built from the data path, in-process.
#include "app/run_naming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "app/validation_run.h"
#include "platform/file_reservation.h"
#include "platform/internal/claim.h"
#include "support/test_support.h"

namespace {

TEST(RunNaming, RunNumberIsReadLikeAtoiButClamped) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    const std::vector<Case> cases = {
        {"7", 7},
        {"-2", -2},
        {"+12", 12},
        {" \t\n12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0", 0},
        {"- 3", 0},
        {"--3", 0},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"2147483648", std::numeric_limits<std::int32_t>::max()},
        {"99999999999999999999999", std::numeric_limits<std::int32_t>::max()},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-99999999999999999999999", std::numeric_limits<std::int32_t>::min()},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_run_number(c.text), c.value) << (c.text ? c.text : "(null)");
    }
}

TEST(RunNaming, BaseNameIsCutAtTheLastDotOfTheFileName) {
    struct Case {
        const char* data_path;
        std::string result;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"/rec/trial01.hpf", "trial01.", "OBR No Path 1. /rec/trial01.\nOBR No Path 2. trial01.\n"},
        {"/d/v1.2/rec.raw", "rec.", "OBR No Path 1. /d/v1.2/rec.\nOBR No Path 2. rec.\n"},
        {"/d/v1.2/rec", "", "OBR No Path 1. \nOBR No Path 2. \n"},
        {"recording", "", "OBR No Path 1. \nOBR No Path 2. \n"},
        {"a.b.raw", "a.b.", "OBR No Path 1. a.b.\nOBR No Path 2. a.b.\n"},
        {"d/.raw", ".", "OBR No Path 1. d/.\nOBR No Path 2. .\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        std::string result = run_base_name(c.data_path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.data_path;
        EXPECT_EQ(result, c.result) << c.data_path;
    }
}

TEST(RunNaming, FileNotFoundNameUsesTheFileName) {
    struct Case {
        const char* data_path;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"/d/rec.hpf", "rec_file_not_found.txt"},
        {"/d/v1.2/rec.raw", "rec_file_not_found.txt"},
        {"/d/v1.2/rec", "rec_file_not_found.txt"},
        {"rec", "rec_file_not_found.txt"},
        {"x/a.b.raw", "a.b_file_not_found.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_not_found_name(c.data_path), c.name) << c.data_path;
}

TEST(RunNaming, ExplicitRunNumberNamesTheRunFiles) {
    testing::internal::CaptureStdout();
    RunName run = name_run("/d/rec.raw", -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "OBR No Path 1. /d/rec.\nOBR No Path 2. rec.\n");
    EXPECT_EQ(run.number, -2);
    EXPECT_EQ(run.base, "rec");
    EXPECT_EQ(run.index_name, "rec.-2.obr");
    EXPECT_EQ(run.with_extension(".trail"), "rec.-2.trail");
    EXPECT_EQ(run.with_extension(".atim"), "rec.-2.atim");
    EXPECT_EQ(run.with_extension(".xml"), "rec.-2.xml");
}

// The first free number is claimed by creating its index file, so a second
// naming in the same folder, as a second run started at once would do, moves
// on; an explicit number claims nothing.
TEST(RunNaming, AutomaticNamingClaimsItsNumber) {
    struct Case {
        const char* name;
        std::string data_path;
        std::int32_t requested;
        std::int32_t number;
        bool reserved;
        std::vector<std::string> files;  // the folder's files after the naming
    };
    const std::string long_base(300, 'r');  // its index name is over the 255-byte limit
    const std::vector<Case> cases = {
        {"first naming", "d/rec.raw", 0, 1, true, {"rec.1.obr"}},
        {"second naming in the same folder", "d/rec.raw", 0, 2, true, {"rec.1.obr", "rec.2.obr"}},
        {"explicit number", "d/rec.raw", 1, 1, false, {"rec.1.obr", "rec.2.obr"}},
        {"explicit number never creates", "d/rec.raw", 9, 9, false, {"rec.1.obr", "rec.2.obr"}},
        {"a name that cannot be created is taken unclaimed", long_base + ".raw", 0, 1, false,
         {"rec.1.obr", "rec.2.obr"}},
    };
    TempFolder work;
    InFolder in(work.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const RunName run = name_run(c.data_path.c_str(), c.requested);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(run.number, c.number);
        EXPECT_EQ(run.reserved, c.reserved);
        EXPECT_EQ(platform::reserved_file(), c.reserved ? run.index_name : std::string());
        EXPECT_EQ(folder_listing(work.path().string()), c.files);
        if (c.reserved) {
            EXPECT_EQ(read_file(work / run.index_name), "");
        }
        // Forget the claim without removing it: the next naming must see it.
        platform::keep_reserved_file();
    }
}

// A number moves on when any file of its run is there, whatever it is: the
// index, or the firing-times, trail or moved parameter file of a run whose
// index was deleted (which the run would replace). Other names do not count.
TEST(RunNaming, OnlyANameThatExistsMovesOnAndEveryProbePrintsItsPair) {
    TempFolder work;
    InFolder in(work.path());
    write_file(work / "rec.1.obr", "x");
    std::filesystem::create_symlink("nowhere", work.path() / "rec.2.obr");  // a dangling link exists too
    write_file(work / "rec.3.atim", "a");
    std::filesystem::create_symlink("nowhere", work.path() / "rec.4.trail");
    std::filesystem::create_directory(work.path() / "rec.5.xml");
    write_file(work / "rec.6.res1", "not a file of the run");
    write_file(work / "rec.7.atim", "a later run");
    testing::internal::CaptureStdout();
    const RunName run = name_run("rec.raw", 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.number, 6);
    EXPECT_TRUE(run.reserved);
    std::string pairs;
    for (int i = 0; i < 6; ++i) pairs += "OBR No Path 1. rec.\nOBR No Path 2. rec.\n";
    EXPECT_EQ(printed, pairs);
    EXPECT_EQ(read_file(work / "rec.1.obr"), "x");
    EXPECT_FALSE(std::filesystem::exists(work.path() / "nowhere"));
    for (int n = 3; n <= 5; ++n) EXPECT_FALSE(std::filesystem::exists(work / ("rec." + std::to_string(n) + ".obr")));
    platform::release_reserved_file();
    EXPECT_FALSE(std::filesystem::exists(work.path() / "rec.6.obr"));
}

// The number a run takes at its commit when another run has taken its own:
// the same rule, from the base name alone, without a line on the console.
TEST(RunNaming, AFreeNumberIsClaimedQuietlyFromTheBaseName) {
    TempFolder work;
    InFolder in(work.path());
    write_file(work / "rec.1.obr", "another run's index");
    write_file(work / "rec.2.xml", "a record whose index was deleted");
    testing::internal::CaptureStdout();
    const RunName run = claim_free_run_number("rec");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(run.number, 3);
    EXPECT_EQ(run.index_name, "rec.3.obr");
    EXPECT_TRUE(run.reserved);
    EXPECT_EQ(platform::reserved_file(), "rec.3.obr");
    EXPECT_EQ(read_file(work / "rec.3.obr"), "");
    platform::release_reserved_file();
    EXPECT_FALSE(std::filesystem::exists(work.path() / "rec.3.obr"));
}

TEST(ValidationRun, CommandTextQuotesEveryPart) {
    EXPECT_EQ(validation_command_text("/opt/om", "/data/d 1", "rec.3.obr"),
              "\"\"/opt/om/Quillcheck\" \"/opt/om\" \"/data/d 1\" \"rec.3.obr\" \"/opt/om\"\"");
    EXPECT_EQ(validation_command_text("", "", ".1.obr"), "\"\"/Quillcheck\" \"\" \"\" \".1.obr\" \"\"\"");
}

}  // namespace
