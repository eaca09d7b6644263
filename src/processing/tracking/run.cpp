/*
 * Gives a pass its run id and writes that id into the pass's results.
 */
#include "processing/tracking/run.h"

#include "model/process_values.h"
#include "model/exceptions.h"

Run::Run(ParameterSet* parameters, Results* results) : parameters_(parameters), results_(results) {
    if (parameters == nullptr || results == nullptr) throw NullPointerEx();
    id_ = NEXT_RUN_ID++;
    results->run_id_ = id_;
}
