#include "params/plain_numbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "comma_locale.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();

struct IntCase {
    const char* text;
    std::int32_t expected;
};

const IntCase INT_CASES[] = {
    {"42", 42},
    {"  -17abc", -17},
    {"\t\n+8", 8},
    {"007", 7},
    {"3.9", 3},
    {"1e3", 1},
    {"0x10", 0},
    {"abc", 0},
    {"", 0},
    {"-", 0},
    {"- 5", 0},
    {"--5", 0},
    {"+-5", 0},
    {"2147483647", INT_MAX32},
    {"-2147483648", INT_MIN32},
    // Beyond the range atoi is undefined; the nearest limit is taken.
    {"2147483648", INT_MAX32},
    {"-2147483649", INT_MIN32},
    {"99999999999999999999999", INT_MAX32},
    {"-99999999999999999999999", INT_MIN32},
};

struct DoubleCase {
    const char* text;
    double expected;
};

const DoubleCase DOUBLE_CASES[] = {
    {"0.75xyz", 0.75},
    {"0.75", 0.75},
    {"0,75", 0.0},
    {"  -3", -3.0},
    {"+2.5", 2.5},
    {"\v\f\r 7.5e1", 75.0},
    {"1e3", 1000.0},
    {"1E-2", 0.01},
    {"1e", 1.0},
    {"1e+", 1.0},
    {".5", 0.5},
    {"5.", 5.0},
    {".", 0.0},
    {"abc", 0.0},
    {"", 0.0},
    {"-", 0.0},
    {"--1", 0.0},
    {"+-1", 0.0},
    {"1_000", 1.0},
    {"0x1A", 26.0},
    {"0X.8p1", 1.0},
    {"-0x10", -16.0},
    {"0x", 0.0},
    {"0xg", 0.0},
    {"0x-1", 0.0},
    {"inf", INF},
    {"-Infinity", -INF},
    {"1e999", INF},
    {"-1e999", -INF},
    {"123456789012345678901234567890e300", INF},
    {"0x1p1030", INF},
    {"1e-999", 0.0},
    {"0.000001e-320", 0.0},
    {"0x1p-1080", 0.0},
    {"1e-310", 1e-310},  // subnormal, still read
};

// The C library's own reading in the "C" locale: the reference that the
// locale-free forms must match.
std::int32_t reference_atoi(const char* text) {
    const long long wide = std::strtoll(text, nullptr, 10);  // saturates
    return static_cast<std::int32_t>(std::clamp<long long>(wide, INT_MIN32, INT_MAX32));
}

void expect_same_double(double expected, double actual, const std::string& text) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << text;
        return;
    }
    EXPECT_EQ(expected, actual) << text;
    EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << text;
}

TEST(PlainNumbers, IntReadsLikeAtoiInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const IntCase& c : INT_CASES) {
        EXPECT_EQ(c.expected, plain_atoi(c.text)) << '"' << c.text << '"';
        EXPECT_EQ(reference_atoi(c.text), plain_atoi(c.text)) << '"' << c.text << '"';
    }
}

TEST(PlainNumbers, DoubleReadsLikeAtofInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const DoubleCase& c : DOUBLE_CASES) {
        expect_same_double(c.expected, plain_atof(c.text), c.text);
        expect_same_double(std::strtod(c.text, nullptr), plain_atof(c.text), c.text);
    }
    EXPECT_TRUE(std::isnan(plain_atof("nan")));
    EXPECT_TRUE(std::isnan(plain_atof(" -NaN(12)")));
}

TEST(PlainNumbers, ReadingIgnoresACommaDecimalLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be installed or built here";
    // The C library itself now reads "0.75" as 0: the locale is in force.
    ASSERT_EQ(0.0, std::atof("0.75")) << comma.name();
    for (const DoubleCase& c : DOUBLE_CASES) expect_same_double(c.expected, plain_atof(c.text), c.text);
    for (const IntCase& c : INT_CASES) EXPECT_EQ(c.expected, plain_atoi(c.text)) << c.text;
}

}  // namespace
