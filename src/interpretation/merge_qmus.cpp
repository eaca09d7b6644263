#include "interpretation/merge_qmus.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/qmu_merger.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/track.h"

MergeQmus::MergeQmus(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
}

void MergeQmus::action() {
    {
        QmuMerger merger(knowledge_base_, 2.0f);
        merger.collect();
        merger.merge();
    }
    build_candidate_units(*knowledge_base_);
    clean_all_units();
}

void MergeQmus::clean_all_units() {
    for (auto& [id, unit] : knowledge_base_->candidate_units_) clean_close_firings(unit->track_);
}

void build_candidate_units(KnowledgeBase& knowledge_base) {
    for (const CandidateTrain* train : knowledge_base.candidate_trains_) {
        CandidateUnit* unit = build_candidate_unit(*train, knowledge_base.run_tag_);
        knowledge_base.candidate_units_[unit->id_] = unit;
    }
}

CandidateUnit* build_candidate_unit(const CandidateTrain& train, std::int32_t run_tag) {
    auto* unit = new CandidateUnit();
    bool tagged = false;
    for (const ChainRecord* chain : train.chains_) {
        if (chain->run_tag_ != run_tag) continue;
        unit->track_.add_all(chain->track_.detections_);
        if (!tagged) {
            unit->run_tag_ = chain->run_tag_;
            tagged = true;
        }
    }
    return unit;
}

namespace {

// max(filtered minimum interval, 999): -1 (no certain gap) gives 999.
std::int32_t close_firing_floor(const Track& track) { return std::max(track.min_ipi_filtered(), 999); }

}  // namespace

void clean_close_firings(Track& track) {
    std::vector<Detection*>& d = track.detections_;
    if (d.size() < 2) return;
    std::size_t certain = 0;
    for (std::size_t k = 1; k < d.size(); ++k) certain += d[k]->is_certain() ? 1 : 0;
    if (certain < 2) return;

    // Every pair before i is at least `floor` apart. A removal changes only
    // the pair around the gap it leaves, so when the floor does not rise the
    // walk resumes there; a higher floor can fail pairs already passed, so
    // the walk then starts over.
    std::int32_t floor = close_firing_floor(track);
    std::size_t i = 1;
    while (i < d.size()) {
        const std::int64_t gap = std::llabs(std::int64_t{d[i]->time} - std::int64_t{d[i - 1]->time});
        if (gap >= floor) {
            ++i;
            continue;
        }
        Detection* later = d[i];
        Detection* earlier = d[i - 1];
        Detection* gone = later;
        if (later->is_certain() && (!earlier->is_certain() || earlier->acceptance > later->acceptance))
            gone = earlier;
        // The entry removed is the first one that is this object.
        const auto r = static_cast<std::size_t>(std::find(d.begin(), d.end(), gone) - d.begin());
        track.remove(gone);
        const std::int32_t new_floor = close_firing_floor(track);
        i = new_floor <= floor ? std::max<std::size_t>(1, r) : 1;
        floor = new_floor;
    }
}
