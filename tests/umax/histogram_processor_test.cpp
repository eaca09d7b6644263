#include "umax/histogram_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(HistogramProcessor, FortyOneBinsOfFiftySamplesFromMinus1025) {
    const HistogramProcessor h({});
    ASSERT_EQ(h.bins_.size(), 41u);
    ASSERT_EQ(h.counts_, std::vector<int>(41, 0));
    for (int i = 0; i < 41; ++i) {
        EXPECT_EQ(h.bins_[i].lo, static_cast<float>(50 * i - 1025)) << i;
        EXPECT_EQ(h.bins_[i].hi, static_cast<float>(50 * i - 975)) << i;
    }
}

TEST(HistogramProcessor, EachValueCountsInExactlyOneBin) {
    struct Case {
        double value;
        int bin;
    };
    const Case cases[] = {
        {-1200.0, 0},   {1300.0, 40},  {-1025.5, 0},   {-1025.0, 0},  {-975.0, 1},
        {-25.0, 20},    {25.0, 21},    {24.9, 20},     {0.0, 20},     {974.99, 39},
        {975.0, 40},    {1024.9, 40},  {1025.0, 40},
        // Compared in single precision: both round onto the edge above them.
        {24.999999999, 21}, {-975.00000001, 1},
    };
    for (const Case& c : cases) {
        HistogramProcessor h({c.value});
        h.compute();
        std::vector<int> expected(41, 0);
        expected[c.bin] = 1;
        EXPECT_EQ(h.counts_, expected) << c.value;
    }
}

TEST(HistogramProcessor, MeanAndPopulationDeviationOfTheCounts) {
    struct Case {
        std::vector<double> values;
        float mean;
        float std_dev;
    };
    std::vector<double> one_per_bin;
    for (int i = 0; i < 41; ++i) one_per_bin.push_back(50.0 * i - 1000.0);
    const std::vector<double> all_zero(41, 0.0);
    const Case cases[] = {
        {{}, 0.0f, 0.0f},
        {one_per_bin, 1.0f, 0.0f},
        // Bin 20 counts 41, every other bin 0: deviations 40 and forty times -1.
        {all_zero, 1.0f, std::sqrt((40.0f * 40.0f + 40.0f * 1.0f) / 41.0f)},
    };
    for (const Case& c : cases) {
        HistogramProcessor h(c.values);
        h.compute();
        EXPECT_EQ(h.mean_, c.mean) << c.values.size();
        EXPECT_EQ(h.std_dev_, c.std_dev) << c.values.size();
    }
}

TEST(HistogramProcessor, StatisticsAreSinglePrecision) {
    // Two counts in bin 20 and one in bin 30.
    HistogramProcessor h({0.0, 10.0, 500.0});
    h.compute();
    const float mean = 3.0f / 41.0f;
    float sum = 0.0f;
    for (int i = 0; i < 41; ++i) {
        const float c = i == 20 ? 2.0f : i == 30 ? 1.0f : 0.0f;
        sum += (c - mean) * (c - mean);
    }
    EXPECT_EQ(h.mean_, mean);
    EXPECT_EQ(h.std_dev_, std::sqrt(sum / 41.0f));
    // The population deviation, not the sample one.
    const double m = 3.0 / 41.0;
    const double population = std::sqrt(((2 - m) * (2 - m) + (1 - m) * (1 - m) + 39 * m * m) / 41.0);
    EXPECT_NEAR(h.std_dev_, population, 1e-6);
}

}  // namespace
