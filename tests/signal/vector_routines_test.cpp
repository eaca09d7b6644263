/*
 * Tests for the vector routines, each run over a table of inputs and expected outputs and checked
 * bit for bit with same_bits, with show printing the vectors when a check fails. The cases pin
 * down lengths and edge cases: zero padding when lengths differ, the length of a convolution, zero
 * fill when shifting or slicing past the data, NegativeIndexEx for negative counts and starts, the
 * 1/n weighting of the standard deviation, the 41 histogram bins and how ties, NaN and infinities
 * pick the first maximum.
 */
#include "signal/vector_routines.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/exceptions.h"

namespace {

using Vec = std::vector<double>;

// Bit-for-bit equality, so that -0.0 vs 0.0 and rounding differences show.
bool same_bits(const Vec& a, const Vec& b) {
    // The sizes are compared first because memcmp reads a.size() doubles from both vectors.
    if (a.size() != b.size()) return false;
    // An empty vector's data() may be null, and memcmp on a null pointer is undefined even for a
    // length of 0, so empty vectors are equal without calling it.
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string show(const Vec& v) {
    std::string s = "[";
    // std::to_string prints six fixed decimals, so this only helps a reader of failure messages
    // and cannot show last-bit differences.
    for (double x : v) s += std::to_string(x) + " ";
    return s + "]";
}

TEST(VectorRoutines, ZeroCopyScaleAssign) {
    EXPECT_TRUE(same_bits(zero_vector(3), Vec{0.0, 0.0, 0.0}));
    EXPECT_TRUE(zero_vector(0).empty());
    // A negative count gives an empty vector rather than throwing.
    EXPECT_TRUE(zero_vector(-2).empty());

    const Vec v{1.5, -2.0, 0.25};
    EXPECT_TRUE(same_bits(copy_vector(v), v));
    EXPECT_TRUE(same_bits(scale_vector(-2.0, v), Vec{-3.0, 4.0, -0.5}));
    EXPECT_TRUE(scale_vector(3.0, Vec{}).empty());

    Vec a{9.0};
    assign_vector(a, v);
    EXPECT_TRUE(same_bits(a, v));
    assign_vector(a, a);  // self-assignment leaves the samples alone
    EXPECT_TRUE(same_bits(a, v));
}

TEST(VectorRoutines, SubtractVectors) {
    struct Case {
        Vec a, b, expected;
    };
    // The result is as long as the longer input, the shorter being read as padded with zeros: {1}
    // - {1, 2} gives {0, -2}.
    const Case cases[] = {
        {{1, 2, 3}, {1}, {0, 2, 3}},
        {{1}, {1, 2}, {0, -2}},
        {{5, 7}, {2, 10}, {3, -3}},
        {{}, {4, -1}, {-4, 1}},
        {{}, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_bits(subtract_vectors(c.a, c.b), c.expected))
            << show(c.a) << " - " << show(c.b) << " gave " << show(subtract_vectors(c.a, c.b));
}

TEST(VectorRoutines, ConvolveVectors) {
    struct Case {
        Vec x, h, expected;
    };
    // The result has x.size() + h.size() - 1 samples, so an empty x with a 3-sample h still gives
    // 2 zeros, while two empty inputs give an empty result.
    const Case cases[] = {
        {{1, 2}, {1, 1, 1}, {1, 3, 3, 2}},
        {{1, 1, 1}, {1, 2}, {1, 3, 3, 2}},
        {{3}, {2}, {6}},
        {{2, -1}, {0.5}, {1, -0.5}},
        {{}, {}, {}},
        {{}, {1, 2, 3}, {0, 0}},
        // Accumulated over increasing x index: y[2] = 1 + 1e16 - 1e16 is 0
        // (the 1 is lost against 1e16), where the reverse order gives 1.
        {{1, 1e16, -1e16}, {1, 1, 1}, {1, 1 + 1e16, 0, 0, -1e16}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_bits(convolve_vectors(c.x, c.h), c.expected))
            << show(c.x) << " * " << show(c.h) << " gave " << show(convolve_vectors(c.x, c.h));
}

TEST(VectorRoutines, ShiftAndSlice) {
    const Vec v5{1, 2, 3, 4, 5};
    const Vec v6{10, 11, 12, 13, 14, 15};
    struct Case {
        const char* name;
        Vec result, expected;
    };
    // Delay prepends n zeros (5 + 2 = 7 samples) and advance drops the first n. Slice takes the
    // inclusive range a..b and fills with zeros past the data: slice(v6, 3, 10) has 10 - 3 + 1 = 8
    // samples, 3 from v6 and 5 zeros. When b < a the result is empty.
    const Case cases[] = {
        {"delay by 0 copies", delay_vector(v5, 0), v5},
        {"delay by 2", delay_vector(v5, 2), {0, 0, 1, 2, 3, 4, 5}},
        {"delay empty", delay_vector({}, 3), {0, 0, 0}},
        {"advance by 0", advance_vector(v5, 0), v5},
        {"advance by 2", advance_vector(v5, 2), {3, 4, 5}},
        {"advance by len", advance_vector(v5, 5), {}},
        {"advance past end", advance_vector(v5, 7), {}},
        {"slice past end", slice_vector(v6, 3, 10), {13, 14, 15, 0, 0, 0, 0, 0}},
        {"slice inside", slice_vector(v6, 1, 2), {11, 12}},
        {"slice single", slice_vector(v6, 5, 5), {15}},
        {"slice b = a - 1", slice_vector(v6, 4, 3), {}},
        {"slice b < a - 1", slice_vector(v6, 4, 1), {}},
        {"slice beyond the data", slice_vector(v6, 8, 9), {0, 0}},
        {"slice of empty", slice_vector({}, 0, 2), {0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(same_bits(c.result, c.expected)) << c.name << ": " << show(c.result);

    // A negative count or start throws even when b < a would otherwise give an empty slice.
    EXPECT_THROW(delay_vector(v5, -1), NegativeIndexEx);
    EXPECT_THROW(advance_vector(v5, -1), NegativeIndexEx);
    EXPECT_THROW(slice_vector(v6, -1, 3), NegativeIndexEx);
    EXPECT_THROW(slice_vector(v6, -3, -5), NegativeIndexEx);
}

// The literal population standard deviation, weighted by w = 1/n.
double literal_std_dev(const Vec& v) {
    const double w = 1.0 / static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum = sum + x;
    const double mean = w * sum;
    double squares = 0.0;
    for (double x : v) squares = squares + (x - mean) * (x - mean);
    return std::sqrt(w * squares);
}

TEST(VectorRoutines, StdDev) {
    // An empty input yields NaN rather than throwing.
    EXPECT_TRUE(std::isnan(vector_std_dev({})));
    // The mean is 5, the squared deviations sum to 32 and 32 / 8 = 4, whose square root is exactly
    // 2.
    EXPECT_EQ(vector_std_dev({2, 4, 4, 4, 5, 5, 7, 9}), 2.0);
    EXPECT_EQ(vector_std_dev({3.5}), 0.0);

    // For [0, 0, 5] weighting by 1/3 and dividing by 3 round differently in
    // the last bit; the weighted form is the one wanted.
    const Vec v{0.0, 0.0, 5.0};
    // This is the divide-by-n form built by hand. ASSERT_NE stops the test if it happens to equal
    // the weighted form, since then the checks below could not tell the two apart.
    double sum_over_n_mean = 5.0 / 3.0;
    double squares = 2 * sum_over_n_mean * sum_over_n_mean +
                     (5.0 - sum_over_n_mean) * (5.0 - sum_over_n_mean);
    const double divided = std::sqrt(squares / 3.0);
    ASSERT_NE(literal_std_dev(v), divided);
    EXPECT_EQ(vector_std_dev(v), literal_std_dev(v));
    EXPECT_EQ(vector_std_dev(v), 2.3570226039551585);
}

TEST(VectorRoutines, UnitHistogram) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Vec values;
        std::vector<std::pair<int, int>> bins;  // bin, count; all other bins 0
    };
    // The cases put 0.0 and -0.01 in bin 0, 0.999 in bin 39 and 1.0 in bin 40. They drop -0.025,
    // 1.025, NaN, the infinities and far-out values such as ±3e9.
    const Case cases[] = {
        {"mixed", {0.0, 0.999, 1.0, 1.03, -0.01, -0.03}, {{0, 2}, {39, 1}, {40, 1}}},
        {"bin edges", {0.025, 0.05, 0.5, 0.975}, {{1, 1}, {2, 1}, {20, 1}, {39, 1}}},
        {"just inside both ends", {-0.0249, 1.0249, -0.0}, {{0, 2}, {40, 1}}},
        {"just outside both ends", {-0.025, 1.025}, {}},
        {"non-finite and huge", {nan, -nan, inf, -inf, 1e300, -1e300, 3e9, -3e9}, {}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        // Every one of the 41 bins starts at 0 and only the listed bins are set.
        std::vector<int> expected(41, 0);
        for (auto [bin, count] : c.bins) expected[bin] = count;
        EXPECT_EQ(unit_histogram(c.values), expected) << c.name;
    }
}

}  // namespace

TEST(VectorRoutines, FirstMaxIndex) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Vec v;
        int expected;
    };
    // Ties go to the earliest index and an empty vector gives 0. A NaN never becomes the maximum,
    // wherever it stands.
    const Case cases[] = {
        {"empty", {}, 0},
        {"single", {-7.0}, 0},
        {"first of equal maxima", {1.0, 3.0, 2.0, 3.0}, 1},
        {"maximum last", {-3.0, -2.0, -1.0}, 2},
        {"NaN first never wins", {nan, -5.0, -6.0}, 1},
        {"NaN after the maximum", {1.0, 4.0, nan, 2.0}, 1},
        {"all NaN", {nan, nan}, 0},
        {"-DBL_MAX does not beat the start, which lies above -infinity", {-inf, -DBL_MAX, -DBL_MAX}, 0},
        {"-infinity only", {-inf, -inf, -inf}, 0},
        {"+infinity", {1.0, inf, inf}, 1},
        {"-0.0 does not beat an earlier 0.0", {0.0, -0.0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(first_max_index(c.v), c.expected) << c.what;
}
