// A scored candidate firing of one unit, handed from the interpretation
// stage to utility maximization.
#pragma once

#include <cstdint>

struct CandidateFiring {
    std::int32_t unit_id = -1;
    std::int32_t position_index = -1;
    std::int32_t time = -1;
    double correlation = 0.0;
    double amplitude_ratio = 0.0;
    double probability = 0.0;
    std::int32_t scored_group = -1;
    std::int32_t analyzed_group = -1;
};
