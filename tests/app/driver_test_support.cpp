#include "app/driver_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(const std::string& program, int stub_status, bool with_stub) {
    program_ = folder_ / fs::path(program).filename().string();
    fs::copy_file(program, program_);
    fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add);
    if (with_stub) {
        std::string stub = folder_ / "Quillcheck";
        write_file(stub,
                   "#!/bin/sh\n"
                   "out=\"$(dirname \"$0\")/stub_args\"\n"
                   "printf '%s\\n' \"$#\" > \"$out\"\n"
                   "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
                   "exit " + std::to_string(stub_status) + "\n");
        fs::permissions(stub, fs::perms::owner_all, fs::perm_options::add);
    }
}

bool ProgramFolder::stub_started() const { return fs::exists(folder_ / "stub_args"); }

std::string ProgramFolder::stub_args() const { return read_file(folder_ / "stub_args"); }

RunResult run_argv(const std::string& program, const std::vector<std::string>& args,
                   const std::string& working_folder, bool combined) {
    TempFolder capture;
    std::string out_path = capture / "out";
    std::string err_path = capture / "err";

    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (combined) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    if (!combined) result.err = read_file(err_path);
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int find_line(const std::vector<std::string>& lines, const std::string& line, bool prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (prefix ? lines[i].rfind(line, 0) == 0 : lines[i] == line) return static_cast<int>(i);
    }
    return -1;
}

int count_lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::vector<std::string> folder_listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void write_run_inputs(const std::string& parameter_path, const std::string& data_path) {
    write_file(parameter_path, read_file(source_path("examples/params.xml")));
    // A short synthetic recording keeps every run of the whole program quick.
    RunResult r = run_captured(tool_exe("ombrel-recwriter"), {"synthetic", data_path, "--seconds", "3"},
                               fs::current_path().string());
    if (r.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + r.err);
}
