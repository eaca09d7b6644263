// Small helpers of the inner loops that run several lanes side by side and
// must give the bits of the one-lane loop.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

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

// x[i], or 0.0 where i is not a sample of x.
inline double sample_or_zero(const std::vector<double>& x, std::int64_t i) {
    return (i >= 0 && i < static_cast<std::int64_t>(x.size())) ? x[static_cast<std::size_t>(i)] : 0.0;
}
