#include "interpretation/candidate_train.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "support/chain_test_support.h"

namespace chain_test {
namespace {

constexpr std::int32_t kNoInterval = std::numeric_limits<std::int32_t>::max();

TEST(CandidateTrain, BorrowsItsChainsInTheOrderAdded) {
    auto a = make_chain(8, firings_at(8, {100, 200}));
    auto b = make_chain(3, firings_at(3, {300}));
    auto train = RefPtr<CandidateTrain>::adopt(new CandidateTrain());
    EXPECT_EQ(train->count_, 1u);
    EXPECT_TRUE(train->chains_.empty());
    EXPECT_TRUE(train->chain_ids().empty());
    train->add_chain(a.get());
    train->add_chain(b.get());
    train->add_chain(a.get());
    EXPECT_EQ(train->chains_, (std::vector<ChainRecord*>{a.get(), b.get(), a.get()}));
    EXPECT_EQ(train->chain_ids(), (std::vector<std::int32_t>{8, 3, 8}));
    // The chains are borrowed: freeing the train leaves them whole.
    train.reset();
    EXPECT_EQ(a->id_, 8);
    EXPECT_EQ(times_of(a->track_), (std::vector<std::int32_t>{100, 200}));
}

// The smallest gap of the member chains merged into one train, with one
// firing per segment number (the earlier one).
TEST(CandidateTrain, MinIntervalOfTheMergedChains) {
    struct Case {
        const char* name;
        std::vector<std::vector<Firing>> chains;  // firings of each member, in member order
        std::int32_t interval;
    };
    const std::vector<Case> cases = {
        {"no chain", {}, kNoInterval},
        {"one firing in all", {firings_at(1, {500})}, kNoInterval},
        {"one firing in each of two chains", {firings_at(1, {500}, 0), firings_at(2, {800}, 1)}, 300},
        {"one chain", {firings_at(1, {0, 100, 400})}, 100},
        // Within each chain the gaps are 1000 and 800; across them 100.
        {"interleaved chains",
         {firings_at(1, {1000, 2000, 3000}, 0), firings_at(2, {1300, 2100, 2900}, 3)},
         100},
        {"interleaved chains, the other member order",
         {firings_at(2, {1300, 2100, 2900}, 3), firings_at(1, {1000, 2000, 3000}, 0)},
         100},
        // 1050 shares segment 0 with 1000 and is left out: 1000, 2000.
        {"two firings of one chain in one segment", {{certain(1, 0, 1000), certain(1, 0, 1050), certain(1, 1, 2000)}},
         1000},
        // 1040 of the second chain shares segment 0 with 1000 of the first.
        {"two chains in one segment",
         {{certain(1, 0, 1000), certain(1, 2, 3000)}, {certain(2, 0, 1040), certain(2, 1, 2000)}},
         1000},
        // The earlier one stays whichever member holds it: 960 of the
        // second chain keeps segment 0 and 1000 is left out (960, 1500,
        // 3000; with 1000 instead the smallest gap would be 500).
        {"the earlier of one segment stays",
         {{certain(1, 0, 1000), certain(1, 2, 3000)}, {certain(2, 0, 960), certain(2, 1, 1500)}},
         540},
        {"every firing in one segment", {{certain(1, 4, 100), certain(1, 4, 200)}, {certain(2, 4, 150)}},
         kNoInterval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ChainRecord>> chains;
        auto train = RefPtr<CandidateTrain>::adopt(new CandidateTrain());
        for (std::size_t k = 0; k < c.chains.size(); ++k) {
            chains.push_back(make_chain(static_cast<std::int32_t>(k + 1), c.chains[k]));
            train->add_chain(chains.back().get());
        }
        EXPECT_EQ(train->min_interval(), c.interval);
        // The members' own tracks are left as they were.
        for (std::size_t k = 0; k < c.chains.size(); ++k)
            EXPECT_EQ(chains[k]->track_.detections_.size(), c.chains[k].size());
    }
}

}  // namespace
}  // namespace chain_test
