// The correlation delinker on the chains of a synthetic recording, after the
// signal-processing stage and the IPI delinker: with the IPI delinker's
// single-chain trains, and with all long chains put in one train so that the
// links come from the main pass's real templates, trails and results.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/correlation_delinker.h"
#include "model/process_values.h"
#include "support/chains_on_recording.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

class CorrelationDelinkerOnRecording : public ChainsOnRecordingTest {
protected:
    // Chains and the IPI delinker's trains of the recording; the ids of the
    // long chains in the IPI delinker's order.
    std::vector<std::int32_t> chains_and_first_trains() {
        ChainsOnRecordingTest::chains_and_first_trains(
            {"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
        std::vector<std::int32_t> ids;
        for (const CandidateTrain* t : RUN_CONTEXT->candidate_trains_) ids.push_back(t->chain_ids().front());
        return ids;
    }
};

TEST_F(CorrelationDelinkerOnRecording, SingleChainTrainsAreSortedById) {
    const std::vector<std::int32_t> first = chains_and_first_trains();
    ASSERT_GE(first.size(), 2u);
    CorrelationDelinker delinker(RUN_CONTEXT);
    EXPECT_EQ(captured_stdout([&] { delinker.process(); }), "");
    EXPECT_TRUE(delinker.links_.empty());

    const std::set<std::int32_t> ids(first.begin(), first.end());
    std::vector<std::vector<std::int32_t>> expected;
    for (std::int32_t id : ids) expected.push_back({id});
    std::vector<std::vector<std::int32_t>> trains;
    for (const CandidateTrain* t : RUN_CONTEXT->candidate_trains_) trains.push_back(t->chain_ids());
    EXPECT_EQ(trains, expected);
}

// All long chains in one train: every pair is correlated from both ends on
// the run's own templates. The links are banded correlations, and the new
// trains split the chains into groups whose members are all linked.
TEST_F(CorrelationDelinkerOnRecording, OneTrainOfAllLongChainsIsRegroupedByTheirLinks) {
    const std::vector<std::int32_t> first = chains_and_first_trains();
    ASSERT_GE(first.size(), 2u);
    KnowledgeBase& kb = *RUN_CONTEXT;
    auto* all = new CandidateTrain();
    for (std::int32_t id : first) all->add_chain(kb.chain_records_.at(id));
    for (CandidateTrain* t : kb.candidate_trains_) t->release();
    kb.candidate_trains_ = {all};

    CorrelationDelinker delinker(&kb);
    EXPECT_EQ(captured_stdout([&] { delinker.process(); }), "");

    const std::set<std::int32_t> ids(first.begin(), first.end());
    EXPECT_EQ(delinker.chain_ids_, ids);
    // The run's templates do correlate: some pair is linked.
    EXPECT_FALSE(delinker.links_.empty());
    for (const auto& [lo, row] : delinker.links_)
        for (const auto& [hi, link] : row) {
            EXPECT_LT(lo, hi);
            EXPECT_GE(link.value, FLT_MIN);
            EXPECT_LE(link.value, 1.0 + 1e-6);
        }
    std::set<std::int32_t> seen;
    for (const CandidateTrain* t : kb.candidate_trains_) {
        const std::vector<std::int32_t> members = t->chain_ids();
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_TRUE(seen.insert(members[i]).second) << members[i];
            if (i > 0) {
                EXPECT_LT(members[i - 1], members[i]);
            }
            for (std::size_t j = 0; j < i; ++j) {
                EXPECT_TRUE(delinker.linked_[members[j]].count(members[i])) << members[j] << "-" << members[i];
            }
        }
    }
    EXPECT_EQ(seen, ids);
}

}  // namespace
