// Appending values to a byte buffer in little-endian order, for the binary
// output files. The order is spelled out byte by byte so the files read the
// same whatever the byte order of the machine that wrote them.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

inline void append_u8(std::string& out, std::uint8_t value) { out.push_back(static_cast<char>(value)); }

inline void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

inline void append_i32(std::string& out, std::int32_t value) { append_u32(out, static_cast<std::uint32_t>(value)); }

inline void append_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// IEEE 754 double, bit for bit.
inline void append_f64(std::string& out, double value) { append_u64(out, std::bit_cast<std::uint64_t>(value)); }
