// The superposition search of the per-segment machine: the best pair of
// eight 16-channel templates of realistic size over the 21 x 21 shifts of a
// half span of 10, on a window that two of them explain (plus noise). The
// search as the program runs it (giving up on shifts that cannot win)
// against the same search costing every pair in full, fit_pair_shifts
// for every (A, shift of A, B), which is what it did before.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "model/process_values.h"
#include "processing/states/resolve_superposition_state.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multichannel_routines.h"

namespace {

constexpr int CHANNELS = 16;
constexpr int SHAPE = 400;    // samples of each shape
constexpr int SUPPORT = 160;  // samples of each channel's support
constexpr int WINDOW = 300;   // samples of the window around the peak
constexpr int PEAK = 150;     // the peak's index in the window
constexpr int UNITS = 8;
constexpr int HALF_SPAN = 10;
constexpr int POSITION = 60000;

// A smooth random action potential: noise smoothed over 15 samples, so
// that neighbouring shifts cost about the same, as on a recording.
MotorUnitTemplate make_template(std::int32_t id, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> value(0.0, 100.0);
    MotorUnitTemplate t;
    t.id_ = id;
    t.shape_.assign(CHANNELS, std::vector<double>(SHAPE, 0.0));
    t.short_template_.assign(CHANNELS, std::vector<double>(SUPPORT));
    t.support_intervals_.assign(CHANNELS, Interval{120, 120 + SUPPORT - 1, false});
    t.shape_abs_peaks_.assign(CHANNELS, 200);
    for (auto& channel : t.shape_) {
        std::vector<double> raw(SHAPE);
        for (double& v : raw) v = value(gen);
        for (int i = 120; i < 120 + SUPPORT; ++i) {
            double sum = 0.0;
            for (int k = -7; k <= 7; ++k) sum += raw[static_cast<std::size_t>(i + k)];
            channel[static_cast<std::size_t>(i)] = sum / 4.0;
        }
    }
    for (int c = 0; c < CHANNELS; ++c) {
        int peak = 120;
        for (int i = 0; i < SUPPORT; ++i) {
            t.short_template_[c][i] = t.shape_[c][120 + i];
            if (std::abs(t.shape_[c][120 + i]) > std::abs(t.shape_[c][peak])) peak = 120 + i;
        }
        t.shape_abs_peaks_[c] = peak;
    }
    t.short_energy_ = 0.0;
    for (const auto& channel : t.short_template_)
        for (double v : channel) t.short_energy_ += v * v;
    t.hazard_disabled_ = false;
    t.last_firing_ = POSITION - 2500;
    t.mean_ipi_ = 0.05;
    t.var_ipi_ = 1e-4;
    t.firing_count_ = 5;
    return t;
}

struct Scene {
    std::vector<MotorUnitTemplate> templates;
    std::vector<const MotorUnitTemplate*> candidates;
    MultiChannelSignal window;
};

// Units 2 and 5 overlap, five samples apart, on low noise.
Scene make_scene() {
    Scene scene;
    for (int u = 0; u < UNITS; ++u) scene.templates.push_back(make_template(u, 100u + static_cast<std::uint32_t>(u)));
    for (const MotorUnitTemplate& t : scene.templates) scene.candidates.push_back(&t);
    std::mt19937 gen(7u);
    std::normal_distribution<double> noise(0.0, 5.0);
    scene.window.assign(CHANNELS, std::vector<double>(WINDOW));
    for (auto& channel : scene.window)
        for (double& v : channel) v = noise(gen);
    const MotorUnitTemplate& a = scene.templates[2];
    const MotorUnitTemplate& b = scene.templates[5];
    subtract_scaled(scene.window, a.shape_, PEAK, a.peak_sample(), -1.0);
    subtract_scaled(scene.window, b.shape_, PEAK + 5, b.peak_sample(), -1.0);
    return scene;
}

void BM_PairSearch(benchmark::State& state) {
    TEMPLATE_PARAMETERS.noise = 0.01;
    TEMPLATE_PARAMETERS.max_segs_ipi = 20;
    TEMPLATE_PARAMETERS.p_miss = 0.1;
    const Scene scene = make_scene();
    std::int64_t given_up = 0;
    for (auto _ : state) {
        const auto choice =
            ResolveSuperpositionState::search_pairs(scene.window, PEAK, POSITION, scene.candidates, HALF_SPAN);
        given_up = choice.groups_given_up;
        benchmark::DoNotOptimize(choice.cost);
    }
    // Groups of shifts of B left unfinished, of 8 x 21 x 7 x 3 = 3528.
    state.counters["groups_given_up"] = static_cast<double>(given_up);
}
BENCHMARK(BM_PairSearch);

// Every pair costed in full: the search before shifts were given up.
void BM_PairSearch_Full(benchmark::State& state) {
    TEMPLATE_PARAMETERS.noise = 0.01;
    TEMPLATE_PARAMETERS.max_segs_ipi = 20;
    TEMPLATE_PARAMETERS.p_miss = 0.1;
    const Scene scene = make_scene();
    std::vector<double> costs;
    MultiChannelSignal without_a;
    for (auto _ : state) {
        double best = 1.7976931348623157e308;
        for (const MotorUnitTemplate* a : scene.candidates) {
            for (int shift_a = -HALF_SPAN; shift_a <= HALF_SPAN; ++shift_a) {
                without_a = scene.window;
                subtract_scaled(without_a, a->shape_, PEAK + shift_a, a->peak_sample(), 1.0);
                int channel = -1;
                int sample = -1;
                double largest = 0.0;
                max_abs_location(without_a, channel, sample, largest);
                for (const MotorUnitTemplate* b : scene.candidates) {
                    if (b == a) continue;
                    ResolveSuperpositionState::fit_pair_shifts(scene.window, without_a, *a, *b, shift_a, HALF_SPAN,
                                                               channel, sample, POSITION, costs);
                    for (double cost : costs)
                        if (cost < best) best = cost;
                }
            }
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_PairSearch_Full);

}  // namespace
