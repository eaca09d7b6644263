#include "params/plain_numbers.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace {

// The blanks of the "C" locale's isspace.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Skips the leading blanks and one sign; returns the rest.
std::string_view unsigned_part(std::string_view text, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return text.substr(i);
}

// from_chars leaves the value untouched when the number is out of range; the
// number's own magnitude tells whether it overflowed or underflowed. `number`
// is exactly the text from_chars matched (digits, point, exponent).
bool overflows(std::string_view number, bool hex) {
    const int digit_bits = hex ? 4 : 1;  // hex mantissa digits scale by 2^4
    const char exponent_mark = hex ? 'p' : 'e';
    auto is_mantissa_digit = [hex](char c) { return hex ? is_hex_digit(c) : is_digit(c); };

    // Position of the first nonzero digit relative to the point, in digits:
    // d.ddd has 0, dd.d has 1, 0.0d has -2.
    std::int64_t magnitude = 0;
    bool seen_point = false;
    bool found = false;
    std::int64_t integer_digits_after_first = 0;
    std::int64_t fraction_position = 0;
    std::size_t i = 0;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            seen_point = true;
            continue;
        }
        if (!is_mantissa_digit(c)) break;
        if (seen_point) ++fraction_position;
        if (!found && c != '0') {
            found = true;
            magnitude = seen_point ? -fraction_position : 0;
            continue;
        }
        if (found && !seen_point) ++integer_digits_after_first;
    }
    if (!found) return false;  // a zero mantissa never overflows
    if (magnitude == 0) magnitude = integer_digits_after_first;
    magnitude *= digit_bits;

    std::int64_t exponent = 0;
    if (i < number.size() && (number[i] == exponent_mark || number[i] == exponent_mark - 32)) {
        ++i;
        bool negative = false;
        if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
        for (; i < number.size() && is_digit(number[i]); ++i) {
            if (exponent < 1000000000) exponent = exponent * 10 + (number[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

// A number read from the start of a text: its value and how many characters
// it took.
struct Reading {
    double value;
    std::size_t length;
};

// The number at the start of `rest`, or nothing when no number is there.
std::optional<Reading> unsigned_value(std::string_view rest) {
    // A second sign is not a number: strtod reads nothing.
    if (rest.empty() || rest[0] == '+' || rest[0] == '-') return std::nullopt;
    bool hex = false;
    std::size_t prefix = 0;
    if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        const std::string_view digits = rest.substr(2);
        const bool has_digits =
            !digits.empty() && (is_hex_digit(digits[0]) ||
                                (digits.size() >= 2 && digits[0] == '.' && is_hex_digit(digits[1])));
        // "0x" without hexadecimal digits reads as the 0 before the x.
        if (!has_digits) return Reading{0.0, 1};  // a number was read: the 0 (sign kept)
        rest = digits;
        hex = true;
        prefix = 2;
    }
    double value = 0.0;
    const char* first = rest.data();
    const auto result = std::from_chars(first, first + rest.size(), value,
                                        hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) return std::nullopt;
    const std::size_t matched = static_cast<std::size_t>(result.ptr - first);
    if (result.ec == std::errc::result_out_of_range) {
        value = overflows(std::string_view(first, matched), hex) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return Reading{value, prefix + matched};
}

}  // namespace

std::int32_t plain_atoi(std::string_view text) {
    bool negative = false;
    const std::string_view rest = unsigned_part(text, negative);
    // Accumulate as a negative number so that INT32_MIN itself fits.
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (char c : rest) {
        if (!is_digit(c)) break;
        value = value * 10 - (c - '0');
        if (value < lowest) {
            value = lowest - 1;  // saturated; stays below the range
            break;
        }
    }
    if (negative) return value < lowest ? std::numeric_limits<std::int32_t>::min()
                                        : static_cast<std::int32_t>(value);
    if (-value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(-value);
}

double plain_atof(std::string_view text) {
    bool negative = false;
    const std::optional<Reading> reading = unsigned_value(unsigned_part(text, negative));
    // Like strtod, a text without a number reads as +0, whatever its sign.
    if (!reading) return 0.0;
    return negative ? -reading->value : reading->value;
}

bool is_plain_number(std::string_view text) {
    bool negative = false;
    const std::string_view rest = unsigned_part(text, negative);
    const std::optional<Reading> reading = unsigned_value(rest);
    if (!reading) return false;
    for (std::size_t i = reading->length; i < rest.size(); ++i) {
        if (!is_blank(rest[i])) return false;
    }
    return true;
}
