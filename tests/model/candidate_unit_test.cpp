/*
 * Checks that each new CandidateUnit takes the next value of the global unit id counter, leaving
 * the separate train pair counter alone, starts with run tag -1 and an empty track, and that
 * destroying it drops the track's hold on its firings.
 */
#include "model/candidate_unit.h"

#include <gtest/gtest.h>

#include "model/process_values.h"
#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "unit_id_test_support.h"

namespace {

class CandidateUnitTest : public unit_id_test::UnitIdTest {};

TEST_F(CandidateUnitTest, IdsCountFromOneInCreationOrder) {
    const CandidateUnit first;
    const CandidateUnit second;
    const CandidateUnit third;
    EXPECT_EQ(first.id_, 1);
    EXPECT_EQ(second.id_, 2);
    EXPECT_EQ(third.id_, 3);
    EXPECT_EQ(NEXT_UNIT_ID, 4);
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, 1);  // the trains' counter is separate
    EXPECT_EQ(first.run_tag_, -1);
    EXPECT_TRUE(first.track_.detections_.empty());
}

TEST_F(CandidateUnitTest, DestroyingAUnitReleasesItsFirings) {
    auto* d = new Detection();
    {
        CandidateUnit unit;
        unit.track_.add(d);
        // Count 2: one reference from new, one taken by the track's add.
        EXPECT_EQ(d->count_, 2u);
    }
    EXPECT_EQ(d->count_, 1u);
    d->release();
}

}  // namespace
