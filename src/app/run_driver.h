// The run driver: the fixed order of the pipeline, the one catch of the
// program's exceptions and the validation run at the end.
//
// The run is a list of 33 numbered steps. Each step is one method: of
// RunDriver for steps 1 to 8 and 31 to 33, of RunPipeline (run_pipeline.h) for
// steps 9 to 30 (the stretch that the driver's own timer measures).
#pragma once

#include "app/run_hooks.h"

// Runs the program on its command line and returns its exit status: 0 after
// a run whose outputs have all taken their names, 1 after a caught exception,
// outputs that could not all be written or put in place, or a failed
// framework start, -1 after a wrong argument count. A missing input file, and
// some later steps, end the process directly instead. Whatever ends a run
// other than with 0 (a signal included) leaves the working folder as it was,
// apart from the error files that say why.
int run_ombrel(int argc, char* argv[], const RunHooks& hooks = RunHooks());
