/*
 * Counts a chain's certain firings and picks the chains of one run tag that reach a minimum count,
 * longest first.
 */
#include "interpretation/chain_record.h"

#include <algorithm>

#include "app/knowledge_base.h"
#include "model/detection.h"

ChainRecord::ChainRecord() = default;

std::int32_t valid_firing_count(const ChainRecord& chain) {
    const std::vector<Detection*>& detections = chain.track_.detections_;
    std::int32_t count = 0;
    for (std::size_t i = 1; i < detections.size(); ++i)
        if (detections[i]->is_certain()) ++count;
    return count;
}

std::vector<ChainRecord*> collect_chains_by_firing_count(const KnowledgeBase& knowledge_base,
                                                         std::int32_t min_count, std::int32_t run_tag) {
    std::vector<ChainRecord*> kept;
    for (const auto& [id, chain] : knowledge_base.chain_records_) {
        if (valid_firing_count(*chain) < min_count) continue;
        if (chain->run_tag_ != run_tag) continue;
        // A chain without detections counts zero valid firings, so this test only drops it when
        // min_count is zero or less.
        if (chain->track_.detections_.empty()) continue;
        kept.push_back(chain);
    }
    // Stable: chains with as many detections keep their key order.
    std::stable_sort(kept.begin(), kept.end(), [](const ChainRecord* a, const ChainRecord* b) {
        // The order uses all detections, so a chain with more uncertain ones can precede a chain
        // with more valid firings.
        return a->track_.detections_.size() > b->track_.detections_.size();
    });
    return kept;
}
