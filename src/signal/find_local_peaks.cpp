#include "signal/find_local_peaks.h"

#include <cmath>
#include <cstddef>

#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

// The search is defined over the list of all samples ordered by decreasing
// |x|, ties kept in visiting order (lower channel, then lower sample). Only
// the head of that list and the head of its restriction to one channel are
// ever used, so both are found by strict-greater scans in visiting order
// instead of sorting every sample of the residual.
bool find_local_peaks(const MultiChannelSignal& x, std::vector<Peak>& peaks,
                      const MultiChannelSignal& bound, int threshold) {
    const int n = sample_count(x);
    if (x.empty() || n == 0) return false;

    std::size_t channel = 0;
    int sample = 0;
    double magnitude = std::fabs(x[0][0]);
    for (std::size_t c = 0; c < x.size(); ++c) {
        const double* xc = x[c].data();
        for (int i = 0; i < n; ++i) {
            const double m = std::fabs(xc[i]);
            if (m > magnitude) {
                magnitude = m;
                channel = c;
                sample = i;
            }
        }
    }

    if (sample == 0 || sample == n - 1) return false;
    if (!(magnitude > static_cast<double>(threshold))) return false;
    // bound must have x's shape; a smaller one would be read out of range.
    if (channel >= bound.size() || static_cast<std::size_t>(sample) >= bound[channel].size())
        throw LengthMismatchEx();
    if (!(magnitude > bound[channel][sample])) return false;

    const std::vector<double>& xc = x[channel];
    peaks.push_back(Peak{static_cast<std::int32_t>(channel), magnitude, sample, xc[sample] >= 0.0});

    // The strongest local maximum of |x| elsewhere on the same channel; not
    // tested against threshold or bound.
    int second = -1;
    double second_magnitude = 0.0;
    for (int s = 1; s < n - 1; ++s) {
        if (s == sample) continue;
        const double a = std::fabs(xc[s - 1]);
        const double m = std::fabs(xc[s]);
        const double b = std::fabs(xc[s + 1]);
        const bool local_max = (m > a && m >= b) || (m >= a && m > b);
        if (local_max && (second < 0 || m > second_magnitude)) {
            second = s;
            second_magnitude = m;
        }
    }
    if (second >= 0)
        peaks.push_back(Peak{static_cast<std::int32_t>(channel), second_magnitude, second,
                             xc[second] >= 0.0});
    return true;
}
