// The firing redistribution of one stage: 20 units, each with the given
// number of firings, mean intervals of 2000 to 4000 samples with jitter;
// every odd unit copies most firings of the unit before it at a lag of 0 to
// 20 samples, so five pairs are strongly synchronised and the run iterates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "model/detection.h"
#include "umax/firing_redistribution.h"

namespace {

constexpr int UNITS = 20;

std::map<std::int32_t, std::vector<Detection>> make_firings(int per_unit) {
    std::mt19937 rng(39);
    std::map<std::int32_t, std::vector<Detection>> firings;
    for (int u = 0; u < UNITS; ++u) {
        std::vector<Detection> v;
        const int interval = 2000 + 100 * u;
        std::uniform_int_distribution<int> jitter(-interval / 5, interval / 5);
        std::uniform_int_distribution<int> lag(0, 20);
        std::uniform_int_distribution<int> percent(0, 99);
        int t = 1000 + 37 * u;
        for (int k = 0; k < per_unit; ++k) {
            Detection d;
            d.initial_unit_id = u;
            t += interval + jitter(rng);
            d.time = t;
            v.push_back(d);
        }
        if (u % 2 == 1) {
            // Synchronise with the unit before (number u): most firings follow
            // it closely.
            const std::vector<Detection>& leader = firings.at(u);
            for (std::size_t k = 0; k < v.size() && k < leader.size(); ++k)
                if (percent(rng) < 80) v[k].time = leader[k].time + lag(rng);
        }
        firings[u + 1] = v;
    }
    return firings;
}

void BM_FiringRedistribution(benchmark::State& state) {
    const auto firings = make_firings(static_cast<int>(state.range(0)));
    std::map<std::int32_t, double> amplitudes;
    for (int u = 0; u < UNITS; ++u) amplitudes[u] = 1.0 + 0.1 * u;
    std::size_t iterations = 0;
    for (auto _ : state) {
        FiringRedistribution r(firings, amplitudes);
        r.process();
        iterations = FiringRedistribution::REDISTRIBUTION_HISTORY.size();
        benchmark::DoNotOptimize(r.firings_);
        r.reset();
    }
    state.counters["iterations"] = static_cast<double>(iterations);
}

BENCHMARK(BM_FiringRedistribution)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
