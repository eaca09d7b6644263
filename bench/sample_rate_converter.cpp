// The interpolation from 20 kHz to 50 kHz of one channel of a minute
// (1200000 inputs, 3000002 outputs): the one-input-at-a-time loop the
// program used before, against the side-by-side forms (AVX and portable).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "signal/sample_rate_converter.h"

namespace {

// The channel has 60 × 20000 = 1200000 inputs.
constexpr int INPUTS = 60 * 20000;

// The channel is built once from a fixed seed, so every form interpolates the same samples.
const std::vector<double>& channel() {
    static const std::vector<double> x = [] {
        std::mt19937 gen(11u);
        std::uniform_real_distribution<double> sample(-3000.0, 3000.0);
        std::vector<double> x(INPUTS);
        for (double& v : x) v = sample(gen);
        return x;
    }();
    return x;
}

double dot(const double* window, const double* row) {
    double sum = 0.0;
    for (int t = 0; t < SampleRateConverter::tap_count; ++t) sum += window[t] * row[t];
    return sum;
}

// One input at a time, three or two outputs after it.
std::vector<double> one_at_a_time(const std::vector<double>& x) {
    // The output starts with two zeros. After that, each even-indexed input gives three outputs
    // (table rows 0–2) and each odd one gives two (rows 3–4). For 1200000 inputs this is 2 +
    // 600000 × 3 + 600000 × 2 = 3000002.
    constexpr int taps = SampleRateConverter::tap_count;
    const auto& table = SampleRateConverter::phase_table;
    std::vector<double> y;
    // The reserve 2 + 5 × (n / 2) + 3 covers both even and odd lengths without reallocation.
    y.reserve(2 + 5 * (x.size() / 2) + 3);
    y.push_back(0.0);
    y.push_back(0.0);
    // first holds taps - 1 zeros followed by the first inputs. The early windows therefore read
    // zeros before the signal starts. For i = 0 the window is first[0 .. taps-1], which holds only
    // x[0] as its last element.
    double first[2 * taps - 1] = {};
    const std::size_t head = std::min<std::size_t>(x.size(), taps - 1);
    for (std::size_t i = 0; i < head; ++i) first[taps - 1 + i] = x[i];
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Once i reaches taps - 1, the window is x[i - taps + 1 .. i] read straight from the
        // input.
        const double* w = i < head ? first + i : x.data() + (i - (taps - 1));
        if (i % 2 == 0) {
            y.push_back(dot(w, table[0]));
            y.push_back(dot(w, table[1]));
            y.push_back(dot(w, table[2]));
        } else {
            y.push_back(dot(w, table[3]));
            y.push_back(dot(w, table[4]));
        }
    }
    return y;
}

void BM_InterpolateOneAtATime(benchmark::State& state) {
    const std::vector<double>& x = channel();
    for (auto _ : state) benchmark::DoNotOptimize(one_at_a_time(x));
}
BENCHMARK(BM_InterpolateOneAtATime)->Unit(benchmark::kMillisecond);

void BM_InterpolateAvx(benchmark::State& state) {
    // A false return means AVX is not available here. The benchmark is then skipped before any
    // timing.
    if (!select_interpolation_kernel(true)) {
        state.SkipWithError("no AVX on this processor");
        return;
    }
    const std::vector<double>& x = channel();
    const SampleRateConverter converter;
    for (auto _ : state) benchmark::DoNotOptimize(converter.interpolate(x));
}
BENCHMARK(BM_InterpolateAvx)->Unit(benchmark::kMillisecond);

void BM_InterpolatePortable(benchmark::State& state) {
    // The kernel choice is global, so the converter constructed below uses the portable form.
    select_interpolation_kernel(false);
    const std::vector<double>& x = channel();
    const SampleRateConverter converter;
    for (auto _ : state) benchmark::DoNotOptimize(converter.interpolate(x));
    // This puts AVX back when the processor has it, so later benchmarks do not inherit the
    // portable choice.
    if (!select_interpolation_kernel(true)) select_interpolation_kernel(false);
}
BENCHMARK(BM_InterpolatePortable)->Unit(benchmark::kMillisecond);

}  // namespace
