// The states that make, update and subtract templates and store a
// segment's records.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/states/create_cct_state.h"
#include "processing/states/find_peak_state.h"
#include "processing/states/state_machine.h"
#include "processing/states/store_detection_state.h"
#include "processing/states/store_results_state.h"
#include "processing/states/subtract_ccti_and_energy_check_state.h"
#include "processing/templates/template_trail.h"
#include "processing/states/update_cct_state.h"
#include "processing/states/update_cct_statistics_state.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"

using namespace state_test;

namespace {

// A firing around sample 20 of a 40-sample segment; with the fixture's
// template parameters a template made from it spans samples 14 to 26 with
// its peak at index 6 on both channels.
MultiChannelSignal firing() {
    // The same firing as lone_firing(40) in the driver tests.
    MultiChannelSignal x = zeros(2, 40);
    put(x, 0, 18, {1, 4, 9, 4, 1});
    put(x, 1, 18, {0.5, 2, -3, 2, 0.5});
    put(x, 1, 2, {0.3});
    return x;
}

MultiChannelSignal scaled(const MultiChannelSignal& x, double s) {
    // A copy with every sample multiplied by s; the input is left untouched.
    MultiChannelSignal y = x;
    for (auto& channel : y) {
        for (double& v : channel) v *= s;
    }
    return y;
}

// ---- CreateCCTState ----

class CreateCCTTest : public StateTest {};

TEST_F(CreateCCTTest, ANewTemplateIsSubtractedWholeWhateverTheRecordSaid) {
    struct Case {
        const char* name;
        int fit_kind;
        double scale;
    };
    // A failed double strike leaves a fitted record with the first
    // template's scale behind.
    const Case cases[] = {
        {"unfitted record", 0, 1.0},
        {"double strike below 1", 2, 0.5},
        {"double strike above 1", 2, 1.7},
    };
    // Each case starts from a fresh context, an empty template map and id counter 0, so the
    // template made is always id 0.
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        NEXT_TEMPLATE_ID = 0;
        const MultiChannelSignal x = firing();
        prepare(make_segment(x, 1000, 3, 2.0));
        // The peak search sets context().peak_ to this firing's peak, which the create state works
        // from.
        FindPeakState::instance().process(context());
        // The record is replaced so the case can plant its fit_kind, scale and error before the
        // create state runs.
        context().record_ = DetectionRecord();
        context().record_.fit_kind = c.fit_kind;
        context().record_.scale = c.scale;
        context().record_.error = 0.25;

        // The create state forces fit_kind to 0 but leaves scale and error as they were. It sets
        // the class, reason, acceptance, distance and time of a new template.
        CreateCCTState::instance().process(context());
        const DetectionRecord& r = context().record_;
        EXPECT_EQ(r.fit_kind, 0) << c.name;
        EXPECT_EQ(r.scale, c.scale) << c.name;  // left as it was
        EXPECT_EQ(r.error, 0.25) << c.name;
        EXPECT_EQ(r.class_code, 2) << c.name;
        EXPECT_EQ(r.reason_codes, std::set<int>{5}) << c.name;
        EXPECT_EQ(r.acceptance, 1.0) << c.name;
        EXPECT_EQ(r.distance, 0.0) << c.name;
        EXPECT_EQ(r.time, 1020) << c.name;

        // With fit_kind 0 the subtraction uses scale 1 (see SubtractTest), so the whole firing
        // goes even when the record still says 0.5 or 1.7.
        SubtractCCTIAndEnergyCheckState::instance().process(context());
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 14; i <= 26; ++i) EXPECT_EQ(context().residual_[ch][i], 0.0) << c.name << " " << i;
        }
        EXPECT_EQ(context().residual_[1][2], 0.3) << c.name;
        ASSERT_EQ(context().records_.size(), 1u) << c.name;
        EXPECT_EQ(context().records_[0].template_id, 0) << c.name;
    }
}

TEST_F(CreateCCTTest, TheTemplateGoesToTheContextTheRunAndTheTrail) {
    // The id counter decides the new template's id; here 7.
    NEXT_TEMPLATE_ID = 7;
    prepare(make_segment(firing(), 1000, 3, 2.0));
    FindPeakState::instance().process(context());
    // The second search raises the peak count to 2, and that count becomes the template's
    // peak_number_.
    FindPeakState::instance().process(context());  // the peak count is 2
    // A skip count left on the context's template must not reach the new template; both copies
    // must show 0.
    context().template_.skipped_updates_ = 4;

    CreateCCTState::instance().process(context());
    ASSERT_EQ(kb().templates_.count(7), 1u);
    const MotorUnitTemplate& t = kb().templates_.at(7);
    EXPECT_EQ(t.peak_number_, 2);
    EXPECT_EQ(t.skipped_updates_, 0);
    EXPECT_EQ(t.segment_, 3);
    EXPECT_EQ(context().template_.id_, 7);
    EXPECT_EQ(context().template_.shape_, t.shape_);
    EXPECT_EQ(context().template_.skipped_updates_, 0);
    EXPECT_EQ(context().record_.template_id, 7);
    EXPECT_TRUE(context().record_.new_template);
    EXPECT_EQ(kb().template_trails_->version_count(7), 1u);
    EXPECT_EQ(context().match_position_, 20);
    EXPECT_EQ(context().match_channel_, 0);
    // Making one template advances the counter by exactly one.
    EXPECT_EQ(NEXT_TEMPLATE_ID, 8);
}

TEST_F(CreateCCTTest, WithoutATrailMapTheStateReportsAndStops) {
    prepare(make_segment(firing(), 1000, 3, 2.0));
    FindPeakState::instance().process(context());
    // The map is released before the pointer is cleared, so the fixture is not left holding a live
    // map it no longer points to.
    kb().template_trails_->release();
    kb().template_trails_ = nullptr;

    // Stderr is captured to compare the exact report the state prints before throwing.
    testing::internal::CaptureStderr();
    EXPECT_THROW(CreateCCTState::instance().process(context()), NullPointerEx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nFile: Results Line: 316\n");
    // Nothing is stored, so the null check comes before the template enters the map.
    EXPECT_TRUE(kb().templates_.empty());
}

// The record's time is where the new template's strongest sample lies,
// whichever channel the peak was taken on: channel 0 peaks (9) at sample 20,
// channel 1 (3) at sample 22. Taking the peak on channel 1 must still give
// 1000 + 20, not the peak's own sample 1022; the match fields follow the
// peak, and the subtraction there removes the firing whole.
TEST_F(CreateCCTTest, TheRecordTimeIsTheTemplatesPeakWhicheverChannelThePeakIsOn) {
    struct Case {
        const char* name;
        int channel;
        int sample;
    };
    const Case cases[] = {{"peak on the strongest channel", 0, 20}, {"peak on the other channel", 1, 22}};
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        NEXT_TEMPLATE_ID = 0;
        MultiChannelSignal x = zeros(2, 40);
        put(x, 0, 18, {1, 4, 9, 4, 1});
        put(x, 1, 20, {0.5, 2, 3, 2, 0.5});
        prepare(make_segment(x, 1000, 3, 2.0));
        // The peak is set by hand (channel, magnitude read from x, sample, positive) so that each
        // case can choose the channel.
        context().peak_ = Peak{c.channel, x[c.channel][c.sample], c.sample, true};
        context().record_ = DetectionRecord();

        CreateCCTState::instance().process(context());
        const MotorUnitTemplate& t = kb().templates_.at(0);
        // The two channels' peaks lie two samples apart in the shape.
        ASSERT_EQ(t.shape_abs_peaks_[1] - t.shape_abs_peaks_[0], 2) << c.name;
        EXPECT_EQ(context().record_.time, 1020) << c.name;
        EXPECT_EQ(context().match_channel_, c.channel) << c.name;
        EXPECT_EQ(context().match_position_, c.sample) << c.name;

        SubtractCCTIAndEnergyCheckState::instance().process(context());
        for (int ch = 0; ch < 2; ++ch) {
            // Subtracting at match position 22 on channel 1 still lines the shape up, clearing
            // both channels over the whole span.
            for (int i = t.shape_first_; i <= t.shape_last_; ++i) {
                EXPECT_EQ(context().residual_[ch][i], 0.0) << c.name << " " << ch << " " << i;
            }
        }
    }
}

// ---- UpdateCCTStatisticsState ----

// A hand-made template: shape energy 32 (26 on channel 0, 6 on channel 1),
// core energy 30, both channels peaking at shape index 2.
MotorUnitTemplate statistics_template() {
    // Before the update: last firing at 900, two firings so far, and the interval mean and
    // variance set; the test checks how these advance.
    MotorUnitTemplate t;
    t.id_ = 3;
    t.shape_ = {{1, 2, 4, 2, 1}, {0, 1, -2, 1, 0}};
    t.shape_abs_peaks_ = {2, 2};
    t.shape_energy_ = 32.0;
    t.core_template_ = {{2, 4, 2}, {1, -2, 1}};
    t.last_firing_ = 900;
    t.firing_count_ = 2;
    t.mean_ipi_ = 0.05;
    t.var_ipi_ = 0.0004;
    t.hazard_disabled_ = false;
    t.segment_ = 8;
    return t;
}

class StatisticsTest : public StateTest {};

// Each case sets the residual, the record's scale, the prior skip count, the ceiling, both
// certainty constants, the candidate count, a bound entry and the record time, then lists the
// expected distances, skip decision, reasons and stored time.
TEST_F(StatisticsTest, DistancesAcceptanceReasonsAndTheSkipDecision) {
    struct Case {
        const char* name;
        bool shape_in_residual;  // else the residual is zero
        double scale;
        int skipped;             // skipped_updates_ before
        double ceiling;
        double cert_k1, cert_k2;
        int candidates;
        bool bound;
        int time;
        // expected
        double d1, d;
        bool skip;
        std::set<int> reasons;
        int time_stored;
    };
    // Zero residual: d1 = 32/32, d2 = 30/32. The template itself at scale
    // 2: d1 = 32/128, d2 = 30/128.
    const double zd = 0.9375;
    // The skip rule as traced: skip when d exceeds the ceiling times an allowance of 1.0 up to
    // five prior skips, 1.2 at six and 1.4 at seven. For example, zd / 1.3 x 1.4 > zd keeps the
    // update, while zd / 1.5 x 1.4 < zd skips it. Reason 6 appears when acceptance is below 1. The
    // two-candidates-plus-bound case adds 2 and 3, and one candidate alone adds neither. Times are
    // clamped into 1000 to 1029.
    const Case cases[] = {
        {"above the ceiling", false, 1.0, 0, 0.9, 0.3, 1.0, 0, false, 1010, 1.0, zd, true, {}, 1010},
        {"at the ceiling", false, 1.0, 3, zd, 0.3, 1.0, 0, false, 1010, 1.0, zd, false, {}, 1010},
        {"fifth skip: no allowance yet", false, 1.0, 5, zd / 1.1, 0.3, 1.0, 0, false, 1010, 1.0, zd, true, {}, 1010},
        {"sixth skip: 1.2 x the ceiling", false, 1.0, 6, zd / 1.1, 0.3, 1.0, 0, false, 1010, 1.0, zd, false, {}, 1010},
        {"seventh skip: 1.4, kept", false, 1.0, 7, zd / 1.3, 0.3, 1.0, 0, false, 1010, 1.0, zd, false, {}, 1010},
        {"seventh skip: 1.4, skipped", false, 1.0, 7, zd / 1.5, 0.3, 1.0, 0, false, 1010, 1.0, zd, true, {}, 1010},
        // acc = d1 / k2^2 = 1.0 exactly: not inside, although d / k2^2 would be.
        {"acceptance from d1", false, 1.0, 0, 0.5, 0.3, 1.0, 0, false, 1010, 1.0, zd, true, {}, 1010},
        {"inside the ellipse", false, 1.0, 0, 0.5, 0.3, 1.1, 0, false, 1010, 1.0, zd, true, {6}, 1010},
        {"scaled match", true, 2.0, 0, 0.5, 2.0, 0.6, 0, false, 1010, 0.25, 0.234375, false, {6}, 1010},
        {"perfect match", true, 1.0, 2, 0.5, 0.3, 0.6, 0, false, 1010, 0.0, 0.0, false, {6}, 1010},
        {"two candidates and a bound", true, 1.0, 0, 0.5, 0.3, 0.6, 2, true, 1010, 0.0, 0.0, false, {2, 3, 6}, 1010},
        {"one candidate", true, 1.0, 0, 0.5, 0.3, 0.6, 1, false, 1010, 0.0, 0.0, false, {6}, 1010},
        {"before the segment", true, 1.0, 0, 0.5, 0.3, 0.6, 0, false, 990, 0.0, 0.0, false, {6}, 1000},
        {"after the segment", true, 1.0, 0, 0.5, 0.3, 0.6, 0, false, 1030, 0.0, 0.0, false, {6}, 1029},
        {"last sample", true, 1.0, 0, 0.5, 0.3, 0.6, 0, false, 1029, 0.0, 0.0, false, {6}, 1029},
    };
    // Each case reinstalls template 3 in a fresh context on a 30-sample segment starting at 1000,
    // segment 9.
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        kb().templates_[3] = statistics_template();
        MultiChannelSignal x = zeros(2, 30);
        if (c.shape_in_residual) {
            // The shape sits at 8 to 12, so its index 2 lands on match_position_ 10; with it
            // there, d is 0 at scale 1.
            put(x, 0, 8, {1, 2, 4, 2, 1});
            put(x, 1, 8, {0, 1, -2, 1, 0});
        }
        prepare(make_segment(x, 1000, 9, 1.0));
        // peak_count_ 4 becomes the template's peak_number_.
        context().peak_count_ = 4;
        context().match_position_ = 10;
        context().match_channel_ = 0;
        if (c.bound) context().peak_bound_[1][0] = 0.5;
        parameters().update_ceiling = c.ceiling;
        parameters().cert_k1 = c.cert_k1;
        parameters().cert_k2 = c.cert_k2;
        // The prior skip count is set on the stored template, which the state reads and rewrites.
        kb().templates_[3].skipped_updates_ = c.skipped;
        DetectionRecord r;
        r.template_id = 3;
        r.time = c.time;
        r.scale = c.scale;
        r.fit_kind = 2;
        r.class_code = 3;
        // Only the number of candidates matters here; the entries are default-constructed.
        r.candidates.resize(static_cast<std::size_t>(c.candidates));
        context().record_ = r;

        UpdateCCTStatisticsState::instance().process(context());
        const DetectionRecord& out = context().record_;
        const MotorUnitTemplate& t = kb().templates_.at(3);
        // For the scaled case: 0.25 / 0.36 + 1 / 4 = 0.944, which is below 1, hence reason 6.
        const double acceptance =
            c.d1 / (c.cert_k2 * c.cert_k2) + (c.scale - 1) * (c.scale - 1) / (c.cert_k1 * c.cert_k1);
        EXPECT_EQ(UpdateCCTStatisticsState::instance().skip_update_, c.skip) << c.name;
        // A skip leads to state 13, a kept update to state 14.
        EXPECT_EQ(UpdateCCTStatisticsState::instance().next()->id(), c.skip ? 13 : 14) << c.name;
        // A skip adds one to the count; a kept update resets it to 0.
        EXPECT_EQ(t.skipped_updates_, c.skip ? c.skipped + 1 : 0) << c.name;
        EXPECT_DOUBLE_EQ(out.residual_distance, c.d) << c.name;
        EXPECT_DOUBLE_EQ(out.distance, c.d) << c.name;
        EXPECT_DOUBLE_EQ(out.acceptance, acceptance) << c.name;
        EXPECT_EQ(out.scale_deviation, std::fabs(c.scale - 1)) << c.name;
        EXPECT_EQ(out.reason_codes, c.reasons) << c.name;
        // 990 is clamped up to the first sample 1000, and 1030 down to the last sample 1029.
        EXPECT_EQ(out.time, c.time_stored) << c.name;
        EXPECT_EQ(out.class_code, 3) << c.name;
        // The interval statistics took the stored time.
        EXPECT_EQ(t.last_firing_, c.time_stored) << c.name;
        // firing_count_ goes from 2 to 3, and segment 9 enters ipi_segments_.
        EXPECT_EQ(t.firing_count_, 3) << c.name;
        EXPECT_EQ(t.ipi_segments_.count(9), 1u) << c.name;
        EXPECT_EQ(t.peak_number_, 4) << c.name;
        // A skipped update still leaves a trail version.
        EXPECT_EQ(kb().template_trails_->version_count(3), c.skip ? 1u : 0u) << c.name;
    }
}

TEST_F(StatisticsTest, ARecordNamingAnUnknownTemplateIsRefused) {
    prepare(make_segment(zeros(2, 30), 1000, 9, 1.0));
    context().record_.template_id = 12;
    EXPECT_THROW(UpdateCCTStatisticsState::instance().process(context()), NotFoundEx);
    // The lookup fails without inserting an entry for id 12.
    EXPECT_TRUE(kb().templates_.empty());
}

// ---- UpdateCCTState and the subtraction after it ----

class UpdateTest : public StateTest {};

TEST_F(UpdateTest, TheFiringIsAveragedInAndTheOldShapeIsSubtracted) {
    struct Case {
        double reference_before;
        bool raised;
    };
    // A reference of -1 must be raised to the new shape energy; 1e9 must be kept.
    const Case cases[] = {{-1.0, true}, {1e9, false}};
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        const MultiChannelSignal x = firing();
        const DataSegment source(x, 1000, 3);
        // A template made directly from the firing, stored under its own id.
        const MotorUnitTemplate made(source);
        kb().templates_[made.id_] = made;

        // The same unit firing at twice the size in the next segment.
        prepare(make_segment(scaled(x, 2.0), 2000, 4, 1.0));
        context().template_ = made;  // the copy taken at the match
        context().reference_energy_ = c.reference_before;
        context().match_position_ = 20;
        context().match_channel_ = 0;
        DetectionRecord r;
        r.template_id = made.id_;
        r.class_code = 3;
        r.fit_kind = 2;
        r.scale = 1.0;
        r.time = 2020;
        context().record_ = r;

        // The update averages the new firing into the stored template and rewrites the record.
        UpdateCCTState::instance().process(context());
        const MotorUnitTemplate& t = kb().templates_.at(made.id_);
        // A successful update sets class code 0.
        EXPECT_EQ(context().record_.class_code, 0);
        EXPECT_TRUE(t.updated_);
        // Two segments averaged: the waveform is 1.5 times the firing.
        EXPECT_DOUBLE_EQ(t.shape_energy_, 2.25 * made.shape_energy_);
        // The reference energy only ever rises to the updated shape energy; a larger value stays.
        EXPECT_EQ(context().reference_energy_, c.raised ? t.shape_energy_ : c.reference_before);
        // The update writes one trail version.
        EXPECT_EQ(kb().template_trails_->version_count(made.id_), 1u);

        SubtractCCTIAndEnergyCheckState::instance().process(context());
        // The copy from before the update (1 x the firing) is removed, not
        // the updated shape (1.5 x).
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 40; ++i) {
                // Inside the span, 2 x firing minus the unscaled copy leaves 1 x firing; outside
                // it, 2 x firing is untouched.
                const double expected = (i >= 14 && i <= 26) ? 2.0 * x[ch][i] - x[ch][i] : 2.0 * x[ch][i];
                EXPECT_EQ(context().residual_[ch][i], expected) << ch << " " << i;
            }
        }
        // The envelope is the updated template's: a0 = 13.5 x 0.5 over 7
        // steps down from the peak.
        EXPECT_DOUBLE_EQ(context().peak_bound_[0][20], 6 * (6.75 / 7.0));
        // The subtraction stores the record for this segment.
        ASSERT_EQ(context().records_.size(), 1u);
        EXPECT_EQ(context().records_[0].class_code, 0);
    }
}

// ---- SubtractCCTIAndEnergyCheckState ----

class SubtractTest : public StateTest {};

TEST_F(SubtractTest, TheScaleFollowsTheFitKind) {
    struct Case {
        const char* name;
        int template_id;
        int fit_kind;
        double scale;
        double subtracted;  // -1: nothing happens
    };
    // fit_kind 0 subtracts at 1.0 whatever the scale says, fit_kind 2 uses the record's scale, and
    // template id -1 changes nothing.
    const Case cases[] = {
        {"unfitted: scale 1.0", 0, 0, 0.5, 1.0},
        {"fitted: its scale", 0, 2, 0.5, 0.5},
        {"fitted at 1.25", 0, 2, 1.25, 1.25},
        {"no template: left alone", -1, 2, 0.5, -1.0},
    };
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        NEXT_TEMPLATE_ID = 0;
        const MultiChannelSignal x = firing();
        const DataSegment source(x, 1000, 3);
        const MotorUnitTemplate made(source);
        kb().templates_[0] = made;
        prepare(make_segment(x, 1000, 3, 1.0));
        context().template_ = made;
        context().match_position_ = 20;
        context().match_channel_ = 0;
        // An earlier record at the same time 1020, tagged 99, checks where the new one is
        // inserted.
        DetectionRecord earlier;
        earlier.time = 1020;
        earlier.peak_number = 99;
        context().records_.push_back(earlier);
        DetectionRecord r;
        r.template_id = c.template_id;
        r.fit_kind = c.fit_kind;
        r.scale = c.scale;
        r.time = 1020;
        context().record_ = r;

        SubtractCCTIAndEnergyCheckState::instance().process(context());
        if (c.subtracted < 0) {
            // With no template, the residual, the bound and the record list stay as they were.
            EXPECT_EQ(context().residual_, x) << c.name;
            EXPECT_EQ(energy(context().peak_bound_), 0.0) << c.name;
            EXPECT_EQ(context().records_.size(), 1u) << c.name;
            continue;
        }
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 40; ++i) {
                // Inside the span the residual is x - s x for the chosen scale s.
                const double expected = (i >= 14 && i <= 26) ? x[ch][i] - c.subtracted * x[ch][i] : x[ch][i];
                EXPECT_EQ(context().residual_[ch][i], expected) << c.name << " " << ch << " " << i;
            }
        }
        // The envelope does not follow the scale: every case gets the same 6 x (4.5 / 7) at the
        // peak.
        EXPECT_DOUBLE_EQ(context().peak_bound_[0][20], 6 * (4.5 / 7.0)) << c.name;
        ASSERT_EQ(context().records_.size(), 2u) << c.name;
        // Equal times: the new record goes first.
        EXPECT_EQ(context().records_[0].template_id, 0) << c.name;
        EXPECT_EQ(context().records_[1].peak_number, 99) << c.name;
    }
}

// ---- Storing ----

class StoreTest : public StateTest {};

TEST_F(StoreTest, AnUnresolvedRecordIsKeptOnlyWhenItNamesATemplate) {
    // -1 names no template; 4 names one.
    for (const int id : {-1, 4}) {
        // The same context serves both passes, and the size checks hold only because prepare
        // empties records_.
        prepare(make_segment(zeros(2, 10), 0, 1, 1.0));
        DetectionRecord earlier;
        earlier.time = 50;
        earlier.class_code = 3;
        context().records_.push_back(earlier);
        DetectionRecord r;
        r.template_id = id;
        r.class_code = 7;
        r.time = 50;
        context().record_ = r;

        StoreDetectionState::instance().process(context());
        // With no template the record is not stored and keeps class 7. With a template its class
        // is rewritten to 5, and it goes ahead of the earlier record with the same time.
        if (id == -1) {
            EXPECT_EQ(context().record_.class_code, 7);
            EXPECT_EQ(context().records_.size(), 1u);
        } else {
            EXPECT_EQ(context().record_.class_code, 5);
            ASSERT_EQ(context().records_.size(), 2u);
            EXPECT_EQ(context().records_[0].template_id, 4);
            EXPECT_EQ(context().records_[0].class_code, 5);
        }
    }
}

TEST_F(StoreTest, TheSegmentsRecordsGoToTheResults) {
    prepare(make_segment(zeros(2, 10), 0, 1, 1.0));
    // Each record's time is one sample later than the last, so the stored order is the push order.
    const int classes[] = {2, 5, 0};
    for (int i = 0; i < 3; ++i) {
        DetectionRecord r;
        r.template_id = 10 + i;
        r.class_code = classes[i];
        r.time = 100 + i;
        context().records_.push_back(r);
    }
    StoreResultsState::instance().process(context());
    const Results& results = *context().results_;
    ASSERT_EQ(results.records_.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(results.records_[i].template_id, 10 + i);
    // Id 11, whose record has class 5, is stored in records_ but left out of template_ids.
    EXPECT_EQ(results.template_ids(), (std::set<std::int32_t>{10, 12}));
}

}  // namespace
