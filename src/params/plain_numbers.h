// Text-to-number conversions with the C library's atoi/atof rules (leading
// blanks skipped, an optional sign, the longest number that fits, anything
// after it ignored, 0 when nothing is read) that never look at the process
// locale: "0.75" reads as 0.75 under a comma-decimal locale too.
#pragma once

#include <cstdint>
#include <string_view>

// atoi's reading; a value beyond the int32 range gives the nearest limit.
std::int32_t plain_atoi(std::string_view text);

// atof's reading: decimal and hexadecimal ("0x1.8p1") forms, "inf",
// "infinity" and "nan" in any case; a value too large gives an infinity of
// its sign, one too small a zero of its sign.
double plain_atof(std::string_view text);
