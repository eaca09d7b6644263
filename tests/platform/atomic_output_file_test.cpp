#include "platform/atomic_output_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/interposed_rename.h"
#include "platform/internal/removal_list.h"
#include "platform/internal/staged_outputs.h"
#include "platform/output_commit.h"
#include "support/foreign_object.h"
#include "support/open_descriptors.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// What stands under the destination's name before the write.
enum class Before { nothing, old_file, folder, link_to_dev_full, link_to_dev_null, temporary_name_taken };

TEST(AtomicOutputFile, FileAppearsOnlyWhenComplete) {
    struct Case {
        const char* name;
        Before before;
        bool committed;
        std::string error_start;
        std::vector<std::string> after;  // the folder's names after the commit
    };
    const std::vector<Case> cases = {
        {"new file", Before::nothing, true, "", {"out.bin"}},
        {"earlier file replaced", Before::old_file, true, "", {"out.bin"}},
        {"a folder of that name", Before::folder, false, "cannot rename ", {"out.bin"}},
        // A special file is written through, never replaced by the rename.
        {"link to a full device", Before::link_to_dev_full, false, "write error: No space left on device",
         {"out.bin"}},
        {"link to the null device", Before::link_to_dev_null, true, "", {"out.bin"}},
        // Someone else's file under the first temporary name is left alone.
        {"temporary name taken", Before::temporary_name_taken, true, "", {"out.bin", "out.bin.tmp1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir / "out.bin";
        switch (c.before) {
            case Before::nothing: break;
            case Before::old_file: write_file(path, "an earlier, longer file"); break;
            case Before::folder:
                fs::create_directory(path);
                write_file(path + "/keep", "k");
                break;
            case Before::link_to_dev_full: fs::create_symlink("/dev/full", path); break;
            case Before::link_to_dev_null: fs::create_symlink("/dev/null", path); break;
            case Before::temporary_name_taken: write_file(path + ".tmp1", "not ours"); break;
        }

        platform::AtomicOutputFile out(path);
        std::string error;
        ASSERT_TRUE(out.open(error)) << error;
        ASSERT_NE(out.file(), nullptr);
        const std::string data = "new data";
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out.file()), data.size());
        // Nothing under the name until the commit (a special file aside).
        if (c.before == Before::nothing) {
            EXPECT_FALSE(fs::exists(path));
        }
        if (c.before == Before::old_file) {
            EXPECT_EQ(read_file(path), "an earlier, longer file");
        }

        EXPECT_EQ(out.commit(error), c.committed);
        EXPECT_EQ(out.file(), nullptr);
        EXPECT_EQ(folder_listing(dir.path()), c.after);
        if (c.committed) {
            EXPECT_TRUE(out.temporary_path().empty());
            if (c.before == Before::link_to_dev_null) {
                EXPECT_TRUE(fs::is_symlink(path));
            } else {
                EXPECT_EQ(read_file(path), data);
            }
        } else {
            EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
        }
        if (c.before == Before::folder) {
            EXPECT_EQ(read_file(path + "/keep"), "k");
        }
        if (c.before == Before::link_to_dev_full) {
            EXPECT_TRUE(fs::is_symlink(path));
        }
        if (c.before == Before::temporary_name_taken) {
            EXPECT_EQ(read_file(path + ".tmp1"), "not ours");
        }
    }
}

TEST(AtomicOutputFile, UncommittedFileLeavesNothingBehind) {
    TempFolder dir;
    const std::string path = dir / "out.bin";
    write_file(path, "earlier");
    try {
        platform::AtomicOutputFile out(path);
        std::string error;
        ASSERT_TRUE(out.open(error)) << error;
        std::fputs("half of it", out.file());
        EXPECT_TRUE(fs::exists(out.temporary_path()));
        throw std::runtime_error("a record that cannot be encoded");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(read_file(path), "earlier");
}

// While the run holds its outputs back, commit() leaves a file for the
// run's commit and commit_at_once() puts it in place now, for good: the
// failed run's cleanup removes the held file and never the other. Outside a
// run the two are the same.
TEST(AtomicOutputFile, CommitAtOnceTakesTheNameWhileTheRunHoldsItsOutputs) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "not held");
        TempFolder dir;
        const std::string later = dir / "rec.1.atim";
        const std::string now = dir / "rec.threshold_error1";
        fs::create_symlink("victim", now);  // replaced, never written through
        write_file(dir / "victim", "victim");
        if (held) platform::hold_outputs();
        const std::string temporary_now = now + ".tmp1";
        for (const auto& [path, at_once] : {std::pair{later, false}, std::pair{now, true}}) {
            platform::AtomicOutputFile out(path);
            std::string error;
            ASSERT_TRUE(out.open(error)) << error;
            std::fputs("text", out.file());
            ASSERT_TRUE(at_once ? out.commit_at_once(error) : out.commit(error)) << error;
        }
        EXPECT_EQ(fs::exists(later), !held);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(now)));
        EXPECT_EQ(read_file(now), "text");
        EXPECT_FALSE(fs::exists(temporary_now));
        // Only the held output is still the run's to remove.
        EXPECT_EQ(platform::listed_count(), held ? 1 : 0);
        platform::discard_outputs();
        std::vector<std::string> after = {"rec.threshold_error1", "victim"};
        if (!held) after.insert(after.begin(), "rec.1.atim");
        EXPECT_EQ(folder_listing(dir.path()), after);
        EXPECT_EQ(read_file(now), "text");
        EXPECT_EQ(read_file(dir / "victim"), "victim");
        EXPECT_FALSE(platform::outputs_held());
    }
}

// A temporary file is opened close-on-exec, and once complete and staged for
// the run's commit it stays open (its inode cannot pass to another file
// while the run knows it by device and inode) until it has its name or is
// gone.
TEST(AtomicOutputFile, ATemporaryIsHeldOpenUntilItHasItsNameOrIsGone) {
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "committed" : "discarded");
        TempFolder dir;
        InFolder in(dir.path());
        platform::hold_outputs();
        platform::AtomicOutputFile out("rec.1.atim");
        std::string error;
        ASSERT_TRUE(out.open(error)) << error;
        const std::string temporary = (fs::current_path() / out.temporary_path()).string();
        const std::string destination = (fs::current_path() / "rec.1.atim").string();
        bool close_on_exec = false;
        EXPECT_EQ(descriptors_on(temporary, close_on_exec), 2);  // the stream and its pin
        EXPECT_TRUE(close_on_exec);
        std::fputs("atim", out.file());
        ASSERT_TRUE(out.commit(error)) << error;
        EXPECT_EQ(descriptors_on(temporary, close_on_exec), 1);
        EXPECT_TRUE(close_on_exec);
        if (commits) {
            EXPECT_TRUE(platform::commit_outputs([](const std::string& line) { ADD_FAILURE() << line; }));
            EXPECT_EQ(read_file("rec.1.atim"), "atim");
        } else {
            platform::discard_outputs();
            EXPECT_FALSE(fs::exists("rec.1.atim"));
        }
        EXPECT_EQ(descriptors_on(temporary, close_on_exec), 0);
        EXPECT_EQ(descriptors_on(destination, close_on_exec), 0);
        EXPECT_EQ(folder_listing("."), commits ? std::vector<std::string>{"rec.1.atim"} : std::vector<std::string>{});
    }
}

// A numbered output takes the first number free when it takes its name. A
// number another run takes between the open and that moment (here just
// before the platform's rename or link) stays that run's, and the output
// takes the next one, whichever way the file system lets a name be taken
// without replacing anything: a rename that refuses to replace, else a hard
// link, else a look and a rename.
TEST(AtomicOutputFile, ANumberTakenMeanwhileMovesTheOutputToTheNext) {
    for (const interposed_rename::Way& c : interposed_rename::ways) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        platform::AtomicOutputFile out("rec.err", platform::OutputName::first_free_number);
        std::string error;
        ASSERT_TRUE(out.open(error)) << error;
        EXPECT_EQ(out.path(), "rec.err1");
        std::fputs("ours", out.file());
        interposed_rename::refuse_no_replace(c.no_replace_error);
        interposed_rename::refuse_links(c.link_error);
        interposed_rename::before_next([] { write_file("rec.err1", "theirs"); });
        const bool committed = out.commit_at_once(error);
        interposed_rename::refuse_no_replace(0);
        interposed_rename::refuse_links(0);
        EXPECT_TRUE(committed) << error;
        EXPECT_EQ(out.path(), "rec.err2");
        EXPECT_EQ(read_file("rec.err1"), "theirs");
        EXPECT_EQ(read_file("rec.err2"), "ours");
        EXPECT_EQ(folder_listing("."), (std::vector<std::string>{"rec.err1", "rec.err2"}));
        EXPECT_EQ(platform::listed_count(), 0);
    }
}

// An error file's temporary whose name another program has given to an
// object of its own before the file takes its name (here just after the
// text is written): the file does not take its name, the error says which
// temporary is no longer the run's, and the object stays as it was put
// there. So for a fixed name ("<base>_file_not_found.txt") and a numbered
// one ("<base>threshold_errorK").
TEST(AtomicOutputFile, ATemporaryThatIsNoLongerTheRunsIsNeverRenamed) {
    for (const platform::OutputName naming : {platform::OutputName::fixed, platform::OutputName::first_free_number}) {
        for (const ForeignObject& foreign : foreign_objects) {
            const bool fixed = naming == platform::OutputName::fixed;
            SCOPED_TRACE(std::string(fixed ? "fixed name, " : "numbered name, ") + foreign.name);
            TempFolder dir;
            InFolder in(dir.path());
            platform::AtomicOutputFile out(fixed ? "rec_file_not_found.txt" : "rec.threshold_error", naming);
            std::string error;
            ASSERT_TRUE(out.open(error)) << error;
            std::fputs("the reason", out.file());
            const std::string temporary = out.temporary_path();
            put_foreign(temporary, foreign.kind);
            const NameLook put = look_at_name(temporary);
            const std::vector<std::string> before = folder_listing(".");
            EXPECT_FALSE(out.commit_at_once(error));
            EXPECT_EQ(error, "cannot rename " + temporary + " into place: " + temporary + " is no longer the run's file");
            EXPECT_EQ(look_at_name(temporary), put);
            EXPECT_EQ(folder_listing("."), before);
            EXPECT_EQ(platform::listed_count(), 0);
        }
    }
}

TEST(AtomicOutputFile, FileThatCannotBeMadeSaysWhy) {
    TempFolder dir;
    platform::AtomicOutputFile out(dir / "missing-folder/out.bin");
    std::string error;
    EXPECT_FALSE(out.open(error));
    EXPECT_EQ(error, "cannot create a temporary file: No such file or directory");
    EXPECT_EQ(out.file(), nullptr);
    EXPECT_FALSE(out.commit(error));
    EXPECT_TRUE(folder_listing(dir.path()).empty());
}

// A FIFO or a socket under the destination's name is refused at the open,
// links followed: nothing is written into it and nothing replaces it. With a
// reader waiting on the FIFO, a write through would not even block; it is
// refused all the same.
TEST(AtomicOutputFile, AFifoOrASocketIsRefused) {
    enum class Kind { fifo, fifo_with_reader, link_to_fifo, socket };
    struct Case {
        const char* name;
        Kind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"FIFO", Kind::fifo, "it is a FIFO, not a file or a device"},
        {"FIFO with a reader", Kind::fifo_with_reader, "it is a FIFO, not a file or a device"},
        {"link to a FIFO", Kind::link_to_fifo, "it is a FIFO, not a file or a device"},
        {"socket", Kind::socket, "it is a socket, not a file or a device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir / "o";
        const std::string target = c.kind == Kind::link_to_fifo ? dir / "f" : path;
        int reader = -1;
        if (c.kind == Kind::socket) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, path.c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        } else {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
            if (c.kind == Kind::link_to_fifo) fs::create_symlink("f", path);
            if (c.kind == Kind::fifo_with_reader) reader = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
        }
        const std::vector<std::string> before = folder_listing(dir.path());

        platform::AtomicOutputFile out(path);
        std::string error;
        EXPECT_FALSE(out.open(error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out.file(), nullptr);
        EXPECT_EQ(folder_listing(dir.path()), before);
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0);  // nothing was written
            ::close(reader);
        }
    }
}

}  // namespace
