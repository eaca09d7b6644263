#include "umax/maximum_likelihood_filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/motor_unit_train.h"

namespace {

Detection candidate(int time, double certainty, int expected_ipi = 0) {
    Detection d;
    d.time = time;
    d.certainty = certainty;
    d.expected_ipi = expected_ipi;
    return d;
}

std::vector<int> times_of(const std::vector<Detection>& ds) {
    std::vector<int> out;
    for (const Detection& d : ds) out.push_back(d.time);
    return out;
}

// Branch ties met by literal_search, to show the random blocks exercise the
// tie rule.
int g_branch_ties = 0;

// The search written as its rule reads: both branches tried afresh at every
// candidate, on copies of the block, nothing remembered.
Selection literal_search(std::vector<Detection> c, int spacing) {
    Selection s;
    const std::size_t n = c.size();
    if (n == 0) return s;
    if (n == 1) {
        s.firings.push_back(c[0]);
        s.score = c[0].certainty;
        return s;
    }
    if (n == 2) {
        if (c[1].time - c[0].time >= spacing) {
            s.firings = c;
            s.score = c[0].certainty + c[1].certainty;
            return s;
        }
        const Detection& pick = c[1].certainty >= c[0].certainty ? c[1] : c[0];
        s.firings.push_back(pick);
        s.score = pick.certainty;
        return s;
    }
    const Detection c0 = c[0];
    const Selection a = literal_search(std::vector<Detection>(c.begin() + 1, c.end()), spacing);
    std::vector<Detection> rest;
    for (std::size_t k = 1; k < n; ++k) {
        if (c[k].time - c0.time >= spacing) {
            rest.assign(c.begin() + static_cast<std::ptrdiff_t>(k), c.end());
            break;
        }
    }
    const Selection r = literal_search(rest, spacing);
    Selection b;
    b.firings.push_back(c0);
    b.firings.insert(b.firings.end(), r.firings.begin(), r.firings.end());
    b.score = c0.certainty + r.score;
    if (a.score == b.score) ++g_branch_ties;
    return a.score <= b.score ? b : a;
}

struct BlockCase {
    std::string name;
    std::vector<std::pair<int, double>> block;  // time, certainty
    int spacing;
    std::vector<int> chosen;
};

TEST(MaximumLikelihoodFilterTest, ChoosesTheBestNonNeighbouringSpacedFirings) {
    const std::vector<BlockCase> cases = {
        // Without the head, (10) and (30) lie 20 apart: both, 1.2. With the
        // head, (30) is the first far enough: 1.1.
        {"neighbours far enough apart", {{0, .6}, {10, .7}, {30, .5}}, 20, {10, 30}},
        {"nothing far enough from the head", {{0, .6}, {10, .7}, {30, .5}}, 40, {10}},
        // A sure firing between two weak ones too close to it.
        {"the sure one between close weak ones", {{0, .2}, {10, .9}, {20, .2}}, 15, {10}},
        {"two far apart: both", {{0, .6}, {1000, .7}}, 1000, {0, 1000}},
        {"two too close, equal: the later", {{0, .5}, {10, .5}}, 20, {10}},
        {"two too close: the earlier when surer", {{0, .8}, {10, .5}}, 20, {0}},
        // Both branches score 1.0 ({100, 300} and {0, 300}); the tie keeps
        // the head.
        {"tie keeps the head", {{0, .5}, {100, .5}, {200, .5}, {300, .5}}, 150, {0, 300}},
        {"well spaced: every one", {{0, .5}, {100, .5}, {200, .5}, {300, .5}}, 100, {0, 100, 200, 300}},
        // Spacing between one and two intervals: every other one.
        {"every other one", {{0, .5}, {100, .5}, {200, .5}, {300, .5}, {400, .5}}, 150, {0, 200, 400}},
        // Spacing 0: nothing is too close.
        {"spacing zero", {{0, .5}, {1, .1}, {2, .5}, {3, .1}, {4, .5}}, 0, {0, 1, 2, 3, 4}},
        {"single", {{5, 0.01}}, 1000, {5}},
        {"empty", {}, 10, {}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Detection> block;
        for (const auto& [t, p] : c.block) block.push_back(candidate(t, p));
        const Selection s = MaximumLikelihoodFilter::select_detections(block, c.spacing);
        EXPECT_EQ(times_of(s.firings), c.chosen);
        double sum = 0.0;
        for (const auto& [t, p] : c.block) {
            for (int chosen : c.chosen) {
                if (chosen == t) sum += p;
            }
        }
        EXPECT_DOUBLE_EQ(s.score, sum);
    }
}

TEST(MaximumLikelihoodFilterTest, RunSkipsEmptyBlocksAndSpacesByTheTruncatedProduct) {
    // Expected interval 15 times the factor gives the spacing, truncated:
    // 22.5 -> 22 lets (22) follow (0); 24 does not.
    struct Case {
        double factor;
        std::vector<int> chosen;
    };
    for (const Case& c : std::vector<Case>{{1.5, {0, 22, 900}}, {1.6, {10, 900}}}) {
        SCOPED_TRACE(c.factor);
        std::vector<std::vector<Detection>> blocks = {
            {candidate(0, .6, 15), candidate(10, .7, 15), candidate(22, .5, 15)},
            {},
            {candidate(900, 0.05, 15)},
        };
        MotorUnitTrain target(5);
        MaximumLikelihoodFilter filter(c.factor, &blocks, &target);
        filter.run();
        std::vector<int> times;
        for (const Detection* d : target.track_.detections_) {
            times.push_back(d->time);
            EXPECT_EQ(d->count_, 1u);  // a copy that the train alone holds
        }
        EXPECT_EQ(times, c.chosen);
        EXPECT_EQ(blocks[0].size(), 3u);  // the search works on a copy
    }
}

TEST(MaximumLikelihoodFilterTest, RememberedSearchEqualsTheLiteralRecursion) {
    std::mt19937 rng(3605);
    // The literal recursion tries both branches at every candidate, each
    // continuing at the next one when the spacing allows: 2^n calls on a
    // block of n. Fourteen candidates keep it quick, even in the sanitizer
    // build, and span several spacings.
    std::uniform_int_distribution<int> length(0, 14);
    std::uniform_int_distribution<int> step(1, 40);
    std::uniform_int_distribution<int> coarse(0, 4);
    std::uniform_real_distribution<double> fine(0.0, 1.0);
    g_branch_ties = 0;
    for (int round = 0; round < 4000; ++round) {
        const int n = length(rng);
        std::vector<Detection> block;
        int t = std::uniform_int_distribution<int>(-100, 100)(rng);
        // Half the blocks draw certainties from five values, so that equal
        // scores and ties between the branches are common.
        const bool few_values = round % 2 == 0;
        for (int i = 0; i < n; ++i) {
            t += step(rng);
            const double p = few_values ? 0.1 * coarse(rng) + 0.1 : fine(rng);
            block.push_back(candidate(t, p));
        }
        const int span = n > 0 ? block.back().time - block.front().time : 0;
        int spacing = 0;
        switch (round % 4) {
            case 0: spacing = 0; break;
            case 1: spacing = std::uniform_int_distribution<int>(1, 60)(rng); break;
            case 2: spacing = span + 1 + std::uniform_int_distribution<int>(0, 50)(rng); break;  // past the block
            default: spacing = std::uniform_int_distribution<int>(0, span + 1)(rng); break;
        }
        const Selection fast = MaximumLikelihoodFilter::select_detections(block, spacing);
        const Selection slow = literal_search(block, spacing);
        ASSERT_EQ(times_of(fast.firings), times_of(slow.firings)) << "round " << round << " spacing " << spacing;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(fast.score), std::bit_cast<std::uint64_t>(slow.score))
            << "round " << round;
    }
    EXPECT_GT(g_branch_ties, 1000);
}

}  // namespace
