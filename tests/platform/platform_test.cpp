#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
        bool present;
    };
    using K = platform::FileKind;
    const std::vector<Case> cases = {
        {"file", K::regular, "a regular file", true},
        {"link-file", K::regular, "a regular file", true},
        {"folder", K::folder, "a folder", true},
        {"fifo", K::fifo, "a FIFO", true},
        {"link-fifo", K::fifo, "a FIFO", true},
        {"sock", K::socket, "a socket", true},
        {"link-zero", K::character_device, "a character device", true},
        {"dangling", K::none, "nothing", false},
        {"missing", K::none, "nothing", false},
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
            char text[8] = {};
            EXPECT_EQ(std::fread(text, 1, sizeof text, file), 4u);
            EXPECT_EQ(std::string(text), "data");
            std::fclose(file);
        }
        EXPECT_EQ(platform::input_present(path), c.present);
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
    EXPECT_FALSE(platform::input_present(path));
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
