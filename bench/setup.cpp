// The setup stage on a minute of a 16-channel recording: reading the "raw"
// file, filtering, conversion to 50 kHz and the noise maps (LoadData), then
// the automatic segmentation, the conversion of the active segments and the
// gaps (GetSegments).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <xercesc/util/PlatformUtils.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "signal/recording_data.h"
// The tests' way of freeing a run context; it needs no test framework.
#include "support/run_context.h"

namespace {

constexpr int CHANNELS = 16;
constexpr int BLOCK_LENGTH = 1000;
constexpr int BLOCK_COUNT = 1200;  // 60 s at 20 kHz
// Each channel has 1000 × 1200 = 1200000 samples.
constexpr int SAMPLES = BLOCK_LENGTH * BLOCK_COUNT;

namespace fs = std::filesystem;

// The value is written big-endian: high byte first.
void put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

// The value is written big-endian: k = 0 takes bits 24–31, and k = 3 takes bits 0–7.
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

// Noise with the potentials of a dozen units firing at 8 to 25 Hz, each seen
// on every channel with its own gain.
std::vector<std::vector<std::int16_t>> recording_samples() {
    std::mt19937 gen(17u);
    std::normal_distribution<double> noise(0.0, 15.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<double>> x(CHANNELS, std::vector<double>(SAMPLES));
    for (auto& channel : x)
        for (double& v : channel) v = noise(gen);
    for (int u = 0; u < 12; ++u) {
        const double amplitude = 200.0 + 800.0 * unit(gen);
        const int half = 40 + static_cast<int>(60 * unit(gen));
        std::vector<double> gain(CHANNELS);
        for (double& g : gain) g = 0.2 + 0.8 * unit(gen);
        // At 20 kHz, 8 to 25 Hz gives 2500 down to 800 samples between firings.
        const double ipi = 20000.0 / (8.0 + 17.0 * unit(gen));
        // Each interval is jittered by 0.8 to 1.2. The loop stops while t + 2·half is still below
        // SAMPLES - 500. Since start ≥ 500 and half ≤ 100, every index start ± half stays inside
        // the channel.
        for (double t = 500 + ipi * unit(gen); t + 2 * half < SAMPLES - 500; t += ipi * (0.8 + 0.4 * unit(gen))) {
            const int start = static_cast<int>(t);
            for (int k = -half; k <= half; ++k) {
                const double s = static_cast<double>(k) / half;
                // s(1 − s²)² is zero at both ends and odd in s. Its largest value, at s = 1/√5, is
                // about 0.286, so a unit's peak is about 0.74 × amplitude before its channel gain.
                const double shape = s * (1.0 - s * s) * (1.0 - s * s) * amplitude * 2.6;
                for (int c = 0; c < CHANNELS; ++c) x[c][start + k] += gain[c] * shape;
            }
        }
    }
    std::vector<std::vector<std::int16_t>> out(CHANNELS, std::vector<std::int16_t>(SAMPLES));
    for (int c = 0; c < CHANNELS; ++c)
        for (int i = 0; i < SAMPLES; ++i)
            out[c][i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x[c][i]))));
    return out;
}

// A "raw" file: the 1508-byte big-endian header, the sample blocks (per
// block, each channel's samples), a 256-byte trailer.
void write_raw(const std::string& path) {
    const auto samples = recording_samples();
    // Header bytes not written below stay zero. The block length and count must match the layout
    // written after the header.
    std::vector<unsigned char> header(1508, 0);
    put16(header, 0, 1508);
    put16(header, 392, 0xFFFF);
    put32(header, 1434, 1);
    // There is one 32-bit value per channel from offset 1438. Sixteen channels end at 1502,
    // exactly where the block length begins.
    for (int c = 0; c < CHANNELS; ++c) put32(header, 1438 + 4 * c, 1);
    put16(header, 1502, BLOCK_LENGTH);
    put32(header, 1504, BLOCK_COUNT);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<unsigned char> block(2 * BLOCK_LENGTH);
    // Blocks hold each channel's 1000 samples in turn. The file is 1508 + 1200 × 16 × 2000 + 256 =
    // 38401764 bytes.
    for (int b = 0; b < BLOCK_COUNT; ++b)
        for (int c = 0; c < CHANNELS; ++c) {
            for (int k = 0; k < BLOCK_LENGTH; ++k)
                put16(block, 2 * k, static_cast<std::uint16_t>(samples[c][b * BLOCK_LENGTH + k]));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
    const std::string trailer(256, '\0');
    out.write(trailer.data(), 256);
}

// This copies the example file with 16 channels selected and the high-pass filter set. A regex
// that finds no element leaves the text unchanged. The two variants get different names, so both
// files coexist in the folder.
std::string parameter_file(const fs::path& folder, bool recursive_filter) {
    // The example parameter file of the source tree this file belongs to.
    std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "examples" / "params.xml");
    if (!in) throw std::runtime_error("cannot read the example parameter file");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    s = std::regex_replace(s, std::regex("<no_channels>[^<]*</no_channels>"), "<no_channels>16</no_channels>");
    for (int c = 0; c < CHANNELS; ++c) {
        const std::string key = "channel_" + std::to_string(c);
        s = std::regex_replace(s, std::regex("<" + key + ">[^<]*</" + key + ">"), "<" + key + ">1</" + key + ">");
    }
    s = std::regex_replace(s, std::regex("<highpass_filter>[^<]*</highpass_filter>"),
                           std::string("<highpass_filter>") + (recursive_filter ? "1" : "0") + "</highpass_filter>");
    const fs::path path = folder / (recursive_filter ? "recursive.xml" : "fir.xml");
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed out for reading.
    std::ofstream(path) << s;
    return path.string();
}

struct Inputs {
    // The error_code overload keeps a failed removal from throwing out of the destructor. For the
    // static Inputs, this runs at program exit.
    ~Inputs() {
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    fs::path folder;
    std::string data;
    std::string fir_parameters;
    std::string recursive_parameters;
};

const Inputs& inputs() {
    static const Inputs in = [] {
        // Xerces is initialised before any ParameterSet parses a file. The folder name carries the
        // process id, so concurrent benchmark processes use separate folders.
        xercesc::XMLPlatformUtils::Initialize();
        Inputs i;
        i.folder = fs::temp_directory_path() / ("ombrel_bench_setup_" + std::to_string(::getpid()));
        fs::create_directories(i.folder);
        i.data = (i.folder / "rec.raw").string();
        write_raw(i.data);
        i.fir_parameters = parameter_file(i.folder, false);
        i.recursive_parameters = parameter_file(i.folder, true);
        return i;
    }();
    return in;
}

// Runs LoadData and GetSegments on a fresh run context; only the parts
// selected are timed.
void run_setup(benchmark::State& state, bool recursive_filter, bool time_load, bool time_segments) {
    const Inputs& in = inputs();
    const std::string& parameters = recursive_filter ? in.recursive_parameters : in.fir_parameters;
    // Both globals point into the static Inputs, which outlives every run, so the c_str pointer
    // stays valid.
    RUN_FILE_NAMES.data_path = in.data;
    DATA_FILE_PATH = in.data.c_str();
    std::ostringstream sink;
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    std::size_t segments = 0;
    double threshold = 0.0;
    for (auto _ : state) {
        // Each iteration gets a fresh context with timing paused. LoadData always runs before
        // GetSegments, whether or not it is timed.
        state.PauseTiming();
        RUN_CONTEXT = new KnowledgeBase();
        RUN_CONTEXT->parameters_ = new ParameterSet(parameters.c_str());
        if (!time_load) LoadData().action();
        state.ResumeTiming();
        if (time_load) LoadData().action();
        if (time_segments) GetSegments().action();
        state.PauseTiming();
        if (!time_segments) GetSegments().action();
        // The counters are read before the context is freed, so they report the last iteration.
        segments = RUN_CONTEXT->active_segments_.size();
        threshold = RUN_CONTEXT->parameters_->effective_scan_threshold;
        release_run_context(RUN_CONTEXT);
        RUN_CONTEXT = nullptr;
        // Emptying the sink keeps the captured text from growing across iterations.
        sink.str("");
        state.ResumeTiming();
    }
    std::cout.rdbuf(saved);
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["threshold"] = threshold;
    // Items are iterations × 16 × 1200000 samples. With three iterations this is 57600000.
    state.SetItemsProcessed(state.iterations() * std::int64_t{CHANNELS} * SAMPLES);
}

void BM_Setup_FirFilter(benchmark::State& state) { run_setup(state, false, true, true); }
// Three fixed iterations on wall-clock time keep a run of a minute-long recording short.
BENCHMARK(BM_Setup_FirFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Setup_RecursiveFilter(benchmark::State& state) { run_setup(state, true, true, true); }
BENCHMARK(BM_Setup_RecursiveFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LoadData_FirFilter(benchmark::State& state) { run_setup(state, false, true, false); }
BENCHMARK(BM_LoadData_FirFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The segmentation is timed with FIR-filtered data. Its loading runs untimed.
void BM_GetSegments_Automatic(benchmark::State& state) { run_setup(state, false, false, true); }
BENCHMARK(BM_GetSegments_Automatic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
