/*
 * Sorts sample values into a histogram of 41 fixed bins, each 50 wide, covering -1025 to 1025, and
 * summarises the counts. The constructor lays out the bins and zeroes the counts, and compute()
 * puts each value into exactly one bin. Values outside the range are counted in the end bins.
 * compute() then takes the mean and the population standard deviation of the 41 counts in float.
 * The tests read bins_, counts_, mean_ and std_dev_ directly once compute() has run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "umax/histogram_processor.h"

namespace {

TEST(HistogramProcessor, FortyOneBinsOfFiftySamplesCentredOnMinus1000To1000) {
    const HistogramProcessor h({});
    ASSERT_EQ(h.bins_.size(), 41u);
    ASSERT_EQ(h.counts_, std::vector<int>(41, 0));
    for (int i = 0; i < 41; ++i) {
        // Bin i spans 50i - 1025 to 50i - 975, so bin 20 runs from -25 to 25, centred on 0. The
        // edges are exact in float, so equality holds.
        EXPECT_EQ(h.bins_[i].lo, 50.0f * i - 1025.0f) << i;
        EXPECT_EQ(h.bins_[i].hi, 50.0f * i - 975.0f) << i;
    }
}

TEST(HistogramProcessor, EachValueIsCountedOnceInItsBin) {
    struct Case {
        const char* name;
        std::vector<double> values;
        int bin;
        int count;
    };
    // A lower edge is inside its bin and an upper edge is not, except at 1025. That last upper
    // edge stays in bin 40, like everything above it, just as -1200 falls into bin 0.
    const std::vector<Case> cases = {
        {"below the first edge", {-1200.0}, 0, 1},
        {"above the last edge", {1300.0}, 40, 1},
        {"a lower edge belongs to its bin", {-25.0}, 20, 1},
        {"an upper edge belongs to the next bin", {25.0}, 21, 1},
        {"just below an edge", {24.9}, 20, 1},
        {"inside the last bin", {1024.9}, 40, 1},
        {"exactly the last upper edge", {1025.0}, 40, 1},
        {"the first lower edge", {-1025.0}, 0, 1},
        {"zeros", {0.0, 0.0, 0.0}, 20, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistogramProcessor h(c.values);
        h.compute();
        int total = 0;
        for (int n : h.counts_) total += n;
        // The total matches the number of values, so no value is dropped or counted twice.
        EXPECT_EQ(total, static_cast<int>(c.values.size()));
        EXPECT_EQ(h.counts_[c.bin], c.count);
    }
}

TEST(HistogramProcessor, MeanAndPopulationDeviationOfTheCountsInSinglePrecision) {
    // With no values every count is 0, so both statistics come out as 0.
    HistogramProcessor none({});
    none.compute();
    EXPECT_EQ(none.mean_, 0.0f);
    EXPECT_EQ(none.std_dev_, 0.0f);

    std::vector<double> one_per_bin;
    // These values are -1000, -950, …, 1000: the bin centres, one per bin.
    for (int i = 0; i < 41; ++i) one_per_bin.push_back(50.0 * i - 1000.0);
    HistogramProcessor flat(one_per_bin);
    flat.compute();
    EXPECT_EQ(flat.counts_, std::vector<int>(41, 1));
    EXPECT_EQ(flat.mean_, 1.0f);
    EXPECT_EQ(flat.std_dev_, 0.0f);

    HistogramProcessor spike(std::vector<double>(41, 0.0));
    spike.compute();
    EXPECT_EQ(spike.counts_[20], 41);
    EXPECT_EQ(spike.mean_, 1.0f);
    // sqrt((40^2 + 40 * 1^2) / 41) = sqrt(40), each term divided by 41 in float.
    EXPECT_NEAR(spike.std_dev_, std::sqrt(40.0f), 1e-5f);

    // Five values in one bin: mean 5/41 and deviation 0.771..., the figures
    // behind a significance threshold of ceil(0.771) * 2 + ceil(0.122) = 3.
    HistogramProcessor five(std::vector<double>(5, 0.0));
    five.compute();
    EXPECT_EQ(five.mean_, 5.0f / 41.0f);
    const double m = 5.0 / 41.0;
    const double expected = std::sqrt(((5.0 - m) * (5.0 - m) + 40.0 * m * m) / 41.0);
    EXPECT_NEAR(five.std_dev_, expected, 1e-6);
    EXPECT_EQ(std::ceil(five.std_dev_), 1.0f);
}

}  // namespace
