// The block search of the maximum-likelihood filter on long blocks of dense
// candidates: it must stay far below a tenth of a second for 2000 candidates.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "model/detection.h"
#include "umax/maximum_likelihood_filter.h"

namespace {

// n candidates every `step` samples with certainties in (0, 1).
std::vector<Detection> dense_block(int n, int step) {
    std::mt19937 rng(2000);
    std::uniform_real_distribution<double> p(0.01, 1.0);
    std::vector<Detection> block;
    for (int i = 0; i < n; ++i) {
        Detection d;
        d.time = 1000 + i * step;
        d.certainty = p(rng);
        d.expected_ipi = 400;
        block.push_back(d);
    }
    return block;
}

// Arguments: candidate count, spacing in samples (candidates 10 apart).
void BM_SelectDetections(benchmark::State& state) {
    const std::vector<Detection> block = dense_block(static_cast<int>(state.range(0)), 10);
    const int spacing = static_cast<int>(state.range(1));
    for (auto _ : state) {
        Selection s = MaximumLikelihoodFilter::select_detections(block, spacing);
        benchmark::DoNotOptimize(s.score);
    }
}
BENCHMARK(BM_SelectDetections)
    ->Args({200, 0})
    ->Args({2000, 0})
    ->Args({2000, 50})
    ->Args({2000, 400})
    ->Args({2000, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
