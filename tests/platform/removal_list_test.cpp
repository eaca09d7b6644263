// The removal list: a listed file is removed only while its name still
// leads to it, and every cleanup removes a file before it takes the name off
// the list, so that a signal in between finds either the file, which it
// removes, or nothing. The order is shown by a signal raised at the very
// moment a cleanup is about to unlink (interposed_unlink.h).
#include "platform/removal_list.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/interposed_unlink.h"
#include "platform/atomic_output_file.h"
#include "platform/file_reservation.h"
#include "platform/output_commit.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A file of the run made listed as the platform makes it, and the cleanup
// that removes it.
struct CleanupCase {
    const char* name;
    std::function<void()> make;     // leaves exactly one listed file, "rec.1.x" or its temporary
    std::function<void()> cleanup;  // removes it
};

void stage_one(const std::string& name) {
    platform::AtomicOutputFile out(name);
    std::string error;
    if (!out.open(error)) std::abort();
    std::fputs("content", out.file());
    if (!out.commit(error)) std::abort();
}

const std::vector<CleanupCase>& cleanup_cases() {
    static platform::AtomicOutputFile* open_output = nullptr;
    static const std::vector<CleanupCase> cases = {
        {"an output still being written, given up",
         [] {
             open_output = new platform::AtomicOutputFile("rec.1.x");
             std::string error;
             if (!open_output->open(error)) std::abort();
         },
         [] { delete open_output; }},
        {"a staged output of a run that fails",
         [] {
             platform::hold_outputs();
             stage_one("rec.1.x");
         },
         [] { platform::discard_outputs(); }},
        {"a staged output dropped",
         [] {
             platform::hold_outputs();
             stage_one("rec.1.x");
         },
         [] { platform::drop_staged_output("rec.1.x"); }},
        {"the claimed index released",
         [] {
             int error_number = 0;
             if (!platform::reserve_file("rec.1.x", error_number)) std::abort();
         },
         [] { platform::release_reserved_file(); }},
        {"a listed file among the rest",
         [] {
             write_file("rec.1.x", "content");
             if (platform::list_for_removal("rec.1.x") < 0) std::abort();
         },
         [] { platform::remove_listed_files(); }},
    };
    return cases;
}

// In a death test's child: the case's file, then its cleanup with SIGTERM
// raised just before the first unlink.
[[noreturn]] void clean_up_with_a_signal_in_the_unlink(const CleanupCase& c) {
    platform::remove_listed_files_on_signals();
    c.make();
    if (platform::listed_count() != 1) std::abort();
    interposed_unlink::raise_before_next(SIGTERM);
    c.cleanup();
    std::abort();
}

TEST(RemovalListDeathTest, ASignalJustBeforeACleanupUnlinksStillFindsTheFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const CleanupCase& c : cleanup_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        EXPECT_EXIT(clean_up_with_a_signal_in_the_unlink(c), testing::KilledBySignal(SIGTERM), "^$");
        EXPECT_TRUE(fs::is_empty(dir.path())) << "a file is left behind";
    }
}

// Without a signal each cleanup removes its file and takes it off the list.
TEST(RemovalList, EveryCleanupRemovesItsFileAndUnlistsIt) {
    for (const CleanupCase& c : cleanup_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        c.make();
        ASSERT_EQ(platform::listed_count(), 1);
        c.cleanup();
        EXPECT_EQ(platform::listed_count(), 0);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "a file is left behind";
        platform::discard_outputs();
    }
}

// A listed name that has come to lead to another file (another run's,
// after ours went) is left alone, by the cleanup and by a signal; so is a
// file that could not be removed, which is named.
TEST(RemovalList, ANameThatLeadsToAnotherFileStays) {
    TempFolder dir;
    InFolder in(dir.path());
    write_file("ours", "ours");
    const int slot = platform::list_for_removal("ours");
    ASSERT_GE(slot, 0);
    ASSERT_EQ(::unlink("ours"), 0);
    write_file("theirs", "theirs");
    fs::rename("theirs", "ours");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(platform::remove_listed(slot, "ours"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file("ours"), "theirs");
    EXPECT_EQ(platform::listed_count(), 0);

    fs::remove("ours");
    fs::create_directories("ours/keep");
    const int folder_slot = platform::list_for_removal("ours");
    ASSERT_GE(folder_slot, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::remove_listed(folder_slot, "ours"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot remove ours: Is a directory\n");
    EXPECT_TRUE(fs::is_directory("ours"));
    EXPECT_EQ(platform::listed_count(), 0);
}

TEST(RemovalListDeathTest, ASignalLeavesANameThatLeadsToAnotherFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    InFolder in(dir.path());
    EXPECT_EXIT(
        {
            platform::remove_listed_files_on_signals();
            write_file("ours", "ours");
            if (platform::list_for_removal("ours") < 0) std::abort();
            ::unlink("ours");
            write_file("theirs", "theirs");
            fs::rename("theirs", "ours");
            std::raise(SIGTERM);
            std::abort();
        },
        testing::KilledBySignal(SIGTERM), "^$");
    EXPECT_EQ(read_file("ours"), "theirs");
}

}  // namespace
