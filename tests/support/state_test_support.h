// Fixture shared by the state machine tests: a two-channel run with its
// template parameters, a parameter set, a run context and a state context,
// all restored or released after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/knowledge_base.h"
#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "signal/data_segment.h"
#include "support/in_process_run.h"
#include "support/template_test_support.h"

namespace state_test {

class StateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A segment held until the end of the test; the five-argument
    // constructor records two channels as the run's channel count.
    DataSegment* make_segment(const MultiChannelSignal& samples, int start, int number, double threshold);

    // Sets the context's segment and runs CreateResidualSegmentState on it.
    void prepare(DataSegment* segment);

    // A fresh context on the same parameters and run context (the old one
    // is destroyed first).
    void renew_context();

    StateContext& context() { return *context_; }
    ParameterSet& parameters() { return *parameters_; }
    KnowledgeBase& kb() { return *kb_; }

    RefPtr<ParameterSet> parameters_;
    std::unique_ptr<KnowledgeBase> kb_;
    std::unique_ptr<StateContext> context_;

private:
    std::vector<RefPtr<DataSegment>> segments_;
    SavedProcessValues saved_values_;
};

// A signal of `channels` zero channels of n samples.
MultiChannelSignal zeros(int channels, int n);

// Adds `values` to channel c of x from sample `first` on.
void put(MultiChannelSignal& x, int c, int first, const std::vector<double>& values);

}  // namespace state_test
