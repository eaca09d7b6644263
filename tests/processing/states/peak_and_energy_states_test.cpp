// The states that prepare a segment, find its peaks, close an empty segment
// and classify an unmatched peak by energy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/exceptions.h"
#include "processing/states/classify_by_energy_state.h"
#include "processing/states/create_residual_segment_state.h"
#include "processing/states/find_peak_state.h"
#include "processing/states/no_peaks_state.h"
#include "processing/states/state_machine.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"

using namespace state_test;

namespace {

class ResidualStateTest : public StateTest {};

// The expectations show that the state copies the segment's samples into the residual, rebuilds
// the bound as zeros of the segment's 2x12 shape, clears the records and the peak count, and
// leaves the reference energy at 4.0.
TEST_F(ResidualStateTest, PreparingASegmentResetsTheSegmentValues) {
    MultiChannelSignal x = zeros(2, 12);
    put(x, 0, 3, {1, -2, 3});
    DataSegment* segment = make_segment(x, 40, 2, 1.0);
    context().segment_ = segment;
    // Each field is given a stale value first, so that an expectation can only pass if the visit
    // overwrote it.
    context().residual_ = zeros(2, 3);
    context().peak_bound_ = {{7, 7, 7}, {7}};
    context().records_.resize(3);
    context().peak_count_ = 9;
    context().reference_energy_ = 4.0;

    CreateResidualSegmentState::instance().process(context());
    EXPECT_EQ(context().residual_, x);
    EXPECT_EQ(context().peak_bound_, zeros(2, 12));
    EXPECT_TRUE(context().records_.empty());
    EXPECT_EQ(context().peak_count_, 0);
    EXPECT_EQ(context().reference_energy_, 4.0);
}

class FindPeakTest : public StateTest {};

TEST_F(FindPeakTest, TheThresholdIsTruncatedAndTheBoundMustBeExceeded) {
    struct Case {
        const char* name;
        double threshold;
        double peak;    // channel 1, sample 6
        double bound;   // at the peak
        bool found;
    };
    // With a threshold of 12.9, a peak of 12.5 is found but 12.0 is not, so the threshold acts as
    // 12 and must be exceeded. A bound equal to the peak's magnitude also hides it; a bound of
    // 4.99 under 5.0 does not.
    const Case cases[] = {
        {"12.9 acts as 12", 12.9, 12.5, 0.0, true},
        {"equal to the truncated threshold", 12.9, 12.0, 0.0, false},
        {"below", 12.0, 11.5, 0.0, false},
        {"equal to the bound", 2.0, 5.0, 5.0, false},
        {"above the bound", 2.0, 5.0, 4.99, true},
    };
    for (const Case& c : cases) {
        MultiChannelSignal x = zeros(2, 12);
        // The negated value makes sample 6 of channel 1 the largest magnitude, so the found peak
        // reports magnitude c.peak with positive false.
        put(x, 1, 5, {1.0, -c.peak, 2.0});
        // A smaller second burst at sample 9 is expected to be the second entry of the peak list,
        // after the peak itself.
        put(x, 1, 9, {3.0});
        prepare(make_segment(x, 100, 1, c.threshold));
        context().peak_bound_[1][6] = c.bound;
        const int count_before = context().peak_count_;

        FindPeakState::instance().process(context());
        // The count grows on every visit, whether or not a peak is found.
        EXPECT_EQ(context().peak_count_, count_before + 1) << c.name;
        EXPECT_EQ(FindPeakState::instance().no_peaks_, !c.found) << c.name;
        if (c.found) {
            ASSERT_EQ(context().peaks_.size(), 2u) << c.name;
            EXPECT_EQ(context().peak_.channel, 1) << c.name;
            EXPECT_EQ(context().peak_.sample, 6) << c.name;
            EXPECT_EQ(context().peak_.magnitude, c.peak) << c.name;
            EXPECT_FALSE(context().peak_.positive) << c.name;
            EXPECT_EQ(context().peaks_[1].sample, 9) << c.name;
        } else {
            EXPECT_TRUE(context().peaks_.empty()) << c.name;
        }
    }
}

TEST_F(FindPeakTest, EveryVisitSetsTheFlagAfresh) {
    MultiChannelSignal x = zeros(2, 12);
    // The single sample of 8.0 stays under the threshold of 10: nothing is found, the two stale
    // peaks are cleared and the next state is 7.
    put(x, 0, 6, {8.0});
    prepare(make_segment(x, 0, 1, 10.0));
    context().peaks_.resize(2);
    FindPeakState::instance().process(context());
    EXPECT_TRUE(FindPeakState::instance().no_peaks_);
    EXPECT_TRUE(context().peaks_.empty());
    EXPECT_EQ(FindPeakState::instance().next()->id(), 7);

    // Under a threshold of 5 the same signal yields a peak, so the flag flips back and the next
    // state becomes 9.
    prepare(make_segment(x, 0, 2, 5.0));
    FindPeakState::instance().process(context());
    EXPECT_FALSE(FindPeakState::instance().no_peaks_);
    EXPECT_EQ(FindPeakState::instance().next()->id(), 9);
    EXPECT_EQ(context().peak_count_, 1);
}

class NoPeaksTest : public StateTest {};

TEST_F(NoPeaksTest, OnlyASegmentWithoutRecordsGetsTheEmptyRecord) {
    for (const bool has_record : {false, true}) {
        // The segment starts at sample 300 and holds 8 samples, so the expected interval is 300 to
        // 307.
        prepare(make_segment(zeros(2, 8), 300, 6, 1.0));
        if (has_record) {
            DetectionRecord kept;
            kept.class_code = 3;
            kept.time = 302;
            context().records_.push_back(kept);
        }
        // These fields are filled beforehand: time, scale, error and template_id are reset by the
        // visit, while acceptance and fit_kind are kept.
        context().record_.template_id = 4;
        context().record_.class_code = 3;
        context().record_.acceptance = 0.25;
        context().record_.fit_kind = 2;
        context().record_.time = 77;
        context().record_.scale = 0.5;
        context().record_.error = 0.125;

        NoPeaksState::instance().process(context());
        const DetectionRecord& r = context().record_;
        EXPECT_EQ(r.class_code, 6);
        EXPECT_EQ(r.template_id, -1);
        EXPECT_EQ(r.interval_first, 300);
        EXPECT_EQ(r.interval_last, 307);
        EXPECT_EQ(r.segment, 6);
        EXPECT_EQ(r.time, 0);
        EXPECT_EQ(r.scale, 1.0);
        EXPECT_EQ(r.error, 0.0);
        EXPECT_EQ(r.acceptance, 0.25);
        EXPECT_EQ(r.fit_kind, 2);
        ASSERT_EQ(context().records_.size(), 1u);
        // The record is appended only when the list is empty; otherwise the kept record stays
        // alone and class 3 survives.
        EXPECT_EQ(context().records_[0].class_code, has_record ? 3 : 6);
    }
}

class ClassifyTest : public StateTest {
protected:
    // A span whose energy is 55 (2, 6, 2 on channel 0 and 1, -3, 1 on
    // channel 1, zeros around), peak at sample 10 of channel 0.
    void prepare_span() {
        // The span's energy is 4+36+4 on channel 0 plus 1+9+1 on channel 1, which gives 55.
        MultiChannelSignal x = zeros(2, 30);
        put(x, 0, 9, {2, 6, 2});
        put(x, 1, 9, {1, -3, 1});
        prepare(make_segment(x, 0, 1, 1.0));
        context().peak_ = Peak{0, 6.0, 10, true};
    }
};

TEST_F(ClassifyTest, OutcomeTable) {
    struct Case {
        const char* name;
        double reference;
        double floor;
        bool several;
        bool bound;
        int outcome;
    };
    // The ratio is the span energy over the reference, times 100, and it must exceed the floor:
    // 55/110 gives exactly 50 (not high), while 55/109 gives about 50.5 (high). Without a
    // reference, or with low energy, the outcome is 2, or 1 once a bound exists. With high energy
    // and several candidates it is 3. With one candidate it is 4, or 1 with a bound.
    const Case cases[] = {
        {"no reference, nothing subtracted", -1.0, 50, true, false, 2},
        {"no reference, something subtracted", -1.0, 50, true, true, 1},
        {"high energy, several candidates", 55.0, 50, true, false, 3},
        {"high energy, several candidates, bound", 55.0, 50, true, true, 3},
        {"high energy, one candidate", 55.0, 50, false, false, 4},
        {"high energy, one candidate, bound", 55.0, 50, false, true, 1},
        {"low energy", 550.0, 50, true, false, 2},
        {"low energy, bound", 550.0, 50, true, true, 1},
        {"ratio equal to the floor", 110.0, 50, true, false, 2},
        {"ratio just above the floor", 109.0, 50, true, false, 3},
        {"-0.5 is a reference", -0.5, -1e12, true, false, 3},
        {"-0.6 is none", -0.6, -1e12, true, false, 2},
    };
    for (const Case& c : cases) {
        prepare_span();
        context().reference_energy_ = c.reference;
        parameters().high_energy_floor = c.floor;
        context().several_candidates_ = c.several;
        // A bound of 1e-3 far from the peak is enough to count as something subtracted.
        if (c.bound) context().peak_bound_[1][25] = 1e-3;
        context().record_.fit_kind = 0;
        // The outcome is seeded with -7, so a visit that left it unset would fail every case.
        ClassifyByEnergyState::instance().outcome_ = -7;

        ClassifyByEnergyState::instance().process(context());
        EXPECT_EQ(ClassifyByEnergyState::instance().outcome_, c.outcome) << c.name;
    }
}

TEST_F(ClassifyTest, OnlyTheActiveSpanCountsTowardsTheEnergy) {
    // A second burst far from the peak adds to the residual's energy but
    // not to the span's: 55 against a reference of 110 stays at the floor.
    prepare_span();
    // The value of 20 at sample 27 lies outside the span, so it adds 400 to the residual but
    // nothing to the span's 55.
    context().residual_[1][27] = 20.0;
    context().reference_energy_ = 110.0;
    context().several_candidates_ = true;
    ClassifyByEnergyState::instance().process(context());
    EXPECT_EQ(ClassifyByEnergyState::instance().outcome_, 2);
}

TEST_F(ClassifyTest, AFittedRecordIsAnInvalidState) {
    // Any fit_kind other than 0, including -1, makes the visit throw.
    for (const int fit_kind : {2, 1, -1}) {
        prepare_span();
        context().record_.fit_kind = fit_kind;
        EXPECT_THROW(ClassifyByEnergyState::instance().process(context()), InvalidStateEx) << fit_kind;
    }
}

}  // namespace
