// Test hooks into the run. The shipped program passes none: it takes its
// configuration from the command line and the parameter file alone.
#pragma once

#include <functional>

// For test fixtures only.
struct RunHooks {
    // Called with the step's number just before each step from 5 to 32 runs.
    // A fixture throws from here to stand for a step that throws.
    std::function<void(int step)> before_step;
    // Called in the commit at the end of the run, each time an output has
    // taken its name.
    std::function<void()> after_each_commit_change;
    // Given the count of a rename in that commit (1 for the first, counting
    // the renames that keep older files aside and put them back), the error
    // number it is to fail with; 0 lets it run.
    std::function<int(int rename)> commit_rename_error;
    // Leaves out utility maximization's analysis by synthesis, whose results
    // nothing reads: a run without it must give the same outputs.
    bool skip_analysis_by_synthesis = false;
};
