// Candidate loading: the active-segment lookup of every candidate and the
// reading of a large "IDSes__.dat".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/ref_count.h"
#include "signal/data_segment.h"
#include "umax/perform_umax_processing.h"
#include "umax/run_loader.h"

namespace {

// n one-channel segments of 100 samples, one every 400 samples.
std::vector<RefPtr<DataSegment>> spaced_segments(int n) {
    std::vector<RefPtr<DataSegment>> segments;
    // Every segment is given the same one-channel block of 100 zeros; only the first sample and
    // the index differ from segment to segment.
    const MultiChannelSignal samples{std::vector<double>(100, 0.0)};
    for (int i = 0; i < n; ++i)
        segments.push_back(RefPtr<DataSegment>::adopt(new DataSegment(samples, 400 * i, i, 0.0, 1)));
    return segments;
}

// These pointers do not keep the segments alive, so the vector passed in must outlive any
// RunLoader built from them.
std::vector<DataSegment*> pointers(const std::vector<RefPtr<DataSegment>>& held) {
    std::vector<DataSegment*> p;
    for (const auto& s : held) p.push_back(s.get());
    return p;
}

void BM_RunLoaderLocate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto held = spaced_segments(n);
    const RunLoader loader(pointers(held));
    std::mt19937 random(1);
    // Segments cover 100 of every 400 samples, and times run up to 400*n, past the last segment.
    // So about three quarters of the lookups land in a gap and take the no-match path.
    std::uniform_int_distribution<std::int32_t> time(0, 400 * n);
    // Each iteration counts as one lookup.
    for (auto _ : state) benchmark::DoNotOptimize(loader.locate(time(random)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLoaderLocate)->Arg(1000)->Arg(50000);

// The lookup as a walk in ascending first sample, for comparison.
void BM_RunLoaderWalk(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto held = spaced_segments(n);
    const RunLoader loader(pointers(held));
    std::mt19937 random(1);
    std::uniform_int_distribution<std::int32_t> time(0, 400 * n);
    for (auto _ : state) {
        const std::int32_t t = time(random);
        // If t falls in a gap, the loop never assigns this default-constructed span, so it is what
        // gets kept.
        SegmentSpan found;
        // The walk visits segments_by_start_ from the lowest first sample and stops at the first
        // span that holds t. With 50000 segments, a late time scans nearly every entry, which is
        // the linear cost locate is measured against.
        for (const auto& [first, span] : loader.segments_by_start_) {
            // Both span bounds are inclusive.
            if (span.first <= t && t <= span.last) {
                found = span;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLoaderWalk)->Arg(1000)->Arg(50000);

// 200000 candidate lines of 20 units over 50000 segments, read from the
// working folder.
void BM_LoadIdsFile(benchmark::State& state) {
    // load_ids reads IDSes__.dat from the current directory. The benchmark therefore moves into a
    // scratch folder here, and it moves back and deletes the folder at the end.
    const auto folder = std::filesystem::temp_directory_path() / "ombrel_bench_candidate_loading";
    std::filesystem::create_directories(folder);
    const auto saved_folder = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    {
        std::ofstream out("IDSes__.dat");
        std::mt19937 random(2);
        std::uniform_int_distribution<std::int32_t> time(0, 400 * 50000);
        std::uniform_real_distribution<double> p(0.0, 1.0);
        for (int i = 0; i < 200000; ++i)
            out << (i % 20) << " 0 " << time(random) << " 0 0 0.5 0.7 " << p(random) << "\n";
    }
    // Both globals are saved and then put back after the loop, so that benchmarks run later see
    // the values they had before.
    const std::int32_t saved_channels = CHANNEL_COUNT;
    KnowledgeBase* saved_context = RUN_CONTEXT;
    KnowledgeBase context;
    RUN_CONTEXT = &context;
    const auto held = spaced_segments(50000);
    const RunLoader loader(pointers(held));
    for (auto _ : state) {
        // Clearing the table means each pass loads into an empty best_detections_, not on top of
        // the previous pass.
        context.best_detections_.clear();
        PerformUMaxProcessing stage;
        stage.load_ids(0.3, loader);
    }
    // Every pass reads all 200000 lines.
    state.SetItemsProcessed(state.iterations() * 200000);
    RUN_CONTEXT = saved_context;
    CHANNEL_COUNT = saved_channels;
    std::filesystem::current_path(saved_folder);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LoadIdsFile)->Unit(benchmark::kMillisecond);

}  // namespace
