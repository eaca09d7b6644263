// Multichannel routines: sample count, shifting, convolution, interval
// extraction, energy, inner product, template subtraction and the extremum
// searches. They allocate only their results.
//
// The extremum searches visit channels in index order and samples in index
// order and let a candidate replace the best only when strictly greater, so
// the earliest sample wins a tie within a channel and the lowest channel wins
// a tie between channels. A channel without samples contributes nothing.
#pragma once

#include <vector>

#include "signal/multi_channel_signal.h"
#include "signal/signal_view.h"

// Samples per channel: 0 for no channel, else the length of channel 0.
// Throws LengthMismatchEx when any channel's length differs from channel 0's.
int sample_count(const MultiChannelSignal& x);

// In place: every sample set to 0.0.
void zero_channels(MultiChannelSignal& x);

// In place: every channel resized to n samples (new samples 0.0).
void resize_channels(MultiChannelSignal& x, int n);

// delay_vector / advance_vector / convolve_vectors applied to every channel.
MultiChannelSignal delay_channels(const MultiChannelSignal& x, int n);
MultiChannelSignal advance_channels(const MultiChannelSignal& x, int n);
MultiChannelSignal convolve_channels(const MultiChannelSignal& x, const std::vector<double>& h);

// slice_vector(channel, r.first, r.last) for every channel. Throws
// EmptyIntervalEx when r.empty (only when x has a channel), NegativeIndexEx
// when r.first < 0.
MultiChannelSignal extract_interval(const MultiChannelSignal& x, const Interval& r);
MultiChannelSignal extract_interval(const SignalView& x, const Interval& r);

// Sum of the squares of all samples (0.0 for no channel).
double energy(const MultiChannelSignal& x);

// Sum over the channels c of b of the dot product of a[c] and b[c] over their
// common length. Throws ChannelMismatchEx when a has fewer channels than b.
double inner_product(const MultiChannelSignal& a, const MultiChannelSignal& b);

// In place: x[c][i] -= scale * t[c][i - d] with d = position - offset, for i
// from max(d, 0) up to (not including) min(sample_count(x), d +
// sample_count(t)) and every channel c of x. Throws LengthMismatchEx when x or
// t is ragged, ChannelMismatchEx when t has fewer channels than x.
void subtract_scaled(MultiChannelSignal& x, const MultiChannelSignal& t, int position, int offset,
                     double scale);

// Largest |x|; -1.0 when x has no channel.
double max_abs(const MultiChannelSignal& x);

// The larger of -1.0 and the largest signed sample value.
double max_value(const MultiChannelSignal& x);

// Sample index of the largest |x|; -1 when x has no channel.
int argmax_abs_sample(const MultiChannelSignal& x);

// The channel whose largest signed value has the largest magnitude, and that
// value's sample index; -1 when x has no channel.
int argmax_channel(const MultiChannelSignal& x);
int argmax_sample(const MultiChannelSignal& x);

// value = largest |x| with its channel and sample; when x has no channel,
// value = -1.0 and channel and sample are left unchanged.
void max_abs_location(const MultiChannelSignal& x, int& channel, int& sample, double& value);
