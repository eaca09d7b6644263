// A candidate train: a group of chains that may belong to one motor unit.
// Each train becomes one candidate unit at the end of the interpretation
// stage.
//
// Trains are counted. Every list that holds a train (the run context's
// `candidate_trains_`, a delinker's own list) holds one reference on it;
// whoever drops a train from such a list, for instance by replacing the
// list, releases that reference. The trains in `candidate_trains_` at the end
// stay reachable from the run context until the process ends.
#pragma once

#include <cstdint>
#include <vector>

#include "model/ref_count.h"

class ChainRecord;

class CandidateTrain : public RefCount {
public:
    // Count 1, no chains.
    CandidateTrain();
    // Frees the chain vector, never the chains.
    ~CandidateTrain() override;

    // Appends the chain; the train borrows it.
    void add_chain(ChainRecord* chain);

    // The member chains' ids, in the order they were added.
    std::vector<std::int32_t> chain_ids() const;

    // The smallest gap, in samples, between consecutive firings of the member
    // chains merged in the order they were added (one firing per segment
    // number, as a merge of tracks keeps them); INT32_MAX for fewer than two.
    std::int32_t min_interval() const;

    std::vector<ChainRecord*> chains_;  // borrowed: `chain_records_` owns them
};
