// Long linear-phase FIR high-pass filter for 20 kHz recordings (called the
// band-pass filter for its two cut-off settings, though only the low one
// shapes the samples).
//
// In: the channels, in place. Each channel is convolved with the 8192-tap
// spectrally inverted windowed-sinc kernel at low_cutoff_; the result has
// n + 4096 samples, samples 0 .. 4096 are 0.0 and sample k >= 4097 is the
// full convolution's sample k + 4095, so the output stays aligned with the
// input from sample 4097 on and the filter's tail extends it by 4096 samples.
#pragma once

#include <cstdint>

#include "signal/multi_channel_signal.h"

class BandPassFilter {
public:
    // Cut-offs in Hz; high_cutoff only appears on the console line.
    BandPassFilter(int low_cutoff, int high_cutoff);
    virtual ~BandPassFilter() = default;

    // Prints "BPF low_cutoff: <low> Hz\thigh_cutoff: <high> Hz" and filters
    // every channel of x in place. Callers pass signals with at least one
    // sample: a channel without samples comes back as 4097 zeros.
    void filter(MultiChannelSignal& x);

    // The same as storing a copy of x in signal_ and filtering it there,
    // without the copy: signal_ gets the filtered channels of x (which is
    // left as it is). The same line is printed.
    void filter_into_signal(const MultiChannelSignal& x);

    // A copy of signal_ (the caller stores its channels there and filters
    // them with filter(signal_)).
    MultiChannelSignal get_filtered_data() const { return signal_; }

    MultiChannelSignal signal_;
    std::int32_t low_cutoff_;
    std::int32_t high_cutoff_;
};
