// One pass of the state machine over the segments: the parameters it ran
// with, what it decided, and its id. The calibration pass makes run 0 and
// the main pass run 1; the main pass's run stays in the run context's
// `current_run_` for the later steps.
#pragma once

#include <cstdint>

#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "processing/states/results.h"

class Run : public RefCount {
public:
    // Takes a reference on both, takes its id from NEXT_RUN_ID (which moves
    // on by one) and writes that id into the results. NullPointerEx when
    // either is missing.
    Run(ParameterSet* parameters, Results* results);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() override = default;

    RefPtr<ParameterSet> parameters_;
    RefPtr<Results> results_;
    std::int32_t id_ = -1;
};
