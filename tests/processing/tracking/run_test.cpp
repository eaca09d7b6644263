/*
 * Checks that each Run constructed takes the current value of the global NEXT_RUN_ID as its id and
 * also stamps it on the Results it is given. It also checks that a Run holds a reference on both
 * its parameters and its results until it is released, and that a null part throws NullPointerEx
 * without using up an id or taking any reference.
 */
#include "processing/tracking/run.h"

#include <gtest/gtest.h>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/template_trail.h"
#include "support/front_end_test_support.h"

namespace {

using pass_test::PassTest;

class RunTest : public PassTest {};

TEST_F(RunTest, TakesConsecutiveIdsAndHandsThemToItsResults) {
    // The counter is global, so resetting it makes the expected ids 0 and 1 independent of earlier
    // tests.
    NEXT_RUN_ID = 0;
    RefPtr<Results> calibration = RefPtr<Results>::adopt(new Results(&kb(), false));
    RefPtr<Results> main_pass = RefPtr<Results>::adopt(new Results(&kb(), false));
    // The fixture already holds references on parameters_, so counts are checked against this
    // baseline.
    const std::uint32_t parameter_count = parameters_->count_;

    RefPtr<::Run> first = RefPtr<::Run>::adopt(new ::Run(parameters_.get(), calibration.get()));
    RefPtr<::Run> second = RefPtr<::Run>::adopt(new ::Run(parameters_.get(), main_pass.get()));

    EXPECT_EQ(first->id_, 0);
    EXPECT_EQ(second->id_, 1);
    EXPECT_EQ(calibration->run_id_, 0);
    EXPECT_EQ(main_pass->run_id_, 1);
    EXPECT_EQ(NEXT_RUN_ID, 2);
    // Each run holds one reference on its results and on the parameters.
    EXPECT_EQ(calibration->count_, 2u);
    EXPECT_EQ(parameters_->count_, parameter_count + 2);

    // Releasing both runs must return each count to its baseline, for example calibration from 2
    // back to 1.
    first.reset();
    second.reset();
    EXPECT_EQ(calibration->count_, 1u);
    EXPECT_EQ(main_pass->count_, 1u);
    EXPECT_EQ(parameters_->count_, parameter_count);
}

TEST_F(RunTest, RefusesAMissingPart) {
    RefPtr<Results> results = RefPtr<Results>::adopt(new Results(&kb(), false));
    const std::int32_t next = NEXT_RUN_ID;
    EXPECT_THROW(::Run(nullptr, results.get()), NullPointerEx);
    EXPECT_THROW(::Run(parameters_.get(), nullptr), NullPointerEx);
    // A refused construction leaves the counter unchanged and takes no reference on results.
    EXPECT_EQ(NEXT_RUN_ID, next);
    EXPECT_EQ(results->count_, 1u);
}

}  // namespace
