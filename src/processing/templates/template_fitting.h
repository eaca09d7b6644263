// Template fitting and matching: how a template is laid over a window of
// segment data. The MotorUnitTemplate members best_match, fit,
// residual_distance, residual_distance_scaled and peak_sample are defined in
// template_fitting.cpp; this header holds the window routine they share.
//
// Data sample `position` meets template sample `template_peak`, so a window
// covers the template samples interval.first .. interval.last and data
// outside the segment counts as 0.0.
#pragma once

#include <span>
#include <vector>

#include "signal/lane_routines.h"
#include "signal/multi_channel_signal.h"

// interval.last - interval.first + 1 samples (none when last < first);
// sample i is x[interval.first + i + position - template_peak], or 0.0 where
// that index lies outside x. Throws EmptyIntervalEx when interval.empty.
std::vector<double> window_around_peak(std::span<const double> x, int template_peak, int position,
                                       const Interval& interval);

// The forms of best_match's inner sums: two, four or eight shifts per vector
// instruction. All give the same bits (each shift's sum is added in the same
// order); Auto takes AVX where the processor has it, else the portable form.
using MatchKernel = LaneKernel;

// Whether the processor has the instructions `kernel` needs (Auto and
// Portable: always).
inline bool match_kernel_available(MatchKernel kernel) { return lane_kernel_available(kernel); }

// For tests and benchmarks: makes `kernel` the one best_match uses; false
// (nothing changed) when the processor lacks it.
bool select_match_kernel(MatchKernel kernel);
