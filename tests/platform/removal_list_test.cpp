// The removal list: a listed file is removed only while its name still
// leads to it, and every cleanup removes a file before it takes the name off
// the list, so that a signal in between finds either the file, which it
// removes, or nothing. The order is shown by a signal raised at the very
// moment a cleanup is about to unlink (interposed_unlink.h).
#include "platform/internal/removal_list.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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
#include "platform/internal/claim.h"
#include "platform/internal/file_identity.h"
#include "platform/internal/working_folder.h"
#include "platform/output_commit.h"
#include "platform/signals.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A file as the platform lists one: known by the identity of a descriptor
// held open on it, so that its inode cannot pass to another file while it is
// listed (a freed inode number comes back at once, and birth times are only
// as fine as the kernel's clock tick).
struct HeldFile {
    explicit HeldFile(const std::string& name) : fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~HeldFile() {
        if (fd >= 0) ::close(fd);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    platform::FileIdentity identity() const { return platform::identity_of(fd); }
    int fd;
};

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
    static HeldFile* listed = nullptr;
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
             // Under the run's folder lock, which the signal finds its own.
             platform::hold_outputs();
             int error_number = 0;
             if (!platform::reserve_file("rec.1.x", error_number)) std::abort();
         },
         [] { platform::release_reserved_file(); }},
        {"a listed file among the rest",
         [] {
             write_file("rec.1.x", "content");
             listed = new HeldFile("rec.1.x");
             if (platform::list_for_removal("rec.1.x", listed->identity()) < 0) std::abort();
         },
         [] {
             platform::remove_listed_files();
             delete listed;
         }},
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
    const HeldFile ours("ours");
    const int slot = platform::list_for_removal("ours", ours.identity());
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
    const HeldFile folder("ours");
    const int folder_slot = platform::list_for_removal("ours", folder.identity());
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
            const HeldFile ours("ours");
            if (platform::list_for_removal("ours", ours.identity()) < 0) std::abort();
            ::unlink("ours");
            write_file("theirs", "theirs");
            fs::rename("theirs", "ours");
            std::raise(SIGTERM);
            std::abort();
        },
        testing::KilledBySignal(SIGTERM), "^$");
    EXPECT_EQ(read_file("ours"), "theirs");
}

// Another run's commit as the interposed unlink runs it, just before a
// cleanup's unlink: it takes the working folder's lock without waiting and
// puts its index under the claimed name; where the lock is taken, it notes
// that it would wait.
bool another_commit_waited = false;

void commit_another_run() {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fs::rename("other.obr", "rec.1.obr");
    } else {
        another_commit_waited = true;
    }
    ::close(fd);
}

// A failed run removes its claim under the working folder's lock: another
// run given the same number explicitly cannot commit between the cleanup's
// look at the name and its unlink, and its index, put in place once the
// lock is free, stays.
TEST(RemovalList, AClaimIsRemovedUnderTheFolderLock) {
    TempFolder dir;
    InFolder in(dir.path());
    platform::hold_outputs();
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
    write_file("other.obr", "another run's index");
    another_commit_waited = false;
    interposed_unlink::call_before_next(commit_another_run);
    platform::discard_outputs();
    EXPECT_TRUE(another_commit_waited);
    if (another_commit_waited) fs::rename("other.obr", "rec.1.obr");  // once the lock is free
    EXPECT_EQ(read_file("rec.1.obr"), "another run's index");
    EXPECT_EQ(platform::listed_count(), 0);
}

// The signal handler cannot wait for the lock; it tries it. Where this
// process holds it already (a signal during its own commit or cleanup), or
// nobody does, the claim goes with the temporary files. Where another
// process holds it (another run committing), the claim stays, since that
// run may be putting its index under the name, and a line says so; the
// temporary files go all the same: no run renames anything onto them.
enum class LockHolder { nobody, this_run, another_process };

[[noreturn]] void raise_with_the_lock_held_by(LockHolder holder) {
    platform::remove_listed_files_on_signals();
    platform::hold_outputs();
    int error_number = 0;
    if (!platform::reserve_file("rec.1.obr", error_number)) std::abort();
    auto* open_output = new platform::AtomicOutputFile("rec.1.atim");
    std::string error;
    if (!open_output->open(error)) std::abort();
    if (holder == LockHolder::this_run) new platform::FolderLock();
    if (holder == LockHolder::another_process) {
        const int other = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (::flock(other, LOCK_EX) != 0) std::abort();
    }
    std::raise(SIGTERM);
    std::abort();
}

TEST(RemovalListDeathTest, ASignalLeavesTheClaimOnlyWhileAnotherProcessHoldsTheFolderLock) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        LockHolder holder;
        std::string err;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"nobody", LockHolder::nobody, "^$", {}},
        {"this run", LockHolder::this_run, "^$", {}},
        {"another process", LockHolder::another_process,
         "^Cannot remove rec.1.obr: the working folder is locked by another process\n$", {"rec.1.obr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        EXPECT_EXIT(raise_with_the_lock_held_by(c.holder), testing::KilledBySignal(SIGTERM), c.err);
        EXPECT_EQ(folder_listing(dir.path()), c.left);
        if (!c.left.empty()) {
            EXPECT_EQ(read_file("rec.1.obr"), "");
        }
    }
}

}  // namespace
