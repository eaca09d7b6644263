#include "interpretation/get_chains.h"

#include <memory>

#include "app/knowledge_base.h"
#include "interpretation/chain_record.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "model/track.h"

GetChains::GetChains(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
}

void GetChains::action() {
    KnowledgeBase& kb = *knowledge_base_;
    for (const auto& [key, track] : kb.tracks_) {
        if (track->run_tag_ != kb.run_tag_ || track->subsumed_ || track->detections_.empty()) continue;
        auto chain = std::make_unique<ChainRecord>();
        chain->id_ = key;
        // Assignment shares the detections, segments and interval cache
        // only; the tag and the template ids are copied by hand.
        chain->track_ = *track;
        chain->run_tag_ = track->run_tag_;
        chain->template_ids_ = track->template_ids_;
        // The map is empty before the step runs; a record it would replace
        // is freed rather than lost.
        ChainRecord*& slot = kb.chain_records_[key];
        delete slot;
        slot = chain.release();  // the run context keeps it from here on
    }
    trace_action_end("GetChains", "GetChains::action");
}
