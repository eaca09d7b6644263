// Elapsed real time. The timers measure wall-clock milliseconds; the C
// library's clock() counts processor time here, which is not what they mean.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of a steady clock; only differences are meaningful.
std::int64_t elapsed_milliseconds();

}  // namespace platform
