// The first step of the pipeline: reads the data file into the run
// context's recording, removes the baseline drift at 20 kHz (the recursive
// filter when `highpass_filter` is set, the long FIR filter otherwise),
// converts the result to 50 kHz, has the scratch files
// "SimulatedBaseline.dat" and "SummedMUAPs.dat" deleted from the working
// folder (in a run, when its outputs take their names; platform/
// output_commit.h) and fills NOISE_RMS_MAP and LONG_NOISE_RMS_MAP.
//
// In: DATA_FILE_PATH and the run context's parameter set. Out:
// RUN_CONTEXT->recording_ (owned by the run context until the process
// ends), the two noise maps, and the console lines "add_TimeVaryingResidual:
// 0", "File Length: <seconds>sec" and the step's trace line.
#pragma once

class LoadData {
public:
    // NullPointerEx without a run context, parameter set or data path;
    // LengthMismatchEx when the recording's channels differ in length.
    void action();
};
