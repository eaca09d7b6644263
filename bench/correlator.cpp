// The whole-recording template scan: CorrelatorNonsegmental with decimation 3
// over a minute of a 16-channel recording at 50 kHz against a 400-sample
// template, with each inner-sum kernel; and the segment scan of Correlator
// over one 5000-sample segment.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "interpretation/correlator.h"
#include "signal/multi_channel_signal.h"
#include "synthetic_recording.h"

namespace {

constexpr int CHANNELS = 16;
// Three million samples per channel: 60 s at 50 kHz.
constexpr int SAMPLES = 60 * 50000;
constexpr int TEMPLATE_LENGTH = 400;

const MultiChannelSignal& signal() {
    // The recording is built on the first call and shared by both benchmarks, so its generation
    // stays out of every timed loop.
    static const MultiChannelSignal x = synthetic_recording(CHANNELS, SAMPLES);
    return x;
}

// A template cut from the recording: TEMPLATE_LENGTH samples per channel.
MultiChannelSignal cut(const MultiChannelSignal& x, int first, int length) {
    MultiChannelSignal t;
    // Nothing checks the range: first + length must not pass the end of any channel.
    for (const auto& channel : x) t.emplace_back(channel.begin() + first, channel.begin() + first + length);
    return t;
}

void BM_CorrelatorNonsegmental_Recording(benchmark::State& state) {
    const auto kernel = static_cast<CorrelationKernel>(state.range(0));
    // A false return means this processor lacks the requested kernel, and the run is skipped
    // rather than timed.
    if (!select_correlation_kernel(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const MultiChannelSignal& x = signal();
    const MultiChannelSignal t = cut(x, 1234567, TEMPLATE_LENGTH);
    double peak = 0.0;
    for (auto _ : state) {
        const std::vector<double> r = CorrelatorNonsegmental().correlate(x, t, 3);
        // The output is read at 1234567 + 399 = 1234966, the index the benchmark treats as the
        // template lining up with the place it was cut from. The value is reported as the
        // "aligned" counter.
        peak = r[1234567 + TEMPLATE_LENGTH - 1];
        benchmark::DoNotOptimize(r.data());
    }
    // This restores automatic kernel choice so later benchmarks do not inherit the forced kernel.
    select_correlation_kernel(CorrelationKernel::Auto);
    state.counters["aligned"] = peak;
    // Items are channel samples scanned: 16 x 3000000 = 48 million per iteration.
    state.SetItemsProcessed(state.iterations() * std::int64_t{CHANNELS} * SAMPLES);
}
// The kernel is passed as its enum value. Each configuration runs exactly three iterations, timed
// by wall clock.
BENCHMARK(BM_CorrelatorNonsegmental_Recording)
    ->ArgName("kernel")
    ->Arg(static_cast<int>(CorrelationKernel::Auto))
    ->Arg(static_cast<int>(CorrelationKernel::Portable))
    ->Arg(static_cast<int>(CorrelationKernel::Avx))
    ->Arg(static_cast<int>(CorrelationKernel::Avx512))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Correlator_Segment(benchmark::State& state) {
    const MultiChannelSignal& x = signal();
    // The segment is a 5000-sample cut of the same recording starting at sample 200000.
    const MultiChannelSignal segment = cut(x, 200000, 5000);
    const MultiChannelSignal t = cut(x, 1234567, TEMPLATE_LENGTH);
    for (auto _ : state) {
        const std::vector<double> r = Correlator().correlate(segment, t, 3);
        benchmark::DoNotOptimize(r.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{CHANNELS} * 5000);
}
BENCHMARK(BM_Correlator_Segment)->Unit(benchmark::kMicrosecond);

}  // namespace
