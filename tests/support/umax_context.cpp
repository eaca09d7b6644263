/*
 * Builds a fresh run context for each test, with a copy of the suite's parsed parameters and
 * RUN_CONTEXT pointing at it. Helpers give it candidates, template shapes and seeded trains, and
 * every train the test owns is freed before the context.
 */
#include "support/umax_context.h"

#include <algorithm>

#include "model/process_values.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace {

// A function-local static, so the parameter file is parsed once per suite and copied for each
// test.
SuiteParameterSet& suite_parameters() {
    static SuiteParameterSet parameters;
    return parameters;
}

}  // namespace

void UMaxContextTest::SetUpTestSuite() { suite_parameters().load(source_path("examples/params.xml")); }

void UMaxContextTest::TearDownTestSuite() { suite_parameters().unload(); }

void UMaxContextTest::SetUp() {
    saved_.emplace();
    parameters_ = suite_parameters().copy();
    kb_ = std::make_unique<KnowledgeBase>();
    kb_->parameters_ = parameters_.get();  // borrowed, as the driver's is
    RUN_CONTEXT = kb_.get();
}

// The owned trains go first, then the context, then the parameter set it only borrows; the saved
// process values are put back last.
void UMaxContextTest::TearDown() {
    trains_.clear();
    kb_.reset();
    parameters_.reset();
    saved_.reset();
}

Detection& UMaxContextTest::add_candidate(std::int32_t unit, std::int32_t time, double certainty) {
    Detection d(unit, -1, time, 0, 1, 0.0, 0.0, certainty, 1);
    d.unit_id = -1;
    Detection& slot = kb_->best_detections_[unit][time];
    slot = d;
    return slot;
}

void UMaxContextTest::set_amplitude(std::int32_t unit, double amplitude) {
    // Amplitude 5 gives the samples 4, 5 and 3, so the middle sample is the largest and equals the
    // amplitude.
    kb_->templates_[unit].shape_ = {{amplitude - 1.0, amplitude, amplitude - 2.0}};
}

MotorUnitTrain* UMaxContextTest::seeded_train(std::int32_t id, std::int32_t unit, std::int32_t time) {
    trains_.push_back(std::make_unique<MotorUnitTrain>(id));
    MotorUnitTrain* train = trains_.back().get();
    RefPtr<Detection> copy = copy_detection(kb_->best_detections_.at(unit).at(time));
    train->track_.add(copy.get());
    return train;
}

void UMaxContextTest::adopt_run_trains() {
    for (const auto& [unit, train] : kb_->unit_trains_) {
        const bool owned = std::any_of(trains_.begin(), trains_.end(),
                                       [train = train](const auto& t) { return t.get() == train; });
        // Trains already owned through seeded_train, and null entries, are skipped, so no train is
        // owned twice.
        if (!owned && train != nullptr) trains_.emplace_back(train);
    }
}
