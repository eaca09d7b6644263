// The first version of the candidate trains: one train per long chain of
// the current run.
//
// In: the run context's `chain_records_` and `run_tag_`, and the parameter
// set's `min_valid_per_unit`.
// Out: `candidate_trains_` is replaced by one single-chain train per chain
// of the run with at least `min_valid_per_unit` valid firings, most
// detections first, chains with as many detections in ascending key order;
// the trains it held before are released. The trace line (three tabs) is
// printed once the chains are chosen, before the trains are made.
#pragma once

#include <list>

#include "model/ref_count.h"

class CandidateTrain;
class KnowledgeBase;

class IPIDelinker {
public:
    // The whole step, on RUN_CONTEXT.
    IPIDelinker();
    // The whole step, on `knowledge_base` (borrowed); NullPointerEx when it
    // or its parameter set is missing.
    explicit IPIDelinker(KnowledgeBase* knowledge_base);
    // Releases the delinker's own references; the run context keeps its own.
    ~IPIDelinker();
    IPIDelinker(const IPIDelinker&) = delete;
    IPIDelinker& operator=(const IPIDelinker&) = delete;

    KnowledgeBase* knowledge_base_;                // borrowed: the run context
    std::list<RefPtr<CandidateTrain>> trains_;     // the trains made, one reference each
};
