// QMU scoring (QmuMerger::collect) on chains shaped like those of a 20 s,
// 4-channel recording: each long chain heads a train of its own, each QMU
// lies far from every train (no conflict, so every pair is correlated both
// ways), and every unit's template is 4 channels of 501 samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/qmu_merger.h"
#include "model/detection.h"
#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"
#include "support/run_context.h"

namespace {

constexpr int CHANNELS = 4;
constexpr int SAMPLES = 501;

// A smooth biphasic wave whose width and phase depend on the unit.
MultiChannelSignal shape_of(int id) {
    MultiChannelSignal s(CHANNELS, std::vector<double>(SAMPLES));
    for (int c = 0; c < CHANNELS; ++c) {
        const double centre = 200.0 + 15.0 * ((id + c) % 7);
        const double width = 20.0 + 3.0 * ((id * 3 + c) % 5);
        for (int i = 0; i < SAMPLES; ++i) {
            const double x = (i - centre) / width;
            s[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = (c + 1) * x * std::exp(-x * x);
        }
    }
    return s;
}

struct Fixture {
    Fixture(int trains, int qmus) {
        kb.run_tag_ = 1;
        kb.parameters_ = parameters();
        kb.parameters_->add_ref();
        kb.template_trails_ = trail_map.get();
        int segment = 0;
        auto chain_of = [&](int id, const std::vector<std::int32_t>& times) {
            auto* chain = new ChainRecord();
            chain->id_ = id;
            chain->run_tag_ = 1;
            for (std::int32_t t : times) {
                auto d = RefPtr<Detection>::adopt(new Detection());
                d->time = t;
                d->segment = segment++;
                d->class_code = 3;
                d->acceptance = 0.5;
                chain->track_.add(d.get());
            }
            kb.chain_records_[id] = chain;
            MotorUnitTemplate t;
            t.id_ = id;
            t.segment_ = 0;
            t.last_firing_ = times.front();
            t.shape_ = shape_of(id);
            trail_map->add(t);
            return chain;
        };
        for (int k = 0; k < trains; ++k) {
            std::vector<std::int32_t> times;
            for (int f = 0; f < 6; ++f) times.push_back(100000 * k + 10000 * f);
            auto* train = new CandidateTrain();
            train->add_chain(chain_of(1000 + k, times));
            kb.candidate_trains_.push_back(train);
        }
        for (int q = 0; q < qmus; ++q) chain_of(q + 1, {100000 * trains + 50000 * q});
    }
    ~Fixture() {
        release_tracks_and_later(kb);
        kb.parameters_->release();
    }

    static ParameterSet* parameters() {
        static ParameterSet* const set = [] {
            xercesc::XMLPlatformUtils::Initialize();
            return new ParameterSet(OMBREL_SOURCE_DIR "/examples/params.xml");
        }();
        return set;
    }

    KnowledgeBase kb;
    RefPtr<TemplateTrailMap> trail_map = RefPtr<TemplateTrailMap>::adopt(new TemplateTrailMap());
};

void BM_QmuScoring(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        QmuMerger merger(&f.kb, 2.0f);
        merger.collect();
        benchmark::DoNotOptimize(merger.pair_scores_.size());
    }
    state.counters["pairs"] = static_cast<double>(state.range(0) * state.range(1));
}

// (trains, QMUs): the shapes measured on 20 s recordings, and a larger one.
BENCHMARK(BM_QmuScoring)->Args({4, 1})->Args({3, 4})->Args({8, 8})->Unit(benchmark::kMillisecond);

}  // namespace
