// Small helpers of the inner loops that run several lanes side by side and
// must give the bits of the one-lane loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

// Two doubles side by side (the baseline vector registers of the platform);
// arithmetic on them works element by element, each element rounded as the
// scalar operation (the build forbids contraction).
using DoublePair = double __attribute__((vector_size(16)));

// The two doubles at p and p + 1, without any alignment assumed.
inline DoublePair load_pair(const double* p) {
    DoublePair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The forms of a lane loop: the portable one of double pairs, or four or
// eight lanes per AVX or AVX-512 instruction. All give the same bits; the
// choice only changes speed.
enum class LaneKernel { Auto, Portable, Avx, Avx512 };

// Whether the processor has the instructions `kernel` needs (Auto and
// Portable always run).
inline bool lane_kernel_available(LaneKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case LaneKernel::Avx512:
            return __builtin_cpu_supports("avx512f");
        case LaneKernel::Avx:
            return __builtin_cpu_supports("avx");
        default:
            return true;
    }
}

// x[i], or 0.0 where i is not a sample of x (a channel of a signal or of a
// view).
inline double sample_or_zero(std::span<const double> x, std::int64_t i) {
    return (i >= 0 && i < static_cast<std::int64_t>(x.size())) ? x[static_cast<std::size_t>(i)] : 0.0;
}
