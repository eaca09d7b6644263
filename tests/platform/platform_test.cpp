#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(RunProgram, PassesArgumentsWithoutAShell) {
    TempFolder dir;
    const std::string hostile = "a\"b; touch X $(touch Y)";
    std::string out = (dir.path() / "seen").string();
    int status = platform::run_program(
        "/bin/sh", {"-c", "cd \"$2\" && printf '%s' \"$1\" > seen", "sh", hostile, dir.path().string()});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(out), hostile);
    EXPECT_FALSE(fs::exists(dir.path() / "X"));
    EXPECT_FALSE(fs::exists(dir.path() / "Y"));
    EXPECT_FALSE(fs::exists("X"));
    EXPECT_FALSE(fs::exists("Y"));
}

TEST(RunProgram, ReturnsTheExitStatus) {
    EXPECT_EQ(platform::run_program("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_NE(platform::run_program("/nonexistent/program", {}), 0);
}

TEST(MoveFile, RenamesAndReportsFailure) {
    TempFolder dir;
    std::string from = (dir.path() / "a b\"c.xml").string();
    std::string to = (dir.path() / "moved.xml").string();
    write_file(from, "x");
    std::string error;
    EXPECT_TRUE(platform::move_file(from, to, error));
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(to), "x");
    EXPECT_FALSE(platform::move_file(from, to, error));
    EXPECT_FALSE(error.empty());
}

TEST(Paths, FolderNameAndDot) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        const char* up_to_dot;
        const char* without_ext;
    };
    const Case cases[] = {
        {"/d/rec.raw", "/d", "rec.raw", "/d/rec.", "/d/rec"},
        {"/d/v1.2/rec.raw", "/d/v1.2", "rec.raw", "/d/v1.2/rec.", "/d/v1.2/rec"},
        {"/d/v1.2/recording", "/d/v1.2", "recording", "", "/d/v1.2/recording"},
        {"rec.a.hpf", "", "rec.a.hpf", "rec.a.", "rec.a"},
        {"recording", "", "recording", "", "recording"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(platform::name_of(c.path), c.name) << c.path;
        EXPECT_EQ(platform::up_to_last_dot(c.path), c.up_to_dot) << c.path;
        EXPECT_EQ(platform::without_extension(c.path), c.without_ext) << c.path;
    }
}

TEST(Paths, ProgramFolderIsTheExecutablesFolder) {
    std::string folder = platform::program_folder("test_platform");
    EXPECT_TRUE(fs::path(folder).is_absolute());
    EXPECT_TRUE(fs::exists(fs::path(folder) / "test_platform"));
}

}  // namespace
