#include "signal/lane_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

namespace {

// One form serves a channel of a signal (a vector) and of a view (a span).
TEST(LaneRoutines, SampleOrZeroReadsOnlySamplesOfTheChannel) {
    const std::vector<double> x = {1.5, -2.0, 3.25};
    const std::span<const double> inner(x.data() + 1, 1);
    struct Case {
        std::int64_t i;
        double of_vector;
        double of_span;
    };
    const Case cases[] = {
        {-1, 0.0, 0.0}, {0, 1.5, -2.0}, {1, -2.0, 0.0}, {2, 3.25, 0.0}, {3, 0.0, 0.0}, {INT64_MIN, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sample_or_zero(x, c.i), c.of_vector) << "i = " << c.i;
        EXPECT_EQ(sample_or_zero(inner, c.i), c.of_span) << "i = " << c.i;
    }
    EXPECT_EQ(sample_or_zero(std::vector<double>(), 0), 0.0);
}

}  // namespace
