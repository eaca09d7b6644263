// The error files that say why a run stopped: written when they can be, and
// their text on the standard error stream, with the reason, when not.
#include "model/error_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(ErrorFile, WhatCannotBeWrittenIsShownWithTheReason) {
    struct Case {
        const char* name;
        std::string file;    // relative to the test's folder
        std::string reason;  // "" = the file is written
        bool needs_unprivileged;
    };
    const std::string text = " Error! \n second line = 3\n";
    const std::vector<Case> cases = {
        {"writable folder", "rec_channel_selection_error.txt", "", false},
        {"existing file is replaced", "old.txt", "", false},
        {"missing folder", "nowhere/rec.threshold_error1", "No such file or directory", false},
        // Appended rather than added: g++ 12 warns wrongly (-Warray-bounds)
        // about the copy that operator+ on a temporary string inlines here.
        {"name over 255 bytes", std::string(240, 'r').append("_channel_selection_error.txt"), "File name too long",
         false},
        {"read-only folder", "ro/rec.threshold_error1", "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root writes into read-only folders; that case needs another user.
        if (c.needs_unprivileged && geteuid() == 0) continue;
        TempFolder dir;
        fs::create_directory(dir.path() / "ro");
        fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        write_file(dir / "old.txt", "an older and longer text\n\n\n\n");
        const std::string path = dir / c.file;

        testing::internal::CaptureStderr();
        const bool written = write_error_file(path, text);
        const std::string err = testing::internal::GetCapturedStderr();
        fs::permissions(dir.path() / "ro", fs::perms::owner_all);

        EXPECT_EQ(written, c.reason.empty());
        if (c.reason.empty()) {
            EXPECT_EQ(read_file(path), text);
            EXPECT_EQ(err, "");
        } else {
            std::error_code ignored;  // a name over the limit cannot even be looked up
            EXPECT_FALSE(fs::exists(path, ignored));
            EXPECT_EQ(err, "Cannot write the error file " + path + ": " + c.reason + "\n" + text);
        }
    }
}

TEST(ErrorFile, ATextWithoutALineEndStillEndsItsLine) {
    TempFolder dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_error_file(dir / "no/such", "abc"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot write the error file " + (dir / "no/such") + ": No such file or directory\nabc\n");
}

}  // namespace
