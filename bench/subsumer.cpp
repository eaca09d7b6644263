// The subsumption step on a long recording: unrelated units (no pair ever
// coincides, so every pair is tested both ways at all ten window offsets)
// firing at about 15 Hz for the given number of seconds at 50 kHz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/ref_count.h"
#include "model/track.h"
#include "processing/states/results.h"
#include "processing/tracking/subsumer.h"

namespace {

constexpr int UNITS = 20;

// A run context holding the results of a pass and one track per unit.
struct Fixture {
    explicit Fixture(int seconds) : results(RefPtr<Results>::adopt(new Results(&kb, false))) {
        kb.run_tag_ = 1;
        const int end = seconds * 50000;
        for (int id = 0; id < UNITS; ++id) {
            TrackEntry& entry = results->track_entries_[id];
            entry.id_ = id;
            entry.owner_ = results.get();
            // Each unit has its own phase, 3333 samples between firings;
            // different units are kept at least 160 samples apart.
            int segment = 0;
            for (int t = 1000 + 160 * id; t < end - 1000; t += 3333) {
                auto* d = new Detection();
                d->unit_id = d->initial_unit_id = d->assigned_unit_id = id;
                d->time = t;
                d->segment = segment++;
                d->class_code = 3;
                d->acceptance = 0.5;
                d->owner = &entry;
                entry.track_.add(d);
                d->release();
            }
            auto track = std::make_unique<Track>(entry.track_);
            track->unit_id_ = id;
            track->run_tag_ = 1;
            kb.tracks_[id] = track.get();
            tracks.push_back(std::move(track));
        }
    }

    KnowledgeBase kb;
    RefPtr<Results> results;
    std::vector<std::unique_ptr<Track>> tracks;
};

void BM_SubsumeUnrelatedUnits(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f(seconds);
        state.ResumeTiming();
        Subsumer s(150);
        s.subsume_tracks(&f.kb, f.results.get());
        benchmark::DoNotOptimize(f.kb.tracks_.begin()->second->template_ids_.size());
    }
    state.counters["firings_per_unit"] = seconds * 15.0;
}

BENCHMARK(BM_SubsumeUnrelatedUnits)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
