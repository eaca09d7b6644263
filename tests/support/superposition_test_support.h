// Two known units for the superposition and double-strike tests, built on
// the two-channel state fixture, and the hand arithmetic the tests compare
// with.
//
// X peaks on channel 0 (12 at its shape index 6), Y on channel 1 (10 at its
// shape index 7); with the fixture's template parameters both shapes carry
// zeros on either side of the firing.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/state_test_support.h"

namespace superposition_test {

inline MultiChannelSignal x_firing() {
    MultiChannelSignal x = state_test::zeros(2, 40);
    state_test::put(x, 0, 18, {1, 5, 12, 5, 1});
    state_test::put(x, 1, 18, {0.5, 2, -4, 2, 0.5});
    return x;
}

inline MultiChannelSignal y_firing() {
    MultiChannelSignal y = state_test::zeros(2, 40);
    state_test::put(y, 0, 18, {-1, -3, -2, -1});
    state_test::put(y, 1, 17, {1, 3, 7, 10, 6, 2, 1});
    return y;
}

// A template made from the firing (it takes the next template id), then
// given the history of an established unit: several firings, the last one
// `last_firing`, matched in another segment, interval statistics of a unit
// firing every 50 ms.
inline MotorUnitTemplate established(const MultiChannelSignal& firing, int last_firing) {
    const DataSegment segment(firing, 100, 1);
    MotorUnitTemplate t(segment);
    t.firing_count_ = 5;
    t.segment_ = 99;
    t.last_firing_ = last_firing;
    t.mean_ipi_ = 0.05;
    t.var_ipi_ = 0.0004;
    return t;
}

// x[c][i] -= scale * shape[c][i - position + offset] wherever both exist:
// the template's sample `offset` placed at sample `position`.
inline void remove(MultiChannelSignal& x, const MultiChannelSignal& shape, int position, int offset,
                   double scale) {
    for (std::size_t c = 0; c < x.size(); ++c) {
        for (int i = 0; i < static_cast<int>(x[c].size()); ++i) {
            const int j = i - position + offset;
            if (j >= 0 && j < static_cast<int>(shape[c].size())) x[c][i] -= scale * shape[c][j];
        }
    }
}

// The template placed with its peak sample at `at`, times scale, added to x.
inline void place(MultiChannelSignal& x, const MotorUnitTemplate& t, int at, double scale = 1.0) {
    remove(x, t.shape_, at, t.peak_sample(), -scale);
}

inline double total_energy(const MultiChannelSignal& x) {
    double sum = 0.0;
    for (const auto& channel : x)
        for (double v : channel) sum += v * v;
    return sum;
}

}  // namespace superposition_test
