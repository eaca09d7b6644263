// Normalised multichannel cross-correlation of two waveforms at every
// relative shift, on a thinned sample grid when a decimation is asked for, and
// the template shift that lays one waveform onto another at a correlation
// index. The common similarity measure of the interpretation stage and of
// utility maximization.
//
// Element k of a correlation of a (n_a samples) with b (n_b samples) belongs
// to the shift L = k - (n_b - 1): b laid over a with b's sample 0 on a's
// sample L. k = 0 puts b's last sample on a's first, k = n_b - 1 aligns the
// starts. The best shift is the first maximum (first_max_index) minus n_b - 1.
//
// Per shift and channel, the correlation sum x[i] * y[i - L] and the overlap
// energy x[i]^2 of a run over the grid indices i of a (step d + 1) whose pair
// lies inside both signals, each summed from 0.0 in ascending i; the channels
// are then added in channel order. The result is the correlation divided by
// float(sqrt(E_b * E[k])), E_b being b's energy on a grid anchored at each
// channel's peak (peak_centred_energy), and the denominator floored at
// FLT_MIN so that no shift divides by zero.
#pragma once

#include <cstddef>
#include <vector>

#include "signal/lane_routines.h"
#include "signal/multi_channel_signal.h"

// The grid is fixed to a's absolute sample positions: the multiples of
// d + 1, the same for every shift. Used on segments and between templates.
class Correlator {
public:
    virtual ~Correlator() = default;

    // Length n_a + n_b - 1; empty when both signals have no samples.
    // Throws LengthMismatchEx when a or b is ragged, ChannelMismatchEx when a
    // has fewer channels than b, EmptyIntervalEx when b has channels but no
    // samples while a has samples.
    std::vector<double> correlate(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                  unsigned decimation) const;

    // One channel pair: the per-shift correlation sums (length n_x + last_b)
    // and, in energy (cleared and refilled), the per-shift overlap energy of
    // x. last_b is the last index of y that takes part (n_b - 1); throws
    // LengthMismatchEx when y is shorter than that or last_b < -1.
    std::vector<double> correlate_channel(const std::vector<double>& x, const std::vector<double>& y,
                                          std::vector<double>& energy, unsigned decimation, int last_b) const;

    // Element-wise sum; the tail of the longer vector is copied unchanged.
    static std::vector<double> add_vectors(const std::vector<double>& a, const std::vector<double>& b);
};

// The grid starts at the first overlapping sample of a for every shift. Used
// to scan a whole recording. With decimation 0 both classes agree.
class CorrelatorNonsegmental {
public:
    virtual ~CorrelatorNonsegmental() = default;

    // As Correlator::correlate, with this class's grid.
    std::vector<double> correlate(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                  unsigned decimation) const;

    // The same, with the overlap energy of a taken from overlap_energy (as
    // the function below gives it for b's length and channel count) instead
    // of being summed again: the same bits. Throws LengthMismatchEx when its
    // length is not n_a + n_b - 1.
    std::vector<double> correlate(const MultiChannelSignal& a, const MultiChannelSignal& b, unsigned decimation,
                                  const std::vector<double>& overlap_energy) const;

    // The same into `result`, whose room is kept from earlier calls, so that
    // scans of one recording after another do not each allocate and first
    // touch a vector as long as the recording; with overlap_energy null the
    // energy is summed into `energy` (room likewise kept). The same bits as
    // the forms above.
    void correlate_into(const MultiChannelSignal& a, const MultiChannelSignal& b, unsigned decimation,
                        const std::vector<double>* overlap_energy, std::vector<double>& result,
                        std::vector<double>& energy) const;

    // The per-shift overlap energy of the first `channels` channels of a
    // against a waveform of n_b samples: it depends on a, n_b and the
    // decimation only, so scans of waveforms of one length can share it.
    // Throws LengthMismatchEx when a is ragged, ChannelMismatchEx when a has
    // fewer channels.
    static std::vector<double> overlap_energy(const MultiChannelSignal& a, int n_b, std::size_t channels,
                                              unsigned decimation);

    // As Correlator::correlate_channel, with this class's grid.
    std::vector<double> correlate_channel(const std::vector<double>& x, const std::vector<double>& y,
                                          std::vector<double>& energy, unsigned decimation, int last_b) const;

    // Element-wise sum; the tail of the longer vector is copied unchanged.
    static std::vector<double> add_vectors(const std::vector<double>& a, const std::vector<double>& b);
};

// The energy of x on a grid of step d + 1 anchored, per channel, at the first
// sample of largest |x|: forwards from the peak, then backwards. One
// single-precision accumulator over all channels; each addition is done in
// double and rounded back to float. 0.0f for no channel. Throws
// LengthMismatchEx when x is ragged.
float peak_centred_energy(const MultiChannelSignal& x, unsigned decimation);

// T re-indexed on the n samples of a reference R against which
// correlate(T, R, d) was computed: result[j] = T[j + k - (n - 1)] where that
// index lies inside T, 0.0 elsewhere; n samples per channel for k >= -1.
// Throws LengthMismatchEx when T is ragged.
MultiChannelSignal shift_template(int k, MultiChannelSignal t, int n);

// Which implementation of the inner sums runs. All give the same bits; the
// choice only changes speed. Auto takes the widest one the processor has.
using CorrelationKernel = LaneKernel;

// Selects the implementation for later correlations (for tests and
// benchmarks). Returns false, and keeps the current choice, when the
// processor lacks the instructions.
bool select_correlation_kernel(CorrelationKernel kernel);

// Whether the processor has the instructions `kernel` needs (Auto and
// Portable always run).
inline bool correlation_kernel_available(CorrelationKernel kernel) { return lane_kernel_available(kernel); }
