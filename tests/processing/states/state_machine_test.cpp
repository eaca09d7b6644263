// The frame of the per-segment state machine: the factory and its
// singletons, the transition table, the ordered insert, the bound envelope,
// the context and whole runs of the driver over small segments.
#include "processing/states/state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/states/classify_by_energy_state.h"
#include "processing/states/double_strike_state.h"
#include "processing/states/find_peak_state.h"
#include "processing/states/resolve_superposition_state.h"
#include "processing/states/single_match_state.h"
#include "processing/states/state.h"
#include "processing/templates/template_trail.h"
#include "processing/states/update_cct_statistics_state.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"

using namespace state_test;

namespace {

// ---- Factory and transition table ----

TEST(StateFactory, EveryIdGivesItsOwnSingleton) {
    for (int id = 0; id <= 15; ++id) {
        if (id == 6) continue;
        State* first = STATE_FACTORY->create(id);
        ASSERT_NE(first, nullptr) << id;
        EXPECT_EQ(first->id(), id);
        EXPECT_EQ(STATE_FACTORY->create(id), first) << id;
        EXPECT_EQ(first->is_end(), id == END_STATE) << id;
        // Comparing each id only with the lower ids covers every pair once without repeating a
        // check.
        for (int other = 0; other < id; ++other) {
            if (other == 6) continue;
            EXPECT_NE(STATE_FACTORY->create(other), first) << id << " " << other;
        }
    }
}

TEST(StateFactory, IdSixAndIdsOutOfRangeAreInvalid) {
    // -2147483647 - 1 yields the smallest int; the literal 2147483648 does not fit in an int, so
    // it cannot be negated directly.
    for (int id : {6, -1, 16, 100, -2147483647 - 1}) {
        EXPECT_THROW(STATE_FACTORY->create(id), InvalidStateEx) << id;
    }
}

// Sets the outcome that `process` would leave in a singleton.
struct Transition {
    // One row of the table: the state id, the value given to set_outcome, and the id that next()
    // must return.
    int state;
    int outcome;  // for the bool outcomes: 1 true, 0 false; ignored by the others
    int next;     // -1: InvalidStateEx
};

// The singletons keep whatever this writes across rows and tests. For the boolean fields any
// nonzero outcome means true, so outcome 1 on FIND_PEAK_STATE sets no_peaks_. States outside the
// switch have no outcome field here, and the value is ignored for them.
void set_outcome(int state, int outcome) {
    switch (state) {
        case CLASSIFY_BY_ENERGY_STATE:
            ClassifyByEnergyState::instance().outcome_ = outcome;
            break;
        case DOUBLE_STRIKE_STATE:
            DoubleStrikeState::instance().outcome_ = outcome;
            break;
        case FIND_PEAK_STATE:
            FindPeakState::instance().no_peaks_ = outcome != 0;
            break;
        case RESOLVE_SUPERPOSITION_STATE:
            ResolveSuperpositionState::instance().outcome_ = outcome;
            break;
        case SINGLE_MATCH_STATE:
            SingleMatchState::instance().matched_ = outcome != 0;
            break;
        case UPDATE_CCT_STATISTICS_STATE:
            UpdateCCTStatisticsState::instance().skip_update_ = outcome != 0;
            break;
        default:
            break;
    }
}

TEST(StateFactory, TransitionTable) {
    // Every id except 6 has at least one row. States with several branches list each outcome: 5
    // goes to 7 on 1 and to 9 on 0. Rows with next -1 check that unhandled outcomes such as 0, 5
    // or -1 on state 0 are refused.
    const Transition table[] = {
        {0, 1, 11}, {0, 2, 1}, {0, 3, 8}, {0, 4, 1}, {0, 0, -1}, {0, 5, -1}, {0, -1, -1},
        {1, 0, 13},
        {2, 0, 5},
        {3, 0, 5}, {3, 1, 11}, {3, 2, 1}, {3, 3, -1}, {3, -1, -1},
        {4, 0, 4},
        {5, 1, 7}, {5, 0, 9},
        {7, 0, 12},
        {8, 0, 1}, {8, 1, 11}, {8, 2, 3}, {8, 3, -1}, {8, -1, -1},
        {9, 1, 15}, {9, 0, 0},
        {10, 0, 2},
        {11, 0, 12},
        {12, 0, 4},
        {13, 0, 5},
        {14, 0, 13},
        {15, 1, 13}, {15, 0, 14},
    };
    // Each row sets its own state's outcome right before calling next(), so a value left by an
    // earlier row or test never decides the row.
    for (const Transition& t : table) {
        const std::string name = std::to_string(t.state) + " outcome " + std::to_string(t.outcome);
        set_outcome(t.state, t.outcome);
        State* state = STATE_FACTORY->create(t.state);
        if (t.next < 0) {
            EXPECT_THROW(state->next(), InvalidStateEx) << name;
        } else {
            State* next = state->next();
            EXPECT_EQ(next->id(), t.next) << name;
            // next() must hand back the factory's singleton, not a new object with the same id.
            EXPECT_EQ(next, STATE_FACTORY->create(t.next)) << name;
        }
    }
}

// ---- Ordered insert ----

TEST(InsertRecordSorted, EqualTimesGoBeforeEarlierRecords) {
    // The insertion index is kept in peak_number and serves as a tag, so the resulting order can
    // be read back.
    struct Case {
        std::vector<int> times;      // inserted in this order, tagged 0, 1, 2, ...
        std::vector<int> tag_order;  // tags in the resulting order
    };
    // Trace of the fifth case, {5, 3, 5, 3, 7, 5}: time 3 holds tags 3 then 1, time 5 holds 5, 2,
    // 0, and time 7 holds 4. Each group is ascending in time, and within a group the newest tag
    // comes first. The empty case checks that the loop inserts nothing.
    const Case cases[] = {
        {{}, {}},
        {{4}, {0}},
        {{1, 2, 3}, {0, 1, 2}},
        {{3, 2, 1}, {2, 1, 0}},
        {{5, 5, 5}, {2, 1, 0}},
        {{5, 3, 5, 3, 7, 5}, {3, 1, 5, 2, 0, 4}},
        {{-1, 0, -1}, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        // A fresh vector for each case, so the order depends only on that case's inserts.
        std::vector<DetectionRecord> records;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            DetectionRecord r;
            r.time = c.times[i];
            r.peak_number = static_cast<int>(i);
            insert_record_sorted(records, r);
        }
        std::vector<int> tags;
        for (const DetectionRecord& r : records) tags.push_back(r.peak_number);
        EXPECT_EQ(tags, c.tag_order) << ::testing::PrintToString(c.times);
    }
}

// ---- Bound envelope ----

class BoundRampTest : public StateTest {};

// Five samples; channel 0 peaks at index 2 (8), channel 1 at index 1 (-6).
// With envelope_fraction 0.5: a0 = 4, rise0 = fall0 = 4/3; a1 = 3,
// rise1 = 1.5, fall1 = 0.75.
MotorUnitTemplate ramp_template() {
    // Each inner vector is one channel. shape_abs_peaks_ gives the index of each channel's peak
    // sample (2 and 1), which is where the ramps are anchored.
    MotorUnitTemplate t;
    t.shape_ = {{1, 2, 8, 2, 1}, {0, -6, 1, 0, 0}};
    t.shape_abs_peaks_ = {2, 1};
    return t;
}

TEST_F(BoundRampTest, TrianglesAddUpOnTheBound) {
    struct Placement {
        int position;
        int channel;
    };
    struct Case {
        const char* name;
        std::vector<Placement> placements;
        MultiChannelSignal expected;  // 10 samples per channel
    };
    // r0 is rise0 = fall0 = a0 / 3 = 4 / 3 from the comment above.
    const double r0 = 4.0 / 3.0;
    // Trace of the first case: position 5 on channel 0 aligns sample 5 with that channel's peak
    // index 2, so samples 3 to 7 map to template indices 0 to 4 on both channels. The expected
    // values equal j x rise before a channel's peak and (4 - j) x fall from it, so channel 1's
    // peak (index 1, sample 4) gets 3 x 0.75 = 2.25.
    const Case cases[] = {
        {"inside, peak channel 0", {{5, 0}},
         {{0, 0, 0, 0, r0, 2 * r0, r0, 0, 0, 0}, {0, 0, 0, 0, 2.25, 1.5, 0.75, 0, 0, 0}}},
        {"inside, peak channel 1", {{5, 1}},
         {{0, 0, 0, 0, 0, r0, 2 * r0, r0, 0, 0}, {0, 0, 0, 0, 0, 2.25, 1.5, 0.75, 0, 0}}},
        // The start is clipped; values follow the template index i + p - pos.
        {"clipped start", {{1, 0}},
         {{r0, 2 * r0, r0, 0, 0, 0, 0, 0, 0, 0}, {2.25, 1.5, 0.75, 0, 0, 0, 0, 0, 0, 0}}},
        // Running past the end: the fall is measured from the last sample
        // inside the buffer, so the triangle is compressed.
        {"past the end", {{8, 0}},
         {{0, 0, 0, 0, 0, 0, 0, r0, r0, 0}, {0, 0, 0, 0, 0, 0, 0, 1.5, 0.75, 0}}},
        {"two ramps accumulate", {{5, 0}, {6, 0}},
         {{0, 0, 0, 0, r0, 2 * r0 + r0, r0 + 2 * r0, r0, 0, 0},
          {0, 0, 0, 0, 2.25, 1.5 + 2.25, 0.75 + 1.5, 0.75, 0, 0}}},
        {"entirely past the end", {{14, 0}}, {std::vector<double>(10, 0.0), std::vector<double>(10, 0.0)}},
    };
    const MotorUnitTemplate t = ramp_template();
    // The bound is reset to 2 x 10 zeros for each case. add_bound_ramps adds onto what is already
    // there, and "two ramps accumulate" depends on that. In "past the end", position 8 puts sample
    // 9 at template index 3, so channel 0's peak gets (3 - 2) x 4/3 rather than 2 x 4/3.
    for (const Case& c : cases) {
        context().peak_bound_ = zeros(2, 10);
        for (const Placement& p : c.placements) add_bound_ramps(context(), p.position, p.channel, t);
        // Exact values on all 20 samples also prove that nothing is written outside each triangle.
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 10; ++i) {
                EXPECT_DOUBLE_EQ(context().peak_bound_[ch][i], c.expected[ch][i])
                    << c.name << " channel " << ch << " sample " << i;
            }
        }
    }
}

TEST_F(BoundRampTest, TheFractionScalesTheEnvelope) {
    // The fraction scales the peak amplitude before the slopes are derived, so every value shrinks
    // by half against the 0.5 cases.
    parameters().envelope_fraction = 0.25;
    context().peak_bound_ = zeros(2, 10);
    add_bound_ramps(context(), 5, 0, ramp_template());
    // a0 = 8 x 0.25 = 2 over 3 steps on either side of the peak sample.
    EXPECT_DOUBLE_EQ(context().peak_bound_[0][5], 2 * (2.0 / 3.0));
    // Channel 1's peak (index 1) lies at sample 4. There a1 = 6 x 0.25 = 1.5 falls over 4 steps,
    // and 3 of those steps remain to the template's end.
    EXPECT_DOUBLE_EQ(context().peak_bound_[1][4], 3 * (1.5 / 4.0));
}

TEST_F(BoundRampTest, AChannelOutsideTheTemplateIsRefused) {
    context().peak_bound_ = zeros(2, 10);
    // The channel must index the template's channels; 2 and -1 are outside the template's two
    // channels.
    EXPECT_THROW(add_bound_ramps(context(), 5, 2, ramp_template()), OutOfRangeEx);
    EXPECT_THROW(add_bound_ramps(context(), 5, -1, ramp_template()), OutOfRangeEx);
    MotorUnitTemplate one_channel = ramp_template();
    one_channel.shape_.pop_back();
    one_channel.shape_abs_peaks_.pop_back();
    // A template with fewer channels than the bound is refused as a mismatch, not as a range
    // error.
    EXPECT_THROW(add_bound_ramps(context(), 5, 0, one_channel), ChannelMismatchEx);
    // Zero energy shows that none of the three failing calls wrote into the bound before throwing.
    EXPECT_EQ(energy(context().peak_bound_), 0.0);
}

// ---- Context ----

class ContextTest : public StateTest {};

TEST_F(ContextTest, ANewContextStartsEmptyOnAFreshTrailMap) {
    // The fixture's context before any segment: -1 marks the unset peak, match, template and
    // superposition fields, and the bound already has its two channels, both empty.
    const StateContext& c = context();
    EXPECT_EQ(c.segment_, nullptr);
    EXPECT_TRUE(c.residual_.empty());
    ASSERT_EQ(c.peak_bound_.size(), 2u);
    EXPECT_TRUE(c.peak_bound_[0].empty());
    EXPECT_TRUE(c.peak_bound_[1].empty());
    EXPECT_EQ(c.record_.class_code, 6);
    EXPECT_TRUE(c.records_.empty());
    EXPECT_EQ(c.peak_.channel, -1);
    EXPECT_EQ(c.peak_.magnitude, -1.0);
    EXPECT_EQ(c.peak_.sample, -1);
    EXPECT_FALSE(c.peak_.positive);
    EXPECT_EQ(c.match_position_, -1);
    EXPECT_EQ(c.match_channel_, -1);
    EXPECT_EQ(c.template_.id_, -1);
    EXPECT_EQ(c.reference_energy_, -1.0);
    EXPECT_EQ(c.superposition_.template_a, -1);
    EXPECT_EQ(c.superposition_.template_b, -1);
    EXPECT_EQ(c.superposition_.shift_a, -1);
    EXPECT_EQ(c.superposition_.shift_b, -1);
    EXPECT_EQ(c.superposition_.sample, -1);
    EXPECT_EQ(c.superposition_.channel, -1);
    EXPECT_TRUE(c.interval_.empty);
    EXPECT_EQ(c.peak_count_, 0);
    EXPECT_FALSE(c.several_candidates_);
    EXPECT_EQ(c.parameters_->count_, 2u);  // the test's reference and the context's
    ASSERT_NE(c.results_.get(), nullptr);
    // Only the context holds the results, so its reference count is 1.
    EXPECT_EQ(c.results_->count_, 1u);
    ASSERT_NE(kb().template_trails_, nullptr);
    EXPECT_TRUE(kb().template_trails_->trails_.empty());
}

TEST_F(ContextTest, EachContextReplacesTheRunsTrailMap) {
    // A trail entry is added so that a reused map would show up as non-empty after the renewal.
    kb().template_trails_->add(ramp_template());
    const TemplateTrailMap* before = kb().template_trails_;
    renew_context();
    ASSERT_NE(kb().template_trails_, nullptr);
    EXPECT_NE(kb().template_trails_, before);
    EXPECT_TRUE(kb().template_trails_->trails_.empty());
}

TEST_F(ContextTest, DestroyingTheContextReleasesTheParameters) {
    // Dropping the context releases its reference, which leaves only the fixture's own.
    context_.reset();
    EXPECT_EQ(parameters_->count_, 1u);
}

// ---- Whole segments through the driver ----

class DriverTest : public StateTest {};

TEST_F(DriverTest, ANullSegmentIsRefused) {
    EXPECT_THROW(run_state_machine(context(), nullptr), NullPointerEx);
}

TEST_F(DriverTest, ANoiseOnlySegmentGetsOneClassSixRecord) {
    MultiChannelSignal x = zeros(2, 30);
    // Small values on both channels; the segment still ends with exactly one record and one
    // counted peak search.
    put(x, 0, 10, {0.5, -1.5, 1.0});
    put(x, 1, 20, {1.9});
    DataSegment* segment = make_segment(x, 5000, 7, 2.0);
    run_state_machine(context(), segment);

    EXPECT_EQ(context().peak_count_, 1);
    ASSERT_EQ(context().records_.size(), 1u);
    ASSERT_EQ(context().results_->records_.size(), 1u);
    const DetectionRecord& r = context().results_->records_[0];
    EXPECT_EQ(r.class_code, 6);
    EXPECT_EQ(r.template_id, -1);
    // 5000 is the segment's first sample and 5029 = 5000 + 30 - 1 its last.
    EXPECT_EQ(r.interval_first, 5000);
    EXPECT_EQ(r.interval_last, 5029);
    EXPECT_EQ(r.segment, 7);
    EXPECT_EQ(r.time, 0);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.error, 0.0);
    // The noise record names no template, and no template is made.
    EXPECT_TRUE(context().results_->template_ids().empty());
    EXPECT_TRUE(kb().templates_.empty());
}

// A firing on both channels around sample 20 (9 on channel 0, -3 on
// channel 1) and a small sample far from it. With the template parameters of
// the fixture its active span is samples 14 to 26, its peak index 6 on both
// channels.
MultiChannelSignal lone_firing(int n) {
    MultiChannelSignal x = zeros(2, n);
    put(x, 0, 18, {1, 4, 9, 4, 1});
    put(x, 1, 18, {0.5, 2, -3, 2, 0.5});
    put(x, 1, 2, {0.3});
    return x;
}

TEST_F(DriverTest, ALoneFiringWithoutTemplatesMakesTemplateZero) {
    // The segment starts at 1000, so the record time is 1000 + peak sample 20 = 1020 and
    // interval_last is 1000 + 40 - 1 = 1039.
    const MultiChannelSignal x = lone_firing(40);
    DataSegment* segment = make_segment(x, 1000, 3, 2.0);
    run_state_machine(context(), segment);

    // The first peak made the template, the second search found nothing.
    EXPECT_EQ(context().peak_count_, 2);
    ASSERT_EQ(kb().templates_.size(), 1u);
    const MotorUnitTemplate& t = kb().templates_.at(0);
    EXPECT_EQ(t.shape_first_, 14);
    EXPECT_EQ(t.shape_last_, 26);
    EXPECT_EQ(t.peak_number_, 1);
    EXPECT_EQ(context().template_.id_, 0);

    ASSERT_EQ(context().results_->records_.size(), 1u);
    const DetectionRecord& r = context().results_->records_[0];
    EXPECT_EQ(r.class_code, 2);
    EXPECT_EQ(r.template_id, 0);
    EXPECT_TRUE(r.new_template);
    // The new template's record carries reason code 5, acceptance 1 and distance 0, with no fit
    // (fit_kind 0).
    EXPECT_EQ(r.reason_codes, std::set<int>{5});
    EXPECT_EQ(r.acceptance, 1.0);
    EXPECT_EQ(r.distance, 0.0);
    EXPECT_EQ(r.fit_kind, 0);
    EXPECT_EQ(r.time, 1020);
    EXPECT_EQ(r.segment, 3);
    EXPECT_EQ(r.interval_first, 1000);
    EXPECT_EQ(r.interval_last, 1039);
    EXPECT_EQ(r.peak_number, 1);
    EXPECT_EQ(context().results_->template_ids(), std::set<std::int32_t>{0});
    EXPECT_EQ(context().match_position_, 20);
    EXPECT_EQ(context().match_channel_, 0);

    // The firing is removed over the shape's span; the rest is untouched.
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < 40; ++i) {
            // The template is made from this very firing, so its span 14 to 26 cancels exactly.
            // The 0.3 at channel 1, sample 2 lies outside the span and survives.
            const double expected = (i >= 14 && i <= 26) ? 0.0 : x[c][i];
            EXPECT_EQ(context().residual_[c][i], expected) << c << " " << i;
        }
    }
    // Its envelope guards the span: a0 = 4.5 over 7 steps on either side.
    EXPECT_DOUBLE_EQ(context().peak_bound_[0][20], 6 * (4.5 / 7.0));
    // Samples 13 and 27 are just outside the span, so the envelope stays zero there.
    EXPECT_EQ(context().peak_bound_[0][13], 0.0);
    EXPECT_EQ(context().peak_bound_[0][27], 0.0);
    // The trail holds the new template.
    EXPECT_EQ(kb().template_trails_->version_count(0), 1u);
}

TEST_F(DriverTest, AnUnresolvedPeakWithoutTemplateIsDroppedAndEndsTheSegment) {
    MultiChannelSignal x = lone_firing(80);
    // Channel 1's new bump peaks at sample 60, and the segment starts at 0, so the dropped
    // record's time is 60.
    put(x, 1, 59, {2, 6, 2});   // a second unit, unexplained by template 0
    put(x, 0, 69, {1, 3, 1});   // never examined
    DataSegment* segment = make_segment(x, 0, 1, 2.0);
    run_state_machine(context(), segment);

    // Two searches only: the first made template 0, the second found the peak at 60, and the run
    // ended without a third.
    EXPECT_EQ(context().peak_count_, 2);
    EXPECT_EQ(kb().templates_.size(), 1u);
    ASSERT_EQ(context().results_->records_.size(), 1u);
    EXPECT_EQ(context().results_->records_[0].class_code, 2);
    // The dropped record: unmatched and nameless.
    EXPECT_EQ(context().record_.template_id, -1);
    EXPECT_EQ(context().record_.class_code, 5);
    EXPECT_EQ(context().record_.time, 60);
    // The dropped peak is not subtracted, and the bump at 69 to 71 is left as it was.
    for (int i = 55; i < 75; ++i) {
        EXPECT_EQ(context().residual_[0][i], x[0][i]) << i;
        EXPECT_EQ(context().residual_[1][i], x[1][i]) << i;
    }
}

TEST_F(DriverTest, ContextValuesCarryOverWhileSegmentValuesStartAfresh) {
    // The first run leaves template 0 and a class 2 record with acceptance 1.0; the two values set
    // next stand in for values a later decision would leave.
    DataSegment* first = make_segment(lone_firing(40), 1000, 3, 2.0);
    run_state_machine(context(), first);
    context().reference_energy_ = 12.5;
    context().several_candidates_ = true;

    MultiChannelSignal quiet = zeros(2, 20);
    put(quiet, 0, 5, {1.0});
    DataSegment* second = make_segment(quiet, 2000, 4, 2.0);
    run_state_machine(context(), second);

    // Per-segment values are reset: segment_, the peak count, the residual (a copy of the input),
    // the bound (20 zero samples per channel) and records_.
    EXPECT_EQ(context().segment_, second);
    EXPECT_EQ(context().peak_count_, 1);
    EXPECT_EQ(context().residual_, quiet);
    EXPECT_EQ(sample_count(context().peak_bound_), 20);
    EXPECT_EQ(energy(context().peak_bound_), 0.0);
    ASSERT_EQ(context().records_.size(), 1u);
    EXPECT_EQ(context().records_[0].class_code, 6);
    EXPECT_EQ(context().records_[0].segment, 4);
    // Fields the empty-segment record does not set keep the last decision's.
    EXPECT_EQ(context().records_[0].acceptance, 1.0);
    // Per-context values survive the second run.
    EXPECT_EQ(context().reference_energy_, 12.5);
    EXPECT_TRUE(context().several_candidates_);
    EXPECT_EQ(context().template_.id_, 0);
    EXPECT_EQ(context().match_position_, 20);
    // Results accumulate across runs in run order.
    ASSERT_EQ(context().results_->records_.size(), 2u);
    EXPECT_EQ(context().results_->records_[0].class_code, 2);
    EXPECT_EQ(context().results_->records_[1].class_code, 6);
}

TEST_F(DriverTest, ALaterSegmentsUnmatchedFiringMakesTheNextTemplate) {
    // This run makes template 0 from a positive firing on channel 0.
    run_state_machine(context(), make_segment(lone_firing(40), 1000, 3, 2.0));
    // Opposite polarity to the first template on the peak channel, so no
    // attempt of the single-match state may take it for that unit.
    MultiChannelSignal x = zeros(2, 40);
    // The peak is 7 at sample 11, which gives time 3000 + 11 = 3011.
    put(x, 1, 10, {-1, 7, -1});
    run_state_machine(context(), make_segment(x, 3000, 5, 2.0));

    // The id counter advanced past 0, so the new template takes id 1 and records segment 5 as its
    // source.
    ASSERT_EQ(kb().templates_.size(), 2u);
    EXPECT_EQ(kb().templates_.at(1).segment_, 5);
    ASSERT_EQ(context().results_->records_.size(), 2u);
    const DetectionRecord& r = context().results_->records_[1];
    EXPECT_EQ(r.template_id, 1);
    EXPECT_EQ(r.class_code, 2);
    EXPECT_EQ(r.time, 3011);
    EXPECT_EQ(r.reason_codes, std::set<int>{5});
    EXPECT_EQ(context().match_channel_, 1);
}

}  // namespace
