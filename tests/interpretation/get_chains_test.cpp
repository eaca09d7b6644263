#include "interpretation/get_chains.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interpretation/chain_record.h"
#include "model/exceptions.h"
#include "processing/tracking/detection_promoter.h"
#include "processing/tracking/get_tracks.h"
#include "support/chain_test_support.h"
#include "support/process_timer_clock.h"
#include "support/test_support.h"

namespace chain_test {
namespace {

class GetChainsTest : public track_test::TrackBuildingTest {
protected:
    // Files the firings over segments 0 to 99 and builds the tracks as the
    // main pass's steps do: the certain firings of units with two of them,
    // then the other firings of those units promoted into their tracks.
    void build_tracks(const std::vector<Firing>& firings) {
        add_segments(0, 99);
        file(firings);
        captured_stdout([&] {
            GetTracks(kb_.get(), 2, 4).action();
            DetectionPromoter(kb_.get()).process();
        });
    }

    // Runs the step and returns what it printed.
    std::string run_step() {
        return captured_stdout([&] { GetChains(kb_.get()).action(); });
    }

    std::vector<std::int32_t> chain_keys() const {
        std::vector<std::int32_t> keys;
        for (const auto& [key, chain] : kb_->chain_records_) keys.push_back(key);
        return keys;
    }
};

// Which tracks become chains. Every case builds the track of unit 5 from
// three certain firings, then changes one thing about it or the run.
TEST_F(GetChainsTest, AChainForEveryUnsubsumedTrackOfTheRunWithDetections) {
    struct Case {
        const char* name;
        std::int32_t context_tag;  // the run context's run tag
        std::int32_t track_tag;
        bool subsumed;
        bool emptied;  // every detection removed from the track
        bool chained;
    };
    const std::vector<Case> cases = {
        {"kept", 1, 1, false, false, true},
        {"another run's track", 1, 2, false, false, false},
        {"the run tag is whatever the run context holds", 3, 3, false, false, true},
        {"subsumed", 1, 1, true, false, false},
        {"no detection left", 1, 1, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        build_tracks(firings_at(5, {1000, 2000, 3000}));
        ASSERT_EQ(kb_->tracks_.count(5), 1u);
        Track& t = *kb_->tracks_.at(5);
        kb_->run_tag_ = c.context_tag;
        t.run_tag_ = c.track_tag;
        t.subsumed_ = c.subsumed;
        if (c.emptied)
            while (!t.detections_.empty()) t.remove(t.detections_.front());
        run_step();
        EXPECT_EQ(chain_keys(), (c.chained ? std::vector<std::int32_t>{5} : std::vector<std::int32_t>{}));
        TearDown();
    }
}

// A chain is the track as the track's assignment copies it (the same
// detection objects, one more reference each, the segments and the interval
// cache) plus the key, the run tag and the template ids.
TEST_F(GetChainsTest, AChainSharesTheTracksDetectionsAndCopiesItsTemplateIds) {
    // Unit 2's loose firing keeps its distance (500 against a minimum of
    // 300), so the promoter leaves it in the track.
    build_tracks({certain(2, 0, 1000), loose(2, 1, 1500), certain(2, 2, 2000), certain(2, 2, 2300),
                  certain(9, 3, 5000), certain(9, 4, 6000), certain(4, 5, 7000), certain(4, 6, 8000)});
    // As the subsumer leaves them: unit 2 absorbed unit 4.
    kb_->tracks_.at(2)->template_ids_ = {2, 4};
    kb_->tracks_.at(9)->template_ids_ = {9};
    kb_->tracks_.at(4)->template_ids_ = {4};
    kb_->tracks_.at(4)->subsumed_ = true;
    kb_->tracks_.at(2)->min_ipi();
    std::map<const Detection*, std::uint32_t> counts;
    for (const auto& [key, t] : kb_->tracks_)
        for (const Detection* d : t->detections_) counts[d] = d->count_;

    run_step();

    ASSERT_EQ(chain_keys(), (std::vector<std::int32_t>{2, 9}));
    for (const auto& [key, chain] : kb_->chain_records_) {
        SCOPED_TRACE(key);
        const Track& t = *kb_->tracks_.at(key);
        EXPECT_EQ(chain->id_, key);
        EXPECT_EQ(chain->run_tag_, 1);
        EXPECT_EQ(chain->template_ids_, t.template_ids_);
        EXPECT_EQ(chain->track_.detections_, t.detections_);
        EXPECT_EQ(chain->track_.segments_, t.segments_);
        EXPECT_EQ(chain->track_.min_ipi_valid_, t.min_ipi_valid_);
        EXPECT_EQ(chain->track_.min_ipi_cache_, t.min_ipi_cache_);
        for (const Detection* d : chain->track_.detections_) EXPECT_EQ(d->count_, counts.at(d) + 1);
    }
    // The promoted firing is in the chain too, and the cache came along.
    EXPECT_EQ(times_of(kb_->chain_records_.at(2)->track_), (std::vector<std::int32_t>{1000, 1500, 2000, 2300}));
    EXPECT_TRUE(kb_->chain_records_.at(2)->track_.min_ipi_valid_);
    EXPECT_EQ(kb_->chain_records_.at(2)->track_.min_ipi_cache_, 300);
    EXPECT_EQ(valid_firing_count(*kb_->chain_records_.at(2)), 2);
    EXPECT_EQ(valid_firing_count(*kb_->chain_records_.at(9)), 1);

    // The chain holds its own references: a detection taken out of the
    // track stays in the chain.
    Track& two = *kb_->tracks_.at(2);
    Detection* first = two.detections_.front();
    two.remove(first);
    EXPECT_EQ(kb_->chain_records_.at(2)->track_.detections_.front(), first);
    EXPECT_EQ(first->count_, counts.at(first));
}

// The trace line, with the process timer's elapsed time, also when there
// is no track at all.
TEST_F(GetChainsTest, EndsWithItsTraceLine) {
    struct Case {
        const char* name;
        bool with_tracks;
        std::int64_t elapsed_ms;
        const char* elapsed;
    };
    const std::vector<Case> cases = {
        {"no track", false, 61'250, "1:1.25"},
        {"two tracks", true, 7'000, "0:07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.with_tracks) build_tracks({certain(1, 0, 100), certain(1, 1, 5100), certain(3, 2, 9000), certain(3, 3, 9900)});
        ProcessTimerClock clock(c.elapsed_ms);
        const std::string out = run_step();
        EXPECT_EQ(out, std::string("\t\t~*~Ending function GetChains::GetChains::action"
                                   "\t\t\t\t***Duration So Far: ") + c.elapsed + "***\n");
        EXPECT_EQ(kb_->chain_records_.size(), c.with_tracks ? 2u : 0u);
        TearDown();
    }
}

TEST_F(GetChainsTest, NeedsARunContext) { EXPECT_THROW(GetChains{nullptr}, NullPointerEx); }

}  // namespace
}  // namespace chain_test
