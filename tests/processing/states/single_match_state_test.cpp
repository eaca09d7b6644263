// The single-match state: which templates are candidates for a peak, the
// order of the five attempts, the accepted and the unmatched record, the
// values left in the context, and whole segments through the state machine.
#include "processing/states/single_match_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state.h"
#include "processing/states/state_machine.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"

using namespace state_test;

namespace {

constexpr int kStart = 100000;  // absolute start of the test segment
constexpr int kNumber = 7;      // its number
constexpr int kLength = 60;

// Two three-sample units that differ only in the sign of channel 1.
const MultiChannelSignal U = {{1, 4, 1}, {0, 4, 0}};
const MultiChannelSignal V = {{1, 4, 1}, {0, -4, 0}};

MultiChannelSignal scaled(const MultiChannelSignal& x, double f) {
    MultiChannelSignal y = x;
    for (auto& channel : y)
        for (double& v : channel) v *= f;
    return y;
}

// A template built by hand so that every distance and fit below can be
// worked out on paper: its short template is the whole shape, the hazard is
// off (the score is the normalised residual energy alone, since the fixture's
// length bias is 0), it last fired at the peak of the test segment in an
// earlier segment, and it is established (three firings).
MotorUnitTemplate hand_template(int id, const MultiChannelSignal& shape) {
    MotorUnitTemplate t;
    t.id_ = id;
    t.shape_ = shape;
    t.short_template_ = shape;
    const int n = static_cast<int>(shape[0].size());
    t.support_intervals_.assign(shape.size(), Interval{0, n - 1, false});
    t.short_energy_ = energy(shape);
    t.shape_energy_ = energy(shape);
    t.shape_abs_peaks_.clear();
    for (const auto& channel : shape) {
        int best = 0;
        for (int i = 1; i < n; ++i)
            if (std::fabs(channel[i]) > std::fabs(channel[best])) best = i;
        t.shape_abs_peaks_.push_back(best);
    }
    t.hazard_disabled_ = true;
    t.firing_count_ = 3;
    t.last_firing_ = kStart + 20;
    t.segment_ = 2;
    t.scale_ = 5.0;  // so that an accepted fit shows
    t.fit_error_ = 5.0;
    return t;
}

Peak peak_at(int sample, int channel = 0, bool positive = true) {
    return Peak{channel, 4.0, sample, positive};
}

class SingleMatchTest : public StateTest {
protected:
    // Prepares a segment holding `x` (two channels of kLength samples) and
    // the peaks of a peak search.
    void start(const MultiChannelSignal& x, const std::vector<Peak>& peaks) {
        prepare(make_segment(x, kStart, kNumber, 2.0));
        context().peaks_ = peaks;
        context().peak_ = peaks[0];
        context().peak_count_ = 3;
    }

    MotorUnitTemplate& add(const MotorUnitTemplate& t) { return kb().templates_[t.id_] = t; }

    void set_k(double k1, double k2, double k3) {
        parameters().k1 = k1;
        parameters().k2 = k2;
        parameters().k3 = k3;
    }

    SingleMatchState& state() { return SingleMatchState::instance(); }

    const DetectionRecord& record() { return context().record_; }

    std::vector<int> candidate_ids() {
        std::vector<int> ids;
        for (const MatchEntry& e : record().candidates) ids.push_back(e.template_id);
        return ids;
    }
};

// ---- Candidate filters ----

TEST_F(SingleMatchTest, CandidateFilters) {
    struct Case {
        const char* name;
        std::int64_t since;   // absolute peak sample - last firing
        int firing_count;
        bool same_segment;    // the template was made or matched in this segment
        bool negate;          // unit and template of the opposite sign
        int peak_channel;
        bool peak_positive;
        double window;        // match_window_seconds
        int counted;          // candidates counted in attempt 1
        int evaluated;        // entries in all_candidates_
        int attempt;          // 0 unmatched; 1 matched as established, 3 as single-firing
    };
    const Case cases[] = {
        {"fired at the peak", 0, 3, false, false, 0, true, 5.0, 1, 1, 1},
        {"250000 samples before", 250000, 3, false, false, 0, true, 5.0, 1, 1, 1},
        {"250001 samples before", 250001, 3, false, false, 0, true, 5.0, 0, 0, 0},
        {"250000 samples after", -250000, 3, false, false, 0, true, 5.0, 1, 1, 1},
        {"250001 samples after", -250001, 3, false, false, 0, true, 5.0, 0, 0, 0},
        {"one-second window, inside", 50000, 3, false, false, 0, true, 1.0, 1, 1, 1},
        {"one-second window, outside", 50001, 3, false, false, 0, true, 1.0, 0, 0, 0},
        {"single-firing", 0, 1, false, false, 0, true, 5.0, 0, 1, 3},
        {"single-firing at the window edge", 250000, 1, false, false, 0, true, 5.0, 0, 1, 3},
        {"single-firing out of the window", 250001, 1, false, false, 0, true, 5.0, 0, 0, 0},
        {"no firing counted yet is established", 0, 0, false, false, 0, true, 5.0, 1, 1, 1},
        {"two firings", 0, 2, false, false, 0, true, 5.0, 1, 1, 1},
        {"same segment", 0, 3, true, false, 0, true, 5.0, 0, 0, 0},
        {"same segment, single-firing", 0, 1, true, false, 0, true, 5.0, 0, 0, 0},
        // Counted before the polarity test, so an opposite template still
        // counts.
        {"negative peak, positive template", 0, 3, false, false, 0, false, 5.0, 1, 0, 0},
        {"negative peak, positive single-firing", 0, 1, false, false, 0, false, 5.0, 0, 0, 0},
        {"positive peak, negative template", 0, 3, false, true, 0, true, 5.0, 1, 0, 0},
        {"negative peak, negative template", 0, 3, false, true, 0, false, 5.0, 1, 1, 1},
        // Channel 1 of U is positive, of -U negative: the sign is read on the
        // peak's channel.
        {"channel 1 positive", 0, 3, false, false, 1, true, 5.0, 1, 1, 1},
        {"channel 1 negative peak", 0, 3, false, false, 1, false, 5.0, 1, 0, 0},
        {"channel 1 of -U", 0, 3, false, true, 1, false, 5.0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MultiChannelSignal unit = c.negate ? scaled(U, -1.0) : U;
        MultiChannelSignal x = zeros(2, kLength);
        put(x, 0, 19, unit[0]);
        put(x, 1, 19, unit[1]);
        kb().templates_.clear();
        set_k(0.3, 0.3, 0.3);
        parameters().match_window_seconds = c.window;
        start(x, {peak_at(20, c.peak_channel, c.peak_positive)});
        MotorUnitTemplate t = hand_template(4, unit);
        t.firing_count_ = c.firing_count;
        t.last_firing_ = static_cast<std::int32_t>(kStart + 20 - c.since);
        if (c.same_segment) t.segment_ = kNumber;
        add(t);

        state().process(context());

        EXPECT_EQ(state().candidate_count_, c.counted);
        EXPECT_EQ(state().all_candidates_.size(), static_cast<std::size_t>(c.evaluated));
        EXPECT_EQ(state().matched_, c.attempt != 0);
        // The candidate list is left only by a match among established
        // templates; the single-firing searches empty it.
        EXPECT_EQ(candidate_ids(), c.attempt == 1 ? std::vector<int>{4} : std::vector<int>{});
        EXPECT_EQ(record().template_id, c.attempt != 0 ? 4 : -1);
        EXPECT_EQ(record().class_code, c.attempt != 0 ? 3 : 5);
        if (c.attempt != 0) {
            EXPECT_EQ(record().time, kStart + 20);
        }
    }
}

// A template whose distance is exactly the limit max(k1, k2)^2 is fitted in
// the first attempt; one just beyond it only in the relaxed fifth.
TEST_F(SingleMatchTest, TheDistanceLimitIsInclusive) {
    // Template {0, 4, 0} on channel 0 (energy 16); the data is 0.75 of it
    // plus 1 on three samples where the template is 0: residual energy 4, so
    // the distance is 4 / 16 = 0.25, the scale 0.75 and the squared error
    // 12 / 16 - 0.5625 = 0.1875, all exact.
    const MultiChannelSignal shape = {{0, 4, 0}, {0, 0, 0}};
    MultiChannelSignal x = zeros(2, kLength);
    put(x, 0, 19, {1, 3, 1});
    put(x, 1, 20, {1});
    struct Case {
        double k1, k2;
        bool first_attempt;
    };
    const Case cases[] = {
        {0.5, 0.5, true},
        {0.5, 0.45, true},   // the limit is the larger of the two
        {0.45, 0.5, true},
        {0.4999, 0.4999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.k1 << " " << c.k2);
        kb().templates_.clear();
        add(hand_template(0, shape));
        set_k(c.k1, c.k2, 0.6);
        start(x, {peak_at(20)});
        state().process(context());

        ASSERT_TRUE(state().matched_);
        ASSERT_EQ(state().all_candidates_.size(), 1u);
        EXPECT_EQ(state().all_candidates_.begin()->second.distance, 0.25);
        EXPECT_EQ(state().limit_, std::max(c.k1, c.k2) * std::max(c.k1, c.k2));
        if (c.first_attempt) {
            ASSERT_EQ(record().candidates.size(), 1u);
            EXPECT_EQ(record().candidates[0].template_id, 0);
            EXPECT_EQ(record().candidates[0].distance, 0.25);
            EXPECT_EQ(record().candidates[0].score, 0.25);
        } else {
            EXPECT_TRUE(record().candidates.empty());
        }
        EXPECT_EQ(record().scale, 0.75);
        EXPECT_EQ(record().error, std::sqrt(0.1875));
    }
}

// ---- Attempt order ----

// U at sample 20 (the first peak) and V at sample 40 (the second). U does
// not fit V's data nor V U's (scale 8/34 at best), so each template fits at
// exactly one peak.
TEST_F(SingleMatchTest, AttemptsRunInOrderAndStopAtTheFirstFit) {
    MultiChannelSignal x = zeros(2, kLength);
    put(x, 0, 19, U[0]);
    put(x, 1, 19, U[1]);
    put(x, 0, 39, V[0]);
    put(x, 1, 39, V[1]);
    // Ids: 0 established U, 1 established V, 2 single-firing U, 3 single-firing V.
    struct Case {
        const char* name;
        std::vector<int> ids;
        bool two_peaks;
        bool matched;
        int template_id;  // the record's: the match, or the best-scoring candidate
        int position;
        std::vector<int> listed;  // the record's candidates
        std::size_t evaluated;    // entries of all_candidates_
    };
    const Case cases[] = {
        {"1: established at the first peak", {0, 1, 2, 3}, true, true, 0, 20, {0}, 2},
        {"2: established at the second peak", {1, 2, 3}, true, true, 1, 40, {1}, 2},
        {"2 needs a second peak; 3: single-firing at the first", {1, 2, 3}, false, true, 2, 20, {}, 3},
        {"3 before 4", {2, 3}, true, true, 2, 20, {}, 2},
        {"4: single-firing at the second peak", {3}, true, true, 3, 40, {}, 2},
        // V scores 51/34 at sample 19 on U; the equal scores keep the
        // established template (evaluated first) in front.
        {"4 needs a second peak; 5 fits nothing", {1, 3}, false, false, 1, 19, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb().templates_.clear();
        for (int id : c.ids) {
            MotorUnitTemplate t = hand_template(id, id % 2 == 0 ? U : V);
            if (id >= 2) t.firing_count_ = 1;
            add(t);
        }
        set_k(0.3, 0.3, 0.3);
        std::vector<Peak> peaks = {peak_at(20)};
        if (c.two_peaks) peaks.push_back(peak_at(40));
        start(x, peaks);
        state().process(context());

        EXPECT_EQ(state().matched_, c.matched);
        EXPECT_EQ(record().class_code, c.matched ? 3 : 5);
        EXPECT_EQ(record().template_id, c.template_id);
        EXPECT_EQ(state().position_, c.position);
        EXPECT_EQ(context().match_position_, c.position);
        EXPECT_EQ(candidate_ids(), c.listed);
        EXPECT_EQ(state().all_candidates_.size(), c.evaluated);
        EXPECT_EQ(record().time, kStart + c.position);
        if (c.matched) {
            EXPECT_EQ(record().scale, 1.0);
            EXPECT_EQ(record().error, 0.0);
            EXPECT_FALSE(record().uncertain);
        }
    }
}

// The fifth attempt fits every candidate, however distant, with the
// thresholds k1 x a, k2 x b and max(a, b) x k3.
TEST_F(SingleMatchTest, TheRelaxedAttemptWidensEachThreshold) {
    // Template U / 0.68 on data U: scale 0.68 (|a - 1| = 0.32), error 0,
    // distance 0.32^2 = 0.1024. Template U on U with 1.32 added to channel 1
    // beside its peak: scale 1, squared error 2 x 1.32^2 / 34, error 0.3201,
    // distance the squared error.
    const double h = 1.32;
    const double side_error = std::sqrt(2 * h * h / 34);
    struct Case {
        const char* name;
        bool side;  // the error case rather than the scale case
        double k1, k2, k3;
        double a, b;  // relaxed_scale_factor, relaxed_error_factor
        bool matched;
        bool first_attempt;  // within the limit and accepted at once
    };
    const Case cases[] = {
        {"scale: too far for 1-4, 1.2 x k1 fits", false, 0.3, 0.3, 0.3, 1.2, 1.2, true, false},
        {"scale: within the limit, 1.2 x k3 fits", false, 1.0, 1.0, 0.3, 1.2, 1.2, true, false},
        {"scale: 1.2 x k3 still too small", false, 0.3, 0.3, 0.25, 1.2, 1.2, false, false},
        {"scale: k1 x a", false, 0.3, 0.3, 0.5, 1.1, 1.0, true, false},
        {"scale: k1 is not widened by b", false, 0.3, 0.3, 0.5, 1.0, 1.1, false, false},
        {"scale: fits in attempt 1", false, 0.35, 0.35, 0.5, 1.0, 1.0, true, true},
        {"error: k2 x b", true, 0.3, 0.3, 0.5, 1.0, 1.1, true, false},
        {"error: k2 is not widened by a", true, 0.3, 0.3, 0.5, 1.1, 1.0, false, false},
        {"error: max(a, b) x k3", true, 0.3, 0.3, 0.3, 1.0, 1.1, true, false},
        {"error: no widening", true, 0.3, 0.3, 0.3, 1.0, 1.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelSignal x = zeros(2, kLength);
        put(x, 0, 19, U[0]);
        put(x, 1, 19, U[1]);
        if (c.side) put(x, 1, 19, {h, 0, h});
        kb().templates_.clear();
        add(hand_template(0, c.side ? U : scaled(U, 1.0 / 0.68)));
        set_k(c.k1, c.k2, c.k3);
        parameters().relaxed_scale_factor = c.a;
        parameters().relaxed_error_factor = c.b;
        start(x, {peak_at(20)});
        state().process(context());

        EXPECT_EQ(state().matched_, c.matched);
        EXPECT_EQ(record().candidates.size(), c.first_attempt ? 1u : 0u);
        ASSERT_EQ(state().all_candidates_.size(), 1u);  // the fit used a copy
        EXPECT_EQ(state().all_candidates_.begin()->second.position, 20);
        if (c.side) {
            EXPECT_NEAR(record().scale, 1.0, 1e-12);
            EXPECT_NEAR(record().error, side_error, 1e-12);
        } else {
            EXPECT_NEAR(record().scale, 0.68, 1e-12);
            EXPECT_NEAR(record().error, 0.0, 1e-6);
        }
        EXPECT_EQ(record().class_code, c.matched ? 3 : 5);
        EXPECT_EQ(record().fit_kind, c.matched ? 2 : 0);
        EXPECT_EQ(kb().templates_.at(0).segment_, c.matched ? kNumber : 2);
    }
}

// ---- The accepted record ----

TEST_F(SingleMatchTest, AnAcceptedFitMakesAClassThreeRecordAtTheTemplatesPeak) {
    // Channel 0 peaks at `ch0_peak` (3); channel 1's 9 is the template's
    // strongest sample, `offset` samples from it. Where the 9 falls outside
    // the segment the window reads 0 there: scale 9 / 90, error
    // sqrt(9 / 90 - 0.01) = 0.3, and the time is held inside the segment.
    const MultiChannelSignal late = {{0, 3, 0, 0, 0}, {0, 0, 0, 0, 9}};   // offset +3
    const MultiChannelSignal early = {{0, 0, 0, 0, 3}, {9, 0, 0, 0, 0}};  // offset -4
    struct Case {
        const char* name;
        bool is_late;
        int peak;
        int time;  // relative to the segment start
        double scale, error;
    };
    const Case cases[] = {
        {"late, inside", true, 10, 13, 1.0, 0.0},
        {"late, at the last sample", true, 56, 59, 1.0, 0.0},
        {"late, one past the end", true, 57, 59, 0.1, 0.3},
        {"late, peak on the last sample", true, 59, 59, 0.1, 0.3},
        {"early, inside", false, 10, 6, 1.0, 0.0},
        {"early, at the start", false, 4, 0, 1.0, 0.0},
        {"early, before the start", false, 2, 0, 0.1, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MultiChannelSignal& shape = c.is_late ? late : early;
        const int offset = c.is_late ? 3 : -4;
        MultiChannelSignal x = zeros(2, kLength);
        x[0][c.peak] = 3;
        if (c.peak + offset >= 0 && c.peak + offset < kLength) x[1][c.peak + offset] = 9;
        kb().templates_.clear();
        add(hand_template(6, shape));
        set_k(10, 10, 10);
        context().several_candidates_ = true;
        start(x, {peak_at(c.peak)});
        state().process(context());

        ASSERT_TRUE(state().matched_);
        const DetectionRecord& r = record();
        EXPECT_EQ(r.class_code, 3);
        EXPECT_EQ(r.fit_kind, 2);
        EXPECT_EQ(r.template_id, 6);
        EXPECT_EQ(r.channel, 0);
        EXPECT_EQ(r.time, kStart + c.time);
        EXPECT_NEAR(r.scale, c.scale, 1e-12);
        EXPECT_NEAR(r.error, c.error, 1e-12);
        EXPECT_EQ(r.explained_energy, r.scale * r.scale * 90.0);
        EXPECT_EQ(r.segment, kNumber);
        EXPECT_EQ(r.interval_first, kStart);
        EXPECT_EQ(r.interval_last, kStart + kLength - 1);
        EXPECT_EQ(r.peak_number, 3);
        EXPECT_EQ(r.acceptance, -1.0);
        EXPECT_EQ(r.distance, -1.0);
        EXPECT_FALSE(r.uncertain);
        EXPECT_TRUE(r.reason_codes.empty());

        const MotorUnitTemplate& t = kb().templates_.at(6);
        EXPECT_EQ(t.segment_, kNumber);
        EXPECT_EQ(t.scale_, r.scale);
        EXPECT_EQ(t.fit_error_, r.error);
        EXPECT_EQ(context().template_.id_, 6);
        EXPECT_EQ(context().template_.segment_, kNumber);
        EXPECT_EQ(context().template_.scale_, r.scale);
        EXPECT_EQ(context().match_position_, c.peak);
        EXPECT_EQ(context().match_channel_, 0);
        EXPECT_FALSE(context().several_candidates_);  // one candidate
        EXPECT_EQ(state().next()->id(), UPDATE_CCT_STATISTICS_STATE);
    }
}

// Candidates are fitted in ascending score, equal scores in id order; the
// first accepted one is taken and every later one is fitted too.
TEST_F(SingleMatchTest, ALaterFittingCandidateMakesTheMatchUncertain) {
    // On data U: 1.1 U fits with scale 1/1.1 at distance 0.01/1.21; 1.4 U
    // lies within the limit (0.16/1.96) but its scale 1/1.4 misses k1 = 0.2.
    struct Case {
        const char* name;
        std::vector<double> factors;  // template id i is factors[i] x U
        int accepted;
        bool uncertain;
        std::vector<int> listed;  // in id order, as searched
    };
    const Case cases[] = {
        {"exact first", {1.0, 1.1}, 0, true, {0, 1}},
        {"exact second", {1.1, 1.0}, 1, true, {0, 1}},
        {"equal scores: lower id", {1.0, 1.0}, 0, true, {0, 1}},
        {"later one fitted but refused", {1.4, 1.0}, 1, false, {0, 1}},
        {"alone", {1.0}, 0, false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelSignal x = zeros(2, kLength);
        put(x, 0, 19, U[0]);
        put(x, 1, 19, U[1]);
        kb().templates_.clear();
        for (std::size_t i = 0; i < c.factors.size(); ++i)
            add(hand_template(static_cast<int>(i), scaled(U, c.factors[i])));
        set_k(0.2, 0.3, 0.3);
        start(x, {peak_at(20)});
        state().process(context());

        ASSERT_TRUE(state().matched_);
        EXPECT_EQ(record().template_id, c.accepted);
        EXPECT_EQ(record().uncertain, c.uncertain);
        EXPECT_EQ(candidate_ids(), c.listed);
        EXPECT_EQ(context().several_candidates_, c.factors.size() >= 2);
        EXPECT_NEAR(record().scale, 1.0 / c.factors[static_cast<std::size_t>(c.accepted)], 1e-12);
        // Every accepted fit leaves its scale and error in its template; a
        // refused one leaves the template alone.
        for (std::size_t i = 0; i < c.factors.size(); ++i) {
            const MotorUnitTemplate& t = kb().templates_.at(static_cast<int>(i));
            const double s = 1.0 / c.factors[i];
            if (std::fabs(s - 1.0) < 0.2) {
                EXPECT_NEAR(t.scale_, s, 1e-12) << i;
                EXPECT_NEAR(t.fit_error_, 0.0, 1e-6) << i;
            } else {
                EXPECT_EQ(t.scale_, 5.0) << i;
                EXPECT_EQ(t.fit_error_, 5.0) << i;
            }
            // Only the taken one is marked as matched in this segment.
            EXPECT_EQ(t.segment_, static_cast<int>(i) == c.accepted ? kNumber : 2) << i;
        }
    }
}

// ---- Unmatched peaks ----

TEST_F(SingleMatchTest, AnUnmatchedPeakNamesTheLowestScoringCandidate) {
    // On data U, with k = 0.3 nothing fits. V (ids 0 and 2) scores 51/34 at
    // position 19. W (id 5) scores 45/55 at 20 and peaks on channel 1 two
    // samples after its channel-0 peak; its fit there: scale 22/55, squared
    // error 34/55 - 0.16.
    const MultiChannelSignal W = {{1, 4, 1, 0}, {0, 1, 0, 6}};
    struct Case {
        const char* name;
        std::vector<std::pair<int, MultiChannelSignal>> templates;
        int id;
        int position;
        int time;
        double scale, squared_error;
    };
    const Case cases[] = {
        {"the lowest score, not the lowest id", {{0, V}, {5, W}}, 5, 20, 22, 22.0 / 55, 34.0 / 55 - 0.16},
        {"equal scores: the first evaluated", {{0, V}, {2, V}}, 0, 19, 19, 8.0 / 34,
         33.0 / 34 - (8.0 / 34) * (8.0 / 34)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiChannelSignal x = zeros(2, kLength);
        put(x, 0, 19, U[0]);
        put(x, 1, 19, U[1]);
        kb().templates_.clear();
        for (const auto& [id, shape] : c.templates) add(hand_template(id, shape));
        set_k(0.3, 0.3, 0.3);
        start(x, {peak_at(20)});
        state().process(context());

        EXPECT_FALSE(state().matched_);
        const DetectionRecord& r = record();
        EXPECT_EQ(r.class_code, 5);
        EXPECT_EQ(r.fit_kind, 0);
        EXPECT_EQ(r.template_id, c.id);
        EXPECT_EQ(r.time, kStart + c.time);
        EXPECT_EQ(r.channel, 0);
        EXPECT_NEAR(r.scale, c.scale, 1e-12);
        EXPECT_NEAR(r.error, std::sqrt(c.squared_error), 1e-12);
        EXPECT_EQ(r.explained_energy, -1.0);
        EXPECT_FALSE(r.uncertain);
        EXPECT_EQ(context().match_position_, c.position);
        EXPECT_EQ(context().match_channel_, 0);
        // The scale-and-error fit is never accepted, so no template changes.
        for (const auto& [id, shape] : c.templates) {
            EXPECT_EQ(kb().templates_.at(id).scale_, 5.0) << id;
            EXPECT_EQ(kb().templates_.at(id).segment_, 2) << id;
        }
        EXPECT_EQ(state().next()->id(), CLASSIFY_BY_ENERGY_STATE);
    }
}

TEST_F(SingleMatchTest, WithoutTemplatesTheRecordIsClassTwoAndTheContextKeepsItsValues) {
    MultiChannelSignal x = zeros(2, kLength);
    put(x, 1, 29, {1, -5, 1});
    context().several_candidates_ = true;
    context().reference_energy_ = 12.5;
    context().match_position_ = 44;
    context().match_channel_ = 0;
    start(x, {peak_at(30, 1, false), peak_at(33, 1, false)});
    state().process(context());

    EXPECT_FALSE(state().matched_);
    const DetectionRecord& r = record();
    EXPECT_EQ(r.class_code, 2);
    EXPECT_EQ(r.template_id, -1);
    EXPECT_EQ(r.time, -1);
    EXPECT_EQ(r.fit_kind, 0);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.segment, kNumber);
    EXPECT_EQ(r.interval_first, kStart);
    EXPECT_EQ(r.interval_last, kStart + kLength - 1);
    EXPECT_EQ(r.peak_number, 3);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.error, 0.0);
    EXPECT_TRUE(context().several_candidates_);
    EXPECT_EQ(context().reference_energy_, 12.5);
    EXPECT_EQ(context().match_position_, 44);
    EXPECT_EQ(context().match_channel_, 0);
    EXPECT_EQ(state().next()->id(), CLASSIFY_BY_ENERGY_STATE);
}

TEST_F(SingleMatchTest, CandidatesAreCountedAndTheReferenceTakenInTheFirstAttemptOnly) {
    // Data U at both peaks; the templates are all V or -V, so none fits.
    MultiChannelSignal x = zeros(2, kLength);
    put(x, 0, 19, U[0]);
    put(x, 1, 19, U[1]);
    put(x, 0, 39, U[0]);
    put(x, 1, 39, U[1]);
    struct Spec {
        int id;
        bool negate;  // opposite polarity: still counted
        int firing_count;
        bool updated;
        double shape_energy;
        bool same_segment;
        bool far;  // last fired out of the window
    };
    const Spec specs[] = {
        {0, true, 3, true, 50.0, false, false},    // counted, reference
        {1, false, 3, false, 80.0, false, false},  // counted, never updated
        {2, false, 1, true, 100.0, false, false},  // single-firing
        {3, false, 3, true, 200.0, true, false},   // matched in this segment
        {4, false, 3, true, 300.0, false, true},   // out of the window
        {5, false, 3, true, 40.0, false, false},   // counted, smaller
    };
    struct Case {
        std::vector<int> ids;
        int counted;
        double reference;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, 3, 50.0},
        {{0, 2, 3, 4}, 1, 50.0},
        {{1}, 1, -1.0},
        {{2, 3, 4}, 0, -1.0},
        {{5, 1}, 2, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        kb().templates_.clear();
        for (int id : c.ids) {
            const Spec& s = specs[id];
            MotorUnitTemplate t = hand_template(id, s.negate ? scaled(V, -1.0) : V);
            t.firing_count_ = s.firing_count;
            t.updated_ = s.updated;
            t.shape_energy_ = s.shape_energy;
            if (s.same_segment) t.segment_ = kNumber;
            if (s.far) t.last_firing_ = kStart + 20 - 250001;
            add(t);
        }
        set_k(0.3, 0.3, 0.3);
        context().several_candidates_ = !(c.counted >= 2);
        context().reference_energy_ = 999.0;
        start(x, {peak_at(20), peak_at(40)});
        state().process(context());

        EXPECT_FALSE(state().matched_);
        EXPECT_EQ(state().candidate_count_, c.counted);
        EXPECT_EQ(context().several_candidates_, c.counted >= 2);
        EXPECT_EQ(context().reference_energy_, c.reference);
    }
}

TEST_F(SingleMatchTest, NoCandidateGivesANamelessRecordAndKeepsTheLastPosition) {
    MultiChannelSignal x = zeros(2, kLength);
    put(x, 0, 19, U[0]);
    put(x, 1, 19, U[1]);
    add(hand_template(0, U));
    add(hand_template(1, scaled(U, 1.1)));
    set_k(0.3, 0.3, 0.3);
    start(x, {peak_at(20)});
    state().process(context());
    ASSERT_TRUE(state().matched_);
    ASSERT_TRUE(record().uncertain);

    // The next peak of the same segment: the matched template is out now;
    // take the other one out as well, so that no template is left.
    kb().templates_.at(1).segment_ = kNumber;
    context().peaks_ = {peak_at(45, 1, false), peak_at(47, 1, false)};
    context().peak_count_ = 4;
    context().several_candidates_ = true;
    context().reference_energy_ = 9.0;
    state().process(context());

    EXPECT_FALSE(state().matched_);
    EXPECT_TRUE(state().all_candidates_.empty());
    const DetectionRecord& r = record();
    EXPECT_EQ(r.class_code, 5);
    EXPECT_EQ(r.fit_kind, 0);
    EXPECT_EQ(r.template_id, -1);
    EXPECT_EQ(r.time, kStart + 45);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.error, 0.0);
    EXPECT_EQ(r.explained_energy, -1.0);
    EXPECT_EQ(r.peak_number, 4);
    EXPECT_FALSE(r.uncertain);
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_FALSE(context().several_candidates_);
    EXPECT_EQ(context().reference_energy_, -1.0);
    // Nothing gave a new position: the context gets the previous visit's.
    EXPECT_EQ(context().match_position_, 20);
    EXPECT_EQ(context().match_channel_, 0);
}

TEST_F(SingleMatchTest, AVisitNeedsASegmentAndAPeak) {
    add(hand_template(0, U));
    start(zeros(2, kLength), {peak_at(20)});
    context().peaks_.clear();
    EXPECT_THROW(state().process(context()), InvalidStateEx);
    context().peaks_ = {peak_at(20)};
    context().segment_ = nullptr;
    EXPECT_THROW(state().process(context()), NullPointerEx);
}

// ---- Whole segments through the state machine ----

// One unit on two channels, 15 samples around its peak (channel 0, sample 0
// of the pattern, 9.68); channel 1 is smaller and negative.
MultiChannelSignal unit_pattern() {
    MultiChannelSignal u(2, std::vector<double>(15, 0.0));
    for (int k = -7; k <= 7; ++k) {
        u[0][k + 7] = 10.0 * std::exp(-k * k / 4.0) - 3.0 * std::exp(-(k - 3) * (k - 3) / 4.0);
        u[1][k + 7] = -6.0 * std::exp(-(k + 1) * (k + 1) / 6.0);
    }
    return u;
}

// A small deterministic generator, the same on every platform.
struct Lcg {
    std::uint32_t state;
    double uniform() {  // in [-1, 1)
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
    }
};

TEST_F(SingleMatchTest, OneUnitFiringOnceInEachOfTenSegments) {
    const MultiChannelSignal u = unit_pattern();
    for (double noise : {0.0, 0.2}) {
        SCOPED_TRACE(::testing::Message() << "noise " << noise);
        kb().templates_.clear();
        NEXT_TEMPLATE_ID = 0;
        renew_context();
        Lcg random{12345u};
        std::vector<int> truth;
        int start = 20000;
        for (int s = 0; s < 10; ++s) {
            const int length = 2500 + (s * 331) % 900;
            const int at = 300 + (s * 613) % (length - 600);  // the unit's peak in the segment
            MultiChannelSignal x = zeros(2, length);
            for (auto& channel : x)
                for (double& v : channel) v = noise * random.uniform();
            put(x, 0, at - 7, u[0]);
            put(x, 1, at - 7, u[1]);
            run_state_machine(context(), make_segment(x, start, s + 1, 2.0));
            truth.push_back(start + at);
            start += length + 400 + (s * 97) % 700;
        }

        ASSERT_EQ(kb().templates_.size(), 1u);
        const std::vector<DetectionRecord>& records = context().results_->records_;
        ASSERT_EQ(records.size(), 10u);
        for (int s = 0; s < 10; ++s) {
            const DetectionRecord& r = records[static_cast<std::size_t>(s)];
            SCOPED_TRACE(::testing::Message() << "segment " << s + 1);
            EXPECT_EQ(r.template_id, 0);
            EXPECT_EQ(r.segment, s + 1);
            if (s == 0) {
                EXPECT_EQ(r.class_code, 2);
            } else {
                EXPECT_TRUE(r.class_code == 0 || r.class_code == 3) << r.class_code;
                EXPECT_EQ(r.fit_kind, 2);
                EXPECT_NEAR(r.scale, 1.0, noise == 0.0 ? 1e-9 : 0.1);
            }
            if (noise == 0.0) {
                EXPECT_EQ(r.time, truth[static_cast<std::size_t>(s)]);
            } else {
                EXPECT_LE(std::abs(r.time - truth[static_cast<std::size_t>(s)]), 1);
            }
        }
        const MotorUnitTemplate& t = kb().templates_.at(0);
        EXPECT_EQ(t.segment_, 10);
        EXPECT_EQ(t.firing_count_, 10);
    }
}

}  // namespace
