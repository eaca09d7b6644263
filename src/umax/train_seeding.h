// Seeding the trains of utility maximization and estimating the recording's
// typical inter-pulse interval (the IPI limit). Both run once per run on the
// cleaned candidates of `best_detections_`; the stage driver keeps the
// interval collections and the limit as its own members and passes them in.
//
// seed_trains
// In: the run context's `best_detections_`; NEXT_UNIT_PAIR_ID.
// Out: one single-firing train per unit that has a candidate above 0.4, in
// `unit_trains_` under the unit id; or "Insufficient MATCH conclusives..." on
// the standard output and the end of the process with status -1 (255).
//
// compute_median_ipi_curve
// In: the run context's `best_detections_`; LONG_NOISE_RMS_MAP (its keys);
// ANALYSIS_WINDOW_END, as the analysis window left it.
// Out: the weak and strong interval collections, the IPI limit, the IPI
// curve (the limit at every long noise window centre) and ANALYSIS_WINDOW_END
// shortened by one second.
#pragma once

#include <cstdint>
#include <map>

class KnowledgeBase;

// For each unit in ascending id: a new train (taking an id from
// NEXT_UNIT_PAIR_ID, whether or not it is kept) holding a copy of the unit's
// first candidate in time with a certainty above 0.4. Without any such
// candidate the process ends (no exception: nothing after this may run).
void seed_trains(KnowledgeBase& context);

// Fills `weak_ipis` (candidates above 0.2) and `strong_ipis` (above 0.5) anew
// with (midpoint, interval) of each unit's consecutive candidates, sets
// `ipi_limit` from their local medians (0 or more; 0 for empty collections),
// lowers ANALYSIS_WINDOW_END by 50000 samples and returns the IPI curve.
std::map<int, int> compute_median_ipi_curve(const KnowledgeBase& context, std::multimap<int, int>& weak_ipis,
                                            std::multimap<int, int>& strong_ipis, std::int32_t& ipi_limit);

// The weak or strong mean: local_median_ipi(midpoint, ipis) of every entry
// after the first 129, summed in collection order, over the number of all
// entries (the first 129 included); 0.0 for an empty collection.
double mean_local_median(const std::multimap<int, int>& ipis);

// The median (the upper middle one for an even count) of the intervals of
// the up to 257 entries just before the first entry whose midpoint is not
// less than `key`; -1 when there is no such entry.
int local_median_ipi(int key, const std::multimap<int, int>& ipis);
