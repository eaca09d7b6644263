// The interpretation stage's start on a synthetic recording: the signal-
// processing stage run in-process, then the chains made from its tracks and
// the IPI delinker's first trains, as the pipeline makes them. The delinker
// (which holds a reference on each train) is kept until the test ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "interpretation/ipi_delinker.h"
#include "support/signal_processing_run.h"

class ChainsOnRecordingTest : public SignalProcessingRunTest {
protected:
    void TearDown() override;

    // Writes the recording with the writer's `options`, runs steps 12 to 21,
    // then makes the chains and the IPI delinker's trains in RUN_CONTEXT;
    // every console line is discarded.
    void chains_and_first_trains(const std::vector<std::string>& options);

    std::unique_ptr<IPIDelinker> ipi_;
};
