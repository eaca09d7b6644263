// A run context for the utility-maximization steps: the example parameter
// set (parsed once per test suite, a copy per test), RUN_CONTEXT pointing at
// the context, every process-wide value put back after the test, and helpers
// that file candidates, give units a template amplitude and seed trains.
// Trains the code under test leaves in `unit_trains_` (the program never frees
// them) become the test's to free through `adopt_run_trains`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/knowledge_base.h"
#include "model/motor_unit_train.h"
#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "support/in_process_run.h"

class UMaxContextTest : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Files a candidate of `unit` at `time` in best_detections_, as the
    // candidate loader makes one (class 6, segment -1, interval 0 and 1),
    // replacing any candidate of the unit at that time.
    Detection& add_candidate(std::int32_t unit, std::int32_t time, double certainty);
    // Gives `unit` a one-channel template whose largest sample is `amplitude`.
    void set_amplitude(std::int32_t unit, double amplitude);
    // A train of id `id` holding a counted copy of the unit's candidate at
    // `time`, as seeding makes it; owned by the test.
    MotorUnitTrain* seeded_train(std::int32_t id, std::int32_t unit, std::int32_t time);
    // The trains of `unit_trains_` that the test does not own yet become its
    // own, freed after the test; they stay in `unit_trains_`.
    void adopt_run_trains();

    std::unique_ptr<KnowledgeBase> kb_;
    RefPtr<ParameterSet> parameters_;

private:
    std::optional<SavedProcessValues> saved_;
    std::vector<std::unique_ptr<MotorUnitTrain>> trains_;
};
