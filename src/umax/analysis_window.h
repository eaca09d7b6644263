// The analysis window of utility maximization: it opens at the latest first
// firing over all trains (from then on every unit has been recruited) and
// closes at the last short noise window whose level is still above three
// quarters of the level where it opens.
//
// In: the run context's `unit_trains_` (first firings); NOISE_RMS_MAP.
// Out: ANALYSIS_WINDOW_START and ANALYSIS_WINDOW_END; no train is changed.
#pragma once

class KnowledgeBase;

// Start: the latest first firing of the trains that have one, -1 when none
// does. End: the last key of NOISE_RMS_MAP (over the whole map) whose level
// is above 0.75 times the level of the first key at or after the start;
// 2147483647 when the map is empty, has no key at or after the start, or no
// level qualifies.
void compute_analysis_window(const KnowledgeBase& context);
