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

// Whether `text`, blanks around it aside, is one number that strtod reads
// whole in the "C" locale: "5", "-1", "0.75", "1e-3", " 5.0 ", also the
// forms plain_atof reads ("0x1A", "inf", "nan"); not "", "5O", "0,3", "-l"
// or "1e" (where atof and atoi read a prefix and drop the rest).
bool is_plain_number(std::string_view text);
