#include "processing/templates/template_updates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/template_test_support.h"

namespace {

using template_test::columns;
using template_test::unit_samples;
using template_test::unit_template;

class UpdatesTest : public template_test::UnitTemplateTest {
protected:
    void SetUp() override {
        UnitTemplateTest::SetUp();
        TEMPLATE_PARAMETERS.p_miss = 0.0;
        TEMPLATE_PARAMETERS.max_segs_ipi = 5;
    }
};

MultiChannelSignal with_zeros(const MultiChannelSignal& x, int before, int after) {
    MultiChannelSignal y;
    for (const std::vector<double>& v : x) {
        std::vector<double> c(before, 0.0);
        c.insert(c.end(), v.begin(), v.end());
        c.resize(c.size() + after, 0.0);
        y.push_back(c);
    }
    return y;
}

// Everything add_firing derives, compared field by field.
void expect_same_forms(const MotorUnitTemplate& a, const MotorUnitTemplate& b, const std::string& name) {
    EXPECT_EQ(a.waveform_, b.waveform_) << name;
    EXPECT_EQ(a.shape_, b.shape_) << name;
    EXPECT_EQ(a.shape_first_, b.shape_first_) << name;
    EXPECT_EQ(a.shape_last_, b.shape_last_) << name;
    EXPECT_EQ(a.short_template_, b.short_template_) << name;
    ASSERT_EQ(a.support_intervals_.size(), b.support_intervals_.size()) << name;
    for (std::size_t c = 0; c < a.support_intervals_.size(); ++c) {
        EXPECT_EQ(a.support_intervals_[c].first, b.support_intervals_[c].first) << name;
        EXPECT_EQ(a.support_intervals_[c].last, b.support_intervals_[c].last) << name;
    }
    EXPECT_EQ(a.short_energy_, b.short_energy_) << name;
    EXPECT_EQ(a.shape_energy_, b.shape_energy_) << name;
    EXPECT_EQ(a.long_template_, b.long_template_) << name;
    EXPECT_EQ(a.long_first_, b.long_first_) << name;
    EXPECT_EQ(a.long_last_, b.long_last_) << name;
    EXPECT_EQ(a.core_template_, b.core_template_) << name;
    EXPECT_EQ(a.peak_index_, b.peak_index_) << name;
    EXPECT_EQ(a.peak_value_, b.peak_value_) << name;
    EXPECT_EQ(a.peak_channel_, b.peak_channel_) << name;
    EXPECT_EQ(a.waveform_abs_peaks_, b.waveform_abs_peaks_) << name;
    EXPECT_EQ(a.shape_abs_peaks_, b.shape_abs_peaks_) << name;
    EXPECT_EQ(a.shape_max_indices_, b.shape_max_indices_) << name;
    EXPECT_EQ(a.shape_min_indices_, b.shape_min_indices_) << name;
}

// --- add_firing ---

TEST_F(UpdatesTest, AveragingTheSameDataChangesOnlyTheBookkeeping) {
    struct Case {
        const char* name;
        int segment;
        std::set<int> segments;
    };
    const Case cases[] = {
        {"new segment", 2, {1, 2}},
        {"segment already averaged in", 1, {1}},
    };
    for (const Case& c : cases) {
        const MotorUnitTemplate before = unit_template();
        MotorUnitTemplate t = before;
        t.add_firing(DataSegment(unit_samples(), 500, c.segment), 10, 0);
        expect_same_forms(t, before, c.name);
        EXPECT_TRUE(t.updated_) << c.name;
        EXPECT_EQ(t.shape_segments_, c.segments) << c.name;
        // Firing bookkeeping belongs to the statistics, not to the shape.
        EXPECT_EQ(t.firing_count_, before.firing_count_) << c.name;
        EXPECT_EQ(t.last_firing_, before.last_firing_) << c.name;
        EXPECT_EQ(t.ipi_segments_, before.ipi_segments_) << c.name;
    }
}

TEST_F(UpdatesTest, AddFiringAlignsDataAndWaveform) {
    const MultiChannelSignal x = unit_samples();
    struct Case {
        const char* name;
        MultiChannelSignal data;
        int position;
        MultiChannelSignal waveform;
        int peak_index;
        std::vector<std::int32_t> abs_peaks;
        int shape_first;
    };
    const Case cases[] = {
        // The data's peak is 3 samples later: the waveform gets 3 zeros in
        // front and the peak moves to the data's position.
        {"data peak later", with_zeros(x, 3, 0), 13, with_zeros(x, 3, 0), 13, {13, 14}, 8},
        // The data's peak is 3 samples earlier: the data is delayed instead.
        {"data peak earlier", columns(x, 3, 19), 7, x, 10, {10, 11}, 5},
        // Lengths differ: the shorter of the two gets zeros at its end.
        {"data longer", with_zeros(x, 0, 5), 10, with_zeros(x, 0, 5), 10, {10, 11}, 5},
        {"data shorter", columns(x, 0, 14), 10, x, 10, {10, 11}, 5},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t = unit_template();
        t.add_firing(DataSegment(c.data, 0, 2), c.position, 0);
        EXPECT_EQ(t.waveform_, c.waveform) << c.name;
        EXPECT_EQ(t.peak_index_, c.peak_index) << c.name;
        EXPECT_EQ(t.peak_value_, 9.0) << c.name;
        EXPECT_EQ(t.peak_channel_, 0) << c.name;
        EXPECT_EQ(t.waveform_abs_peaks_, c.abs_peaks) << c.name;
        // The shape is cut again from the aligned waveform.
        EXPECT_EQ(t.shape_, columns(x, 5, 15)) << c.name;
        EXPECT_EQ(t.shape_first_, c.shape_first) << c.name;
    }
}

TEST_F(UpdatesTest, AddFiringWeighsTheNewDataByOneOverK) {
    // Data twice the waveform: the new waveform is (a x 2 + (1 - a)) times
    // the old with a = 1/k, k = min(segments + 1, max_segs_shape).
    struct Case {
        const char* name;
        std::set<int> segments;
        int max_segs_shape;
        double factor;
    };
    const Case cases[] = {
        {"second segment: k = 2", {1}, 4, 1.5},
        {"third segment: k = 3", {1, 5}, 4, 4.0 / 3.0},
        {"fourth segment: k = 4", {1, 5, 6}, 4, 1.25},
        {"capped at max_segs_shape", {1, 3, 4, 5, 6, 7}, 4, 1.25},
        {"max_segs_shape 1 replaces the waveform", {1}, 1, 2.0},
    };
    const MultiChannelSignal x = unit_samples();
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_segs_shape = c.max_segs_shape;
        MotorUnitTemplate t = unit_template();
        t.shape_segments_ = c.segments;
        t.add_firing(DataSegment(unit_samples(20, 10, 2.0), 0, 2), 10, 0);
        ASSERT_EQ(t.waveform_.size(), 2u) << c.name;
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(t.waveform_[ch].size(), 20u) << c.name;
            for (int i = 0; i < 20; ++i)
                EXPECT_DOUBLE_EQ(t.waveform_[ch][i], c.factor * x[ch][i]) << c.name << " " << ch << "," << i;
        }
        EXPECT_DOUBLE_EQ(t.peak_value_, c.factor * 9.0) << c.name;
        EXPECT_EQ(t.peak_index_, 10) << c.name;
    }
}

TEST_F(UpdatesTest, AddFiringAveragesTheShapeLength) {
    // With a wide length limit the template's shape is samples 4..15 (12).
    // The new data adds a sample at 14 on channel 0; averaged, it keeps the
    // span open to 18, so the new span is 4..18 (15 samples). The shape is
    // then cut to (int)(15/k + (k - 1) x 12/k + 0.5) samples, each time
    // dropping the first column of a pair of silent ends.
    struct Case {
        const char* name;
        std::set<int> segments;
        int max_segs_shape;
        double added;
        int length;
        int first;
    };
    const Case cases[] = {
        {"k = 2: 7.5 + 6 + 0.5", {1}, 4, 4.0, 14, 5},
        {"k = 3: 5 + 8 + 0.5", {1, 5}, 4, 4.0, 13, 6},
        {"k = 5: 3 + 9.6 + 0.5", {1, 5, 6, 7}, 5, 8.0, 13, 6},
        {"k = 1: the new length", {1}, 1, 4.0, 15, 4},
    };
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_long_template_semi_width = 20;
        TEMPLATE_PARAMETERS.max_segs_shape = c.max_segs_shape;
        MotorUnitTemplate t(DataSegment(unit_samples(), 0, 1));
        ASSERT_EQ(t.shape_first_, 4) << c.name;
        ASSERT_EQ(t.shape_last_, 15) << c.name;
        t.shape_segments_ = c.segments;
        MultiChannelSignal data = unit_samples();
        data[0][14] = c.added;
        t.add_firing(DataSegment(data, 0, 2), 10, 0);
        ASSERT_EQ(t.shape_.size(), 2u) << c.name;
        EXPECT_EQ(static_cast<int>(t.shape_[0].size()), c.length) << c.name;
        EXPECT_EQ(t.shape_first_, c.first) << c.name;
        EXPECT_EQ(t.shape_last_, 18) << c.name;
    }
}

TEST_F(UpdatesTest, AddFiringAveragesTheShapeLengthDividingByK) {
    // The same data again: the new span is 4..15 (Lnew = 12). With a shape
    // of Lold = 5 samples before and k = 14, 12/14 + 13 x 5/14 + 0.5 is
    // exactly 6, which the divisions by 14.0 give; a rounded 1/14 as factor
    // gives just below 6 (so 5), and integer division 0 + 4 + 0 = 4.
    const double k = 14.0;
    ASSERT_EQ(static_cast<int>(12.0 / k + 13.0 * 5.0 / k + 0.5), 6);
    TEMPLATE_PARAMETERS.max_long_template_semi_width = 20;
    TEMPLATE_PARAMETERS.max_segs_shape = 14;
    MotorUnitTemplate t(DataSegment(unit_samples(), 0, 1));
    ASSERT_EQ(t.shape_first_, 4);
    ASSERT_EQ(t.shape_last_, 15);
    // A five-sample shape (8..12) that still holds both channel peaks in
    // the peak search range 8..13.
    t.shape_ = columns(unit_samples(), 8, 12);
    t.shape_abs_peaks_ = {2, 3};
    t.shape_segments_ = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    t.add_firing(DataSegment(unit_samples(), 0, 2), 10, 0);
    // Column energies over 4..15: 0, 0, 0, 1, 5, 25, 106, 40, 1, 0, 0, 0.
    // Down to 6 samples the three silent first columns go, then the three
    // silent last ones: 7..12. Down to 5, column 7 would go too.
    ASSERT_EQ(t.shape_.size(), 2u);
    EXPECT_EQ(t.shape_[0].size(), 6u);
    EXPECT_EQ(t.shape_first_, 7);
    EXPECT_EQ(t.shape_last_, 12);
}

TEST_F(UpdatesTest, AddFiringTracksPeaksOnlyAroundTheShape) {
    // The same unit in the data. The peaks are searched over
    // lo = peak_index_ - 5 .. lo + 11 only, peak_index_ taken after the
    // alignment.
    const MultiChannelSignal x = unit_samples();
    struct Case {
        const char* name;
        std::function<void(MotorUnitTemplate&)> setup;
        MultiChannelSignal data;
        int position;
        int peak_index;
        int peak_channel;
        double peak_value;
        std::vector<std::int32_t> abs_peaks;
    };
    const auto large_at = [](int i) { return [i](MotorUnitTemplate& t) { t.waveform_[1][i] = 50.0; }; };
    const auto stale = [](MotorUnitTemplate& t) { t.peak_index_ = 3; };
    const Case cases[] = {
        {"large sample before the span", large_at(4), x, 10, 10, 0, 9.0, {10, 11}},
        {"large sample at its start", large_at(5), x, 10, 5, 1, 25.0, {10, 5}},
        {"large sample one past the shape", large_at(16), x, 10, 16, 1, 25.0, {10, 16}},
        {"large sample beyond", large_at(17), x, 10, 10, 0, 9.0, {10, 11}},
        // The peaks already line up, so a stale peak index is not re-anchored
        // on the waveform's peak: the span is -2..9 and the peaks are
        // searched there.
        {"stale peak index kept", stale, x, 10, 9, 0, 4.0, {9, 9}},
        // Any shift re-anchors it on the later of the two peaks.
        {"stale peak index, data delayed", stale, columns(x, 3, 19), 7, 10, 0, 9.0, {10, 11}},
        {"stale peak index, waveform delayed", stale, with_zeros(x, 3, 0), 13, 13, 0, 9.0, {13, 14}},
    };
    for (const Case& c : cases) {
        MotorUnitTemplate t = unit_template();
        c.setup(t);
        t.add_firing(DataSegment(c.data, 0, 2), c.position, 0);
        EXPECT_EQ(t.peak_index_, c.peak_index) << c.name;
        EXPECT_EQ(t.peak_channel_, c.peak_channel) << c.name;
        EXPECT_EQ(t.peak_value_, c.peak_value) << c.name;
        EXPECT_EQ(t.waveform_abs_peaks_, c.abs_peaks) << c.name;
    }
}

TEST_F(UpdatesTest, AddFiringWithoutShapeSegmentsKeepsTheWaveform) {
    MotorUnitTemplate t = unit_template();
    t.shape_segments_.clear();
    t.add_firing(DataSegment(unit_samples(20, 10, 2.0), 0, 9), 10, 0);
    EXPECT_EQ(t.waveform_, unit_samples());
    EXPECT_EQ(t.peak_value_, 18.0);  // the segment's peak value
    EXPECT_EQ(t.shape_segments_, (std::set<int>{9}));
    EXPECT_TRUE(t.updated_);
    EXPECT_EQ(t.shape_, columns(unit_samples(), 5, 15));
}

TEST_F(UpdatesTest, AddFiringErrors) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"channel past the last",
         [] { unit_template().add_firing(DataSegment(unit_samples(), 0, 2), 10, 2); }},
        {"negative channel", [] { unit_template().add_firing(DataSegment(unit_samples(), 0, 2), 10, -1); }},
    };
    for (const Case& c : cases) EXPECT_THROW(c.call(), OutOfRangeEx) << c.name;
    // The placeholder template has no waveform to cut a segment from.
    MotorUnitTemplate placeholder;
    EXPECT_THROW(placeholder.add_firing(DataSegment(unit_samples(), 0, 2), 10, 0), ChannelMismatchEx);
}

// --- update_ipi_statistics ---

TEST_F(UpdatesTest, IpiStatistics) {
    const double mu0 = 0.05;
    const double var0 = 0.0004;
    struct Case {
        const char* name;
        int firing_count;
        int max_segs_ipi;
        int time;
        double mean;
        double var;
    };
    // Last firing at 1000; d = |time - 1000| x 2e-5.
    const double d1 = 3000 * 2e-5;
    const double m1 = (d1 + mu0) / 2.0;
    const double d2 = 1000 * 2e-5;
    const double m2 = (d2 + mu0) / 2.0;
    const double m3 = d1 / 3.0 + 2.0 * mu0 / 3.0;
    const double m4 = 0.25 * d1 + 0.75 * mu0;
    const Case cases[] = {
        {"first update: m = 2", 1, 5, 4000, m1, (d1 - m1) * (d1 - m1) + var0 / 2.0},
        {"firing before the last one", 1, 5, 0, m2, (d2 - m2) * (d2 - m2) + var0 / 2.0},
        {"m = 3", 2, 5, 4000, m3, (d1 - m3) * (d1 - m3) / 2.0 + 2.0 * var0 / 3.0},
        {"capped at max_segs_ipi", 10, 4, 4000, m4, (d1 - m4) * (d1 - m4) / 3.0 + 0.75 * var0},
    };
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.max_segs_ipi = c.max_segs_ipi;
        MotorUnitTemplate t;
        t.firing_count_ = c.firing_count;
        t.last_firing_ = 1000;
        t.ipi_segments_ = {1};
        t.update_ipi_statistics(c.time, 4);
        EXPECT_DOUBLE_EQ(t.mean_ipi_, c.mean) << c.name;
        EXPECT_DOUBLE_EQ(t.var_ipi_, c.var) << c.name;
        EXPECT_EQ(t.firing_count_, c.firing_count + 1) << c.name;
        EXPECT_EQ(t.last_firing_, c.time) << c.name;
        EXPECT_EQ(t.ipi_segments_, (std::set<int>{1, 4})) << c.name;
    }
}

// --- ipi_hazard ---

// The mixture written out with the library's erfc, independent of the
// approximation the program uses.
double reference_hazard(double t, double mu, double var, double p, int count) {
    const double pi = std::acos(-1.0);
    double density = 0.0;
    double survival = 0.0;
    for (int k = 1; k <= count; ++k) {
        const double w = std::pow(p, k - 1) * (1.0 - p);
        const double s2 = k * var;
        const double z = (t - k * mu) / std::sqrt(s2);
        density += w * std::exp(-z * z / 2.0) / std::sqrt(2.0 * pi * s2);
        survival += w * 0.5 * std::erfc(z);
    }
    return density / survival;
}

TEST_F(UpdatesTest, ErfcApproximationIsCloseToTheLibrary) {
    for (double z : {-3.0, -1.0, -0.2, 0.0, 0.3, 1.0, 2.5, 4.0}) {
        const double expected = std::erfc(z);
        EXPECT_LT(std::fabs(approximate_erfc(z) - expected), 1.2e-7 * expected) << z;
    }
}

TEST_F(UpdatesTest, Hazard) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double mu;
        double var;
        double p_miss;
        int max_segs_ipi;
        double t;
        double expected;
        double tolerance;  // relative; 0 asks for the exact value
    };
    const Case cases[] = {
        {"zero mean", 0.0, 1e-4, 0.0, 5, 0.03, 1.0, 0},
        {"negative mean", -0.01, 1e-4, 0.0, 5, 0.03, 1.0, 0},
        {"mean not a number", nan, 1e-4, 0.0, 5, 0.03, 1.0, 0},
        {"beyond 3.6 means: 1/mean", 0.05, 1e-4, 0.3, 5, 0.2, 20.0, 0},
        {"just beyond 3.6 means", 0.05, 1e-4, 0.3, 5, 0.185, 20.0, 0},
        {"just below 3.6 means", 0.05, 1e-4, 0.3, 5, 0.175, reference_hazard(0.175, 0.05, 1e-4, 0.3, 5), 1e-6},
        // A tiny spread far below the mean: every density underflows to 0.
        {"zero", 0.05, 1e-6, 0.2, 5, 0.01, 0.0, 0},
        // p_miss 0 leaves the first term alone, whatever max_segs_ipi is.
        {"p_miss 0 before the mean", 0.05, 1e-4, 0.0, 5, 0.04, reference_hazard(0.04, 0.05, 1e-4, 0.0, 1), 1e-6},
        {"p_miss 0 at the mean", 0.05, 1e-4, 0.0, 5, 0.05, reference_hazard(0.05, 0.05, 1e-4, 0.0, 1), 1e-6},
        {"p_miss 0 after the mean", 0.05, 1e-4, 0.0, 5, 0.08, reference_hazard(0.08, 0.05, 1e-4, 0.0, 1), 1e-6},
        {"missed firings count", 0.05, 1e-4, 0.3, 3, 0.09, reference_hazard(0.09, 0.05, 1e-4, 0.3, 3), 1e-6},
        {"missed firings, near two means", 0.05, 4e-4, 0.3, 3, 0.11, reference_hazard(0.11, 0.05, 4e-4, 0.3, 3), 1e-6},
    };
    for (const Case& c : cases) {
        TEMPLATE_PARAMETERS.p_miss = c.p_miss;
        TEMPLATE_PARAMETERS.max_segs_ipi = c.max_segs_ipi;
        MotorUnitTemplate t;
        t.mean_ipi_ = c.mu;
        t.var_ipi_ = c.var;
        const double h = t.ipi_hazard(c.t);
        if (c.tolerance == 0)
            EXPECT_DOUBLE_EQ(h, c.expected) << c.name;
        else
            EXPECT_NEAR(h, c.expected, c.tolerance * c.expected) << c.name;
    }
    // No term at all: 0/0.
    TEMPLATE_PARAMETERS.max_segs_ipi = 0;
    MotorUnitTemplate t;
    t.mean_ipi_ = 0.05;
    EXPECT_TRUE(std::isnan(t.ipi_hazard(0.04)));
}

TEST_F(UpdatesTest, HazardTakesErfcAtZItself) {
    // The normal hazard would use erfc(z / sqrt(2)); this one does not.
    TEMPLATE_PARAMETERS.max_segs_ipi = 2;
    MotorUnitTemplate t;
    t.mean_ipi_ = 0.05;
    t.var_ipi_ = 1e-4;
    const double density = std::exp(-0.5) / std::sqrt(2.0 * std::acos(-1.0) * 1e-4);  // z = 1
    EXPECT_NEAR(t.ipi_hazard(0.06), density / (0.5 * std::erfc(1.0)), 1e-6 * density);
    EXPECT_GT(std::fabs(t.ipi_hazard(0.06) - density / (0.5 * std::erfc(1.0 / std::sqrt(2.0)))), 1.0);
}

}  // namespace
