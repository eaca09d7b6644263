/*
 * Checks how MotorUnitTrain takes its id from the process-wide counters, what a fresh train holds,
 * and that both of its tracks drop their detection references when it is destroyed. The fixture
 * sets both counters to 1 before each test and restores them after it.
 */
#include "model/motor_unit_train.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "model/process_values.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "unit_id_test_support.h"

namespace {

class MotorUnitTrainTest : public unit_id_test::UnitIdTest {};

// Three units are made first. The expectations show that units move NEXT_UNIT_ID (1 to 3, leaving
// 4) and trains move only NEXT_UNIT_PAIR_ID (1 and 2, leaving 3).
TEST_F(MotorUnitTrainTest, IdsCountFromOneWhateverCandidateUnitsExist) {
    std::vector<std::unique_ptr<CandidateUnit>> units;
    for (int i = 0; i < 3; ++i) units.push_back(std::make_unique<CandidateUnit>());
    const MotorUnitTrain first;
    const MotorUnitTrain given(7);
    const MotorUnitTrain second;
    EXPECT_EQ(first.id_, 1);
    EXPECT_EQ(given.id_, 7);
    EXPECT_EQ(second.id_, 2);
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, 3);
    EXPECT_EQ(NEXT_UNIT_ID, 4);
}

TEST_F(MotorUnitTrainTest, ExplicitIdLeavesTheCounterAlone) {
    NEXT_UNIT_PAIR_ID = 5;
    const MotorUnitTrain train(7);
    EXPECT_EQ(train.id_, 7);
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, 5);
    EXPECT_EQ(train.number_, 0);
    EXPECT_FALSE(train.removed_);
    EXPECT_TRUE(train.track_.detections_.empty());
    EXPECT_TRUE(train.saved_track_.detections_.empty());
}

TEST_F(MotorUnitTrainTest, DestroyingATrainReleasesBothTracks) {
    auto* d = new Detection();
    {
        MotorUnitTrain train;
        train.track_.add(d);
        train.saved_track_ = train.track_;
        // Count 3: the reference from new, one from track_.add, and one from the copy into
        // saved_track_.
        EXPECT_EQ(d->count_, 3u);
    }
    // Back to 1: the destructor released both tracks' references, leaving only the creator's.
    EXPECT_EQ(d->count_, 1u);
    d->release();
}

}  // namespace
