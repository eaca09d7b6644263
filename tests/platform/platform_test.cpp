#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// /proc/self/pagemap gives 0 as its size and holds far more: a file that
// holds more than its size says, where the process may read it.
bool pagemap_readable() {
    struct stat st {};
    return ::stat("/proc/self/pagemap", &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           ::access("/proc/self/pagemap", R_OK) == 0;
}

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

// A Unix socket bound to `path`, closed again (the name stays).
bool make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// What stands under a name, links followed; only a regular file is opened,
// and a FIFO is never waited on (none of these has a writer).
TEST(FileKinds, OnlyARegularFileOpensAndNothingElseIsWaitedOn) {
    TempFolder dir;
    // Short names: a socket's path must fit its address.
    const std::string d = dir.path().string() + "/";
    write_file(d + "file", "data");
    fs::create_directory(d + "folder");
    ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(make_socket(d + "sock"));
    fs::create_symlink("file", d + "link-file");
    fs::create_symlink("fifo", d + "link-fifo");
    fs::create_symlink("/dev/zero", d + "link-zero");
    fs::create_symlink("nowhere", d + "dangling");
    struct Case {
        const char* name;
        platform::FileKind kind;
        const char* kind_name;
    };
    using K = platform::FileKind;
    const std::vector<Case> cases = {
        {"file", K::regular, "a regular file"},
        {"link-file", K::regular, "a regular file"},
        {"folder", K::folder, "a folder"},
        {"fifo", K::fifo, "a FIFO"},
        {"link-fifo", K::fifo, "a FIFO"},
        {"sock", K::socket, "a socket"},
        {"link-zero", K::character_device, "a character device"},
        {"dangling", K::none, "nothing"},
        {"missing", K::none, "nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = d + c.name;
        EXPECT_EQ(platform::file_kind(path), c.kind);
        EXPECT_EQ(platform::kind_name(c.kind), c.kind_name);
        platform::FileKind found = K::other;
        std::FILE* file = platform::open_regular_file(path, found);
        EXPECT_EQ(found, c.kind);
        EXPECT_EQ(file != nullptr, c.kind == K::regular);
        if (file != nullptr) {
            // Never passed on to a program the run starts.
            EXPECT_NE(::fcntl(::fileno(file), F_GETFD) & FD_CLOEXEC, 0);
            char text[8] = {};
            EXPECT_EQ(std::fread(text, 1, sizeof text, file), 4u);
            EXPECT_EQ(std::string(text), "data");
            std::fclose(file);
        }
        // What a reader finds is what stands there: a regular file that
        // opens, or a kind it refuses.
        EXPECT_EQ(platform::input_kind(path), c.kind);
    }
    EXPECT_EQ(platform::not_a_regular_file_message("data file", "x.raw", K::fifo),
              "The data file x.raw is a FIFO, not a regular file");
}

// A regular file that does not open (no read permission) is no input, as
// before; root reads it anyway, so the case holds only for other users.
TEST(FileKinds, ARegularFileThatDoesNotOpenIsNoInput) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
    TempFolder dir;
    const std::string path = dir / "locked";
    write_file(path, "data");
    fs::permissions(path, fs::perms::none);
    platform::FileKind found = platform::FileKind::other;
    EXPECT_EQ(platform::open_regular_file(path, found), nullptr);
    EXPECT_EQ(found, platform::FileKind::none);
    EXPECT_EQ(platform::input_kind(path), platform::FileKind::none);
}

// A whole file read through the same door: only a regular file is read,
// and what stands there otherwise is said, never waited on or read without
// end.
TEST(FileKinds, OnlyARegularFileIsReadWhole) {
    TempFolder dir;
    const std::string d = dir.path().string() + "/";
    // Larger than one read, so that the pieces are put together in order.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write_file(d + "big", big);
    write_file(d + "empty", "");
    fs::create_directory(d + "folder");
    ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
    fs::create_symlink("big", d + "link-big");
    fs::create_symlink("/dev/zero", d + "link-zero");
    fs::create_symlink("nowhere", d + "dangling");
    using K = platform::FileKind;
    using R = platform::WholeRead;
    struct Case {
        const char* name;
        R result;
        K kind;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"big", R::read, K::regular, big},
        {"link-big", R::read, K::regular, big},
        {"empty", R::read, K::regular, ""},
        {"folder", R::failed, K::folder, ""},
        {"fifo", R::failed, K::fifo, ""},
        {"link-zero", R::failed, K::character_device, ""},
        {"dangling", R::failed, K::none, ""},
        {"missing", R::failed, K::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "left over";
        K kind = K::other;
        errno = 0;
        EXPECT_EQ(platform::read_regular_file(d + c.name, bytes, kind), c.result);
        if (c.kind == K::none) {
            EXPECT_EQ(errno, ENOENT);
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// No whole-file read takes more than the limit: a file at the limit is
// read, one byte more is refused (sparse files, so they cost no disk). A
// file of gigabytes is refused by a run held to 1.5 GB of address space
// (tests/app/parameter_file_run_test.cpp).
TEST(FileKinds, AWholeFileReadTakesNoMoreThanTheLimit) {
    TempFolder dir;
    const std::uint64_t limit = platform::WHOLE_FILE_READ_LIMIT;
    ASSERT_EQ(limit, 16777216u);
    using R = platform::WholeRead;
    struct Case {
        const char* what;
        std::uint64_t size;
        R result;
    };
    const Case cases[] = {
        {"a file at the limit", limit, R::read},
        {"a file one byte over it", limit + 1, R::too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / "sparse";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
        ::close(fd);
        std::string bytes = "left over";
        platform::FileKind kind = platform::FileKind::none;
        EXPECT_EQ(platform::read_regular_file(path, bytes, kind), c.result);
        EXPECT_EQ(kind, platform::FileKind::regular);
        EXPECT_EQ(bytes, c.result == R::read ? std::string(limit, '\0') : std::string());
    }
}

// A read that shares a budget with others is held to what is left of it:
// a file within it is read, one byte more is refused unread, and the size
// found tells the caller which limit the file went past. A file that holds
// more than its size said (/proc/self/pagemap: size 0, gigabytes of
// content) is stopped one byte past the limit given.
TEST(FileKinds, AWholeFileReadTakesNoMoreThanTheLimitItIsGiven) {
    TempFolder dir;
    const std::string path = dir / "ten";
    write_file(path, "0123456789");
    // Sparse, so it costs no disk.
    const std::string over = dir / "over";
    write_file(over, "");
    fs::resize_file(over, platform::WHOLE_FILE_READ_LIMIT + 1);
    using R = platform::WholeRead;
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t limit;
        R result;
        std::uint64_t size;
    };
    std::vector<Case> cases = {
        {"a file at the limit given", path, 10, R::read, 10},
        {"a file one byte over it", path, 9, R::too_large, 10},
        {"an empty budget", path, 0, R::too_large, 10},
        {"a limit above the whole-file limit", path, platform::WHOLE_FILE_READ_LIMIT * 2, R::read, 10},
        {"a file over the whole-file limit, under a small one", over, 5, R::too_large,
         platform::WHOLE_FILE_READ_LIMIT + 1},
    };
    if (pagemap_readable()) {
        cases.push_back({"a file that holds more than its size", "/proc/self/pagemap", 100, R::too_large, 101});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = "left over";
        platform::FileKind kind = platform::FileKind::none;
        std::uint64_t size = 12345;
        EXPECT_EQ(platform::read_regular_file(c.path, bytes, kind, c.limit, size), c.result);
        EXPECT_EQ(kind, platform::FileKind::regular);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(bytes, c.result == R::read ? std::string("0123456789") : std::string());
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A file that holds more than its size said when it was opened, as one that
// grows while it is read does, is stopped one byte past the limit, within
// 128 MB more address space than the reader had: /proc/self/pagemap gives 0
// as its size and holds gigabytes.
TEST(FileKindsDeathTest, AFileThatHoldsMoreThanItsSizeSaysIsStoppedAtTheLimit) {
    GTEST_FLAG_SET(death_test_style, "fast");
    if (!pagemap_readable()) {
        GTEST_SKIP() << "/proc/self/pagemap cannot be read here";
    }
    EXPECT_EXIT(
        {
            if (!limit_address_space(128 << 20)) std::_Exit(3);
            std::string bytes;
            platform::FileKind kind = platform::FileKind::none;
            const platform::WholeRead result = platform::read_regular_file("/proc/self/pagemap", bytes, kind);
            std::_Exit(result == platform::WholeRead::too_large && bytes.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

// The numbered-name search only looks: whatever stands under a name takes
// its number, and a FIFO there (which an open for reading would wait on) is
// passed over at once.
TEST(Paths, FirstFreeNameCountsWhateverStandsThere) {
    struct Case {
        const char* what;
        std::vector<std::string> taken;  // by kind: "f" file, "d" folder, "p" FIFO, "l" dangling link
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing there", {}, "rec.scan1"},
        {"a file", {"f1"}, "rec.scan2"},
        {"a folder", {"d1"}, "rec.scan2"},
        {"a FIFO", {"p1"}, "rec.scan2"},
        {"a link that leads nowhere", {"l1"}, "rec.scan2"},
        {"a gap is reused", {"f1", "p3"}, "rec.scan2"},
        {"ten and up", {"f1", "d2", "p3", "l4", "f5", "f6", "f7", "f8", "f9"}, "rec.scan10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const std::string stem = dir / "rec.scan";
        for (const std::string& t : c.taken) {
            const std::string path = stem + t.substr(1);
            switch (t[0]) {
                case 'f': write_file(path, "x"); break;
                case 'd': fs::create_directory(path); break;
                case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
                case 'l': fs::create_symlink("nowhere", path); break;
            }
        }
        EXPECT_EQ(platform::first_free_name(stem), dir / c.expected);
    }
}

TEST(Paths, AbsolutePathIsMadeAgainstTheWorkingFolder) {
    const std::string here = fs::current_path().string();
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"rec.hpf", here + "/rec.hpf"},
        // Nothing is taken out or resolved: the server gets the path as given.
        {"d/../rec.hpf", here + "/d/../rec.hpf"},
        {"/data/./rec.hpf", "/data/./rec.hpf"},
    };
    for (const Case& c : cases) {
        std::string absolute = "unchanged";
        std::string error;
        EXPECT_TRUE(platform::absolute_path(c.path, absolute, error)) << c.path;
        EXPECT_EQ(absolute, c.expected);
        EXPECT_EQ(error, "");
    }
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
