// One candidate motor unit of the interpretation stage: the merged track of
// the chains of one candidate train. Ids come from NEXT_UNIT_ID, so they
// increase in creation order and are never reused.
#pragma once

#include <cstdint>

#include "model/track.h"

class CandidateUnit {
public:
    CandidateUnit();

    std::int32_t run_tag_ = -1;  // set by the builder from its first chain
    Track track_;
    std::int32_t id_ = -1;
};
