// The two matching loops of the per-segment machine on a 16-channel
// template of realistic size: best_match over the 21 shifts of a half span
// of 10 (in each form of its inner sums), fit at one position, and the superposition search's pair costs for
// every shift of the second template (one pass) against fit_pair called per
// shift.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "model/process_values.h"
#include "processing/states/resolve_superposition_state.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_fitting.h"
#include "signal/data_segment.h"

namespace {

constexpr int CHANNELS = 16;
constexpr int SHAPE = 400;     // samples of the shape
constexpr int SUPPORT = 160;   // samples of each channel's support
constexpr int SEGMENT = 1200;  // samples of the segment
constexpr int HALF_SPAN = 10;

MotorUnitTemplate make_template(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> value(0.0, 100.0);
    MotorUnitTemplate t;
    t.shape_.assign(CHANNELS, std::vector<double>(SHAPE));
    t.short_template_.assign(CHANNELS, std::vector<double>(SUPPORT));
    t.support_intervals_.assign(CHANNELS, Interval{120, 120 + SUPPORT - 1, false});
    t.shape_abs_peaks_.assign(CHANNELS, 200);
    for (auto& channel : t.shape_)
        for (double& v : channel) v = value(gen);
    for (int c = 0; c < CHANNELS; ++c)
        for (int i = 0; i < SUPPORT; ++i) t.short_template_[c][i] = t.shape_[c][120 + i];
    t.short_energy_ = 0.0;
    for (const auto& channel : t.short_template_)
        for (double v : channel) t.short_energy_ += v * v;
    t.hazard_disabled_ = false;
    t.last_firing_ = 1000;
    t.mean_ipi_ = 0.05;
    t.var_ipi_ = 1e-4;
    return t;
}

MultiChannelSignal make_data(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> value(0.0, 100.0);
    MultiChannelSignal x(CHANNELS, std::vector<double>(SEGMENT));
    for (auto& channel : x)
        for (double& v : channel) v = value(gen);
    return x;
}

// best_match with each form of its inner sums (argument: 0 portable, 1 AVX,
// 2 AVX-512); items are the multiply-adds of the shifts' residual sums.
void BM_BestMatch(benchmark::State& state) {
    const MatchKernel kernels[] = {MatchKernel::Portable, MatchKernel::Avx, MatchKernel::Avx512};
    if (!select_match_kernel(kernels[state.range(0)])) {
        state.SkipWithError("processor lacks this form");
        return;
    }
    CHANNEL_COUNT = CHANNELS;
    MotorUnitTemplate t = make_template(1);
    const DataSegment segment(make_data(2), 5000, 1);
    for (auto _ : state) {
        double energy = 0.0;
        int position = 0;
        benchmark::DoNotOptimize(t.best_match(segment, 600, 0, energy, position, HALF_SPAN));
    }
    state.SetItemsProcessed(state.iterations() * CHANNELS * SUPPORT * (2 * HALF_SPAN + 1));
    select_match_kernel(MatchKernel::Auto);
}
BENCHMARK(BM_BestMatch)->Arg(0)->Arg(1)->Arg(2);

void BM_Fit(benchmark::State& state) {
    CHANNEL_COUNT = CHANNELS;
    MotorUnitTemplate t = make_template(1);
    const DataSegment segment(make_data(2), 5000, 1);
    for (auto _ : state) {
        double scale = 0.0;
        double error = 0.0;
        benchmark::DoNotOptimize(t.fit(segment, 600, 0, 1e9, 1e9, 1e9, scale, error));
    }
}
BENCHMARK(BM_Fit);

void BM_PairCosts_OnePass(benchmark::State& state) {
    const MotorUnitTemplate a = make_template(3);
    const MotorUnitTemplate b = make_template(4);
    const MultiChannelSignal s = make_data(5);
    const MultiChannelSignal r = make_data(6);
    std::vector<double> costs;
    for (auto _ : state) {
        ResolveSuperpositionState::fit_pair_shifts(s, r, a, b, 0, HALF_SPAN, 0, 600, 6000, costs);
        benchmark::DoNotOptimize(costs.data());
    }
}
BENCHMARK(BM_PairCosts_OnePass);

void BM_PairCosts_PerShift(benchmark::State& state) {
    const MotorUnitTemplate a = make_template(3);
    const MotorUnitTemplate b = make_template(4);
    const MultiChannelSignal s = make_data(5);
    const MultiChannelSignal r = make_data(6);
    for (auto _ : state) {
        for (int shift_b = -HALF_SPAN; shift_b <= HALF_SPAN; ++shift_b)
            benchmark::DoNotOptimize(ResolveSuperpositionState::fit_pair(s, r, a, b, 0, shift_b, 0, 600, 6000));
    }
}
BENCHMARK(BM_PairCosts_PerShift);

}  // namespace
