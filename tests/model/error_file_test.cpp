// The error files that say why a run stopped: written when they can be, and
// their text on the standard error stream, with the reason, when not.
#include "model/error_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_output_file.h"
#include "platform/file_reservation.h"
#include "platform/output_commit.h"
#include "platform/internal/removal_list.h"
#include "support/test_support.h"
#include "support/working_folder.h"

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
    std::string long_name(240, 'r');
    long_name.append("_channel_selection_error.txt");
    const std::vector<Case> cases = {
        {"writable folder", "rec_channel_selection_error.txt", "", false},
        {"existing file is replaced", "old.txt", "", false},
        {"missing folder", "nowhere/rec.threshold_error1",
         "cannot create a temporary file: No such file or directory", false},
        {"name over 255 bytes", long_name, "cannot create a temporary file: File name too long", false},
        {"read-only folder", "ro/rec.threshold_error1", "cannot create a temporary file: Permission denied", true},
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

// Whatever stands under the name, the error file is written as the run's
// outputs are: a new file renamed into place, so a link is replaced, never
// written through, and a FIFO is refused at once rather than waited on. A
// device (or a link to one) is written directly.
TEST(ErrorFile, ALinkIsReplacedAndAFifoRefused) {
    struct Case {
        const char* name;
        std::string reason;  // "" = the file is written
        bool becomes_file;   // a regular file holding the text stands under the name
    };
    const std::string text = " Parameter File \" p.xml \"does not exist.\n Exiting the Ombrel Program\n";
    const std::vector<Case> cases = {
        {"link to a file", "", true},
        {"link that leads nowhere", "", true},
        {"link to a folder", "", true},
        {"fifo", "it is a FIFO, not a file or a device", false},
        {"link to a fifo", "it is a FIFO, not a file or a device", false},
        {"link to the null device", "", false},
        {"folder", "cannot rename ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir / "rec_file_not_found.txt";
        const std::string name = c.name;
        write_file(dir / "victim", "the victim's own text\n");
        fs::create_directory(dir.path() / "victims");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        if (name == "link to a file") fs::create_symlink("victim", path);
        if (name == "link that leads nowhere") fs::create_symlink("nowhere", path);
        if (name == "link to a folder") fs::create_symlink("victims", path);
        if (name == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (name == "link to a fifo") fs::create_symlink("fifo", path);
        if (name == "link to the null device") fs::create_symlink("/dev/null", path);
        if (name == "folder") fs::create_directory(path);

        testing::internal::CaptureStderr();
        const bool written = write_error_file(path, text);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(written, c.reason.empty());
        if (c.reason.empty()) {
            EXPECT_EQ(err, "");
        } else {
            const std::string start = "Cannot write the error file " + path + ": " + c.reason;
            EXPECT_EQ(err.rfind(start, 0), 0u) << err;
            EXPECT_EQ(err.substr(err.find('\n') + 1), text);
        }
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(path)), c.becomes_file);
        if (c.becomes_file) {
            EXPECT_EQ(read_file(path), text);
        }
        // What the links led to is untouched, and nothing else was made.
        EXPECT_EQ(read_file(dir / "victim"), "the victim's own text\n");
        EXPECT_TRUE(fs::is_empty(dir.path() / "victims"));
        EXPECT_FALSE(fs::exists(dir / "nowhere"));
        EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
        EXPECT_EQ(folder_listing(dir.path()),
                  (std::vector<std::string>{"fifo", "rec_file_not_found.txt", "victim", "victims"}));
    }
}

// The error files are what a failed run leaves: one takes its name at once
// while the run holds its other outputs back, and the failed run's cleanup
// removes the run's outputs and its claimed index but never the error file.
TEST(ErrorFile, TakesItsNameAtOnceAndOutlivesAFailedRun) {
    TempFolder dir;
    InFolder in(dir.path());
    platform::hold_outputs();
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
    platform::AtomicOutputFile output("rec.1.atim");
    std::string error;
    ASSERT_TRUE(output.open(error)) << error;
    std::fputs("atim", output.file());
    ASSERT_TRUE(output.commit(error)) << error;
    EXPECT_FALSE(fs::exists("rec.1.atim"));  // held for the run's commit

    EXPECT_EQ(write_numbered_error_file("rec.threshold_error", "no segment\n"), "rec.threshold_error1");
    EXPECT_EQ(read_file("rec.threshold_error1"), "no segment\n");

    platform::discard_outputs();
    EXPECT_EQ(platform::listed_count(), 0);
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"rec.threshold_error1"});
    EXPECT_EQ(read_file("rec.threshold_error1"), "no segment\n");
}

// A numbered error file takes the first number under which nothing stands
// and replaces nothing: a file, a folder, a FIFO or a link (even a dangling
// one) keeps its number, and what a link leads to stays as it was. One that
// cannot be written names the number that was free.
TEST(ErrorFile, ANumberedErrorFileTakesTheFirstFreeNumberAndReplacesNothing) {
    struct Case {
        const char* name;
        std::string in_the_way;  // what stands under "rec.err1": "file", "folder", "fifo", "link", "dangling", ""
        std::string taken;       // "" = not written
    };
    const std::vector<Case> cases = {
        {"a free first number", "", "rec.err1"},
        {"a file", "file", "rec.err2"},
        {"a folder", "folder", "rec.err2"},
        {"a FIFO", "fifo", "rec.err2"},
        {"a link", "link", "rec.err2"},
        {"a dangling link", "dangling", "rec.err2"},
        {"a missing folder", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("victim", "the victim's own text");
        if (c.in_the_way == "file") write_file("rec.err1", "earlier");
        if (c.in_the_way == "folder") fs::create_directory("rec.err1");
        if (c.in_the_way == "fifo") {
            ASSERT_EQ(::mkfifo("rec.err1", 0600), 0);
        }
        if (c.in_the_way == "link") fs::create_symlink("victim", "rec.err1");
        if (c.in_the_way == "dangling") fs::create_symlink("nowhere", "rec.err1");
        const std::string stem = c.taken.empty() ? "no/rec.err" : "rec.err";

        testing::internal::CaptureStderr();
        const std::string taken = write_numbered_error_file(stem, "no segment\n");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.taken);
        if (c.taken.empty()) {
            EXPECT_EQ(err, "Cannot write the error file no/rec.err1: cannot create a temporary file: No such file or "
                           "directory\nno segment\n");
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.taken)));
            EXPECT_EQ(read_file(c.taken), "no segment\n");
        }
        EXPECT_EQ(read_file("victim"), "the victim's own text");
        if (c.in_the_way == "file") {
            EXPECT_EQ(read_file("rec.err1"), "earlier");
        }
        if (c.in_the_way == "link" || c.in_the_way == "dangling") {
            EXPECT_TRUE(fs::is_symlink("rec.err1"));
        }
        EXPECT_EQ(platform::listed_count(), 0);
        for (const auto& entry : fs::directory_iterator(".")) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

TEST(ErrorFile, ATextWithoutALineEndStillEndsItsLine) {
    TempFolder dir;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(write_error_file(dir / "no/such", "abc"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot write the error file " + (dir / "no/such") +
                  ": cannot create a temporary file: No such file or directory\nabc\n");
}

}  // namespace
