#include "interpretation/candidate_train.h"

#include "interpretation/chain_record.h"
#include "model/track.h"

CandidateTrain::CandidateTrain() = default;

CandidateTrain::~CandidateTrain() = default;

void CandidateTrain::add_chain(ChainRecord* chain) { chains_.push_back(chain); }

std::vector<std::int32_t> CandidateTrain::chain_ids() const {
    std::vector<std::int32_t> ids;
    ids.reserve(chains_.size());
    for (const ChainRecord* chain : chains_) ids.push_back(chain->id_);
    return ids;
}

std::int32_t CandidateTrain::min_interval() const {
    // Folding the merge keeps the first firing met in each segment: the
    // earlier one, or the earlier member's on equal times.
    Track merged;
    for (const ChainRecord* chain : chains_) merged = Track::merge(merged, chain->track_);
    return merged.min_ipi();
}
