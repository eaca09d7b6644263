/*
 * Tests find_local_peaks against hand-written cases and against a literal restatement of its
 * search. literal_find_local_peaks ranks every sample by magnitude with a stable sort. It accepts
 * the top sample as the first peak only if it is off both channel edges and exceeds the threshold
 * and the bound at its position. It then takes the next-ranked local maximum on the same channel
 * as an optional second peak. The random test runs both versions on tie-heavy signals and requires
 * identical results down to each magnitude's bits; other tests pin down throwing on ragged input
 * and leaving the output untouched on rejection.
 */
#include "signal/find_local_peaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "model/exceptions.h"

namespace {

using MCS = MultiChannelSignal;

// The peak search written out literally: every sample becomes a Peak in
// visiting order, a stable sort puts the largest magnitudes first, and the
// ordered list is walked as described by the search.
bool literal_find_local_peaks(const MCS& x, std::vector<Peak>& peaks, const MCS& bound,
                              int threshold) {
    // Peak fields in brace order are channel, magnitude, sample and sign. -0.0 compares >= 0.0, so
    // it counts as positive.
    std::vector<Peak> list;
    for (std::size_t c = 0; c < x.size(); ++c) {
        // Every channel must match channel 0's length. The check runs before anything is written
        // to peaks, so a ragged signal throws with peaks untouched.
        if (x[c].size() != x[0].size()) throw LengthMismatchEx();
        for (std::size_t i = 0; i < x[c].size(); ++i)
            list.push_back(Peak{static_cast<int>(c), std::fabs(x[c][i]), static_cast<int>(i),
                                x[c][i] >= 0.0});
    }
    // The stable sort on magnitude alone keeps visiting order among ties, so equal magnitudes rank
    // by lower channel, then lower sample.
    std::stable_sort(list.begin(), list.end(),
                     [](const Peak& a, const Peak& b) { return a.magnitude > b.magnitude; });
    // No samples at all, from no channels or only empty ones, reports no peak. Returning here also
    // keeps x[0] from being read when there are no channels.
    if (list.empty()) return false;

    const int n = static_cast<int>(x[0].size());
    const Peak p = list[0];
    // Only the top-ranked sample is tried. If it sits on an edge or fails a test, the search ends
    // with false rather than moving to the next one.
    if (p.sample == 0 || p.sample == n - 1) return false;
    // Both comparisons are strict: a magnitude equal to the threshold or to the bound rejects. The
    // bound is read only at the peak's own channel and sample.
    if (!(p.magnitude > static_cast<double>(threshold))) return false;
    if (!(p.magnitude > bound.at(p.channel).at(p.sample))) return false;
    peaks.push_back(p);

    for (std::size_t k = 1; k < list.size(); ++k) {
        const Peak& q = list[k];
        // Second-peak candidates are later-ranked samples on the same channel, off both edges and
        // distinct from the first peak; threshold and bound do not apply to them.
        if (q.channel != p.channel || q.sample == 0 || q.sample == n - 1 || q.sample == p.sample)
            continue;
        const std::vector<double>& xc = x[q.channel];
        const double a = std::fabs(xc[q.sample - 1]);
        const double m = std::fabs(xc[q.sample]);
        const double b = std::fabs(xc[q.sample + 1]);
        // Local maximum of magnitude: strictly above one neighbour and at least equal to the
        // other. In 1, 5, 5, 2 the first 5 qualifies (5 > 1, 5 >= 5), while a 5 between two 5s
        // does not.
        if ((m > a && m >= b) || (m >= a && m > b)) {
            peaks.push_back(q);
            // Only the highest-ranked qualifying candidate is taken, so there are at most two
            // peaks.
            break;
        }
    }
    return true;
}

struct Expected {
    int channel, sample;
    bool positive;
};

// memcmp compares magnitudes bit for bit, which is stricter than == on doubles.
bool same_peak(const Peak& a, const Peak& b) {
    return a.channel == b.channel && a.sample == b.sample && a.positive == b.positive &&
           std::memcmp(&a.magnitude, &b.magnitude, sizeof(double)) == 0;
}

// All-zero bound with x's shape, so any nonzero magnitude passes the bound check.
MCS zeros_like(const MCS& x) {
    MCS z;
    for (const auto& c : x) z.emplace_back(c.size(), 0.0);
    return z;
}

TEST(FindLocalPeaks, EdgeCases) {
    struct Case {
        const char* name;
        MCS x;
        std::optional<MCS> bound;  // zeros of x's shape when absent
        int threshold;
        bool found;
        std::vector<Expected> peaks;
    };
    const Case cases[] = {
        {"no channel", {}, {}, 0, false, {}},
        {"no sample", {{}, {}}, {}, 0, false, {}},
        {"single sample is an edge", {{5}}, {}, 0, false, {}},
        {"largest at sample 0", {{9, 1, 8, 1, 0}}, {}, 0, false, {}},
        {"largest at the last sample", {{0, 1, 8, 1, 9}}, {}, 0, false, {}},
        {"largest magnitude is negative", {{0, 1, -8, 1, 0}}, {}, 0, true, {{0, 2, false}}},
        {"channel tie takes the lower channel",
         {{0, 0, 0, 0}, {0, 1, 7, 0}, {0, 0, 0, 0}, {0, 1, -7, 0}}, {}, 0, true, {{1, 2, true}}},
        {"magnitude equal to the threshold", {{0, 1, 5, 1, 0}}, {}, 5, false, {}},
        {"magnitude just above the threshold", {{0, 1, 5.5, 1, 0}}, {}, 5, true, {{0, 2, true}}},
        {"magnitude equal to the bound", {{0, 1, 5, 1, 0}}, MCS{{0, 0, 5, 0, 0}}, 0, false, {}},
        {"bound read at the peak only", {{0, 1, 5, 1, 0}}, MCS{{9, 9, 4.5, 9, 9}}, 0, true,
         {{0, 2, true}}},
        {"1,5,5,2 second peak is the earlier 5", {{0, 9, 0, 1, 5, 5, 2, 0}}, {}, 0, true,
         {{0, 1, true}, {0, 4, true}}},
        {"1,5,5,2 negative", {{0, -9, 0, -1, -5, -5, -2, 0}}, {}, 0, true,
         {{0, 1, false}, {0, 4, false}}},
        {"1,5,5,5,2 middle is not a maximum, first 5 is", {{0, 9, 0, 1, 5, 5, 5, 2, 0}}, {}, 0,
         true, {{0, 1, true}, {0, 4, true}}},
        {"plateau 5,5,5 between equals has no maximum", {{0, 9, 0, 5, 5, 5, 0, 3, 0}}, {}, 0,
         true, {{0, 1, true}, {0, 3, true}}},
        {"second peak is the strongest local maximum", {{0, 9, 0, 2, 0, 4, 0, 3, 0}}, {}, 0, true,
         {{0, 1, true}, {0, 5, true}}},
        {"second peak ignores threshold and bound", {{0, 9, 0, 1, 0}}, MCS{{0, 0, 0, 5, 0}}, 3,
         true, {{0, 1, true}, {0, 3, true}}},
        {"second peak only on the first peak's channel", {{0, 9, 0, 0, 0}, {0, 8, 0, 7, 0}}, {},
         0, true, {{0, 1, true}}},
        {"a neighbour of the first peak can be second", {{0, 9, 9, 0}}, {}, 0, true,
         {{0, 1, true}, {0, 2, true}}},
        {"edge samples are never a second peak", {{8, 0, 9, 0, 8}}, {}, 0, true, {{0, 2, true}}},
        {"monotone channel has no second peak", {{0, 1, 2, 3, 9, 0}}, {}, 0, true,
         {{0, 4, true}}},
        {"each peak keeps its own sign", {{0, -9, 0, 4, 0}}, {}, 0, true,
         {{0, 1, false}, {0, 3, true}}},
    };
    for (const Case& c : cases) {
        const MCS bound = c.bound ? *c.bound : zeros_like(c.x);
        std::vector<Peak> peaks;
        ASSERT_EQ(find_local_peaks(c.x, peaks, bound, c.threshold), c.found) << c.name;
        ASSERT_EQ(peaks.size(), c.peaks.size()) << c.name;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            const Expected& e = c.peaks[k];
            EXPECT_EQ(peaks[k].channel, e.channel) << c.name << " peak " << k;
            EXPECT_EQ(peaks[k].sample, e.sample) << c.name << " peak " << k;
            EXPECT_EQ(peaks[k].positive, e.positive) << c.name << " peak " << k;
            // The reported magnitude must be the absolute value of the sample at the expected
            // position.
            EXPECT_EQ(peaks[k].magnitude, std::fabs(c.x[e.channel][e.sample])) << c.name;
        }
        // The hand-written expectation and the literal search agree.
        std::vector<Peak> literal;
        // The literal search is compared here on outcome and peak count only; full equality is
        // checked in the random test.
        EXPECT_EQ(literal_find_local_peaks(c.x, literal, bound, c.threshold), c.found) << c.name;
        EXPECT_EQ(literal.size(), c.peaks.size()) << c.name;
    }
}

TEST(FindLocalPeaks, RejectionLeavesPeaksUnchanged) {
    // A pre-existing entry must survive a rejected search untouched.
    std::vector<Peak> peaks{Peak{3, 1.0, 4, false}};
    const MCS x{{9, 1, 8, 1, 0}};
    EXPECT_FALSE(find_local_peaks(x, peaks, zeros_like(x), 0));
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_TRUE(same_peak(peaks[0], Peak{3, 1.0, 4, false}));
}

TEST(FindLocalPeaks, RaggedSignalThrows) {
    // The second channel is one sample short; after the throw, peaks must still be empty.
    const MCS ragged{{0, 1, 5, 1, 0}, {0, 1, 2, 1}};
    const MCS bound{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    std::vector<Peak> peaks;
    EXPECT_THROW(find_local_peaks(ragged, peaks, bound, 0), LengthMismatchEx);
    EXPECT_THROW(literal_find_local_peaks(ragged, peaks, bound, 0), LengthMismatchEx);
    EXPECT_TRUE(peaks.empty());
}

TEST(FindLocalPeaks, BoundTooSmallThrows) {
    const MCS x{{0, 1, 2, 1, 0}, {0, 1, 5, 1, 0}};
    std::vector<Peak> peaks;
    // A bound with fewer channels than x, or with a shorter channel, must throw LengthMismatchEx.
    EXPECT_THROW(find_local_peaks(x, peaks, MCS{{0, 0, 0, 0, 0}}, 0), LengthMismatchEx);
    EXPECT_THROW(find_local_peaks(x, peaks, MCS{{0, 0, 0, 0, 0}, {0, 0}}, 0), LengthMismatchEx);
    EXPECT_TRUE(peaks.empty());
}

// Random signals with few distinct magnitudes, runs of equal values and sign
// flips, so that ties between channels, within a channel and on plateaus are
// common.
MCS random_signal(std::mt19937& rng, int channels, int samples) {
    // Nine levels, with 1.0 and 2.0 listed twice so they are drawn more often. Both 0.0 and -0.0
    // appear, and with 40% sign flips negative zero is common.
    static const double levels[] = {0.0, -0.0, 0.5, 1.0, 1.0, 2.0, 2.0, 3.0, 3.5};
    std::uniform_int_distribution<int> level(0, 8);
    std::uniform_int_distribution<int> run(1, 4);
    std::bernoulli_distribution negative(0.4);
    MCS x(channels, std::vector<double>(samples));
    for (auto& channel : x) {
        int i = 0;
        while (i < samples) {
            const double v = levels[level(rng)] * (negative(rng) ? -1.0 : 1.0);
            // Runs of 1 to 4 equal values create plateaus; the last run is cut short at the
            // channel end.
            for (int r = run(rng); r > 0 && i < samples; --r) channel[i++] = v;
        }
    }
    return x;
}

TEST(FindLocalPeaks, EqualsLiteralSearchOnRandomSignals) {
    std::mt19937 rng(20240611);
    // Zero channels and zero samples are both in range, so empty signals are covered.
    std::uniform_int_distribution<int> channel_count(0, 5);
    std::uniform_int_distribution<int> sample_count(0, 24);
    std::uniform_int_distribution<int> threshold(0, 3);
    std::uniform_int_distribution<int> bound_level(0, 4);
    int found = 0, two_peaks = 0;
    for (int trial = 0; trial < 5000; ++trial) {
        const int channels = channel_count(rng);
        const int samples = sample_count(rng);
        const MCS x = random_signal(rng, channels, samples);
        MCS bound(channels, std::vector<double>(samples));
        for (auto& channel : bound)
            for (double& b : channel) b = 0.5 * bound_level(rng);
        const int thr = threshold(rng);

        std::vector<Peak> fast, literal;
        const bool fast_found = find_local_peaks(x, fast, bound, thr);
        const bool literal_found = literal_find_local_peaks(x, literal, bound, thr);
        ASSERT_EQ(fast_found, literal_found) << "trial " << trial;
        ASSERT_EQ(fast.size(), literal.size()) << "trial " << trial;
        for (std::size_t k = 0; k < fast.size(); ++k)
            ASSERT_TRUE(same_peak(fast[k], literal[k])) << "trial " << trial << " peak " << k;
        found += fast_found;
        two_peaks += fast.size() == 2;

        // A ragged copy throws in both.
        if (channels >= 2) {
            MCS ragged = x;
            // The extra sample goes to channel 1 + trial % (channels - 1), cycling over every
            // channel but 0. Channel 0 sets the reference length, so each choice mismatches.
            ragged[1 + trial % (channels - 1)].push_back(1.0);
            std::vector<Peak> p1, p2;
            EXPECT_THROW(find_local_peaks(ragged, p1, bound, thr), LengthMismatchEx);
            EXPECT_THROW(literal_find_local_peaks(ragged, p2, bound, thr), LengthMismatchEx);
        }
    }
    // The draw must exercise both outcomes and the second peak.
    EXPECT_GT(found, 500);
    EXPECT_GT(two_peaks, 300);
    EXPECT_GT(5000 - found, 500);
}

}  // namespace
