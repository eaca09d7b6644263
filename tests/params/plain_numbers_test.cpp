/*
 * Checks that plain_atoi, plain_atof and is_plain_number read text the way atoi, atof and strtod
 * read it in the "C" locale, and that they keep doing so under a comma-decimal locale. Each case
 * table is checked twice in the "C" locale: once against its fixed expected value and once against
 * the C library's own reading. Under a comma locale, only the fixed values are checked, because
 * the library's reading then differs. Those tests skip when no such locale can be made active.
 */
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

// The value expected when a decimal or hex exponent overflows, as in "1e999" or "0x1p1030".
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();

struct IntCase {
    const char* text;
    std::int32_t expected;
};

// Reading stops at the first character that cannot continue a base-10 integer. So "3.9" gives 3,
// "1e3" gives 1, and "0x10" gives 0, since only the "0" is read.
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

// A comma ends the number in the "C" locale, so "0,75" gives 0. An exponent with no digits is
// dropped, so "1e" and "1e+" give 1. Hex forms and "inf" are read as strtod reads them.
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

struct WholeCase {
    const char* text;
    bool whole;
};

// Texts that are one number all through, blanks around them aside, and texts
// of which strtod reads only a part or nothing.
const WholeCase WHOLE_CASES[] = {
    {"5", true},
    {"-1", true},
    {"0.75", true},
    {"1e-3", true},
    {"5.0", true},
    {" 50 ", true},
    {"\n\t-2.5e+2\r\n", true},
    {"+7", true},
    {".5", true},
    {"5.", true},
    {"0x1A", true},
    {"inf", true},
    {"-Infinity", true},
    {"nan", true},
    {"NaN(12)", true},
    {"1e999", true},
    {"1e-999", true},
    {"5O", false},
    {"0,3", false},
    {"-l", false},
    {"", false},
    {"   ", false},
    {"abc", false},
    {"true", false},
    {"0.75xyz", false},
    {"3 apples", false},
    {"1 2", false},
    {"1e", false},
    {"1e+", false},
    {"0x", false},
    {"0xg", false},
    {".", false},
    {"-", false},
    {"--5", false},
    {"- 5", false},
    {"1_000", false},
    {"infin", false},
    {"nan(", false},
};

// Whether strtod in the "C" locale reads all of `text` but trailing blanks.
bool strtod_reads_whole(const char* text) {
    // strtod sets end to text itself when it converts nothing.
    char* end = nullptr;
    std::strtod(text, &end);
    // No conversion at all, as for "", "   " or "abc", is never whole.
    if (end == text) return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\v' || *end == '\f') ++end;
    // Whole only if nothing but these six blanks follows the number. So "1 2" fails at the "2".
    return *end == '\0';
}

// The C library's own reading in the "C" locale: the reference that the
// locale-free forms must match.
std::int32_t reference_atoi(const char* text) {
    const long long wide = std::strtoll(text, nullptr, 10);  // saturates
    // Out-of-range text saturates to the long long limits, and the clamp then maps those to the
    // 32-bit limits. So "99999999999999999999999" becomes INT_MAX32 and "-2147483649" becomes
    // INT_MIN32.
    return static_cast<std::int32_t>(std::clamp<long long>(wide, INT_MIN32, INT_MAX32));
}

// A NaN never equals itself, so NaN is matched by kind alone. The signbit check tells -0.0 from
// 0.0, which EXPECT_EQ counts as equal.
void expect_same_double(double expected, double actual, const std::string& text) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << text;
        return;
    }
    EXPECT_EQ(expected, actual) << text;
    EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << text;
}

TEST(PlainNumbers, IntReadsLikeAtoiInTheCLocale) {
    // The library references below are only the intended readings if LC_NUMERIC is still "C".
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
    // NaN texts are checked only for giving a NaN; sign and payload are not compared.
    EXPECT_TRUE(std::isnan(plain_atof("nan")));
    EXPECT_TRUE(std::isnan(plain_atof(" -NaN(12)")));
}

TEST(PlainNumbers, ANumberIsWholeWhereStrtodReadsAllOfItInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const WholeCase& c : WHOLE_CASES) {
        EXPECT_EQ(c.whole, is_plain_number(c.text)) << '"' << c.text << '"';
        EXPECT_EQ(strtod_reads_whole(c.text), is_plain_number(c.text)) << '"' << c.text << '"';
    }
}

// Under a comma locale strtod reads "0,3" whole and stops at the point of
// "0.75": the check does neither.
TEST(PlainNumbers, WholenessIgnoresACommaDecimalLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be installed or built here";
    // These two assertions prove the comma locale is in force before the checks mean anything.
    ASSERT_TRUE(strtod_reads_whole("0,3")) << comma.name();
    ASSERT_FALSE(strtod_reads_whole("0.75")) << comma.name();
    // The expected wholeness is the "C" locale's, so strtod_reads_whole is not used as a reference
    // here.
    for (const WholeCase& c : WHOLE_CASES) EXPECT_EQ(c.whole, is_plain_number(c.text)) << '"' << c.text << '"';
}

TEST(PlainNumbers, ReadingIgnoresACommaDecimalLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be installed or built here";
    // The C library itself now reads "0.75" as 0: the locale is in force.
    ASSERT_EQ(0.0, std::atof("0.75")) << comma.name();
    // Only the fixed values apply; std::strtod and std::strtoll would now read "0,75" differently.
    for (const DoubleCase& c : DOUBLE_CASES) expect_same_double(c.expected, plain_atof(c.text), c.text);
    for (const IntCase& c : INT_CASES) EXPECT_EQ(c.expected, plain_atoi(c.text)) << c.text;
}

}  // namespace
