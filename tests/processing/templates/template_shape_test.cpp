#include "processing/templates/template_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/template_test_support.h"

namespace {

// Saves and restores the process-wide values these tests change.
class ShapeTest : public template_test::SavedTemplateValuesTest {};

std::vector<double> filled(int n, double value) { return std::vector<double>(n, value); }

std::string interval_text(const Interval& r) {
    return "[" + std::to_string(r.first) + ", " + std::to_string(r.last) + (r.empty ? "] empty" : "]");
}

void expect_interval(const Interval& actual, int first, int last, const std::string& name) {
    EXPECT_EQ(interval_text(actual), interval_text(Interval{first, last, false})) << name;
}

// --- The active-span scan ---

struct ScanCase {
    std::string name;
    MultiChannelSignal x;
    int p;
    double peak_value;
    double slope_reference;
    double mag;
    double slope;
    int max_sub;
    int extra;
    int first;
    int last;
};

MultiChannelSignal drift_signal() {
    // Backward from the peak the samples drift by 0.4 per step: each step is
    // below the slope limit of 1.0, but against the last active sample (4.0)
    // the third step reaches 1.2. Forward, 3.0 is far from the peak (10.0)
    // but close to the last backward active sample (2.8).
    std::vector<double> v(20, 3.0);
    for (int i = 0; i <= 6; ++i) v[i] = 2.8;
    v[7] = 3.2;
    v[8] = 3.6;
    v[9] = 4.0;
    v[10] = 10.0;
    return {v};
}

TEST_F(ShapeTest, ActiveSpanScan) {
    // Two channels: channel 0 holds only the peak, channel 1 the activity
    // around it, so a sample counts as active on any channel.
    MultiChannelSignal two = {filled(30, 0.0), filled(30, 0.0)};
    two[0][15] = 10.0;
    for (int i = 13; i <= 17; ++i) two[1][i] = 6.0;

    MultiChannelSignal near_start = {filled(12, 0.0)};
    near_start[0][5] = 10.0;
    near_start[0][4] = near_start[0][3] = near_start[0][6] = 6.0;

    std::vector<ScanCase> cases = {
        // Quiet runs of 3 end at 10 and 20; the span reaches 2 beyond them.
        {"quiet run on both sides", two, 15, 10.0, 10.0, 0.5, 100.0, 3, 2, 8, 22},
        {"negative peak value uses its size", two, 15, -10.0, -10.0, 0.5, 100.0, 3, 2, 8, 22},
        // Backward the quiet run completes at i = 1 (< extra 4): first stays 0.
        // Forward it completes at 8 with n - i = 4 = extra: last stays n - 1.
        {"extra past both edges", near_start, 5, 10.0, 10.0, 0.5, 100.0, 2, 4, 0, 11},
        {"extra inside both edges", near_start, 5, 10.0, 10.0, 0.5, 100.0, 2, 0, 1, 8},
        // max_sub longer than the way back: the scan runs out at i = 1.
        {"max_sub beyond the start", two, 15, 10.0, 10.0, 0.5, 100.0, 20, 2, 0, 29},
        // max_sub 0 never completes a quiet run.
        {"max_sub zero", two, 15, 10.0, 10.0, 0.5, 100.0, 0, 2, 0, 29},
        // Slope against the last active sample: 4.0 -> 2.8 is active at 6,
        // the quiet run of 3 then ends at 3, first = 3 - 1. Forward the
        // reference is the peak again: 3.0 at 11 is active.
        {"slope against last active sample", drift_signal(), 10, 10.0, 10.0, 0.5, 0.1, 3, 1, 2, 15},
    };
    for (const ScanCase& c : cases) {
        const Interval r = scan_active_span(c.x, c.p, c.peak_value, c.slope_reference, c.mag, c.slope,
                                            c.max_sub, c.extra);
        expect_interval(r, c.first, c.last, c.name);
    }
}

TEST_F(ShapeTest, ScanRejectsAPeakOutsideTheSignal) {
    const MultiChannelSignal x = {filled(5, 1.0)};
    EXPECT_THROW(scan_active_span(x, 5, 1.0, 1.0, 0.5, 0.5, 2, 1), OutOfRangeEx);
    EXPECT_THROW(scan_active_span(x, -1, 1.0, 1.0, 0.5, 0.5, 2, 1), OutOfRangeEx);
    const MultiChannelSignal none;
    EXPECT_THROW(scan_active_span(none, 0, 1.0, 1.0, 0.5, 0.5, 2, 1), OutOfRangeEx);
    const MultiChannelSignal ragged = {filled(5, 1.0), filled(4, 1.0)};
    EXPECT_THROW(scan_active_span(ragged, 2, 1.0, 1.0, 0.5, 0.5, 2, 1), LengthMismatchEx);
}

// Each finder has one body, reached from a signal, from a view or from a
// segment: all three give the same answer, and a ragged signal fails the
// same way before anything else is checked.
TEST_F(ShapeTest, FindersAgreeOnASignalAViewAndASegment) {
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 4;
    MultiChannelSignal x = {filled(40, 0.0), filled(40, 0.0)};
    for (int i = 10; i <= 22; ++i) x[1][i] = 0.5 * (i - 9);
    x[0][16] = -9.0;
    x[1][27] = 0.3;
    // The same samples inside a longer signal, read through a view.
    MultiChannelSignal padded = {filled(45, 0.0), filled(45, 0.0)};
    for (std::size_t c = 0; c < 2; ++c)
        for (int i = 0; i < 40; ++i) padded[c][i + 3] = x[c][i];
    padded[0][1] = padded[1][44] = 100.0;
    const SignalView view(padded, 3, 40);
    CHANNEL_COUNT = 2;
    const DataSegment segment(DataSegment::borrow, view, 0, 0);
    for (int p : {0, 5, 16, 22, 39}) {
        SCOPED_TRACE("p = " + std::to_string(p));
        EXPECT_EQ(peak_slope(p, view), peak_slope(p, x));
        const Interval scan = scan_active_span(x, p, -9.0, 4.0, 0.2, 0.1, 3, 2);
        expect_interval(scan_active_span(view, p, -9.0, 4.0, 0.2, 0.1, 3, 2), scan.first, scan.last, "scan");
        const Interval narrow = find_interval(x, p, 9.0, 0.2, 0.2, 8, 7);
        expect_interval(find_interval(view, p, 9.0, 0.2, 0.2, 8, 7), narrow.first, narrow.last, "view");
        expect_interval(find_interval(segment, p, 9.0, 0.2, 0.2, 8, 7), narrow.first, narrow.last, "segment");
        const Interval wide = find_wide_interval(x, p, 9.0);
        expect_interval(find_wide_interval(view, p, 9.0), wide.first, wide.last, "view");
        expect_interval(find_wide_interval(segment, p, 9.0), wide.first, wide.last, "segment");
    }

    // Ragged: the length check comes first, even for a peak outside the
    // signal.
    const MultiChannelSignal ragged = {filled(6, 1.0), filled(5, 1.0)};
    for (int p : {2, 9}) {
        SCOPED_TRACE("ragged, p = " + std::to_string(p));
        EXPECT_THROW(peak_slope(p, ragged), LengthMismatchEx);
        EXPECT_THROW(scan_active_span(ragged, p, 1.0, 1.0, 0.5, 0.5, 2, 1), LengthMismatchEx);
        EXPECT_THROW(find_interval(ragged, p, 1.0, 0.5, 0.5, 2, 1), LengthMismatchEx);
        EXPECT_THROW(find_wide_interval(ragged, p, 1.0), LengthMismatchEx);
    }
    const MultiChannelSignal even = {filled(6, 1.0), filled(6, 1.0)};
    EXPECT_THROW(find_interval(even, 6, 1.0, 0.5, 0.5, 2, 1), OutOfRangeEx);
    EXPECT_THROW(find_wide_interval(SignalView(even, 1, 5), 5, 1.0), OutOfRangeEx);
}

TEST_F(ShapeTest, FindIntervalClampsToTheSemiWidth) {
    // Constant signals: the slope reference is 0, so every sample is active
    // and the scan covers the whole signal.
    struct Case {
        std::string name;
        int n;
        int p;
        int w;
        int first;
        int last;
    };
    const std::vector<Case> cases = {
        {"2W + 2 samples, peak off centre", 8, 4, 3, 1, 7},
        {"2W + 2 samples, peak at the start", 8, 0, 3, 0, 3},
        {"long span, peak in the middle", 20, 10, 3, 7, 13},
        {"exactly 2W + 1 samples: no clamp", 7, 1, 3, 0, 6},
    };
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_long_template_semi_width = c.w;
        const MultiChannelSignal x = {filled(c.n, 10.0)};
        expect_interval(find_interval(x, c.p, 10.0, 0.5, 0.5, 2, 1), c.first, c.last, c.name);
    }
}

TEST_F(ShapeTest, FindWideIntervalUsesItsOwnSettings) {
    // One spike of 100 in zeros: the slope reference is 100, so the limits
    // are 1.0; the zero beside the spike is active by the slope test against
    // the peak, then eight quiet samples end the scan at 11 and 29, and the
    // span reaches 7 beyond them.
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 2;  // no clamp here
    MultiChannelSignal x = {filled(40, 0.0)};
    x[0][20] = 100.0;
    expect_interval(find_wide_interval(x, 20, 100.0), 4, 36, "signal");
    const DataSegment segment(x, 500, 3);
    expect_interval(find_wide_interval(segment, 20, 100.0), 4, 36, "segment");

    // The same spike through find_interval with the same settings, but
    // clamped to 20 +- 2.
    expect_interval(find_interval(segment, 20, 100.0, 0.01, 0.01, 8, 7), 18, 22, "clamped");
}

// --- peak_slope ---

// A channel whose first differences x[i + 1] - x[i] are given.
std::vector<double> from_differences(int n, const std::vector<std::pair<int, double>>& steps) {
    std::vector<double> d(n, 0.0);
    for (const auto& [i, step] : steps) d[i] = step;
    std::vector<double> v(n, 0.0);
    for (int i = 1; i < n; ++i) v[i] = v[i - 1] + d[i - 1];
    return v;
}

TEST_F(ShapeTest, PeakSlopeWindow) {
    struct Case {
        std::string name;
        MultiChannelSignal x;
        int p;
        double expected;
    };
    const std::vector<Case> cases = {
        // Window i in [20, 79): the steps at 19 and 79 lie outside.
        {"window around p", {from_differences(100, {{19, 50.0}, {20, 5.0}, {78, 7.0}, {79, 60.0}})}, 50, 7.0},
        // Near the start: i in [0, 34).
        {"clipped at the start", {from_differences(100, {{0, 3.0}, {33, 8.0}, {34, 80.0}})}, 5, 8.0},
        // Near the end: i in [5, 39), so the last difference counts.
        {"clipped at the end", {from_differences(40, {{4, 70.0}, {38, 9.0}})}, 35, 9.0},
        // Every channel counts; the size of a falling step counts.
        {"largest over channels",
         {from_differences(60, {{25, 2.0}}), from_differences(60, {{26, -4.0}})},
         30,
         4.0},
        {"one sample: no difference", {{5.0}}, 0, -1.0},
        {"no channel", {}, 0, -1.0},
    };
    for (const Case& c : cases) EXPECT_EQ(peak_slope(c.p, c.x), c.expected) << c.name;
}

TEST_F(ShapeTest, PeakSlopeKeepsItsMaximumInSinglePrecision) {
    // 0.1 is not a float: the result is 0.1 rounded to single precision.
    const MultiChannelSignal x = {{0.0, 0.1, 0.1}};
    const double result = peak_slope(0, x);
    EXPECT_EQ(result, static_cast<double>(0.1f));
    EXPECT_NE(result, 0.1);

    // The largest of several differences, rounded the same way.
    const MultiChannelSignal several = {{0.0, 0.3, 0.3}, {0.0, 0.0, 0.7}};
    EXPECT_EQ(peak_slope(0, several), static_cast<double>(0.7f));
    EXPECT_NE(peak_slope(0, several), 0.7);
}

TEST_F(ShapeTest, MemberPeakSlopeReadsTheWaveformAtItsPeak) {
    MotorUnitTemplate t;
    t.waveform_ = {from_differences(100, {{10, 50.0}, {40, 6.0}})};
    t.peak_index_ = 50;  // window [20, 79): only the step at 40
    EXPECT_EQ(t.peak_slope(), 6.0);
    t.peak_index_ = 20;  // window [0, 49): both steps
    EXPECT_EQ(t.peak_slope(), 50.0);
}

// --- Support intervals ---

struct SupportCase {
    std::string name;
    MultiChannelSignal x;
    double fraction;
    int tail;
    std::vector<std::pair<int, int>> expected;
};

TEST_F(ShapeTest, SupportIntervals) {
    const std::vector<double> lone = {0, 0, 0, 0, 10, 0, 0, 0, 0, 0};
    const std::vector<SupportCase> cases = {
        {"only the peak above, t = 0", {lone}, 0.5, 0, {{4, 4}}},
        {"only the peak above, t = 2", {lone}, 0.5, 2, {{2, 5}}},
        {"outermost samples above the threshold", {{0, 6, 0, 0, 10, 0, 0, 0, 7, 0}}, 0.5, 1, {{1, 8}}},
        // The threshold is a fraction of the whole signal's largest |x|:
        // channel 1's 3s are below 5 and leave only its core.
        {"threshold over all channels",
         {{0, 0, 0, 0, 10, 0, 0, 0}, {3, 0, 4, 0, 0, 0, 3, 0}},
         0.5,
         1,
         {{3, 4}, {1, 2}}},
        // The peak on the first sample, tail 2: the core is cut short by
        // the edge (the peak itself is left out).
        {"quiet peak at sample 0, t = 2", {filled(6, 0.0)}, 0.5, 2, {{1, 1}}},
        {"loud peak at sample 0, t = 0", {{10, 0, 0, 0}}, 0.5, 0, {{0, 0}}},
        // Quiet channels whose largest |x| sits on an edge, tail 0: no
        // samples, never a negative length.
        {"all-zero channel, t = 0", {filled(4, 0.0)}, 0.5, 0, {{1, 0}}},
        {"quiet peak at the last sample, t = 0", {{10, 0, 0, 0}, {0, 0, 0, 1}}, 0.5, 0, {{0, 0}, {3, 2}}},
        {"one quiet sample, t = 0", {{0.0}}, 0.5, 0, {{1, 0}}},
        {"one loud sample, t = 0", {{5.0}}, 0.5, 0, {{0, 0}}},
    };
    for (const SupportCase& c : cases) {
        const std::vector<Interval> intervals = find_support_intervals(c.x, c.fraction, c.tail);
        ASSERT_EQ(intervals.size(), c.expected.size()) << c.name;
        for (std::size_t k = 0; k < intervals.size(); ++k)
            expect_interval(intervals[k], c.expected[k].first, c.expected[k].second,
                            c.name + ", channel " + std::to_string(k));
    }
}

TEST_F(ShapeTest, ShortTemplateCutsEachChannelToItsInterval) {
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.rec_min_tail_length = 0;
    const MultiChannelSignal x = {{0, 6, 0, 0, 10, 0, 0, 0, 7, 0}, filled(10, 0.0)};
    std::vector<Interval> intervals(5);
    const MultiChannelSignal cut = build_short_template(x, intervals);
    ASSERT_EQ(intervals.size(), 2u);
    expect_interval(intervals[0], 1, 8, "channel 0");
    expect_interval(intervals[1], 1, 0, "channel 1");
    const MultiChannelSignal expected = {{6, 0, 0, 10, 0, 0, 0, 7}, {}};
    EXPECT_EQ(cut, expected);
}

// --- Channel extremes and column energies ---

TEST_F(ShapeTest, ChannelExtremesTakeTheFirstOfEqualValues) {
    MotorUnitTemplate t;
    t.shape_ = {{1, -3, 3, -3, 2}, {0, 0, 0, 0, 0}, {-1, 4, -4, 4, -2}};
    t.update_channel_extremes();
    EXPECT_EQ(t.shape_abs_peaks_, (std::vector<std::int32_t>{1, 0, 1}));
    EXPECT_EQ(t.shape_max_indices_, (std::vector<std::int32_t>{2, 0, 1}));
    EXPECT_EQ(t.shape_min_indices_, (std::vector<std::int32_t>{1, 0, 2}));
}

TEST_F(ShapeTest, CompareWindowEnergySumsOverChannels) {
    MotorUnitTemplate t;
    t.shape_ = {{3, 0, 1, 2}, {1, 0, 4, 2}};  // column energies 10, 0, 17, 8
    struct Case {
        int lo;
        int hi;
        bool greater;
    };
    for (const Case& c : std::vector<Case>{{0, 2, false}, {2, 0, true}, {0, 3, true}, {3, 3, false}})
        EXPECT_EQ(t.compare_window_energy(c.lo, c.hi), c.greater) << c.lo << " vs " << c.hi;
}

// --- rebuild ---

// A template whose waveform and shape are the given signal, with the peak
// at its largest |x|.
MotorUnitTemplate template_over(const MultiChannelSignal& x, int peak_index, double peak_value) {
    MotorUnitTemplate t;
    t.waveform_ = x;
    t.shape_ = x;
    t.shape_first_ = 0;
    t.shape_last_ = static_cast<int>(x[0].size()) - 1;
    t.peak_index_ = peak_index;
    t.peak_value_ = peak_value;
    t.shape_segments_ = {1};
    return t;
}

TEST_F(ShapeTest, RebuildDerivesEveryForm) {
    CHANNEL_COUNT = 2;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 2;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.rec_min_tail_length = 1;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    const MultiChannelSignal x = {{0, 1, 2, 8, 3, 1, 0}, {1, 0, -1, -4, 6, 0, 2}};
    MotorUnitTemplate t = template_over(x, 3, 8.0);
    t.shape_first_ = 10;
    t.shape_last_ = 16;
    t.rebuild(10);

    // Column energies 1, 1, 5, 80, 45, 1, 4; the limit is 2W + 1 = 5: the
    // first column goes twice (1 < 4, then 1 < 4).
    const MultiChannelSignal shape = {{2, 8, 3, 1, 0}, {-1, -4, 6, 0, 2}};
    EXPECT_EQ(t.shape_, shape);
    EXPECT_EQ(t.shape_first_, 12);
    EXPECT_EQ(t.shape_last_, 16);
    EXPECT_EQ(t.shape_abs_peaks_, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(t.shape_max_indices_, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(t.shape_min_indices_, (std::vector<std::int32_t>{4, 1}));

    // Threshold 4: channel 0 keeps only its peak (its core is cut by the
    // edge), channel 1 its core [p - 1, p].
    ASSERT_EQ(t.support_intervals_.size(), 2u);
    expect_interval(t.support_intervals_[0], 1, 1, "support 0");
    expect_interval(t.support_intervals_[1], 1, 2, "support 1");
    EXPECT_EQ(t.short_template_, (MultiChannelSignal{{8}, {-4, 6}}));
    EXPECT_EQ(t.short_energy_, 64.0 + 16.0 + 36.0);
    EXPECT_EQ(t.shape_energy_, (4.0 + 64.0 + 9.0 + 1.0) + (1.0 + 16.0 + 36.0 + 4.0));

    // The wide scan covers the whole waveform.
    EXPECT_EQ(t.long_template_, x);
    EXPECT_EQ(t.long_first_, 0);
    EXPECT_EQ(t.long_last_, 6);

    // The core scan (limits 1.6 and 2.0) covers the whole shape.
    EXPECT_EQ(t.core_template_, shape);
}

// The forms are written into the storage the template already holds: what
// it held before (longer forms, more channels, other values) must leave no
// trace. The core keeps its earlier length, which the averaging reads.
TEST_F(ShapeTest, RebuildOverEarlierFormsGivesTheFormsOfAFreshRebuild) {
    CHANNEL_COUNT = 2;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 2;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.rec_min_tail_length = 1;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    const MultiChannelSignal x = {{0, 1, 2, 8, 3, 1, 0}, {1, 0, -1, -4, 6, 0, 2}};
    MotorUnitTemplate fresh = template_over(x, 3, 8.0);
    fresh.shape_segments_ = {1, 2, 3};
    fresh.core_template_ = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    MotorUnitTemplate used = fresh;
    const MultiChannelSignal earlier(3, std::vector<double>(40, -7.5));
    used.short_template_ = earlier;
    used.long_template_ = earlier;
    used.core_template_ = {{9, 9, 9, 9}, {9, 9, 9, 9}};
    fresh.rebuild(10);
    used.rebuild(10);
    EXPECT_EQ(used.short_template_, fresh.short_template_);
    EXPECT_EQ(used.long_template_, fresh.long_template_);
    EXPECT_EQ(used.core_template_, fresh.core_template_);
    EXPECT_EQ(used.shape_, fresh.shape_);
    EXPECT_EQ(used.short_energy_, fresh.short_energy_);
    // The averaged core is shorter than the core the scan finds: the trim ran.
    EXPECT_EQ(fresh.core_template_[0].size(), 4u);
}

TEST_F(ShapeTest, RebuildTrimsTheShapeByColumnEnergy) {
    struct Case {
        std::string name;
        MultiChannelSignal x;
        int w;
        int max_length;
        int lo;
        int hi;
    };
    const std::vector<Case> cases = {
        // Column energies 25, 2, 2, 25: a tie drops the first column.
        {"tie drops the first column", {{3, 1, 1, 4}, {4, 1, 1, 3}}, 5, 3, 1, 3},
        // Channel 1 decides: 10 against 17.
        {"weaker first column goes", {{3, 5, 1}, {1, 5, 4}}, 5, 2, 1, 2},
        {"weaker last column goes", {{3, 5, 1}, {4, 5, 1}}, 5, 2, 0, 1},
        // The limit is the smaller of 2W + 1 and the maximum length.
        // Column energies 1, 4, 81, 4, 3.25: first, then last goes.
        {"semi-width limits", {{1, 2, 9, 2, 1}, {0, 0, 0, 0, 1.5}}, 1, 10, 1, 3},
        {"maximum length limits", {{1, 2, 9, 2, 1}, {0, 0, 0, 0, 1.5}}, 5, 3, 1, 3},
        {"short enough: untouched", {{1, 2, 9}, {0, 0, 0}}, 1, 3, 0, 2},
    };
    CHANNEL_COUNT = 2;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_long_template_semi_width = c.w;
        int peak = 0;
        for (int i = 0; i < static_cast<int>(c.x[0].size()); ++i)
            if (std::fabs(c.x[0][i]) > std::fabs(c.x[0][peak])) peak = i;
        MotorUnitTemplate t = template_over(c.x, peak, std::fabs(c.x[0][peak]));
        t.shape_first_ = 100;
        t.shape_last_ = 1000;  // replaced from the kept range, not shifted
        t.rebuild(c.max_length);
        MultiChannelSignal kept;
        for (const std::vector<double>& v : c.x) kept.emplace_back(v.begin() + c.lo, v.begin() + c.hi + 1);
        EXPECT_EQ(t.shape_, kept) << c.name;
        const bool trimmed = c.hi - c.lo + 1 < static_cast<int>(c.x[0].size());
        EXPECT_EQ(t.shape_first_, trimmed ? 100 + c.lo : 100) << c.name;
        EXPECT_EQ(t.shape_last_, trimmed ? 100 + c.hi : 1000) << c.name;
    }
}

TEST_F(ShapeTest, RebuildCapsTheLongTemplate) {
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 2;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    struct Case {
        std::string name;
        bool rising;
        int first;
        int last;
    };
    for (const Case& c : std::vector<Case>{{"rising ramp keeps its end", true, 75, 1099},
                                           {"falling ramp keeps its start", false, 0, 1024}}) {
        // Every sample of a ramp is active, so the wide span is all 1100
        // samples; the weaker end loses 75 columns.
        std::vector<double> ramp(1100);
        for (int i = 0; i < 1100; ++i) ramp[i] = c.rising ? i + 1 : 1100 - i;
        MotorUnitTemplate t;
        t.waveform_ = {ramp};
        t.peak_index_ = c.rising ? 1099 : 0;
        t.peak_value_ = 1100.0;
        t.shape_ = {{1, 3, 1}};
        t.shape_segments_ = {1};
        t.rebuild(100);
        EXPECT_EQ(t.long_first_, c.first) << c.name;
        EXPECT_EQ(t.long_last_, c.last) << c.name;
        const MultiChannelSignal expected = {std::vector<double>(ramp.begin() + c.first, ramp.begin() + c.last + 1)};
        EXPECT_EQ(t.long_template_, expected) << c.name;
    }
}

TEST_F(ShapeTest, RebuildCutsTheCoreAroundTheStrongestSample) {
    // Peak 10 at 20 with 5s beside it in a floor of 0.1: the floor next to
    // the 5s is active by the slope test (limit 1.0), then eight quiet
    // samples end the scan at 10 and 30, and the core reaches 7 beyond.
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 20;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    std::vector<double> v(40, 0.1);
    v[19] = v[21] = 5.0;
    v[20] = 10.0;
    MotorUnitTemplate t = template_over({v}, 20, 10.0);
    t.rebuild(100);
    EXPECT_EQ(t.shape_, (MultiChannelSignal{v}));
    EXPECT_EQ(t.core_template_, (MultiChannelSignal{std::vector<double>(v.begin() + 3, v.begin() + 38)}));
}

TEST_F(ShapeTest, RebuildAveragesTheCoreLength) {
    // The core scan covers the whole 7-sample shape (Lnew = 7); column
    // energies 1, 4, 9, 81, 16, 25, 0.25.
    const std::vector<double> shape = {1, 2, 3, 9, 4, 5, 0.5};
    struct Case {
        std::string name;
        int segments;
        int max_segs_shape;
        int old_length;
        std::vector<double> core;
    };
    const std::vector<Case> cases = {
        // 7/2 + 1 * 2/2 + 0.5 = 5 (integer division would give 4).
        {"k = 2", 2, 4, 2, {2, 3, 9, 4, 5}},
        // 7/3 + 2 * 3/3 + 0.5 = 4.83 -> 4.
        {"k = 3", 3, 4, 3, {3, 9, 4, 5}},
        {"k = 2, no core before", 2, 4, 0, {3, 9, 4, 5}},
        // 7/2 + 9/2 + 0.5 = 8.5 -> 8, not below 7: kept whole.
        {"target above the new length", 2, 4, 9, shape},
        // k = min(segments, max_segs_shape) = 1: kept whole.
        {"max_segs_shape 1", 3, 1, 2, shape},
        {"one segment", 1, 4, 2, shape},
    };
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 3;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_segs_shape = c.max_segs_shape;
        MotorUnitTemplate t = template_over({shape}, 3, 9.0);
        t.shape_segments_.clear();
        for (int s = 0; s < c.segments; ++s) t.shape_segments_.insert(s);
        if (c.old_length > 0) t.core_template_ = {std::vector<double>(c.old_length, 1.0)};
        t.rebuild(7);
        EXPECT_EQ(t.core_template_, (MultiChannelSignal{c.core})) << c.name;
    }
}

TEST_F(ShapeTest, RebuildAveragesTheCoreLengthDividingByK) {
    // k = 6, Lnew = 8, Lold = 5: 8/6 + 5 * 5/6 + 0.5 is exactly 6, and the
    // divisions by 6.0 give 6. Multiplying by a rounded 1/6 gives just below
    // 6 (so 5), and integer division gives 1 + 4 + 0 = 5 as well.
    const double k = 6.0;
    ASSERT_EQ(static_cast<int>(8.0 / k + 5.0 * 5.0 / k + 0.5), 6);
    // Column energies 1, 4, 9, 81, 16, 25, 0.25, 0.0625: the two weak end
    // columns go; a length of 5 would also drop the first one.
    const std::vector<double> shape = {1, 2, 3, 9, 4, 5, 0.5, 0.25};
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 4;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.max_segs_shape = 6;
    MotorUnitTemplate t = template_over({shape}, 3, 9.0);
    t.shape_segments_ = {1, 2, 3, 4, 5, 6};
    t.core_template_ = {std::vector<double>(5, 1.0)};
    t.rebuild(8);
    EXPECT_EQ(t.shape_, (MultiChannelSignal{shape}));
    EXPECT_EQ(t.core_template_, (MultiChannelSignal{{1, 2, 3, 9, 4, 5}}));
}

TEST_F(ShapeTest, RebuildCapsTheAveragedCore) {
    // A 300-sample rising ramp is active throughout: the core is 300 long.
    CHANNEL_COUNT = 1;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 200;
    TEMPLATE_PARAMETERS.rec_mag_thresh = 0.5;
    TEMPLATE_PARAMETERS.max_segs_shape = 4;
    std::vector<double> ramp(300);
    for (int i = 0; i < 300; ++i) ramp[i] = i + 1;
    for (int segments : {1, 2}) {
        MotorUnitTemplate t = template_over({ramp}, 299, 300.0);
        t.shape_segments_ = segments == 1 ? std::set<int>{1} : std::set<int>{1, 2};
        t.core_template_ = {std::vector<double>(300, 1.0)};
        t.rebuild(1000);
        // k = 2: target 300/2 + 300/2 + 0.5 = 300, capped at 257; the weak
        // start loses 43 columns. k = 1: the core keeps its full length.
        const int first = segments == 1 ? 0 : 43;
        EXPECT_EQ(t.core_template_, (MultiChannelSignal{std::vector<double>(ramp.begin() + first, ramp.end())}))
            << segments << " segments";
    }
}

TEST_F(ShapeTest, RebuildRefusesSignalsOfAnotherChannelCount) {
    CHANNEL_COUNT = 2;
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 2;
    struct Case {
        std::string name;
        MultiChannelSignal waveform;
        MultiChannelSignal shape;
        int found;
    };
    const std::vector<Case> cases = {
        {"waveform", {{1, 5, 1}}, {{1, 5, 1}, {0, 1, 0}}, 1},
        {"shape", {{1, 5, 1}, {0, 1, 0}}, {{1, 5, 1}, {0, 1, 0}, {0, 0, 0}}, 3},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t;
        t.waveform_ = c.waveform;
        t.shape_ = c.shape;
        t.peak_index_ = 1;
        t.peak_value_ = 5.0;
        const MotorUnitTemplate before = t;
        try {
            t.rebuild(5);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const ChannelMismatchEx& e) {
            EXPECT_EQ(e.expected_, 2) << c.name;
            EXPECT_EQ(e.actual_, c.found) << c.name;
        }
        // Nothing was derived before the check.
        EXPECT_EQ(t.shape_abs_peaks_, before.shape_abs_peaks_) << c.name;
        EXPECT_EQ(t.shape_, before.shape_) << c.name;
        EXPECT_EQ(t.shape_energy_, -1.0) << c.name;
    }
}

}  // namespace
