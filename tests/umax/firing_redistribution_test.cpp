#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "support/in_process_run.h"
#include "support/test_support.h"
#include "umax/firing_redistribution.h"

// Reaches the single steps of the redistribution.
struct FiringRedistributionPeer {
    static void compute_sync_matrix(FiringRedistribution& r) { r.compute_sync_matrix(); }
    static float sync_index(FiringRedistribution& r, int a, int b) { return r.sync_index(a, b); }
    static void select_pairs(FiringRedistribution& r) { r.select_pairs(); }
    static void redistribute_pair(FiringRedistribution& r, int a, int b, float low, float high, int depth) {
        r.redistribute_pair(a, b, low, high, depth);
    }
    static bool was_recently_selected(const FiringRedistribution& r, int a, int b) {
        return r.was_recently_selected(a, b);
    }
    static int window_ms(const FiringRedistribution& r, int a, int b) { return r.window_ms(a, b); }
};

namespace {

using Peer = FiringRedistributionPeer;
using Firings = std::map<std::int32_t, std::vector<Detection>>;
using Selection = FiringRedistribution::PairSelection;

constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();

std::vector<Detection> train(int unit, const std::vector<int>& times) {
    std::vector<Detection> v;
    for (int t : times) {
        Detection d;
        d.initial_unit_id = unit;
        d.time = t;
        v.push_back(d);
    }
    return v;
}

std::vector<int> times_of(const std::vector<Detection>& v) {
    std::vector<int> t;
    for (const Detection& d : v) t.push_back(d.time);
    return t;
}

std::vector<int> regular(int count, int interval, int start = 0) {
    std::vector<int> t;
    for (int k = 0; k < count; ++k) t.push_back(start + k * interval);
    return t;
}

std::vector<int> shifted(std::vector<int> t, int by) {
    for (int& x : t) x += by;
    return t;
}

// The history is shared by every object of the class: each test starts with
// an empty one and leaves it as it found it.
class FiringRedistributionTest : public testing::Test {
protected:
    void SetUp() override { FiringRedistribution::REDISTRIBUTION_HISTORY.clear(); }
    SavedProcessValues saved_;
};

// --- Construction ---

TEST_F(FiringRedistributionTest, RefusesEmptyTrainsAndNumbersOtherThanOneToN) {
    struct Case {
        const char* name;
        Firings firings;
    };
    const std::vector<Case> cases = {
        {"numbers start at 2", {{2, train(1, {0})}, {3, train(2, {0})}}},
        {"a gap", {{1, train(1, {0})}, {3, train(2, {0})}}},
        {"number 0", {{0, train(1, {0})}, {1, train(2, {0})}}},
        {"a negative number", {{-1, train(1, {0})}}},
        {"an empty train", {{1, train(1, {0})}, {2, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(FiringRedistribution(c.firings, {}), InvalidStateEx);
    }
    EXPECT_NO_THROW(FiringRedistribution({}, {}));
}

TEST_F(FiringRedistributionTest, MeanIntervalIsTheTruncatedMeanOfAbsoluteDifferencesInTrainOrder) {
    struct Case {
        const char* name;
        std::vector<int> times;
        std::int32_t mean;
    };
    const std::vector<Case> cases = {
        {"regular", {0, 2400}, 2400},
        {"out of order: |300| + |-200| over 2", {0, 300, 100}, 250},
        {"100.5 truncates", {0, 100, 201}, 100},
        {"single firing", {5}, INT_MIN32},
        {"wider than int32", {INT_MIN32, INT_MAX32}, INT_MAX32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FiringRedistribution r({{1, train(4, c.times)}}, {});
        EXPECT_EQ(r.mean_ipis_.at(1), c.mean);
    }
}

TEST_F(FiringRedistributionTest, UnitOfANumberIsTheUnitOfItsFirstFiring) {
    std::vector<Detection> mixed = train(7, {500});
    mixed.push_back(train(8, {100})[0]);
    const FiringRedistribution r({{1, mixed}, {2, train(3, {0})}}, {{7, 2.0}});
    EXPECT_EQ(r.unit_of_number_, (std::map<std::int32_t, std::int32_t>{{1, 7}, {2, 3}}));
    EXPECT_EQ(r.amplitudes_, (std::map<std::int32_t, double>{{7, 2.0}}));
}

TEST_F(FiringRedistributionTest, WindowFollowsTheLargerMeanIntervalInMilliseconds) {
    struct Case {
        const char* name;
        std::vector<int> a;
        std::vector<int> b;
        int window;
    };
    const std::vector<Case> cases = {
        {"2400 and 2600: 52 ms", {0, 2400}, {0, 2600}, 8},
        {"2400 and 2450: 49 ms", {0, 2400}, {0, 2450}, 6},
        {"4000 and 100: 80 ms", {0, 4000}, {0, 100}, 14},
        {"2999: 59 ms", {0, 2999}, {0, 100}, 8},
        {"3000: 60 ms", {0, 100}, {0, 3000}, 10},
        {"3500: 70 ms", {0, 3500}, {0, 100}, 12},
        {"3999: 79 ms", {0, 3999}, {0, 100}, 12},
        {"a single firing follows the other train", {7}, {0, 2600}, 8},
        {"two single firings", {7}, {9}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FiringRedistribution r({{1, train(1, c.a)}, {2, train(2, c.b)}}, {});
        EXPECT_EQ(Peer::window_ms(r, 1, 2), c.window);
        EXPECT_EQ(Peer::window_ms(r, 2, 1), c.window);
    }
}

// --- Nearest firings and the synchronisation index ---

// The nearest firing by scanning `to` from its first firing: the first of
// equal distances stays, a distance of 0 ends the scan.
std::vector<std::size_t> nearest_by_scan(const std::vector<Detection>& from, const std::vector<Detection>& to) {
    std::vector<std::size_t> nearest;
    for (const Detection& f : from) {
        std::size_t best_j = 0;
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        for (std::size_t j = 0; j < to.size(); ++j) {
            const std::int64_t d = std::llabs(static_cast<std::int64_t>(f.time) - to[j].time);
            if (d < best) {
                best = d;
                best_j = j;
            }
            if (d == 0) break;
        }
        nearest.push_back(best_j);
    }
    return nearest;
}

TEST(NearestFirings, AgreesWithTheScanOnUnsortedTimesWithRepeats) {
    std::mt19937 rng(20261216);
    for (int trial = 0; trial < 3000; ++trial) {
        // Narrow ranges make repeated times and equal distances common; a
        // few trials use the ends of the int32 range.
        const bool extreme = trial % 10 == 0;
        std::uniform_int_distribution<int> size(1, 25);
        std::uniform_int_distribution<int> narrow(-20, 20);
        std::uniform_int_distribution<int> wide(INT_MIN32, INT_MAX32);
        auto random_train = [&] {
            std::vector<int> t(static_cast<std::size_t>(size(rng)));
            for (int& x : t) x = extreme && (rng() % 2 == 0) ? wide(rng) : narrow(rng) * 2;
            return train(1, t);
        };
        const std::vector<Detection> from = random_train();
        const std::vector<Detection> to = random_train();
        ASSERT_EQ(nearest_firings(from, to), nearest_by_scan(from, to)) << "trial " << trial;
    }
}

TEST(NearestFirings, TiesGoToTheLowestIndex) {
    struct Case {
        const char* name;
        std::vector<int> from;
        std::vector<int> to;
        std::vector<std::size_t> nearest;
    };
    const std::vector<Case> cases = {
        {"equal distance below and above", {100}, {150, 50}, {0}},
        {"equal distance, lower index below", {100}, {50, 150}, {0}},
        {"repeated time below", {100}, {200, 90, 90}, {1}},
        {"repeated exact time", {100}, {7, 100, 100}, {1}},
        {"before every firing", {-5}, {30, 10, 10}, {1}},
        {"after every firing", {99}, {30, 40, 40}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearest_firings(train(1, c.from), train(2, c.to)), c.nearest);
    }
}

TEST_F(FiringRedistributionTest, SyncIndexMatchesMutuallyNearestFiringsAndDividesByTheFirstTrain) {
    struct Case {
        const char* name;
        std::vector<int> a;
        std::vector<int> b;
        std::vector<std::pair<std::int32_t, std::int32_t>> matches;
        std::vector<double> offsets;
        float index;
    };
    const std::vector<Case> cases = {
        // 0 and 100 both find 60; 60 finds 100, so only (1, 0) is mutual.
        {"one mutual pair of two", {0, 100}, {60}, {{1, 0}}, {40.0}, 0.5f},
        {"a tie goes to the lower index", {100}, {50, 150}, {{0, 0}}, {50.0}, 1.0f},
        {"the same tie from the other side", {50, 150}, {100}, {{0, 0}}, {-50.0}, 0.5f},
        // Offsets 50 and 60 share bin [25, 75): two of three firings.
        {"largest bin over the first train", {0, 1000, 2000}, {-50, 940, 1700}, {{0, 0}, {1, 1}, {2, 2}},
         {50.0, 60.0, 300.0}, 2.0f / 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiringRedistribution r({{1, train(1, c.a)}, {2, train(2, c.b)}}, {});
        EXPECT_EQ(Peer::sync_index(r, 1, 2), c.index);
        EXPECT_EQ(r.pair_matches_[1][2], c.matches);
        EXPECT_EQ(r.pair_offsets_[1][2], c.offsets);
    }
}

// --- Whole runs ---

TEST_F(FiringRedistributionTest, OneTrainEndsAfterOneIterationUnchanged) {
    FiringRedistribution r({{1, train(1, {0, 1000, 2000})}}, {{1, 5.0}});
    r.process();
    EXPECT_EQ(r.sync_idx_matrix_, (std::vector<std::vector<double>>{{-1.0}}));
    EXPECT_TRUE(r.selected_pairs_.empty());
    EXPECT_FALSE(r.significant_pair_);
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY, std::vector<Selection>{Selection{}});
    EXPECT_EQ(times_of(r.firings_.at(1)), (std::vector<int>{0, 1000, 2000}));
}

TEST_F(FiringRedistributionTest, TrainsThatNeverFireCloseAreSelectedButNeverMoved) {
    // Every offset is 3000 samples: all in an edge bin, whose centre
    // (-1000 or +1000) lies outside +-500.
    FiringRedistribution r({{1, train(1, {0, 10000, 20000})}, {2, train(2, {3000, 13000, 23000})}}, {});
    r.process();
    EXPECT_EQ(r.sync_idx_matrix_, (std::vector<std::vector<double>>{{-1.0, 1.0}, {1.0, -1.0}}));
    EXPECT_FALSE(r.significant_pair_);
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY, (std::vector<Selection>{{{{1, 2}, 1.0f}}}));
    EXPECT_EQ(times_of(r.firings_.at(1)), (std::vector<int>{0, 10000, 20000}));
    EXPECT_EQ(times_of(r.firings_.at(2)), (std::vector<int>{3000, 13000, 23000}));
}

TEST_F(FiringRedistributionTest, IdenticalTrainsAreSpreadOverTheWindow) {
    // Five firings at the same times: every offset 0, in bin [-25, 25), index
    // 1.0 both ways; the peak 5 reaches ceil(0.771) * 2 + ceil(0.122) = 3, so
    // (1, 2) is redistributed with the edges -25 and 25. Unit 2's template is
    // larger: its in-peak firings move. Keys next - prev: first 2001, the
    // three inner ones 0 (only the first of them, index 1, moves), last
    // -2001. Mean interval 2000 gives 6 ms and per = 3 / 13 + 1 = 1: the
    // last firing moves by -300, index 1 by -250, the first by -200.
    const std::vector<int> times = regular(5, 2000);
    FiringRedistribution r({{1, train(10, times)}, {2, train(20, times)}}, {{10, 1.0}, {20, 2.0}});

    Peer::compute_sync_matrix(r);
    EXPECT_EQ(r.sync_idx_matrix_, (std::vector<std::vector<double>>{{-1.0, 1.0}, {1.0, -1.0}}));
    EXPECT_TRUE(r.significant_pair_);

    FiringRedistribution::REDISTRIBUTION_HISTORY.clear();
    FiringRedistribution run({{1, train(10, times)}, {2, train(20, times)}}, {{10, 1.0}, {20, 2.0}});
    run.process();
    EXPECT_EQ(times_of(run.firings_.at(1)), times);
    EXPECT_EQ(times_of(run.firings_.at(2)), (std::vector<int>{-200, 1750, 4000, 6000, 7700}));
    // Afterwards the offsets 200, 250, 0, 0, 300 peak at 2 of 5, below 3: the
    // second iteration falls back to the recently chosen (1, 2) (no other
    // partner) with its new value and ends the run.
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY,
              (std::vector<Selection>{{{{1, 2}, 1.0f}}, {{{1, 2}, 0.4f}}}));
    EXPECT_FALSE(run.significant_pair_);
}

TEST_F(FiringRedistributionTest, TheUnitWithTheLargerTemplateMovesTheSecondOnTies) {
    struct Case {
        const char* name;
        std::map<std::int32_t, double> amplitudes;
        bool b_moves;
    };
    const std::vector<Case> cases = {
        {"larger b", {{10, 1.0}, {20, 2.0}}, true},
        {"larger a", {{10, 3.0}, {20, 2.0}}, false},
        {"equal", {{10, 2.0}, {20, 2.0}}, true},
        {"both absent count as 0.0", {}, true},
        {"absent b against a present a", {{10, 0.5}}, false},
        {"absent a against a zero b", {{20, 0.0}}, true},
    };
    const std::vector<int> times = regular(5, 2000);
    const std::vector<int> spread = {-200, 1750, 4000, 6000, 7700};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiringRedistribution r({{1, train(10, times)}, {2, train(20, times)}}, c.amplitudes);
        Peer::compute_sync_matrix(r);
        Peer::redistribute_pair(r, 1, 2, -25.0f, 25.0f, 6);
        EXPECT_EQ(times_of(r.firings_.at(1)), c.b_moves ? times : spread);
        EXPECT_EQ(times_of(r.firings_.at(2)), c.b_moves ? spread : times);
    }
}

TEST_F(FiringRedistributionTest, ThirtyPeakFiringsGoInTenOneMillisecondStepsOfThree) {
    // Intervals 1000 + x^2 give every inner firing x its own key 2x - 1; the
    // last firing has the smallest key, the first the largest. w = 6 ms
    // (mean interval below 2500), per = 30 / 13 + 1 = 3.
    std::vector<int> times = {0};
    for (int x = 0; x < 29; ++x) times.push_back(times.back() + 1000 + x * x);
    FiringRedistribution r({{1, train(10, times)}, {2, train(20, times)}}, {{20, 1.0}});
    Peer::compute_sync_matrix(r);
    Peer::redistribute_pair(r, 1, 2, -25.0f, 25.0f, 6);

    // Key order: the last firing, then the inner ones in order, then the first.
    std::vector<std::size_t> order = {29};
    for (std::size_t x = 1; x <= 28; ++x) order.push_back(x);
    order.push_back(0);
    const std::vector<int> moved = times_of(r.firings_.at(2));
    for (std::size_t k = 0; k < order.size(); ++k) {
        const int expected_shift = -300 + 50 * static_cast<int>(k / 3);  // -300 .. +150
        EXPECT_EQ(moved[order[k]] - times[order[k]], expected_shift) << "firing " << order[k];
    }
    EXPECT_EQ(times_of(r.firings_.at(1)), times);
}

TEST_F(FiringRedistributionTest, APairIsTreatedAtMostSixTimesPerIteration) {
    // 40 identical regular firings. A call moves the last, the first inner
    // and the first firing (-300, -250, -200); the peak then still holds 37
    // of 40, far above its threshold 13. Called at depth 6 nothing follows;
    // at depth 5 one more call at depth 6 moves the firings 38 (key -300),
    // 2 (-250) and 3 (first of the 0 keys) by -300, -250 and -200.
    const std::vector<int> times = regular(40, 2000);
    struct Case {
        int depth;
        std::map<std::size_t, int> shifts;
    };
    const std::vector<Case> cases = {
        {6, {{39, -300}, {1, -250}, {0, -200}}},
        {5, {{39, -300}, {1, -250}, {0, -200}, {38, -300}, {2, -250}, {3, -200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        FiringRedistribution r({{1, train(10, times)}, {2, train(20, times)}}, {});
        Peer::compute_sync_matrix(r);
        Peer::redistribute_pair(r, 1, 2, -25.0f, 25.0f, c.depth);
        std::vector<int> expected = times;
        for (const auto& [x, shift] : c.shifts) expected[x] += shift;
        EXPECT_EQ(times_of(r.firings_.at(2)), expected);
    }
}

TEST_F(FiringRedistributionTest, StopsAfterFortyIterationsWhenAPairStaysSignificant) {
    // Every offset is exactly -25, the lower edge of the peak bin: the peak is
    // significant, but no firing lies strictly inside the bin, so none moves.
    const std::vector<int> times = regular(5, 2000);
    FiringRedistribution r({{1, train(1, times)}, {2, train(2, shifted(times, 25))}}, {});
    r.process();
    EXPECT_TRUE(r.significant_pair_);
    // With no other partner, the recently chosen (1, 2) is taken every time.
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY, std::vector<Selection>(40, {{{1, 2}, 1.0f}}));
    EXPECT_EQ(times_of(r.firings_.at(2)), shifted(times, 25));
}

// Three trains that never move (every in-peak offset sits on a bin edge)
// while (2, 3) stays significant: row 1 always holds the best value.
//   s12 = 1.0, s13 = 0.8 (4 of 5), s21 = 1.0, s23 = 0.8, s31 = s32 = 1.0.
Firings edge_locked_trio() {
    const std::vector<int> times = regular(5, 2000);
    return {{1, train(1, times)},
            {2, train(2, shifted(times, 25))},
            {3, train(3, shifted(regular(4, 2000), 25))}};
}

TEST_F(FiringRedistributionTest, APairChosenInTheLastFourIterationsGivesWayToAFreePartner) {
    FiringRedistribution r(edge_locked_trio(), {});
    r.process();
    // 1: (1, 2). 2: (1, 2) is recent, the next best free partner 3 is not:
    // (1, 3) with its own value 0.8. 3 to 5: both recent, the walk ends on 3
    // and keeps the best value 1.0. 6: (1, 2) left the last four. Then the
    // same five-step cycle.
    const Selection one_two = {{{1, 2}, 1.0f}};
    const Selection one_three_own = {{{1, 3}, 0.8f}};
    const Selection one_three_kept = {{{1, 3}, 1.0f}};
    const std::vector<Selection> expected_start = {one_two,        one_three_own,  one_three_kept, one_three_kept,
                                                   one_three_kept, one_two,        one_three_kept, one_three_kept,
                                                   one_three_kept, one_three_kept, one_two};
    const auto& history = FiringRedistribution::REDISTRIBUTION_HISTORY;
    ASSERT_EQ(history.size(), 40u);
    EXPECT_EQ(std::vector<Selection>(history.begin(), history.begin() + 11), expected_start);
}

TEST_F(FiringRedistributionTest, AnotherPartnerOfEqualValueIsNotTried) {
    // Trains 2 and 3 are the same: row 1 reads -1, 1.0, 1.0. The best column
    // is 2 (the first), but the value list keeps one column per value, the
    // later one (3), and the walk starts below the largest value: only
    // column 1 (the row itself) is left, so the recent (1, 2) stays.
    const std::vector<int> times = regular(5, 2000);
    FiringRedistribution r({{1, train(1, times)}, {2, train(2, shifted(times, 25))}, {3, train(3, shifted(times, 25))}},
                           {});
    FiringRedistribution::REDISTRIBUTION_HISTORY = {{{{1, 2}, 1.0f}}};
    Peer::compute_sync_matrix(r);
    ASSERT_EQ(r.sync_idx_matrix_[0], (std::vector<double>{-1.0, 1.0, 1.0}));
    Peer::select_pairs(r);
    EXPECT_EQ(r.selected_pairs_, (Selection{{{1, 2}, 1.0f}}));
}

TEST_F(FiringRedistributionTest, HalfAsManyPairsAsTrainsAndNoPartnerTwice) {
    // Four trains: (1, 2) first; their rows and columns are then 0.0. Row 3's
    // best partner 4 was chosen lately; of the other columns 2 is paired
    // already and 3 is the row itself, so (3, 4) stays.
    const std::vector<Detection> one = train(1, {0});
    FiringRedistribution r({{1, one}, {2, one}, {3, one}, {4, one}}, {});
    r.sync_idx_matrix_ = {{-1.0, 0.9, 0.1, 0.1}, {0.9, -1.0, 0.1, 0.1}, {0.1, 0.1, -1.0, 0.5}, {0.1, 0.1, 0.5, -1.0}};
    FiringRedistribution::REDISTRIBUTION_HISTORY = {{{{3, 4}, 0.5f}}};
    Peer::select_pairs(r);
    EXPECT_EQ(r.selected_pairs_, (Selection{{{1, 2}, 0.9f}, {{3, 4}, 0.5f}}));

    // Five trains still give two pairs.
    FiringRedistribution five({{1, one}, {2, one}, {3, one}, {4, one}, {5, one}}, {});
    five.sync_idx_matrix_ = std::vector<std::vector<double>>(5, std::vector<double>(5, 0.25));
    for (int i = 0; i < 5; ++i) five.sync_idx_matrix_[i][i] = -1.0;
    Peer::select_pairs(five);
    EXPECT_EQ(five.selected_pairs_, (Selection{{{1, 2}, 0.25f}, {{3, 4}, 0.25f}}));

    FiringRedistribution ragged({{1, one}, {2, one}}, {});
    ragged.sync_idx_matrix_ = {{-1.0, 0.5}, {0.5}};
    EXPECT_THROW(Peer::select_pairs(ragged), LengthMismatchEx);
}

TEST_F(FiringRedistributionTest, RecentMeansTheLastFourIterationsAndTheOrderedPair) {
    FiringRedistribution r({{1, train(1, {0})}, {2, train(2, {0})}, {3, train(3, {0})}}, {});
    auto& history = FiringRedistribution::REDISTRIBUTION_HISTORY;
    history = {{{{1, 2}, 0.5f}}, {{{1, 3}, 0.5f}}, {}, {}, {}};
    EXPECT_FALSE(Peer::was_recently_selected(r, 1, 2));  // five iterations ago
    EXPECT_TRUE(Peer::was_recently_selected(r, 1, 3));
    EXPECT_FALSE(Peer::was_recently_selected(r, 3, 1));  // the other order
    history.resize(2);
    EXPECT_TRUE(Peer::was_recently_selected(r, 1, 2));  // fewer than four: all count
}

TEST_F(FiringRedistributionTest, TheHistoryIsSharedUntilReset) {
    // A first run whose history ends with (1, 2): a second object still sees
    // it and starts with (1, 3); after reset it starts with (1, 2).
    const std::vector<int> times = regular(5, 2000);
    FiringRedistribution first({{1, train(10, times)}, {2, train(20, times)}}, {{20, 1.0}});
    first.process();
    ASSERT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY.back().count({1, 2}), 1u);

    FiringRedistribution unreset(edge_locked_trio(), {});
    unreset.process();
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY[2], (Selection{{{1, 3}, 0.8f}}));

    unreset.reset();
    EXPECT_TRUE(FiringRedistribution::REDISTRIBUTION_HISTORY.empty());
    EXPECT_TRUE(unreset.firings_.empty());
    EXPECT_TRUE(unreset.selected_pairs_.empty());
    EXPECT_TRUE(unreset.sync_idx_matrix_.empty());
    EXPECT_TRUE(unreset.pair_offsets_.empty());
    EXPECT_TRUE(unreset.pair_matches_.empty());
    EXPECT_TRUE(unreset.mean_ipis_.empty());

    FiringRedistribution fresh(edge_locked_trio(), {});
    fresh.process();
    EXPECT_EQ(FiringRedistribution::REDISTRIBUTION_HISTORY[0], (Selection{{{1, 2}, 1.0f}}));
}

TEST_F(FiringRedistributionTest, ASingleFiringTrainTakesPartWithoutDecidingTheWindow) {
    // Train 2 fires once, at the time of train 1's third firing: offset 0 in
    // one of five firings of 1 (0.2), one of one for 2 (1.0). The peak of 1
    // is below its threshold 3 and the peak of (2, 1) is 1, below 3 too.
    FiringRedistribution r({{1, train(1, regular(5, 2600))}, {2, train(2, {5200})}}, {});
    EXPECT_EQ(r.mean_ipis_.at(2), INT_MIN32);
    r.process();
    EXPECT_EQ(r.sync_idx_matrix_[0][1], static_cast<double>(0.2f));
    EXPECT_EQ(r.sync_idx_matrix_[1][0], 1.0);
    EXPECT_FALSE(r.significant_pair_);
    EXPECT_EQ(Peer::window_ms(r, 1, 2), 8);
}

// --- Out of memory ---

template <typename Call>
void with_stdout_to(const std::string& path, Call call) {
    if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
    call();
}

TEST(FiringRedistributionDeathTest, OutOfMemoryWhileBuildingTheMatrixEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        int trains;
        long allowed;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"while the row grows", 1, 0, "FiringRedistribution::compute_sync_matrix()  std::bad_alloc\n"},
        {"while the pairs are matched", 2, 3, "FiringRedistribution::compute_sync_matrix()  std::bad_alloc\n"},
        {"while the row is appended", 1, 1,
         "FiringRedistribution::compute_sync_matrix() sync_idx_matrix_  std::bad_alloc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Firings firings;
        for (int n = 1; n <= c.trains; ++n) firings[n] = train(n, regular(5, 2000));
        TempFolder folder;
        const std::string out = folder / "stdout.txt";
        EXPECT_EXIT(with_stdout_to(out,
                                   [&] {
                                       FiringRedistribution r(firings, {});
                                       fail_allocation_after(c.allowed);
                                       r.process();
                                   }),
                    testing::ExitedWithCode(1), "");
        const std::string text = read_file(out);
        const std::string message = c.message;
        EXPECT_EQ(text.substr(0, message.size()), message);
        EXPECT_EQ(text.substr(message.size(), 10), "Duration: ") << text;
    }
}

}  // namespace
