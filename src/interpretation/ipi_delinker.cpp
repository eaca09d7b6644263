/*
 * The whole step runs in the constructor: it takes the run's chains chosen by firing count, wraps
 * each one in a train of its own, and puts the new trains into the run context's list in place of
 * the old ones. The delinker's `trains_` and the context's list each hold their own reference to
 * every train.
 */
#include "interpretation/ipi_delinker.h"

#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "model/timer.h"
#include "params/parameter_set.h"

// The null checks of the delegated constructor apply to RUN_CONTEXT as well.
IPIDelinker::IPIDelinker() : IPIDelinker(RUN_CONTEXT) {}

IPIDelinker::IPIDelinker(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr || knowledge_base_->parameters_ == nullptr) throw NullPointerEx();
    KnowledgeBase& kb = *knowledge_base_;

    const std::vector<ChainRecord*> ordered =
        collect_chains_by_firing_count(kb, kb.parameters_->min_valid_per_unit, kb.run_tag_);

    trace_process_end("IPIDelinker", "IPIDelinker::compute_min_ipi_floor");

    for (ChainRecord* chain : ordered) {
        trains_.push_back(RefPtr<CandidateTrain>::adopt(new CandidateTrain()));
        trains_.back()->add_chain(chain);
    }

    // The run context's list takes references of its own before it gives up
    // the old ones, so a train in both lists survives the swap.
    std::list<CandidateTrain*> old;
    old.swap(kb.candidate_trains_);
    for (const RefPtr<CandidateTrain>& train : trains_) {
        // This is the context's own reference, so the train outlives the delinker's references,
        // which the destructor releases.
        train->add_ref();
        kb.candidate_trains_.push_back(train.get());
    }
    for (CandidateTrain* train : old) train->release();
}

IPIDelinker::~IPIDelinker() = default;
