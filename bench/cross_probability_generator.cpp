// One template pair of the correlations step at full size: two 16-channel
// templates of 501 samples (the cut of semi-width 250), so 1001 shifts. The
// table built from one set of ratio numerators per pair against the literal
// build (a shifted template and two inner products per shift), and the
// correlation of the pair for comparison.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "interpretation/cross_probability_generator.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

constexpr int CHANNELS = 16;
// The full correlation of two 501-sample templates has 2*501-1 = 1001 shifts.
constexpr int LENGTH = 501;

MultiChannelSignal potential(unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 5.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    MultiChannelSignal t(CHANNELS, std::vector<double>(LENGTH));
    // Because unit(gen) lies in [0, 1), half ranges over 100..199 samples.
    const int half = 100 + static_cast<int>(100 * unit(gen));
    for (auto& channel : t) {
        const double gain = 200.0 + 600.0 * unit(gen);
        for (int i = 0; i < LENGTH; ++i) {
            const double s = static_cast<double>(i - LENGTH / 2) / half;
            // The pulse gain*s*(1-s^2)^2 is nonzero only where |s| < 1. With half = 150, that
            // means samples 101..399; the rest of the channel is pure noise.
            channel[i] = noise(gen) + (s > -1.0 && s < 1.0 ? gain * s * (1.0 - s * s) * (1.0 - s * s) : 0.0);
        }
    }
    return t;
}

struct Pair {
    MultiChannelSignal a = potential(3u);
    MultiChannelSignal b = potential(4u);
    // The correlation is computed once, when the single static Pair is built, so neither table
    // benchmark times it.
    std::vector<double> correlation = Correlator().correlate(a, b, 0);
};

const Pair& pair() {
    static const Pair p;
    return p;
}

void BM_TableFromNumerators(benchmark::State& state) {
    const Pair& p = pair();
    KnowledgeBase kb;
    for (auto _ : state) {
        // The table this call builds is read back from cross_probabilities_[1][2], the same slot
        // the literal version fills.
        CrossProbabilityGenerator(&kb, p.correlation, TRAIL_TOLERANCE).generate(p.a, p.b, 2, 1);
        benchmark::DoNotOptimize(kb.cross_probabilities_[1][2].size());
    }
}
BENCHMARK(BM_TableFromNumerators)->Unit(benchmark::kMillisecond);

void BM_TableLiteral(benchmark::State& state) {
    const Pair& p = pair();
    KnowledgeBase kb;
    for (auto _ : state) {
        // Table keys are offsets from the first maximum of the correlation, so the best shift
        // becomes key 0.
        const int k_best = first_max_index(p.correlation);
        const int n_b = sample_count(p.b);
        std::map<int, double> table;
        for (std::size_t k = 0; k < p.correlation.size(); ++k) {
            const float c = static_cast<float>(p.correlation[k]);
            const MultiChannelSignal shifted = shift_template(static_cast<int>(k), p.a, n_b);
            // For each shift this copies a shifted template and computes two full inner products;
            // that per-shift work is what the numerator-based build avoids.
            const float r = static_cast<float>(inner_product(shifted, p.b) / inner_product(p.b, p.b));
            float v = 0.0f;
            // A ratio within [0.95, 1.05] keeps c. Above that range, c is scaled by 1.05/r: for
            // example r = 2.1 and c = 0.8 give 0.4. Between 0 and 0.95 it is scaled by r/0.95, and
            // a negative ratio leaves 0.
            if (r >= 0.95f && r <= 1.05f)
                v = c;
            else if (r > 1.05f)
                v = (1.05f * c) / r;
            else if (r >= 0.0f)
                v = (r * c) / 0.95f;
            table[static_cast<int>(k) - k_best] = v;
        }
        kb.cross_probabilities_[1][2] = std::move(table);
        benchmark::DoNotOptimize(kb.cross_probabilities_[1][2].size());
    }
}
BENCHMARK(BM_TableLiteral)->Unit(benchmark::kMillisecond);

void BM_PairCorrelation(benchmark::State& state) {
    const Pair& p = pair();
    // This times the correlation that Pair computes once, for comparison with the two table
    // builds.
    for (auto _ : state) benchmark::DoNotOptimize(Correlator().correlate(p.a, p.b, 0));
}
BENCHMARK(BM_PairCorrelation)->Unit(benchmark::kMillisecond);

}  // namespace
