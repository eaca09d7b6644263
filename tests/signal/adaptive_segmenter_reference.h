// The stretch walk and the scan of the segmentation written out literally,
// sample by sample over the channels, as an independent reference for the
// segmenter's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "signal/multi_channel_signal.h"

namespace segmentation_reference {

inline bool active(const MultiChannelSignal& x, int i, double threshold) {
    for (const std::vector<double>& channel : x)
        if (std::fabs(channel[i]) > threshold) return true;
    return false;
}

inline int length_of(const MultiChannelSignal& x) { return x.empty() ? 0 : static_cast<int>(x[0].size()); }

// The stretches [s, e] of the build's walk (widening 2P + 12, resuming after
// the widened end).
inline std::vector<std::pair<int, int>> build_stretches(const MultiChannelSignal& x, double threshold, int P) {
    std::vector<std::pair<int, int>> stretches;
    const int L = length_of(x);
    int p = 0;
    while (p < L) {
        bool open = false;
        int s = -1, e = -1;
        int i = p;
        while (!(i >= L || i > p + 2 * P)) {
            if (active(x, i, threshold)) {
                if (!open) s = i;
                open = true;
                e = i;
                p = i;
            }
            ++i;
        }
        if (!open) {
            p = i + 1;
            continue;
        }
        stretches.push_back({s, e});
        p = std::min(e + 2 * P + 12, L) + 1;
    }
    return stretches;
}

// A build segment as the walk alone defines it: [max(s - 2P - 12, 0),
// min(e + 2P + 12, L)].
struct Span {
    int first;
    int last;
};

inline std::vector<Span> walk_segments(const MultiChannelSignal& x, double threshold, int P) {
    std::vector<Span> spans;
    const int L = length_of(x);
    for (const auto& [s, e] : build_stretches(x, threshold, P))
        spans.push_back({std::max(s - (2 * P + 12), 0), std::min(e + 2 * P + 12, L)});
    return spans;
}

struct ScanResult {
    int over_length = 0;  // distinct positions
    int padded_total = 0;
    int last_stretch = -1;
};

inline ScanResult scan(const MultiChannelSignal& x, double threshold, int P, int max_length) {
    ScanResult r;
    const int L = length_of(x);
    std::set<int> positions;
    int p = 0;
    int s = -1, e = -1;
    while (p < L) {
        bool open = false;
        int i = p;
        while (!(i >= L || i > p + 2 * P)) {
            if (active(x, i, threshold)) {
                if (!open) s = i;
                open = true;
                e = i;
                p = i;
            }
            if (std::abs(e - s) > max_length) positions.insert(i);
            ++i;
        }
        if (!open) {
            p = i + 1;
            continue;
        }
        s = std::max(s - P - 12, 0);
        e = std::min(e + P + 12, L);
        r.padded_total += e - s;
        ++r.last_stretch;
        p = e + 1;
    }
    r.over_length = static_cast<int>(positions.size());
    return r;
}

// Which of the search's rules a search went through.
struct SearchTrace {
    int growths = 0;
    int thirds = 0;      // an unchanged count above 1000 cut to a third
    int plus_200 = 0;    // a count within 10 of the last replaced
    bool remembered = false;  // ended below 800: the value after pass 1
    bool lowered = false;     // ... which was above 395 and lost 0.4
};

// The whole threshold search on top of the literal scan.
inline double search(const MultiChannelSignal& x, double threshold, int P, int max_length,
                     SearchTrace* trace = nullptr) {
    SearchTrace unused;
    SearchTrace& t = trace ? *trace : unused;
    const double f = 0.0025;
    int C = 0, T = 0;
    for (;;) {
        const ScanResult r = scan(x, threshold, P, max_length);
        C = r.over_length;
        T += r.padded_total;
        if (!(C > T * f)) break;
        threshold *= 1.1;
        ++t.growths;
        C = 0;
        T = 0;
    }
    const double step = threshold * 0.1;
    threshold -= step * 0.5;
    int prev = 0;
    double remembered = -1.0;
    for (int k = 0; k < 5; ++k) {
        const ScanResult r = scan(x, threshold, P, max_length);
        C = r.over_length;
        T += r.padded_total;
        if (k > 0) {
            if (C == prev && C > 1000) {
                C = static_cast<int>(C * 0.3333333333333333);
                ++t.thirds;
            }
            if (std::abs(prev - C) < 10) {
                C = prev + 200;
                ++t.plus_200;
            }
        }
        prev = C;
        double d = step;
        for (int j = 0; j < k + 2; ++j) d *= 0.5;
        if (static_cast<double>(C) > T * f * 0.93)
            threshold += d;
        else
            threshold -= d;
        C = 0;
        T = 0;
        if (k == 1) remembered = threshold;
    }
    if (threshold < 800.0) {
        t.remembered = true;
        threshold = remembered;
        if (remembered > 395.0) {
            t.lowered = true;
            threshold = remembered - 0.4;
        }
    }
    return threshold;
}

}  // namespace segmentation_reference
