// Scoring candidate firings over a minute of a 16-channel recording at
// 50 kHz: the SurfaceAnalyzer scanning 30 units with 500-sample templates
// (all of one length, so the scans share the recording's overlap energy; and
// of 30 different lengths, so they do not), and one unit's scan on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "interpretation/probability_generator.h"
#include "interpretation/surface_analyzer.h"
#include "signal/multi_channel_signal.h"
#include "synthetic_recording.h"

namespace {

constexpr int CHANNELS = 16;
constexpr int SAMPLES = 60 * 50000;
constexpr int UNITS = 30;
constexpr int TEMPLATE_LENGTH = 500;

struct Scene {
    MultiChannelSignal recording;
    std::vector<int> firings;  // one firing of each planted unit, at its centre
};

// The recording with a few firings of each planted unit.
Scene make_scene() {
    Scene s;
    s.recording = synthetic_recording(CHANNELS, SAMPLES, &s.firings);
    return s;
}

const Scene& scene() {
    static const Scene s = make_scene();
    return s;
}

// UNITS templates cut from the recording around planted firings; all of
// TEMPLATE_LENGTH samples, or of TEMPLATE_LENGTH - i samples for unit i.
SurfaceAnalyzer::Templates templates(bool distinct_lengths) {
    const Scene& s = scene();
    SurfaceAnalyzer::Templates out;
    for (int i = 0; i < UNITS; ++i) {
        const int length = distinct_lengths ? TEMPLATE_LENGTH - i : TEMPLATE_LENGTH;
        const int first = s.firings[static_cast<std::size_t>(i) * s.firings.size() / UNITS] - length / 2;
        MotorUnitTemplate t;
        t.id_ = i;
        for (const auto& channel : s.recording)
            t.shape_.emplace_back(channel.begin() + first, channel.begin() + first + length);
        out.emplace(i, t);
    }
    return out;
}

void report(benchmark::State& state, const KnowledgeBase& kb) {
    std::size_t stored = 0;
    for (const auto& [unit, records] : kb.stored_candidates_) stored += records.size();
    state.counters["units_stored"] = static_cast<double>(kb.stored_candidates_.size());
    state.counters["records_stored"] = static_cast<double>(stored);
}

void surface_analyzer(benchmark::State& state, bool distinct_lengths) {
    const Scene& s = scene();
    const SurfaceAnalyzer::Templates units = templates(distinct_lengths);
    SurfaceAnalyzer::Groups groups;
    for (const auto& [id, t] : units) groups.push_back({id});
    for (auto _ : state) {
        KnowledgeBase kb;
        SurfaceAnalyzer(&kb, s.recording, units, {}, groups);
        state.PauseTiming();
        report(state, kb);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * UNITS);
}

void BM_SurfaceAnalyzer_30Units_OneLength(benchmark::State& state) { surface_analyzer(state, false); }
BENCHMARK(BM_SurfaceAnalyzer_30Units_OneLength)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_SurfaceAnalyzer_30Units_DistinctLengths(benchmark::State& state) { surface_analyzer(state, true); }
BENCHMARK(BM_SurfaceAnalyzer_30Units_DistinctLengths)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One unit's whole-recording scan, and its correlation alone, to show what
// the positions above the minimum (projection, filter) add.
void BM_ProbabilityGenerator_OneUnit(benchmark::State& state) {
    const Scene& s = scene();
    const SurfaceAnalyzer::Templates units = templates(false);
    const MotorUnitTemplate& u = units.at(3);
    std::size_t positions = 0;
    for (auto _ : state) {
        KnowledgeBase kb;
        ProbabilityGenerator g(&kb);
        benchmark::DoNotOptimize(g.generate_nonsegmental(s.recording, u, 0, 0));
        state.PauseTiming();
        const std::vector<double> c = CorrelatorNonsegmental().correlate(s.recording, u.shape_, 3);
        positions = g.candidate_positions(c).size();
        state.ResumeTiming();
    }
    state.counters["positions_above_0.2"] = static_cast<double>(positions);
}
BENCHMARK(BM_ProbabilityGenerator_OneUnit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CorrelatorNonsegmental_OneUnit(benchmark::State& state) {
    const Scene& s = scene();
    const SurfaceAnalyzer::Templates units = templates(false);
    const MotorUnitTemplate& u = units.at(3);
    for (auto _ : state) benchmark::DoNotOptimize(CorrelatorNonsegmental().correlate(s.recording, u.shape_, 3));
}
BENCHMARK(BM_CorrelatorNonsegmental_OneUnit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The correlation of one unit given the shared overlap energy.
void BM_CorrelatorNonsegmental_OneUnit_SharedEnergy(benchmark::State& state) {
    const Scene& s = scene();
    const SurfaceAnalyzer::Templates units = templates(false);
    const MotorUnitTemplate& u = units.at(3);
    const std::vector<double> energy =
        CorrelatorNonsegmental::overlap_energy(s.recording, TEMPLATE_LENGTH, CHANNELS, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(CorrelatorNonsegmental().correlate(s.recording, u.shape_, 3, energy));
}
BENCHMARK(BM_CorrelatorNonsegmental_OneUnit_SharedEnergy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

namespace {

// What one unit's scan adds to its correlation: the records of the positions
// above the minimum (their projections) and the peak filter.
void BM_ProbabilityGenerator_OneUnit_RecordsAndFilter(benchmark::State& state) {
    const Scene& s = scene();
    const SurfaceAnalyzer::Templates units = templates(false);
    const MotorUnitTemplate& u = units.at(3);
    const std::vector<double> c = CorrelatorNonsegmental().correlate(s.recording, u.shape_, 3);
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    const std::vector<std::int32_t> positions = g.candidate_positions(c);
    const double e_t = g.grid_energy(u.shape_);
    for (auto _ : state) {
        g.make_records_nonsegmental(s.recording, u.shape_, u.id_, c, positions, e_t, 0, 0);
        g.filter();
        benchmark::DoNotOptimize(g.candidates_.data());
    }
    state.counters["positions"] = static_cast<double>(positions.size());
    state.counters["kept"] = static_cast<double>(g.candidates_.size());
}
BENCHMARK(BM_ProbabilityGenerator_OneUnit_RecordsAndFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
