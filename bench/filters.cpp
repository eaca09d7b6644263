// Both filters on a minute of a 16-channel recording at 20 kHz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <vector>

#include "signal/band_pass_filter.h"
#include "signal/high_pass_filter.h"

namespace {

constexpr int CHANNELS = 16;
// 1,200,000 samples per channel: 60 s at 20 kHz.
constexpr int SAMPLES = 60 * 20000;

const MultiChannelSignal& recording() {
    static const MultiChannelSignal x = [] {
        std::mt19937 gen(42u);
        std::normal_distribution<double> noise(0.0, 50.0);
        MultiChannelSignal s(CHANNELS, std::vector<double>(SAMPLES));
        for (auto& channel : s)
            for (int i = 0; i < SAMPLES; ++i) channel[i] = noise(gen) + 0.001 * i;
        return s;
    }();
    return x;
}

void BM_BandPassFilter(benchmark::State& state) {
    const MultiChannelSignal& x = recording();
    // The filter prints its settings line once per call; keep it off the report.
    std::ostringstream sink;
    // std::cout is pointed at the string stream for the whole loop and is restored to its old
    // buffer after the loop ends.
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        BandPassFilter f(20, 450);
        // The recording is copied into the filter in every iteration, so the copy is part of the
        // timing, and filtering then happens in place on that copy.
        f.signal_ = x;
        f.filter(f.signal_);
        benchmark::DoNotOptimize(f.signal_.data());
        // Emptying the sink keeps it from growing by one settings line per iteration.
        sink.str("");
    }
    std::cout.rdbuf(saved);
    state.SetItemsProcessed(state.iterations() * std::int64_t{CHANNELS} * SAMPLES);
}
BENCHMARK(BM_BandPassFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HighPassFilter(benchmark::State& state) {
    const MultiChannelSignal& x = recording();
    for (auto _ : state) {
        // Only construction is timed here; filtered_ is the result kept from being optimised away.
        HighPassFilter f(x);
        benchmark::DoNotOptimize(f.filtered_.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{CHANNELS} * SAMPLES);
}
BENCHMARK(BM_HighPassFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
