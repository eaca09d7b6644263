// Shape derivation: how the active span of a multichannel signal is found
// around a peak, how each channel's support interval is found, and the short
// template cut from those intervals. MotorUnitTemplate::rebuild and the
// interval finders of the template use these; the states call find_interval
// directly.
//
// The active-span scan walks back and then forward from the peak sample p. A
// sample is active when some channel reaches |A| x mag in magnitude, or moves
// by at least |s| x slope away from the last active sample (not from its
// neighbour: a slow drift adds up). After max_sub quiet samples in a row the
// scan stops and the interval ends `extra` samples beyond the sample where it
// stopped, unless that would pass the edge; the interval then keeps the edge
// sample. Sample 0 is never tested.
//
// Each finder works on a view; its forms for a signal and for a segment read
// the whole signal or the segment's samples through one, with the same
// results and the same errors.
#pragma once

#include <cstdint>
#include <vector>

#include "signal/multi_channel_signal.h"
#include "signal/signal_view.h"

class DataSegment;

// Largest |x[c][i] - x[c][i + 1]| over all channels and all i with
// max(p - 30, 0) <= i < h, h = min(p + 29, n - 1). The running maximum starts
// at -1.0 and is kept in single precision; -1.0 when there is no difference.
// Throws LengthMismatchEx when x is ragged.
double peak_slope(int p, const MultiChannelSignal& x);
double peak_slope(int p, const SignalView& x);

// The active-span scan of x around p with peak value A and slope reference s.
// Throws LengthMismatchEx when x is ragged, OutOfRangeEx when p is not a
// sample of x.
Interval scan_active_span(const MultiChannelSignal& x, int p, double peak_value,
                          double slope_reference, double mag, double slope, int max_sub, int extra);
Interval scan_active_span(const SignalView& x, int p, double peak_value, double slope_reference, double mag,
                          double slope, int max_sub, int extra);

// The scan with slope reference peak_slope(p, x), then clamped to
// p - W .. p + W (W = max_long_template_semi_width) when it is longer than
// 2W + 1 samples.
Interval find_interval(const MultiChannelSignal& x, int p, double peak_value, double mag,
                       double slope, int max_sub, int extra);
Interval find_interval(const SignalView& x, int p, double peak_value, double mag, double slope, int max_sub,
                       int extra);
Interval find_interval(const DataSegment& segment, int p, double peak_value, double mag,
                       double slope, int max_sub, int extra);

// The scan with mag = slope = 0.01, max_sub 8, extra 7, slope reference
// peak_slope(p, x), no clamp.
Interval find_wide_interval(const MultiChannelSignal& x, int p, double peak_value);
Interval find_wide_interval(const SignalView& x, int p, double peak_value);
Interval find_wide_interval(const DataSegment& segment, int p, double peak_value);

// One interval per channel of x: the samples from p - t to p + t - 1 around
// the channel's largest |x| at p, widened to the outermost samples whose |x|
// is above f x (largest |x| of the whole signal). Never of negative length.
std::vector<Interval> find_support_intervals(const MultiChannelSignal& x, double fraction,
                                             int tail_length);

// Fills `intervals` with the support intervals of x (rec_mag_thresh,
// rec_min_tail_length) and returns each channel of x over its interval.
MultiChannelSignal build_short_template(const MultiChannelSignal& x,
                                        std::vector<Interval>& intervals);

// Per channel of x: index of its largest |x|, of its largest x and of its
// smallest x (the first index wins ties); the three vectors are sized to the
// channel count of x.
void find_channel_extremes(const MultiChannelSignal& x, std::vector<std::int32_t>& abs_peaks,
                           std::vector<std::int32_t>& max_indices,
                           std::vector<std::int32_t>& min_indices);
