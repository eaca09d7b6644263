// Chains and the first candidate trains of a synthetic recording, after the
// signal-processing stage has built, paired and completed its tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "model/detection.h"
#include "model/process_values.h"
#include "model/track.h"
#include "support/chains_on_recording.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

class ChainsOnRecording : public ChainsOnRecordingTest {};

TEST_F(ChainsOnRecording, AChainPerRemainingTrackAndATrainPerLongChain) {
    chains_and_first_trains({"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
    KnowledgeBase& kb = *RUN_CONTEXT;

    // The tracks that should be chains, and the long ones by most
    // detections, then ascending key.
    std::vector<std::int32_t> expected_chains;
    // (SIZE_MAX - detections, key): ascending order puts most detections first.
    std::vector<std::pair<std::size_t, std::int32_t>> long_chains;
    for (const auto& [key, t] : kb.tracks_) {
        if (t->run_tag_ != kb.run_tag_ || t->subsumed_ || t->detections_.empty()) continue;
        expected_chains.push_back(key);
        int valid = 0;
        for (std::size_t i = 1; i < t->detections_.size(); ++i) valid += t->detections_[i]->is_certain() ? 1 : 0;
        if (valid >= 4) long_chains.emplace_back(SIZE_MAX - t->detections_.size(), key);
    }
    std::sort(long_chains.begin(), long_chains.end());

    std::vector<std::int32_t> chains;
    for (const auto& [key, chain] : kb.chain_records_) {
        chains.push_back(key);
        const Track& t = *kb.tracks_.at(key);
        EXPECT_EQ(chain->track_.detections_, t.detections_) << key;
        EXPECT_EQ(chain->template_ids_, t.template_ids_) << key;
    }
    EXPECT_EQ(chains, expected_chains);

    std::vector<std::int32_t> trains;
    for (const CandidateTrain* train : kb.candidate_trains_) {
        EXPECT_EQ(train->chains_.size(), 1u);
        trains.push_back(train->chain_ids().front());
    }
    std::vector<std::int32_t> expected_trains;
    for (const auto& [size, key] : long_chains) expected_trains.push_back(key);
    EXPECT_EQ(trains, expected_trains);

    // The recording gives the delinker something to order: measured, six
    // chains of which three are long.
    EXPECT_GE(trains.size(), 2u);
}

}  // namespace
