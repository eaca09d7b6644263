/*
 * Checks that reserve_advised leaves a vector empty with room for n samples that are then pushed
 * without moving it. Also checks that advise_huge_pages marks a large reserved buffer's mapping
 * with the huge-page flag in /proc/self/smaps, where transparent huge pages are not set to never.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace {

// The "VmFlags" line of the mapping in /proc/self/smaps that holds address
// p; empty when there is none.
std::string mapping_flags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping header reads "lo-hi perms offset dev:ice ...", so its first colon comes after
        // a space. Field lines put their colon before any space, so a field name that begins like
        // hex is not taken for a header.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            inside = a >= lo && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

bool huge_pages_available() {
    std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(enabled, modes);
    // The kernel brackets the active mode, e.g. "always [madvise] never". An unreadable file gives
    // an empty line, which counts as unavailable.
    return modes.find("[never]") == std::string::npos && !modes.empty();
}

TEST(ReserveAdvised, ReservesWithoutWritingAndTheSamplesWrittenAfterStay) {
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 18, (std::size_t{3} << 20) + 5}) {
        std::vector<double> v;
        platform::reserve_advised(v, n);
        EXPECT_TRUE(v.empty()) << n;
        EXPECT_GE(v.capacity(), n) << n;
        const double* room = v.data();
        for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<double>(i) * 0.5);
        EXPECT_EQ(v.data(), room) << n;  // no reallocation
        for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], static_cast<double>(i) * 0.5) << n;
    }
}

TEST(AdviseHugePages, MarksTheWholeBlocksOfALargeBufferAndIgnoresSmallOnes) {
    // Nothing to do for no buffer, an empty range or one inside a block.
    platform::advise_huge_pages(nullptr, 1 << 22);
    std::vector<double> small(100, 1.5);
    platform::advise_huge_pages(small.data(), small.size() * sizeof(double));
    EXPECT_EQ(small, std::vector<double>(100, 1.5));

    std::vector<double> large;
    platform::reserve_advised(large, std::size_t{2} << 20);  // 16 MB of samples
    // Samples 8 MB into the 16 MB buffer, inside its whole blocks rather than at its possibly
    // unaligned start.
    const std::string flags = mapping_flags(large.data() + (std::size_t{1} << 20));
    ASSERT_FALSE(flags.empty());
    if (huge_pages_available()) {
        EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
    }
}

}  // namespace
