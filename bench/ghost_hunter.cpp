// The candidate clean-up and the IPI limit on a full run's worth of
// candidates: 100000 candidates of 20 units must pass the ghost hunter in
// well under a second, also when the units' candidates lie close together.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "umax/cross_iteration_clump_filter.h"
#include "umax/ghost_hunter.h"
#include "umax/train_seeding.h"

namespace {

constexpr int kUnits = 20;
constexpr int kCandidates = 100000;

// 100000 candidates of 20 units at random times in [0, length) with random
// certainties, and a cross-probability table of 401 offsets and a lag for
// every ordered pair of units.
void fill(KnowledgeBase& kb, int length) {
    std::mt19937 rng(35);
    std::uniform_int_distribution<int> unit(1, kUnits);
    std::uniform_int_distribution<int> time(0, length - 1);
    std::uniform_real_distribution<double> p(0.0, 1.0);
    std::uniform_int_distribution<int> lag(-40, 40);
    int filed = 0;
    while (filed < kCandidates) {
        const int u = unit(rng);
        const int t = time(rng);
        auto& slot = kb.best_detections_[u];
        if (slot.count(t) != 0) continue;
        slot.emplace(t, Detection(u, -1, t, 0, 1, 0.0, 0.0, p(rng), 1));
        slot.at(t).unit_id = -1;
        ++filed;
    }
    for (int a = 1; a <= kUnits; ++a) {
        for (int b = 1; b <= kUnits; ++b) {
            if (a == b) continue;
            kb.template_lags_[a][b] = lag(rng);
            auto& table = kb.cross_probabilities_[a][b];
            for (int offset = -200; offset <= 200; ++offset) table[offset] = p(rng);
        }
    }
}

// Argument: the recording's length in samples (3000000 = 60 s, sparse;
// 500000 = 10 s, about 40 candidates in each search window).
void BM_HuntGhosts(benchmark::State& state) {
    KnowledgeBase filled;
    fill(filled, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        KnowledgeBase kb;
        kb.best_detections_ = filled.best_detections_;
        kb.template_lags_ = filled.template_lags_;
        kb.cross_probabilities_ = filled.cross_probabilities_;
        state.ResumeTiming();
        GhostHunter(&kb).hunt_ghosts();
        benchmark::DoNotOptimize(kb.best_detections_.begin()->second.begin()->second.certainty);
        state.PauseTiming();
        kb = KnowledgeBase();  // freed outside the timing
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HuntGhosts)->Arg(3000000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_ClumpFilter(benchmark::State& state) {
    KnowledgeBase filled;
    fill(filled, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        KnowledgeBase kb;
        kb.best_detections_ = filled.best_detections_;
        state.ResumeTiming();
        CrossIterationClumpFilter filter(&kb);
        for (auto& [unit, detections] : kb.best_detections_) filter.process(detections);
        benchmark::DoNotOptimize(kb.best_detections_.begin()->second.begin()->second.certainty);
    }
}
BENCHMARK(BM_ClumpFilter)->Arg(3000000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_MedianIpiCurve(benchmark::State& state) {
    KnowledgeBase kb;
    fill(kb, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::multimap<int, int> weak, strong;
        std::int32_t limit = 0;
        ANALYSIS_WINDOW_END = 2147483647;  // each call shortens it
        benchmark::DoNotOptimize(compute_median_ipi_curve(kb, weak, strong, limit));
        benchmark::DoNotOptimize(limit);
    }
}
BENCHMARK(BM_MedianIpiCurve)->Arg(3000000)->Arg(500000)->Unit(benchmark::kMillisecond);

}  // namespace
