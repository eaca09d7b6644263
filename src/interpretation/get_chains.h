// The first step of the interpretation stage: one chain per track of the
// current run that no other track absorbed.
//
// In: the run context's `tracks_` and `run_tag_`.
// Out: `chain_records_` gains, under the track's key, a chain for every
// track whose run tag is the run context's, that is not `subsumed_` and that
// holds at least one detection: the chain's track shares the source track's
// detections (one more reference each), its run tag and template ids are
// the track's. The step ends with its trace line (two tabs), also when
// there is no track.
#pragma once

class KnowledgeBase;

class GetChains {
public:
    // Borrowed; NullPointerEx when missing.
    explicit GetChains(KnowledgeBase* knowledge_base);

    // Files the chains, then prints the trace line. The records are
    // allocated here and live as long as the run context.
    void action();

private:
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
};
