// Utility maximization's analysis by synthesis over one run: every unit fires
// once in every active segment and once in every gap, so each template is
// correlated with every segment and every gap. Eight channels, templates of
// 151 samples (3 ms), active segments of 2500 samples (50 ms), gaps of 5000.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/run_context.h"
#include "umax/analysis_by_synthesis.h"

namespace {

constexpr int CHANNELS = 8;
constexpr int TEMPLATE_LENGTH = 151;
constexpr int SEGMENT_LENGTH = 2500;
constexpr int GAP_LENGTH = 5000;

MultiChannelSignal noise(std::mt19937& rng, int length, double level) {
    std::normal_distribution<double> n(0.0, level);
    MultiChannelSignal x(CHANNELS, std::vector<double>(static_cast<std::size_t>(length)));
    for (auto& channel : x)
        for (double& v : channel) v = n(rng);
    return x;
}

// A run context with `segments` active segments, as many gaps after them,
// and `units` trains of one firing per segment and gap.
KnowledgeBase* make_context(int segments, int units) {
    std::mt19937 rng(40);
    auto* context = new KnowledgeBase();
    for (int u = 1; u <= units; ++u) {
        MotorUnitTemplate t;
        t.shape_ = noise(rng, TEMPLATE_LENGTH, 10.0 + u);
        context->templates_[u] = t;
    }
    std::int32_t start = 0;
    for (int s = 0; s < segments; ++s) {
        context->active_segments_.push_back(new DataSegment(noise(rng, SEGMENT_LENGTH, 20.0), start, s, 0.0, CHANNELS));
        start += SEGMENT_LENGTH;
        context->gap_segments_.push_back(new DataSegment(noise(rng, GAP_LENGTH, 5.0), start, s, 0.0, CHANNELS));
        start += GAP_LENGTH;
    }
    std::uniform_int_distribution<int> offset(100, SEGMENT_LENGTH - 100);
    for (int u = 1; u <= units; ++u) {
        auto* train = new MotorUnitTrain(u);
        train->number_ = u;
        for (int s = 0; s < segments; ++s) {
            const DataSegment& active = *context->active_segments_[s];
            for (std::int32_t time : {active.start_ + offset(rng), active.start_ + SEGMENT_LENGTH + offset(rng)}) {
                auto* d = new Detection();
                d->initial_unit_id = u;
                d->segment = s;
                d->time = time;
                train->track_.add(d);
                d->release();
            }
        }
        context->unit_trains_[u] = train;
    }
    return context;
}

void BM_AnalysisBySynthesis(benchmark::State& state) {
    const std::int32_t channel_count = CHANNEL_COUNT;
    KnowledgeBase* context = make_context(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        AnalysisBySynthesis synthesis(context);
        synthesis.collect_segment_detections();
        synthesis.collect_gap_detections();
        synthesis.run();
        benchmark::DoNotOptimize(synthesis.report());
    }
    release_run_context(context);
    CHANNEL_COUNT = channel_count;
}

// {active segments (and as many gaps), units}
BENCHMARK(BM_AnalysisBySynthesis)->Args({20, 5})->Args({100, 10})->Args({100, 20})->Unit(benchmark::kMillisecond);

}  // namespace
