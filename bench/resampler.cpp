// The resampler's 1001-tap filter on one channel of a minute recorded at
// 2048 samples per second (1228800 outputs at 20 kHz): the literal loop, one
// output at a time, against the portable and the AVX2 block forms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "signal/resampler.h"

namespace {

// OUTPUTS is 60 × 20480 = 1228800. The input y has the same length, so every benchmark below
// leaves half_width outputs unwritten at each end.
constexpr int OUTPUTS = 60 * 20480;

struct Data {
    std::vector<float> y;
    std::vector<double> h;
};

const Data& data() {
    // The samples and filter are built once, on first use. Every benchmark therefore filters the
    // same seeded input, and the filter design stays outside the timed loops.
    static const Data d = [] {
        Data d;
        std::mt19937 gen(7u);
        std::uniform_real_distribution<float> sample(-30000.0f, 30000.0f);
        d.y.resize(OUTPUTS);
        for (float& v : d.y) v = sample(gen);
        // The filter is designed at the ratio 2048 / 20000 ≈ 0.1024. The loop below reads
        // tap_count of its coefficients.
        d.h = Resampler::design_filter(2048.0 / 20000.0);
        return d;
    }();
    return d;
}

void BM_ResamplerFilterLiteral(benchmark::State& state) {
    const Data& d = data();
    std::vector<float> z(OUTPUTS);
    for (auto _ : state) {
        // j starts at half_width, so the window's first sample, j - half_width, is never before
        // y[0].
        for (int j = Resampler::half_width; j < OUTPUTS - Resampler::half_width; ++j) {
            double sum = 0.0;
            const float* window = d.y.data() + (j - Resampler::half_width);
            // Each float sample is widened and multiplied in double. Only the finished sum is
            // narrowed back to float.
            for (int k = 0; k < Resampler::tap_count; ++k) sum += static_cast<double>(window[k]) * d.h[k];
            z[j] = static_cast<float>(sum);
        }
        benchmark::DoNotOptimize(z.data());
    }
}
BENCHMARK(BM_ResamplerFilterLiteral)->Unit(benchmark::kMillisecond);

void BM_ResamplerFilterPortable(benchmark::State& state) {
    const Data& d = data();
    std::vector<float> z(OUTPUTS);
    for (auto _ : state) {
        // The bounds match the literal loop's, so all three forms compute the same range of
        // outputs.
        Resampler::filter_outputs_portable(d.y.data(), d.h.data(), Resampler::half_width,
                                           OUTPUTS - Resampler::half_width, z.data());
        benchmark::DoNotOptimize(z.data());
    }
}
BENCHMARK(BM_ResamplerFilterPortable)->Unit(benchmark::kMillisecond);

void BM_ResamplerFilterAvx2(benchmark::State& state) {
    const Data& d = data();
    std::vector<float> z(OUTPUTS);
    for (auto _ : state) {
        // A false return means the block form did not run. The benchmark is then marked skipped
        // and leaves its loop instead of timing nothing.
        if (!Resampler::filter_outputs_avx2(d.y.data(), d.h.data(), Resampler::half_width,
                                            OUTPUTS - Resampler::half_width, z.data())) {
            state.SkipWithError("no AVX2 on this processor");
            break;
        }
        benchmark::DoNotOptimize(z.data());
    }
}
BENCHMARK(BM_ResamplerFilterAvx2)->Unit(benchmark::kMillisecond);

}  // namespace
