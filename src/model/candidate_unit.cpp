/*
 * Gives each new candidate unit the next id from the shared unit counter.
 */
#include "model/candidate_unit.h"

#include "model/process_values.h"

CandidateUnit::CandidateUnit() : id_(NEXT_UNIT_ID++) {}
