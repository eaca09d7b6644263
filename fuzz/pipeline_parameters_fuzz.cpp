// The whole program on a short recording with fuzzed parameter values: the
// input picks keys of the example parameter file and gives them values (an
// integer key takes any 32-bit value, a real key any finite or infinite
// float); the program of the same build (with the sanitizers) then runs in a
// working folder of its own, as a separate process with a time limit. A run
// must end by itself within the limit, with a status the program defines
// (0, 1 or 255) and without a sanitizer report; anything else aborts the
// target, which keeps the input as a finding.
//
// The program runs in a child process because a run ends its process on
// several paths and keeps process-wide state: the target sees no coverage of
// the run, only its outcome, so the search is a random one over values.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Seconds a run may take. A run on the 0.5 s recording with the example
// values takes a few seconds with the sanitizers.
int limit_seconds() {
    const char* text = std::getenv("OMBREL_FUZZ_RUN_LIMIT");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 60;
}

struct Key {
    const char* name;
    bool integer;
};

// Every key that a stage of the run reads.
const Key KEYS[] = {
    {"start_segment", true},       {"end_segment", true},        {"padding", true},
    {"no_channels", true},         {"channel_0", true},          {"channel_1", true},
    {"scan_threshold", false},     {"bandpass_low_cutoff", true}, {"max_segment_length", true},
    {"highpass_filter", true},     {"envelope_fraction", false}, {"half_span", true},
    {"k1", false},                 {"k2", false},                {"k3", false},
    {"frontend_error_rate", false}, {"length_bias", false},      {"rec_mag_thresh", false},
    {"rec_min_tail_length", true}, {"high_energy_floor", false}, {"p_miss", false},
    {"noise", false},              {"default_mean_ipi", false},  {"default_var_ipi", false},
    {"update_ceiling", false},     {"max_segs_shape", true},     {"max_segs_ipi", true},
    {"max_long_template_semi_width", true}, {"int_mag_thresh", false}, {"int_slope_thresh", false},
    {"int_max_sub_thresh", true},  {"int_extra", true},          {"super_thresh", false},
    {"cert_k1", false},            {"cert_k2", false},           {"cert_k2s", false},
    {"map_segment_fraction", false}, {"umax_min_prob", false},
};

struct Setup {
    std::string program;     // the ombrel of this build
    std::string recording;   // a 0.5 s 2-channel recording
    std::string parameters;  // the example file, channels 0 and 1 selected
    std::string scratch;     // the folder holding the runs' working folders
};

Setup& setup() {
    static Setup s;
    return s;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The element of `key` in `text` gets `value`.
void set_value(std::string& text, const std::string& key, const std::string& value) {
    const std::string open = "<" + key + ">";
    const std::string close = "</" + key + ">";
    const std::size_t from = text.find(open);
    if (from == std::string::npos) return;
    const std::size_t start = from + open.size();
    const std::size_t end = text.find(close, start);
    if (end == std::string::npos) return;
    text.replace(start, end - start, value);
}

// Runs argv in `folder` with both streams into "out"; the status as the
// shell gives it, or -1 when the run passed the limit (it is then killed).
int run(const std::vector<std::string>& argv, const std::string& folder, int limit) {
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(127);
        std::FILE* out = std::fopen("out", "wb");
        if (out == nullptr) _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::uint32_t take32(const std::uint8_t*& data, std::size_t& size) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) v |= static_cast<std::uint32_t>(*data) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Setup& s = setup();
    // The program and the writer of the same build, or of the build that
    // OMBREL_FUZZ_BIN names (another build of the program, with its own
    // sanitizers).
    const char* other = std::getenv("OMBREL_FUZZ_BIN");
    const fs::path bin = other != nullptr && *other != '\0' ? fs::path(other)
                                                            : fs::canonical("/proc/self/exe").parent_path();
    s.program = (bin / "ombrel").string();
    s.scratch = (fs::temp_directory_path() / ("ombrel-pipeline-fuzz-" + std::to_string(getpid()))).string();
    fs::create_directories(s.scratch);
    s.recording = s.scratch + "/rec.raw";
    const int made = run({(bin / "ombrel-recwriter").string(), "synthetic", s.recording, "--channels", "2",
                          "--seconds", "0.5", "--units", "2"},
                         s.scratch, 60);
    if (made != 0) {
        std::cerr << "pipeline_parameters_fuzz: cannot write the recording (" << made << ")\n";
        std::exit(1);
    }
    s.parameters = read_all(std::string(OMBREL_SOURCE_DIR) + "/examples/params.xml");
    if (s.parameters.empty()) {
        std::cerr << "pipeline_parameters_fuzz: cannot read examples/params.xml\n";
        std::exit(1);
    }
    set_value(s.parameters, "no_channels", "2");
    set_value(s.parameters, "channel_2", "0");
    set_value(s.parameters, "channel_3", "0");
    (void)argv;
    return 0;
}

// The input: records of one key byte and four value bytes (little-endian),
// each setting one key; an integer key takes the 32-bit value, a real key the
// value's bits read as a float.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setup& s = setup();
    std::string parameters = s.parameters;
    std::string changed;
    while (size >= 5) {
        const Key& key = KEYS[*data % std::size(KEYS)];
        ++data;
        --size;
        const std::uint32_t bits = take32(data, size);
        std::string value;
        if (key.integer) {
            value = std::to_string(static_cast<std::int32_t>(bits));
        } else {
            float f = 0.0f;
            std::memcpy(&f, &bits, sizeof f);
            std::ostringstream text;
            text.precision(9);
            text << f;
            value = text.str();
        }
        set_value(parameters, key.name, value);
        changed += std::string(" ") + key.name + "=" + value;
    }

    const std::string folder = s.scratch + "/run";
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream out(folder + "/params.xml", std::ios::binary);
        out << parameters;
    }
    const int limit = limit_seconds();
    const int status = run({s.program, "params.xml", s.recording}, folder, limit);
    const std::string output = read_all(folder + "/out");
    const bool report = output.find("runtime error:") != std::string::npos ||
                        output.find("ERROR: AddressSanitizer") != std::string::npos ||
                        output.find("ERROR: LeakSanitizer") != std::string::npos;
    if (status == -1 || report || !(status == 0 || status == 1 || status == 255)) {
        std::cerr << "pipeline_parameters_fuzz: values" << changed << "\n";
        if (status == -1)
            std::cerr << "the run did not end within " << limit << " s\n";
        else
            std::cerr << "the run ended with status " << status << "\n";
        const std::size_t tail = output.size() > 6000 ? output.size() - 6000 : 0;
        std::cerr << output.substr(tail) << "\n";
        std::abort();
    }
    return 0;
}
