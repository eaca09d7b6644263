#include "interpretation/chain_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "support/chain_test_support.h"
#include "support/run_context.h"

namespace chain_test {
namespace {

// Firings given as {unit, segment, time, class, acceptance, uncertain}.
TEST(ValidFiringCount, CertainDetectionsFromTheSecondOn) {
    struct Case {
        const char* name;
        std::vector<Firing> firings;  // in the order they are added
        std::int32_t count;
    };
    const std::vector<Case> cases = {
        {"no detection", {}, 0},
        {"one certain detection", {certain(7, 0, 100)}, 0},
        {"two certain", {certain(7, 0, 100), certain(7, 1, 200)}, 1},
        // Four certain, the first among them: 3, one short of a long chain.
        {"four certain", firings_at(7, {100, 200, 300, 400}), 3},
        {"a loose first, then four certain",
         {loose(7, 0, 100), certain(7, 1, 200), certain(7, 2, 300), certain(7, 3, 400), certain(7, 4, 500)},
         4},
        // After a certain first: acceptance exactly 1.0, the uncertain flag
        // and every class but 0 and 3 keep a detection out.
        {"what is not certain",
         {certain(7, 0, 100),
          {7, 1, 200, 3, 1.0, false},
          {7, 2, 300, 0, 0.5, true},
          {7, 3, 400, 2, 0.5, false},
          {7, 4, 500, 7, 0.5, false},
          {7, 5, 600, 8, 0.5, false},
          {7, 6, 700, 0, 0.999, false},
          {7, 7, 800, 3, -1.0, false}},
         2},
        // The first in time opens the train, not the first added.
        {"the first in time is the loose one", {certain(7, 1, 300), loose(7, 0, 100)}, 1},
        {"the first in time is the certain one", {loose(7, 1, 300), certain(7, 0, 100)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_firing_count(*make_chain(1, c.firings)), c.count);
    }
}

TEST(ValidFiringCount, ANewChainIsEmpty) {
    const ChainRecord chain;
    EXPECT_TRUE(chain.track_.detections_.empty());
    EXPECT_TRUE(chain.track_.segments_.empty());
    EXPECT_TRUE(chain.template_ids_.empty());
    EXPECT_EQ(valid_firing_count(chain), 0);
}

// Chains filed in a run context of their own.
class CollectChainsTest : public ::testing::Test {
protected:
    void TearDown() override { release_tracks_and_later(kb_); }

    void file(std::int32_t id, const std::vector<Firing>& firings, std::int32_t run_tag = 1) {
        kb_.chain_records_[id] = make_chain(id, firings, run_tag).release();
    }

    std::vector<std::int32_t> collected(std::int32_t min_count, std::int32_t run_tag) const {
        std::vector<std::int32_t> ids;
        for (const ChainRecord* c : collect_chains_by_firing_count(kb_, min_count, run_tag)) ids.push_back(c->id_);
        return ids;
    }

    KnowledgeBase kb_;
};

TEST_F(CollectChainsTest, EnoughValidFiringsTheRunTagAndMostDetectionsFirst) {
    // Key 2: 10 detections, 4 of them valid; key 4: 8 certain (7 valid);
    // key 1: 8 detections, 5 certain (4 valid); key 3: 4 certain (3 valid);
    // key 6: 12 certain of another run; key 8: no detection at all.
    const std::vector<std::int32_t> ten = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    const std::vector<std::int32_t> eight(ten.begin(), ten.begin() + 8);
    const std::vector<std::int32_t> four(ten.begin(), ten.begin() + 4);
    file(2, firings_at(2, ten, 0, 5));
    file(4, firings_at(4, eight));
    file(1, firings_at(1, eight, 0, 5));
    file(3, firings_at(3, four));
    file(6, firings_at(6, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200}), 2);
    file(8, {});

    struct Case {
        std::int32_t min_count, run_tag;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        // All detections count for the order: 10 before 8; keys 1 and 4
        // hold 8 each and stay in key order, whatever their valid counts.
        {4, 1, {2, 1, 4}},
        {5, 1, {4}},
        {8, 1, {}},
        {3, 1, {2, 1, 4, 3}},
        {4, 2, {6}},
        // A chain without detections is never taken, even when no valid
        // firing is asked for.
        {0, 1, {2, 1, 4, 3}},
        {4, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "at least " << c.min_count << ", run " << c.run_tag);
        EXPECT_EQ(collected(c.min_count, c.run_tag), c.ids);
    }
}

}  // namespace
}  // namespace chain_test
