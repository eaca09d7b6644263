// The separation of a superposition into the firings of its two units.
#include "processing/states/double_strike_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "processing/states/state_machine.h"
#include "processing/templates/template_trail.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"
#include "support/superposition_test_support.h"

using namespace state_test;
using namespace superposition_test;

namespace {

constexpr int kStart = 5000;
constexpr int kNumber = 4;
constexpr int kLength = 80;
constexpr int kLastFiring = kStart - 20000;
const Interval kWindow{20, 45, false};

class DoubleStrikeTest : public StateTest {
protected:
    // X (id 0) and Y (id 1), established units.
    void SetUp() override {
        StateTest::SetUp();
        kb().templates_[0] = established(x_firing(), kLastFiring);
        kb().templates_[1] = established(y_firing(), kLastFiring);
        parameters().super_thresh = 1.0;
        parameters().cert_k1 = 0.3;
        parameters().cert_k2s = 0.5;
    }

    MotorUnitTemplate& x() { return kb().templates_.at(0); }
    MotorUnitTemplate& y() { return kb().templates_.at(1); }

    // X and Y established afresh for the next case, with their ids 0 and 1.
    void fresh_units() {
        kb().templates_[0] = established(x_firing(), kLastFiring);
        kb().templates_[0].id_ = 0;
        kb().templates_[1] = established(y_firing(), kLastFiring);
        kb().templates_[1].id_ = 1;
    }

    // The segment holds X firing at sample 30 and Y at y_at (absolute
    // 5030 and 5000 + y_at), plus `extra` on channel 1 at sample 36. The
    // context is left as a pair search that found (X, Y) at the given
    // shifts would leave it: the window is samples 20 to 45, the peak lies
    // shift_a before X's peak (so X's position in the window is 10), and
    // the record is X's class-7 record, carrying reason code 2 from before.
    void pair_found(double sx, double sy, int y_at, int shift_a, int shift_b, double extra = 0.0) {
        MultiChannelSignal samples = zeros(2, kLength);
        place(samples, x(), 30, sx);
        place(samples, y(), y_at, sy);
        samples[1][36] += extra;
        samples_ = samples;
        prepare(make_segment(samples, kStart, kNumber, 1.0));
        const int peak = 30 - shift_a;
        context().peak_ = Peak{0, std::fabs(samples[0][peak]), peak, samples[0][peak] >= 0.0};
        context().interval_ = kWindow;
        context().superposition_ = SuperpositionFit{0, 1, shift_a, shift_b, 15, 1, extract_interval(samples, kWindow)};
        DetectionRecord r;
        r.template_id = 0;
        r.fit_kind = 2;
        r.class_code = 7;
        r.scale = x().scale_;
        r.error = x().fit_error_;
        r.channel = 0;
        r.time = kStart + 30;
        r.segment = kNumber;
        r.reason_codes = {2};
        context().record_ = r;
    }

    // The window minus template t placed with its peak sample at q, scaled.
    MultiChannelSignal window_minus(const MotorUnitTemplate& t, int q, double scale) const {
        MultiChannelSignal w = extract_interval(samples_, kWindow);
        remove(w, t.shape_, q, t.peak_sample(), scale);
        return w;
    }

    // The residual distance written out: w against scale x shape, the
    // shape's peak on `channel` at q, relative to scale^2 x shape energy.
    static double literal_distance(const MultiChannelSignal& w, const MotorUnitTemplate& t, int q,
                                   int channel, double scale) {
        double sum = 0.0;
        for (std::size_t c = 0; c < w.size(); ++c) {
            for (int j = 0; j < static_cast<int>(t.shape_[c].size()); ++j) {
                const int i = q - t.shape_abs_peaks_[channel] + j;
                const double v = (i >= 0 && i < static_cast<int>(w[c].size())) ? w[c][i] : 0.0;
                const double d = v - scale * t.shape_[c][j];
                sum += d * d;
            }
        }
        double energy = 0.0;
        for (const auto& channel_samples : t.shape_)
            for (double v : channel_samples) energy += v * v;
        return sum / (scale * scale * energy);
    }

    // Checks a double-strike record against its template's scale and the
    // distance d: the reason codes follow from them (plus those the record
    // carried in), and so do the stored values.
    void expect_judged(const DetectionRecord& r, const MotorUnitTemplate& t, double d,
                       const std::set<int>& carried, const std::string& name) const {
        const double k1 = parameters_->cert_k1;
        const double k2s = parameters_->cert_k2s;
        const double deviation = t.scale_ - 1.0;
        const double acceptance = d / (k2s * k2s) + deviation * deviation / (k1 * k1);
        std::set<int> codes = carried;
        codes.insert(4);
        if (d > 0.0) codes.insert(0);
        if (deviation != 0.0) codes.insert(1);
        if (acceptance < 1.0) codes.insert(6);
        EXPECT_EQ(r.reason_codes, codes) << name;
        EXPECT_EQ(r.scale, t.scale_) << name;
        EXPECT_NEAR(r.distance, d, 1e-12) << name;
        EXPECT_EQ(r.residual_distance, r.distance) << name;
        EXPECT_EQ(r.scale_deviation, std::fabs(deviation)) << name;
        EXPECT_NEAR(r.acceptance, acceptance, 1e-12) << name;
    }

    // The statistics of a unit that fired once more, at `time`, in this
    // segment (four intervals averaged at most: weight 1/4 from the fifth
    // firing on).
    void expect_fired(const MotorUnitTemplate& t, int time, const std::string& name) const {
        const double interval = (time - kLastFiring) * 2e-5;
        EXPECT_EQ(t.firing_count_, 6) << name;
        EXPECT_EQ(t.last_firing_, time) << name;
        EXPECT_EQ(t.segment_, kNumber) << name;
        EXPECT_EQ(t.ipi_segments_.count(kNumber), 1u) << name;
        EXPECT_DOUBLE_EQ(t.mean_ipi_, 0.25 * interval + 0.75 * 0.05) << name;
    }

    void expect_unchanged(const MotorUnitTemplate& t, const std::string& name) const {
        EXPECT_EQ(t.firing_count_, 5) << name;
        EXPECT_EQ(t.last_firing_, kLastFiring) << name;
        EXPECT_EQ(t.segment_, 99) << name;
        EXPECT_EQ(t.mean_ipi_, 0.05) << name;
        EXPECT_EQ(t.ipi_segments_.count(kNumber), 0u) << name;
    }

    MultiChannelSignal samples_;
};

void expect_signals_near(const MultiChannelSignal& got, const MultiChannelSignal& expected,
                         const std::string& name) {
    ASSERT_EQ(got.size(), expected.size()) << name;
    for (std::size_t c = 0; c < got.size(); ++c) {
        ASSERT_EQ(got[c].size(), expected[c].size()) << name;
        for (std::size_t i = 0; i < got[c].size(); ++i)
            EXPECT_NEAR(got[c][i], expected[c][i], 1e-12) << name << " channel " << c << " sample " << i;
    }
}

// ---- Both units fit ----

TEST_F(DoubleStrikeTest, BothUnitsFitAndAreStoredInTimeOrder) {
    struct Case {
        const char* name;
        double sx;       // X's amplitude in the data and its last fitted scale
        double sy;       // Y's amplitude in the data
        int y_at;
        int shift_b;     // Y is looked for this far from where the window minus X peaks
        double extra;    // a disturbance under Y
        double scale_y;  // expected fitted scale of Y (NaN: not known by hand)
    };
    const double unknown = std::nan("");
    const Case cases[] = {
        {"exact", 1.0, 1.0, 35, 0, 0.0, 1.0},
        {"second at half amplitude", 1.0, 0.5, 35, 0, 0.0, 0.5},
        {"first at 0.8", 0.8, 1.0, 35, 0, 0.0, 1.0},
        {"second fires first", 1.0, 1.0, 25, 0, 0.0, 1.0},
        {"disturbed second", 1.0, 1.0, 35, 0, 0.3, unknown},
        // One sample off, Y still fits (loosely) and is stored where it
        // was looked for.
        {"second looked for one sample late", 1.0, 1.0, 35, 1, 0.0, unknown},
    };
    for (const Case& c : cases) {
        renew_context();
        fresh_units();
        x().scale_ = c.sx;
        pair_found(c.sx, c.sy, c.y_at, 0, c.shift_b, c.extra);
        DoubleStrikeState& state = DoubleStrikeState::instance();
        state.process(context());

        EXPECT_EQ(state.outcome_, 0) << c.name;
        EXPECT_EQ(state.next()->id(), FIND_PEAK_STATE) << c.name;
        if (!std::isnan(c.scale_y)) {
            EXPECT_DOUBLE_EQ(y().scale_, c.scale_y) << c.name;
        }
        EXPECT_NEAR(x().scale_, c.sx, 1e-12) << c.name;

        // Y's position in the window is where the window minus X peaks,
        // moved by the pair's shift.
        const int y_time = c.y_at + c.shift_b;
        const int pos_y = y_time - kWindow.first;
        const int pos_x = 30 - kWindow.first;
        const std::vector<DetectionRecord>& records = context().records_;
        ASSERT_EQ(records.size(), 2u) << c.name;
        const bool y_first = c.y_at < 30;
        const DetectionRecord& rx = records[y_first ? 1 : 0];
        const DetectionRecord& ry = records[y_first ? 0 : 1];
        EXPECT_EQ(rx.class_code, 7) << c.name;
        EXPECT_EQ(rx.template_id, 0) << c.name;
        EXPECT_EQ(rx.time, kStart + 30) << c.name;
        EXPECT_EQ(ry.class_code, 8) << c.name;
        EXPECT_EQ(ry.template_id, 1) << c.name;
        EXPECT_EQ(ry.time, kStart + y_time) << c.name;
        EXPECT_EQ(ry.fit_kind, 2) << c.name;
        EXPECT_EQ(ry.channel, 1) << c.name;
        EXPECT_EQ(ry.error, y().fit_error_) << c.name;

        const MultiChannelSignal without_x = window_minus(x(), pos_x, c.sx);
        const MultiChannelSignal without_y = window_minus(y(), pos_y, y().scale_);
        // Y is judged on the window minus X, X on the window minus Y; the
        // reason codes that X's record carried stay with it, Y's start empty.
        expect_judged(ry, y(), literal_distance(without_x, y(), pos_y, 1, y().scale_), {}, c.name);
        expect_judged(rx, x(), literal_distance(without_y, x(), pos_x, 0, x().scale_), {2}, c.name);
        expect_fired(x(), kStart + 30, c.name);
        expect_fired(y(), kStart + y_time, c.name);

        // Both are taken out of the residual at their fitted scales.
        MultiChannelSignal residual = samples_;
        remove(residual, y().shape_, y_time, y().shape_abs_peaks_[1], y().scale_);
        remove(residual, x().shape_, 30, x().shape_abs_peaks_[0], x().scale_);
        expect_signals_near(context().residual_, residual, c.name);
        if (c.extra == 0.0 && c.shift_b == 0) {
            EXPECT_LT(total_energy(context().residual_), 1e-20) << c.name;
        }

        // Y's envelope goes onto the bound twice, X's once.
        const MultiChannelSignal bound = context().peak_bound_;
        context().peak_bound_ = zeros(2, kLength);
        add_bound_ramps(context(), y_time, 1, y());
        add_bound_ramps(context(), y_time, 1, y());
        add_bound_ramps(context(), 30, 0, x());
        EXPECT_EQ(bound, context().peak_bound_) << c.name;

        // The trail keeps both versions as they stand after the firing.
        const TemplateTrail* trail_x = kb().template_trails_->find(0);
        const TemplateTrail* trail_y = kb().template_trails_->find(1);
        ASSERT_NE(trail_x, nullptr) << c.name;
        ASSERT_NE(trail_y, nullptr) << c.name;
        EXPECT_EQ(trail_x->versions_.at(kNumber).firing_count_, 6) << c.name;
        EXPECT_EQ(trail_y->versions_.at(kNumber).firing_count_, 6) << c.name;
    }
}

TEST_F(DoubleStrikeTest, StoredTimesAreNotLimitedToTheSegment) {
    // X placed partly outside the segment: the record keeps its time, the
    // interval statistics take the segment's nearest sample.
    struct Case {
        const char* name;
        int time;
        int last_firing;
    };
    const Case cases[] = {
        {"before the start", kStart - 3, kStart},
        {"after the end", kStart + kLength + 4, kStart + kLength - 1},
        {"inside", kStart + 31, kStart + 31},
    };
    for (const Case& c : cases) {
        renew_context();
        kb().templates_[0] = established(x_firing(), kLastFiring);
        kb().templates_[0].id_ = 0;
        pair_found(1.0, 1.0, 35, 0, 0);
        context().record_.time = c.time;
        DoubleStrikeState::instance().process(context());
        ASSERT_EQ(context().records_.size(), 2u) << c.name;
        const DetectionRecord& r = context().records_[c.time < kStart + 35 ? 0 : 1];
        EXPECT_EQ(r.class_code, 7) << c.name;
        EXPECT_EQ(r.time, c.time) << c.name;
        EXPECT_EQ(x().last_firing_, c.last_firing) << c.name;
        EXPECT_EQ(x().segment_, kNumber) << c.name;
    }
}

TEST_F(DoubleStrikeTest, TheRefittedFirstUnitIsStoredWithThePeakChannelsOffset) {
    // Y first, X second. Y's peak sample is 7 (channel 1), but the peak was
    // taken on channel 0, where Y's own peak index is 6. The refit finds Y
    // on channel 1 at its firing; storing goes by the peak's channel, so Y
    // is taken out (and judged) one sample late.
    pair_found(1.0, 1.0, 35, 0, 0);
    context().superposition_.template_a = 1;
    context().superposition_.template_b = 0;
    context().peak_ = Peak{0, 2.0, 35, false};
    DetectionRecord& r = context().record_;
    r.template_id = 1;
    r.time = kStart + 35 - 6 + 7;  // as the pair search times it
    DoubleStrikeState::instance().process(context());

    ASSERT_EQ(context().records_.size(), 2u);
    const DetectionRecord& second = context().records_[0];
    const DetectionRecord& first = context().records_[1];
    EXPECT_EQ(second.class_code, 8);
    EXPECT_EQ(second.template_id, 0);
    EXPECT_EQ(second.time, kStart + 30);
    EXPECT_EQ(first.class_code, 7);
    EXPECT_EQ(first.template_id, 1);
    EXPECT_EQ(first.time, kStart + 36);
    EXPECT_DOUBLE_EQ(y().scale_, 1.0);

    const MultiChannelSignal without_x = window_minus(x(), 10, 1.0);
    const double d = literal_distance(without_x, y(), 15, 0, y().scale_);
    EXPECT_GT(d, 0.0);
    expect_judged(first, y(), d, {2}, "first");
    MultiChannelSignal residual = samples_;
    remove(residual, x().shape_, 30, x().shape_abs_peaks_[0], 1.0);
    remove(residual, y().shape_, 35, y().shape_abs_peaks_[0], y().scale_);
    expect_signals_near(context().residual_, residual, "residual");
}

// ---- Only the second unit fits ----

TEST_F(DoubleStrikeTest, WhenTheFirstUnitsRefitFailsItIsStoredAsPartialAndTheWindowCloses) {
    // The pair search placed X two samples after the peak. The refit looks
    // from where the window minus Y peaks, which is X's own peak, and adds
    // the shift again: two samples off, outside 1 +- 0.5.
    parameters().super_thresh = 0.5;
    pair_found(1.0, 1.0, 35, 2, 0);
    const MultiChannelSignal before = samples_;
    DoubleStrikeState& state = DoubleStrikeState::instance();
    state.process(context());
    EXPECT_EQ(state.outcome_, 0);
    EXPECT_EQ(state.next()->id(), FIND_PEAK_STATE);

    const std::vector<DetectionRecord>& records = context().records_;
    ASSERT_EQ(records.size(), 2u);
    const DetectionRecord& partial = records[0];
    const DetectionRecord& second = records[1];
    EXPECT_EQ(partial.class_code, 4);
    EXPECT_EQ(partial.template_id, 0);
    EXPECT_EQ(partial.time, kStart + 30);
    EXPECT_EQ(second.class_code, 8);
    EXPECT_EQ(second.time, kStart + 35);

    const int pos_x = 30 - kWindow.first + 2;  // where the refit looked
    const MultiChannelSignal without_y = window_minus(y(), 15, 1.0);
    const double d = literal_distance(without_y, x(), pos_x, 0, 1.0);
    EXPECT_GT(d, 0.0);
    expect_judged(partial, x(), d, {2}, "partial");
    EXPECT_EQ(x().scale_, 1.0);
    // A partial record changes neither the statistics nor the segment.
    expect_unchanged(x(), "X");
    expect_fired(y(), kStart + 35, "Y");
    EXPECT_EQ(kb().template_trails_->find(0), nullptr);
    ASSERT_NE(kb().template_trails_->find(1), nullptr);

    // X is still taken out, where the refit looked.
    MultiChannelSignal residual = before;
    remove(residual, y().shape_, 35, y().shape_abs_peaks_[1], 1.0);
    remove(residual, x().shape_, kWindow.first + pos_x, x().shape_abs_peaks_[0], 1.0);
    expect_signals_near(context().residual_, residual, "residual");

    // The window is closed to the peak search on every channel; outside it
    // the bound holds Y's envelope, added twice.
    MultiChannelSignal bound = zeros(2, kLength);
    context().peak_bound_.swap(bound);
    add_bound_ramps(context(), 35, 1, y());
    add_bound_ramps(context(), 35, 1, y());
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kLength; ++i) {
            if (i >= kWindow.first && i <= kWindow.last) {
                EXPECT_EQ(bound[c][i], 1.7014117331926443e38) << c << " " << i;
            } else {
                EXPECT_EQ(bound[c][i], context().peak_bound_[c][i]) << c << " " << i;
            }
        }
    }
}

// ---- The second unit does not fit ----

TEST_F(DoubleStrikeTest, WithoutTheSecondUnitTheFirstStandsAloneOnlyWellInsideTheRegion) {
    // Thresholds 0.5, 0.5 and 1.0, shrunk to 0.4, 0.4 and 0.8. Y is looked
    // for three samples off its firing and never fits.
    struct Case {
        const char* name;
        double scale;  // X's last accepted fit
        double error;
        bool bound_energy;
        bool stored;
        int outcome;
        int next;
    };
    const Case cases[] = {
        {"clean fit", 1.0, 0.0, false, true, 0, FIND_PEAK_STATE},
        {"clean fit, something subtracted", 1.0, 0.0, true, true, 0, FIND_PEAK_STATE},
        // Only scales above 1 are held to the shrunk scale limit.
        {"scale far below 1", 0.5, 0.1, false, true, 0, FIND_PEAK_STATE},
        {"scale above the limit", 1.45, 0.0, false, false, 2, CREATE_CCT_STATE},
        {"error above the limit", 1.0, 0.45, true, false, 1, STORE_DETECTION_STATE},
        {"combined distance above the limit", 0.2, 0.3, false, false, 2, CREATE_CCT_STATE},
    };
    for (const Case& c : cases) {
        renew_context();
        fresh_units();
        parameters().k1 = 0.5;
        parameters().k2 = 0.5;
        parameters().k3 = 1.0;
        x().scale_ = c.scale;
        x().fit_error_ = c.error;
        pair_found(1.0, 1.0, 35, 0, 3);
        if (c.bound_energy) context().peak_bound_[1][70] = 0.5;
        const MultiChannelSignal bound_before = context().peak_bound_;
        const DetectionRecord first = context().record_;
        DoubleStrikeState& state = DoubleStrikeState::instance();
        state.process(context());

        EXPECT_EQ(state.outcome_, c.outcome) << c.name;
        EXPECT_EQ(state.next()->id(), c.next) << c.name;
        expect_unchanged(y(), c.name);
        EXPECT_EQ(y().scale_, 1.0) << c.name;
        EXPECT_EQ(kb().template_trails_->find(1), nullptr) << c.name;
        if (c.stored) {
            ASSERT_EQ(context().records_.size(), 1u) << c.name;
            const DetectionRecord& r = context().records_[0];
            EXPECT_EQ(r.class_code, 7) << c.name;
            EXPECT_EQ(r.template_id, 0) << c.name;
            EXPECT_EQ(r.time, kStart + 30) << c.name;
            // Judged on the window minus Y where Y was looked for.
            const MultiChannelSignal without_y = window_minus(y(), 15 + 3, 1.0);
            expect_judged(r, x(), literal_distance(without_y, x(), 10, 0, c.scale), {2}, c.name);
            expect_fired(x(), kStart + 30, c.name);
            ASSERT_NE(kb().template_trails_->find(0), nullptr) << c.name;
            MultiChannelSignal residual = samples_;
            remove(residual, x().shape_, 30, x().shape_abs_peaks_[0], c.scale);
            expect_signals_near(context().residual_, residual, c.name);
        } else {
            // Nothing stored or subtracted; the record is still X's, with
            // its reason codes emptied.
            EXPECT_TRUE(context().records_.empty()) << c.name;
            EXPECT_EQ(context().residual_, samples_) << c.name;
            EXPECT_EQ(context().peak_bound_, bound_before) << c.name;
            expect_unchanged(x(), c.name);
            EXPECT_EQ(kb().template_trails_->find(0), nullptr) << c.name;
            const DetectionRecord& r = context().record_;
            EXPECT_EQ(r.class_code, 7) << c.name;
            EXPECT_EQ(r.template_id, 0) << c.name;
            EXPECT_EQ(r.time, first.time) << c.name;
            EXPECT_EQ(r.scale, first.scale) << c.name;
            EXPECT_TRUE(r.reason_codes.empty()) << c.name;
        }
    }
}

TEST_F(DoubleStrikeTest, AnEmptyWindowIsRefused) {
    pair_found(1.0, 1.0, 35, 0, 0);
    context().interval_ = Interval{};
    EXPECT_THROW(DoubleStrikeState::instance().process(context()), EmptyIntervalEx);
    EXPECT_TRUE(context().records_.empty());
    EXPECT_EQ(context().residual_, samples_);
}

TEST_F(DoubleStrikeTest, UnknownOutcomesAreInvalid) {
    DoubleStrikeState& state = DoubleStrikeState::instance();
    for (int outcome : {-1, 3}) {
        state.outcome_ = outcome;
        EXPECT_THROW(state.next(), InvalidStateEx) << outcome;
    }
}

}  // namespace
