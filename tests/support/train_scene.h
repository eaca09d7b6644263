// A run context for the tests of utility maximization's train rules: motor-
// unit trains whose firings their tracks alone hold, candidates in
// `best_detections_`, template amplitudes and, when a test gives one, a
// parameter set for the segmentation level. The trains still in the map are
// freed at the end; a rule that erases a train frees it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/ref_count.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "signal/multi_channel_signal.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

class TrainScene {
public:
    TrainScene() = default;
    explicit TrainScene(RefPtr<ParameterSet> parameters) : parameters_(std::move(parameters)) {
        kb_.parameters_ = parameters_.get();
    }
    ~TrainScene() {
        for (auto& [key, train] : kb_.unit_trains_) delete train;
    }
    TrainScene(const TrainScene&) = delete;
    TrainScene& operator=(const TrainScene&) = delete;

    // A firing of `unit` (its initial unit; the current one is -1 as for
    // loaded candidates).
    static Detection firing(int unit, int time, double certainty, int expected_ipi = -1) {
        Detection d(unit, 0, time, 0, 1, 0.5, 0.5, certainty, 1);
        d.unit_id = -1;
        d.expected_ipi = expected_ipi;
        return d;
    }

    // A train under `key` with firings of `unit` at `times` (any order;
    // the track sorts them), certainty 0.5 unless `certainties` gives them
    // in the same order.
    MotorUnitTrain* add_train(int key, int unit, const std::vector<int>& times,
                              const std::vector<double>& certainties = {}, int expected_ipi = -1) {
        auto* train = new MotorUnitTrain(key);
        kb_.unit_trains_[key] = train;
        for (std::size_t i = 0; i < times.size(); ++i) {
            const double c = i < certainties.size() ? certainties[i] : 0.5;
            train->track_.add(copy_detection(firing(unit, times[i], c, expected_ipi)).get());
        }
        return train;
    }

    // Rewrites the firing times of a train position by position, without
    // re-sorting, as the firing redistribution leaves a track.
    void set_track_times(int key, const std::vector<int>& times) {
        auto& firings = kb_.unit_trains_.at(key)->track_.detections_;
        if (firings.size() != times.size()) throw std::invalid_argument("one time per firing");
        for (std::size_t i = 0; i < times.size(); ++i) firings[i]->time = times[i];
    }

    // Firing times of a train in track order.
    std::vector<int> times(int key) const {
        std::vector<int> out;
        for (const Detection* d : kb_.unit_trains_.at(key)->track_.detections_) out.push_back(d->time);
        return out;
    }

    void add_candidate(int unit, int time, double certainty) {
        kb_.best_detections_[unit][time] = firing(unit, time, certainty);
    }

    // A one-sample template shape of the given amplitude.
    void set_template_amplitude(int unit, double amplitude) {
        kb_.templates_[unit].shape_ = MultiChannelSignal{{-amplitude}};
    }

    void set_level(double level) {
        if (kb_.parameters_ == nullptr) throw std::logic_error("no parameter set");
        kb_.parameters_->effective_scan_threshold = level;
    }

    RefPtr<ParameterSet> parameters_;
    KnowledgeBase kb_;
};

// Tests whose scene carries a parameter set: the example parameter file,
// parsed once for the suite, each test working on a copy of its own.
class TrainSceneTest : public testing::Test {
protected:
    static SuiteParameterSet& suite_parameters() {
        static SuiteParameterSet parameters;
        return parameters;
    }
    static void SetUpTestSuite() { suite_parameters().load(source_path("examples/params.xml")); }
    static void TearDownTestSuite() { suite_parameters().unload(); }

    TrainScene scene_{suite_parameters().copy()};
};
