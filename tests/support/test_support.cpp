/*
 * Runs external programs for the tests and manages scratch files. start_argv spawns a program with
 * standard input from /dev/null and its outputs redirected to files in a private temporary folder;
 * wait_program reaps it, killing it after an optional timeout, and reads those files back.
 * run_captured, run_argv and the limited variants are built from these two. The limited variants
 * change this process's resource limit, or its SIGXFSZ action, just around the spawn so the child
 * inherits it, then put it back. The remaining helpers read and write whole files, list folders,
 * split text into lines and build exact-match patterns.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::random_device rd;
    // A random name may match an existing folder; create_directory then returns false and another
    // name is tried, up to 100 times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("ombrel-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = fs::canonical(p);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A path that cannot be opened gives an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

RunResult run_captured(const std::string& program, const std::vector<std::string>& args,
                       const std::string& working_folder) {
    // argv[0] is the program path itself, followed by the given arguments.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(program, argv, working_folder);
}

RunResult run_argv(const std::string& program, const std::vector<std::string>& args,
                   const std::string& working_folder, bool combined) {
    StartedProgram started = start_argv(program, args, working_folder, combined);
    return wait_program(started);
}

StartedProgram start_argv(const std::string& program, const std::vector<std::string>& args,
                          const std::string& working_folder, bool combined, const std::vector<int>& closed) {
    StartedProgram started;
    started.capture = std::make_unique<TempFolder>();
    started.combined = combined;
    std::string out_path = *started.capture / "out";
    std::string err_path = *started.capture / "err";

    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers, hence the const_cast; the array ends with nullptr
    // as exec requires, and the strings in args outlive the spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 is replaced by /dev/null so the child never reads the test's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (combined) {
        // The dup2 runs after descriptor 1 is opened on out, so both streams share one file
        // description and offset and interleave in write order.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Each is open by now, whatever this process has there, so the close
    // cannot fail.
    for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    // The change of folder happens in the child only; this process keeps its working folder.
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The actions are destroyed before the error check so they are freed on both paths; rc holds
    // the error number itself, not errno.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    started.pid = pid;
    return started;
}

namespace {

// Starts the program with the soft limit of `resource` at `value` (none when
// `value` is not positive), which it inherits from this process: the limit
// is put back as soon as the program has started.
StartedProgram start_with_limit(const std::string& program, const std::vector<std::string>& argv,
                                const std::string& working_folder, decltype(RLIMIT_AS) resource, long value) {
    rlimit saved_limit{};
    // The current limits are saved so they can be put back on both the normal and the exception
    // path; the hard limit is never changed.
    getrlimit(resource, &saved_limit);
    rlimit limit = saved_limit;
    // With value 0 rlim_cur stays as it is, so the child simply gets this process's own limit.
    if (value > 0) limit.rlim_cur = static_cast<rlim_t>(value);
    setrlimit(resource, &limit);
    StartedProgram started;
    try {
        started = start_argv(program, argv, working_folder);
    } catch (...) {
        setrlimit(resource, &saved_limit);
        throw;
    }
    setrlimit(resource, &saved_limit);
    return started;
}

}  // namespace

RunResult run_argv_with_file_size_limit(const std::string& program, const std::vector<std::string>& argv,
                                        const std::string& working_folder, long max_file_bytes) {
    // A file that outgrows the limit fails its write instead of ending the
    // program: SIGXFSZ is ignored while the program starts, and it inherits
    // that.
    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    // The old action is saved and restored on both paths; an ignored signal stays ignored in the
    // child across exec, which is what carries the setting over.
    sigaction(SIGXFSZ, &ignore, &saved_action);
    StartedProgram started;
    try {
        started = start_with_limit(program, argv, working_folder, RLIMIT_FSIZE, max_file_bytes);
    } catch (...) {
        sigaction(SIGXFSZ, &saved_action, nullptr);
        throw;
    }
    sigaction(SIGXFSZ, &saved_action, nullptr);
    // The wait comes after the signal action and limit are restored; with no timeout it lasts
    // until the program ends.
    return wait_program(started);
}

RunResult run_argv_limited(const std::string& program, const std::vector<std::string>& argv,
                           const std::string& working_folder, long max_memory_bytes, int timeout_seconds) {
    StartedProgram started = start_with_limit(program, argv, working_folder, RLIMIT_AS, max_memory_bytes);
    return wait_program(started, timeout_seconds);
}

RunResult wait_program(StartedProgram& started, int timeout_seconds) {
    RunResult result;
    int status = 0;
    // With timeout 0 the deadline is never checked, because waitpid then blocks and never returns
    // 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        const pid_t done = waitpid(started.pid, &status, timeout_seconds > 0 ? WNOHANG : 0);
        if (done == started.pid) break;
        // EINTR from a signal just repeats the loop.
        if (done < 0 && errno != EINTR) throw std::runtime_error("cannot wait for a started program");
        if (done == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // After SIGKILL, timeout_seconds becomes 0 so the next waitpid blocks until the
                // killed program is reaped.
                kill(started.pid, SIGKILL);
                result.timed_out = true;
                timeout_seconds = 0;  // wait for the killed program itself
                continue;
            }
            // Polls every 20 ms, so a timeout is noticed at most about 20 ms late.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    started.pid = -1;
    // As a shell reports it: a normal exit gives its exit code, a death by signal 128 plus the
    // signal number, e.g. 137 after SIGKILL (9).
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(*started.capture / "out");
    if (!started.combined) result.err = read_file(*started.capture / "err");
    return result;
}

bool limit_address_space(long more) {
    long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return false;
    // The first field of statm is the total program size in pages.
    const bool read = std::fscanf(statm, "%ld", &pages) == 1;
    std::fclose(statm);
    // Only the soft limit is lowered, to the current size plus more: 1000 pages of 4096 bytes and
    // more of 1048576 give 5144576 bytes.
    const rlimit limit{static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + more), RLIM_INFINITY};
    // read is tested first, so after a failed read setrlimit is skipped by the && and no limit is
    // set.
    return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string exactly(const std::string& text) {
    std::string pattern = "^";
    for (const char c : text) {
        // '\0' is excluded first because strchr would match the list's terminator and treat a null
        // character as special.
        if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    // For example, "a.b" becomes "^a\.b$".
    return pattern + "$";
}

std::string ombrel_exe() { return OMBREL_EXE; }
// Built by appending: g++ 12 warns wrongly (-Warray-bounds) about the
// inlined copy in a chain of operator+ on a temporary string.
std::string tool_exe(const std::string& name) { return std::string(OMBREL_BIN_DIR).append("/").append(name); }
std::string source_path(const std::string& relative) {
    return std::string(OMBREL_SOURCE_DIR).append("/").append(relative);
}
