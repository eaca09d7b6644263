// The exchange of the trains' firings with the redistribution and the fake
// unit steps of utility maximization: copies of every kept train's firings
// keyed by presentation number, the write-back of changed times, and the
// template amplitude of every unit.
//
// In: the run context's `unit_trains_` (get_firing_time, apply_firing_times)
//     and `templates_` (template_peak_amplitudes).
// Out: apply_firing_times changes firing times inside the trains' tracks;
//      under memory exhaustion get_firing_time prints
//      "PerformUMaxProcessing::get_firing_time()  " and the reason on the
//      standard output and ends the process with status 1.
#pragma once

#include <map>
#include <vector>

#include "model/detection.h"

// Presentation number -> copies of the train's firings, in the train's order.
using FiringMap = std::map<int, std::vector<Detection>>;

// For each train whose removed flag is clear, in ascending key order: one new
// detection per firing carrying its unit, time, segment, line value and
// certainty, and the train's presentation number. A train without firings
// gives an empty vector; of two trains with one number the later one's stays.
FiringMap get_firing_time();

// Writes the times of `firings` back into every kept train that has firings,
// from its second firing on (the first firing keeps its time). The tracks are
// not re-sorted. InvalidStateEx, with no train changed, when such a train's
// number is absent from `firings` or its vector is shorter than the train.
void apply_firing_times(const FiringMap& firings);

// Template id -> largest absolute sample of the template's shape, in
// ascending id; 1.0 for a template with an empty shape.
std::map<int, double> template_peak_amplitudes();
