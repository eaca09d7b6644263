// The unit id counters are process-wide: a test of the records that take ids
// starts them at 1 as a run does and puts back what it found.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "model/process_values.h"

namespace unit_id_test {

class UnitIdTest : public ::testing::Test {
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

private:
    std::int32_t saved_unit_ = 0;
    std::int32_t saved_pair_ = 0;
};

}  // namespace unit_id_test
