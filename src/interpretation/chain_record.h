// A chain: one track of the main pass that no other track absorbed, filed
// under its unit's key. Chains are what the interpretation stage groups into
// candidate trains and finally builds candidate units from.
//
// The run context's `chain_records_` owns the records; they live until the
// process ends. Candidate trains only borrow them.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "model/track.h"

class KnowledgeBase;

class ChainRecord {
public:
    // Empty containers and an empty track; the step that files the record
    // sets the rest.
    ChainRecord();

    std::int32_t run_tag_ = -1;  // the run tag of the source track
    std::int32_t id_ = -1;       // the source track's key: its unit's template id
    Track track_;                // shares the source track's detections (one reference each)
    std::set<std::int32_t> template_ids_;  // the templates merged into the source track
};

// The certain detections of the chain's track, counted from its second
// detection on: the first one only opens the train, whatever it is. Chains
// that reach `min_valid_per_unit` are long chains, the others short ones.
std::int32_t valid_firing_count(const ChainRecord& chain);

// The chains of `chain_records_` with at least `min_count` valid firings,
// the given run tag and at least one detection, most detections (of any
// kind) first; chains with equal counts stay in ascending key order.
std::vector<ChainRecord*> collect_chains_by_firing_count(const KnowledgeBase& knowledge_base,
                                                         std::int32_t min_count, std::int32_t run_tag);
