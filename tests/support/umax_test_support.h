// Fixture shared by the utility-maximization tests: a run context of its own
// with a copy of the example parameters, the process-wide values saved and
// put back, and small builders for trains, templates and active segments.
// Everything a test adds to the run context is freed after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/motor_unit_train.h"
#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "support/in_process_run.h"

namespace umax_test {

// One firing of a train: its time, the unit it was loaded for and its
// segment number.
struct Firing {
    std::int32_t time;
    std::int32_t unit;
    std::int32_t segment = -1;
};

class UmaxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // A new run context holding a copy of the example parameters; the unit
    // and unit-train id counters start at 1, as in a run.
    void SetUp() override;
    void TearDown() override;

    KnowledgeBase& kb() { return *RUN_CONTEXT; }
    ParameterSet& parameters() { return *RUN_CONTEXT->parameters_; }

    // A train with the given id under `key` of `unit_trains_`, holding one
    // new detection per firing (its only holder is the train).
    MotorUnitTrain* add_train(std::int32_t key, const std::vector<Firing>& firings, std::int32_t id = 0);

    // The template of `unit`: one channel holding the samples `shape`.
    void set_template_shape(std::int32_t unit, const std::vector<double>& shape);

    // An active segment of one channel, numbered `number`, covering samples
    // start .. start + length - 1, appended to `active_segments_`.
    void add_active_segment(std::int32_t number, std::int32_t start, std::int32_t length);

    // Segments of one channel holding `samples` from sample `start` on,
    // appended to `active_segments_` or `gap_segments_`.
    void add_active_segment(std::int32_t number, std::int32_t start, const std::vector<double>& samples);
    void add_gap_segment(std::int32_t number, std::int32_t start, const std::vector<double>& samples);

private:
    std::optional<SavedProcessValues> saved_;
};

}  // namespace umax_test
