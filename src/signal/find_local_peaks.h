// The peak search of the per-segment state machine.
#pragma once

#include <vector>

#include "signal/multi_channel_signal.h"

// Appends to `peaks` the strongest sample of x (largest |x|, ties to the lower
// channel, then the lower sample) when it lies off both edges and exceeds both
// `threshold` and bound at its place, then the strongest local maximum of |x|
// elsewhere on the same channel, when there is one. Returns true when the
// first peak was appended. Throws LengthMismatchEx when x is ragged.
bool find_local_peaks(const MultiChannelSignal& x, std::vector<Peak>& peaks,
                      const MultiChannelSignal& bound, int threshold);
