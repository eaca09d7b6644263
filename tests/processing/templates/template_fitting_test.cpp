#include "processing/templates/template_fitting.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/template_test_support.h"

namespace {

using template_test::unit_samples;
using template_test::unit_template;

class FittingTest : public template_test::UnitTemplateTest {
protected:
    void SetUp() override {
        UnitTemplateTest::SetUp();
        TemplateParameters& tp = TEMPLATE_PARAMETERS;
        tp.length_bias = 0.0;
        tp.noise = 0.0;
        tp.p_miss = 0.0;
        tp.max_segs_ipi = 2;
    }
};

// --- window_around_peak ---

TEST_F(FittingTest, WindowAroundPeak) {
    const std::vector<double> x{10, 11, 12, 13, 14, 15};
    struct Case {
        const char* name;
        int template_peak;
        int position;
        Interval interval;
        std::vector<double> expected;
    };
    const Case cases[] = {
        // sample i reads x[first + i + position - template_peak]
        {"inside", 1, 2, {0, 3, false}, {11, 12, 13, 14}},
        {"interval not at 0", 1, 2, {2, 3, false}, {13, 14}},
        {"zeros before the data", 2, 0, {0, 3, false}, {0, 0, 10, 11}},
        {"zeros after the data", 0, 4, {0, 3, false}, {14, 15, 0, 0}},
        {"wholly outside", 0, 40, {0, 2, false}, {0, 0, 0}},
        {"far before the data", 5, -2000000000, {0, 1, false}, {0, 0}},
        {"one sample", 3, 3, {3, 3, false}, {13}},
        {"no sample", 0, 0, {3, 2, false}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_around_peak(x, c.template_peak, c.position, c.interval), c.expected) << c.name;
    EXPECT_THROW(window_around_peak(x, 0, 0, Interval{0, 3, true}), EmptyIntervalEx);
}

// --- fit ---

TEST_F(FittingTest, FitScalesAndAcceptsStrictly) {
    const MultiChannelSignal same = unit_samples();
    const MultiChannelSignal half = unit_samples(20, 10, 0.5);
    // Aligned one sample late on channel 0: windows {-9, 2} and {-6, 1};
    // <t, w> = -90, Ed = 122, so a = -90/158 = -45/79 and
    // e^2 = 122/158 - a^2 = 2794/6241.
    const double off_scale = -45.0 / 79.0;
    const double off_error = std::sqrt(2794.0) / 79.0;
    struct Case {
        const char* name;
        const MultiChannelSignal& data;
        int position;
        int channel;
        double k1, k2, k3;
        bool accepted;
        double scale;
        double error;
    };
    const Case cases[] = {
        {"identical data", same, 10, 0, 0.1, 0.1, 0.1, true, 1.0, 0.0},
        {"identical data, aligned on channel 1", same, 11, 1, 0.1, 0.1, 0.1, true, 1.0, 0.0},
        {"half amplitude inside the region", half, 10, 0, 0.6, 0.1, 0.6, true, 0.5, 0.0},
        {"half amplitude, k1 on the limit", half, 10, 0, 0.5, 0.1, 0.6, false, 0.5, 0.0},
        {"half amplitude, k3 on the limit", half, 10, 0, 0.6, 0.1, 0.5, false, 0.5, 0.0},
        {"identical data, k2 on the limit", same, 10, 0, 0.1, 0.0, 0.1, false, 1.0, 0.0},
        {"identical data, k1 on the limit", same, 10, 0, 0.0, 0.1, 0.1, false, 1.0, 0.0},
        {"misaligned", same, 11, 0, 10.0, 10.0, 10.0, true, off_scale, off_error},
        {"misaligned outside the region", same, 11, 0, 1.5, 0.7, 10.0, false, off_scale, off_error},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t = unit_template();
        t.scale_ = 7.0;
        t.fit_error_ = 8.0;
        double scale = -1.0;
        double error = -1.0;
        const bool accepted =
            t.fit(DataSegment(c.data, 0, 2), c.position, c.channel, c.k1, c.k2, c.k3, scale, error);
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_NEAR(scale, c.scale, 1e-15) << c.name;
        EXPECT_NEAR(error, c.error, 1e-15) << c.name;
        // The template keeps the fit only when it is accepted.
        EXPECT_EQ(t.scale_, c.accepted ? scale : 7.0) << c.name;
        EXPECT_EQ(t.fit_error_, c.accepted ? error : 8.0) << c.name;
    }
}

// A one-channel template {0} with a chosen short energy T, fitted to the
// data {1}: Ed = Er = 1, so a = 0.5 and e^2 = 1/T - 0.25 exactly as the
// arithmetic gives it.
TEST_F(FittingTest, FitClampsRoundingAndRefusesWorse) {
    CHANNEL_COUNT = 1;
    const double tiny = 4.0 + 1.6e-11;  // e^2 about -1e-12
    const double far = -1.0 / 0.35;     // e^2 about -0.6
    struct Case {
        const char* name;
        double t_energy;
        bool throws;
    };
    const Case cases[] = {
        {"exactly zero", 4.0, false},
        {"rounding below zero", tiny, false},
        {"clearly negative but above -0.5", -8.0, false},
        {"exactly -0.5", -4.0, true},
        {"about -0.6", far, true},
        {"not a number (zero template energy)", 0.0, true},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t;
        t.short_template_ = {{0.0}};
        t.support_intervals_ = {Interval{0, 0, false}};
        t.shape_abs_peaks_ = {0};
        t.short_energy_ = c.t_energy;
        const double a = (c.t_energy + 1.0 - 1.0) / (2.0 * c.t_energy);
        const double e2 = 1.0 / c.t_energy - a * a;
        double scale = -1.0;
        double error = -1.0;
        const DataSegment data(MultiChannelSignal(1, std::vector<double>{1.0}), 0, 1);
        if (c.throws) {
            EXPECT_TRUE(std::isnan(e2) || e2 <= -0.5) << c.name;
            EXPECT_THROW(t.fit(data, 0, 0, 1.0, 1.0, 1.0, scale, error), NumericalEx) << c.name;
        } else {
            EXPECT_TRUE(e2 <= 0.0 && e2 > -0.5) << c.name;
            t.fit(data, 0, 0, 1.0, 1.0, 1.0, scale, error);
            EXPECT_EQ(scale, a) << c.name;
            EXPECT_EQ(error, 0.0) << c.name;
        }
    }
    // The tiny case really is below zero before the clamp.
    const double a = (tiny + 1.0 - 1.0) / (2.0 * tiny);
    EXPECT_LT(1.0 / tiny - a * a, -5e-13);
    EXPECT_GT(1.0 / tiny - a * a, -5e-12);
}

// --- best_match ---

struct MatchCase {
    const char* name;
    MultiChannelSignal data;
    int position;
    int span;
    double score;
    int best_position;
    double min_energy;
};

// best_match of the unit's template without its hazard on the case's data
// (segment 2 from sample 0), the outputs starting at values it must replace.
void expect_best_match(const MatchCase& c) {
    MotorUnitTemplate t = unit_template();
    t.hazard_disabled_ = true;
    double min_energy = -5.0;
    int best_position = -5;
    const double score = t.best_match(DataSegment(c.data, 0, 2), c.position, 0, min_energy, best_position, c.span);
    EXPECT_EQ(score, c.score) << c.name;
    EXPECT_EQ(best_position, c.best_position) << c.name;
    EXPECT_EQ(min_energy, c.min_energy) << c.name;
}

// Every sample 100.0: each window is far from the template, so a window
// outside the segment (all zeros, normalised energy 1.0) would win if it
// were tried. With the window {100, 100} {100, 100} the residual is
// 96^2 + 109^2 + 95^2 + 106^2 = 41358.
MultiChannelSignal flat(int length) { return MultiChannelSignal(2, std::vector<double>(length, 100.0)); }

TEST_F(FittingTest, BestMatchShiftRange) {
    // Shift 0 sees a zero before the data on channel 0:
    // 4^2 + 109^2 + 95^2 + 106^2 = 32158. The last shift (19) sees a zero
    // after the data on channel 1: 96^2 + 109^2 + 95^2 + 6^2 = 30158.
    const MatchCase cases[] = {
        {"around the template", unit_samples(), 10, 3, 0.0, 10, 0.0},
        {"start cut at 0", flat(20), 1, 5, 32158.0 / 158.0, 0, 32158.0 / 158.0},
        {"end cut at the segment length", flat(20), 18, 5, 30158.0 / 158.0, 19, 30158.0 / 158.0},
        {"no shift: span below zero", unit_samples(), 5, -1, DBL_MAX, -1, DBL_MAX},
        {"no shift: past the segment", unit_samples(), 30, 2, DBL_MAX, -1, DBL_MAX},
    };
    for (const MatchCase& c : cases) expect_best_match(c);
}

TEST_F(FittingTest, BestMatchTieGoesToTheEarlierShift) {
    // The unit at 10 and at 25; a smaller copy at 25 loses to the exact one.
    MultiChannelSignal twice = unit_samples(40, 10);
    MultiChannelSignal later_better = unit_samples(40, 10, 0.5);
    const MultiChannelSignal second = unit_samples(40, 25);
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 40; ++i) {
            twice[c][i] += second[c][i];
            later_better[c][i] += second[c][i];
        }
    }
    const MatchCase cases[] = {
        {"equal scores", twice, 17, 10, 0.0, 10, 0.0},
        {"later strictly better", later_better, 17, 10, 0.0, 25, 0.0},
    };
    for (const MatchCase& c : cases) expect_best_match(c);
}

// The hazard of a template whose intervals are close to 25 samples (0.5 ms,
// sd 0.1 ms), its last firing at sample 0 of a segment starting at 0.
void set_regular_intervals(MotorUnitTemplate& t) {
    t.hazard_disabled_ = false;
    t.last_firing_ = 0;
    t.mean_ipi_ = 5e-4;
    t.var_ipi_ = 1e-8;
}

TEST_F(FittingTest, BestMatchWeighsTheHazard) {
    TEMPLATE_PARAMETERS.noise = 1.0;
    // Exact unit at 10 (normalised energy 0) and a half-size one at 25
    // (normalised energy 0.25), where the hazard is far higher: 25 wins the
    // score, but the smallest energy seen is still 0.
    MultiChannelSignal data = unit_samples(40, 10);
    const MultiChannelSignal half = unit_samples(40, 25, 0.5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 40; ++i) data[c][i] += half[c][i];
    MotorUnitTemplate t = unit_template();
    set_regular_intervals(t);
    double min_energy = -5.0;
    int best_position = -5;
    const double score = t.best_match(DataSegment(data, 0, 2), 17, 0, min_energy, best_position, 10);
    EXPECT_EQ(best_position, 25);
    EXPECT_EQ(min_energy, 0.0);
    EXPECT_DOUBLE_EQ(score, 0.25 - std::log(t.ipi_hazard(25 * 2e-5)));
    EXPECT_GT(t.ipi_hazard(25 * 2e-5), 100.0 * t.ipi_hazard(10 * 2e-5));
}

TEST_F(FittingTest, BestMatchHazardAndLengthTerms) {
    // One shift (position 10, span 0) on data equal to the template, so the
    // normalised energy is 0 and the score is minus the two terms.
    struct Case {
        const char* name;
        std::function<void(MotorUnitTemplate&)> setup;
        double noise;
        double length_bias;
        std::function<double(const MotorUnitTemplate&)> expected;
    };
    const Case cases[] = {
        {"hazard disabled: no hazard term", [](MotorUnitTemplate& t) { t.hazard_disabled_ = true; },
         3.0, 0.0, [](const MotorUnitTemplate&) { return 0.0; }},
        {"length term: ln(0.01 x 11)", [](MotorUnitTemplate& t) { t.hazard_disabled_ = true; }, 0.0,
         2.0, [](const MotorUnitTemplate&) { return -2.0 * std::log(0.11); }},
        {"firing on the last one counts one sample",
         [](MotorUnitTemplate& t) {
             set_regular_intervals(t);
             t.last_firing_ = 10;
         },
         1.0, 0.0, [](const MotorUnitTemplate& t) { return -std::log(t.ipi_hazard(2e-5)); }},
        {"distance both ways",
         [](MotorUnitTemplate& t) {
             set_regular_intervals(t);
             t.last_firing_ = 30;
         },
         1.0, 0.0, [](const MotorUnitTemplate& t) { return -std::log(t.ipi_hazard(20 * 2e-5)); }},
        {"zero hazard floored at 0.001",
         [](MotorUnitTemplate& t) {
             // 500 samples = 0.01 s, far below the mean with a tiny variance.
             t.hazard_disabled_ = false;
             t.last_firing_ = -490;
             t.mean_ipi_ = 0.05;
             t.var_ipi_ = 1e-6;
         },
         1.0, 0.0, [](const MotorUnitTemplate&) { return -std::log(0.001); }},
        {"NaN hazard floored at 0.001",
         [](MotorUnitTemplate& t) {
             set_regular_intervals(t);
             TEMPLATE_PARAMETERS.max_segs_ipi = 0;
         },
         1.0, 0.0, [](const MotorUnitTemplate&) { return -std::log(0.001); }},
        {"both terms",
         [](MotorUnitTemplate& t) {
             t.hazard_disabled_ = false;
             // 250 samples = 5 ms, beyond 3.6 x 1 ms: the hazard is 1/mean.
             t.last_firing_ = 10 - 250;
             t.mean_ipi_ = 1e-3;
         },
         0.5, 2.0, [](const MotorUnitTemplate&) { return -(2.0 * std::log(0.11) + 0.5 * std::log(1000.0)); }},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t = unit_template();
        TEMPLATE_PARAMETERS.noise = c.noise;
        TEMPLATE_PARAMETERS.length_bias = c.length_bias;
        TEMPLATE_PARAMETERS.max_segs_ipi = 2;
        c.setup(t);
        double min_energy = -5.0;
        int best_position = -5;
        const double score =
            t.best_match(DataSegment(unit_samples(), 0, 2), 10, 0, min_energy, best_position, 0);
        EXPECT_DOUBLE_EQ(score, c.expected(t)) << c.name;
        EXPECT_EQ(best_position, 10) << c.name;
        EXPECT_EQ(min_energy, 0.0) << c.name;
    }
    // The first-firing case really differs from a hazard taken at 0.
    MotorUnitTemplate t = unit_template();
    set_regular_intervals(t);
    EXPECT_NE(t.ipi_hazard(2e-5), t.ipi_hazard(0.0));
}

TEST_F(FittingTest, BestMatchRefusesARaggedShape) {
    MotorUnitTemplate t = unit_template();
    t.shape_[1].pop_back();
    double min_energy = 0.0;
    int best_position = 0;
    EXPECT_THROW(t.best_match(DataSegment(unit_samples(), 0, 2), 10, 0, min_energy, best_position, 1),
                 LengthMismatchEx);
}

// --- residual distances ---

TEST_F(FittingTest, ResidualDistance) {
    // One sample late on channel 0, the window is shape samples 6..16: the
    // squared first differences of the data over 5..16 sum to 304 on
    // channel 0 and 210 on channel 1.
    struct Case {
        const char* name;
        int position;
        int channel;
        double scale;
        double expected;
    };
    const Case cases[] = {
        {"aligned", 10, 0, 1.0, 0.0},
        {"aligned on channel 1", 11, 1, 1.0, 0.0},
        {"scale 0.5: residual 0.25 x 178 over 0.25 x 178", 10, 0, 0.5, 1.0},
        {"scale 2: residual 178 over 4 x 178", 10, 0, 2.0, 0.25},
        {"one sample late", 11, 0, 1.0, 514.0 / 178.0},
    };
    const MotorUnitTemplate t = unit_template();
    const DataSegment data(unit_samples(), 0, 2);
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(t.residual_distance(data, c.position, c.channel, c.scale), c.expected) << c.name;
}

TEST_F(FittingTest, ResidualDistanceScaledUsesTheCore) {
    // A core of data samples 9..11, {4, -9, 2} and {3, 5, -6} (energy 171),
    // aligned at its own strongest sample (index 1); the divisor is still the
    // shape energy 178.
    struct Case {
        const char* name;
        int position;
        double scale;
        double expected;
    };
    const Case cases[] = {
        {"aligned", 10, 1.0, 0.0},
        {"scale 2", 10, 2.0, 171.0 / (4.0 * 178.0)},
        // One sample late: {-9, 2, 0} and {5, -6, 1} against the core.
        {"one sample late", 11, 1.0,
         (13.0 * 13.0 + 11.0 * 11.0 + 2.0 * 2.0 + 2.0 * 2.0 + 11.0 * 11.0 + 7.0 * 7.0) / 178.0},
    };
    MotorUnitTemplate t = unit_template();
    t.core_template_ = {{4, -9, 2}, {3, 5, -6}};
    const DataSegment data(unit_samples(), 0, 2);
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(t.residual_distance_scaled(data, c.position, c.scale), c.expected) << c.name;

    t.core_template_[1].push_back(0.0);
    EXPECT_THROW(t.residual_distance_scaled(data, 10, 1.0), LengthMismatchEx);
}

// --- peak_sample ---

TEST_F(FittingTest, PeakSample) {
    struct Case {
        const char* name;
        MultiChannelSignal shape;
        std::vector<std::int32_t> abs_peaks;
        int expected;
    };
    const double just_above_one = 1.0 + std::ldexp(1.0, -30);
    const double a_bit_more = 1.0 + std::ldexp(1.0, -29);
    const Case cases[] = {
        {"larger on channel 1", {{1, -5, 2}, {0, 3, 7}}, {1, 2}, 2},
        {"negative peak wins by magnitude", {{1, -8, 2}, {0, 3, 7}}, {1, 2}, 1},
        {"equal: first channel", {{0, 7}, {7, 0}}, {1, 0}, 1},
        // The two differ only beyond single precision: a tie, first channel.
        {"equal in single precision", {{just_above_one, 0}, {0, a_bit_more}}, {0, 1}, 0},
        {"reads each channel at its own entry", {{9, 1, 0}, {0, 0, 2}}, {1, 2}, 2},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t;
        t.shape_ = c.shape;
        t.shape_abs_peaks_ = c.abs_peaks;
        EXPECT_EQ(t.peak_sample(), c.expected) << c.name;
    }
}

}  // namespace
