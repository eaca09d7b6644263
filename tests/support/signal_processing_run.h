// The signal-processing stage run in-process on a synthetic recording: the
// pipeline from the parameters to the detection promoter (steps 12 to 21) in
// a run context of its own, with the writer's true firings to judge the
// results by. The step objects the pipeline keeps are kept until the test
// ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "processing/tracking/acceptance_region_evaluator.h"
#include "processing/tracking/anchor_generator.h"
#include "processing/tracking/detection_promoter.h"
#include "processing/tracking/subsumer.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"

class SignalProcessingRunTest : public InProcessRunTest {
protected:
    void TearDown() override;

    // The recording, written with the writer's `options`, and its true
    // firings at 50 kHz (those the baseline filter does not silence); the
    // example parameters with some values replaced.
    void write_inputs(const std::vector<std::string>& options, const ParameterValues& overrides = {});

    // Steps 12 to 21 of the pipeline, their console discarded. The calibration
    // pass runs only when it changes anything (a negative error rate).
    void run_steps();

    // The unit with a true firing nearest to time, -1 when none lies within
    // half a millisecond.
    int nearest_unit(double time) const;

    FiringTimes truth_;

private:
    std::unique_ptr<AcceptanceRegionEvaluator> evaluator_;
    std::unique_ptr<AnchorGenerator> anchor_;
    std::unique_ptr<Subsumer> subsumer_;
    std::unique_ptr<DetectionPromoter> promoter_;
};
