#include "model/candidate_unit.h"

#include <gtest/gtest.h>

#include "app/process_values.h"
#include "model/detection.h"
#include "model/motor_unit_train.h"

namespace {

// The id counters are process-wide: each test starts them as a run does and
// puts back what it found.
class CandidateUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_unit_ = NEXT_UNIT_ID;
        saved_pair_ = NEXT_UNIT_PAIR_ID;
        NEXT_UNIT_ID = 1;
        NEXT_UNIT_PAIR_ID = 1;
    }
    void TearDown() override {
        NEXT_UNIT_ID = saved_unit_;
        NEXT_UNIT_PAIR_ID = saved_pair_;
    }
    std::int32_t saved_unit_ = 0;
    std::int32_t saved_pair_ = 0;
};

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
        EXPECT_EQ(d->count_, 2u);
    }
    EXPECT_EQ(d->count_, 1u);
    d->release();
}

}  // namespace
