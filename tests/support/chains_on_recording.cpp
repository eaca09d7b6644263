/*
 * Runs the signal-processing steps, then GetChains and the IPI delinker with console output
 * discarded. TearDown drops the delinker before the base fixture ends the run.
 */
#include "support/chains_on_recording.h"

#include "app/knowledge_base.h"
#include "interpretation/get_chains.h"
#include "model/process_values.h"
#include "support/test_support.h"

void ChainsOnRecordingTest::TearDown() {
    ipi_.reset();
    SignalProcessingRunTest::TearDown();
}

void ChainsOnRecordingTest::chains_and_first_trains(const std::vector<std::string>& options) {
    write_inputs(options);
    run_steps();
    captured_stdout([&] {
        GetChains(RUN_CONTEXT).action();
        ipi_ = std::make_unique<IPIDelinker>();
    });
}
