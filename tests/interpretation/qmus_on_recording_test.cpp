// The short chains of a synthetic recording merged or made trains of their
// own, and the candidate units built and thinned, after the signal-processing
// stage and the first grouping steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/merge_qmus.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/process_values.h"
#include "model/track.h"
#include "support/chains_on_recording.h"
#include "support/test_support.h"

namespace {

class QmusOnRecording : public ChainsOnRecordingTest {};

TEST_F(QmusOnRecording, EveryChainEndsInExactlyOneUnit) {
    chains_and_first_trains({"--channels", "4", "--seconds", "20", "--units", "8", "--snr-db", "20", "--seed", "3"});
    KnowledgeBase& kb = *RUN_CONTEXT;
    const std::list<CandidateTrain*> delinked = kb.candidate_trains_;
    EXPECT_EQ(captured_stdout([&] { MergeQmus(&kb).action(); }), "");

    // The delinker's trains first, unchanged (nothing merges at 2.0), then
    // one train per short chain of the run, ascending id.
    std::vector<std::int32_t> expected;
    for (const CandidateTrain* t : delinked) expected.push_back(t->chains_.front()->id_);
    std::vector<std::int32_t> qmus;
    for (const auto& [key, chain] : kb.chain_records_)
        if (valid_firing_count(*chain) < 4) qmus.push_back(key);
    expected.insert(expected.end(), qmus.begin(), qmus.end());
    std::vector<std::int32_t> trains;
    for (const CandidateTrain* t : kb.candidate_trains_) {
        EXPECT_EQ(t->chains_.size(), 1u);
        trains.push_back(t->chains_.front()->id_);
    }
    EXPECT_EQ(trains, expected);
    EXPECT_FALSE(qmus.empty());  // measured: the recording has short chains

    // One unit per train, ids from 1 in list order; each unit's firings come
    // from its chain, and those left are at least the floor apart.
    ASSERT_EQ(kb.candidate_units_.size(), trains.size());
    std::int32_t id = 1;
    for (const CandidateTrain* t : kb.candidate_trains_) {
        const CandidateUnit& unit = *kb.candidate_units_.at(id);
        EXPECT_EQ(unit.id_, id);
        EXPECT_EQ(unit.run_tag_, kb.run_tag_);
        const std::vector<Detection*>& chain = t->chains_.front()->track_.detections_;
        const std::vector<Detection*>& kept = unit.track_.detections_;
        EXPECT_TRUE(std::includes(chain.begin(), chain.end(), kept.begin(), kept.end(),
                                  [](const Detection* a, const Detection* b) { return a->time < b->time; }))
            << id;
        int certain = 0;
        for (std::size_t k = 1; k < chain.size(); ++k) certain += chain[k]->is_certain() ? 1 : 0;
        if (certain >= 2) {
            const std::int32_t floor = std::max(unit.track_.min_ipi_filtered(), 999);
            for (std::size_t k = 1; k < kept.size(); ++k)
                EXPECT_GE(std::llabs(kept[k]->time - kept[k - 1]->time), floor) << id;
        } else {
            EXPECT_EQ(kept, chain) << id;
        }
        ++id;
    }
    EXPECT_EQ(NEXT_UNIT_ID, id);
}

}  // namespace
