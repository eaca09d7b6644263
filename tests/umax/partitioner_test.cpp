#include "umax/partitioner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Candidate {
    int time;
    int expected_ipi;
    double certainty;
};

std::multimap<int, Detection> firings_of(const std::vector<Candidate>& cs) {
    std::multimap<int, Detection> firings;
    for (const Candidate& c : cs) {
        Detection d;
        d.time = c.time;
        d.expected_ipi = c.expected_ipi;
        d.certainty = c.certainty;
        firings.emplace(c.time, d);
    }
    return firings;
}

std::vector<std::vector<int>> block_times(const std::vector<std::vector<Detection>>& blocks) {
    std::vector<std::vector<int>> out;
    for (const auto& b : blocks) {
        out.emplace_back();
        for (const Detection& d : b) out.back().push_back(d.time);
    }
    return out;
}

// The grid walk stepped literally, one block at a time from sample 0.
std::int64_t walked_block_end(std::int32_t t0, double length) {
    if (!(length > 0.0)) length = 0.0;
    std::int64_t b = -1;
    while (b < t0) {
        const std::int64_t s = b + 1;
        b = static_cast<std::int64_t>(static_cast<double>(s) + length);
    }
    return b;
}

TEST(PartitionerTest, CutsBlocksOfFiveExpectedIntervalsTimesTheRate) {
    struct Case {
        std::string name;
        double rate;
        std::vector<Candidate> candidates;
        std::vector<std::vector<int>> expected;
    };
    const std::vector<Case> cases = {
        // L = 50: the first block ends at 50, the next at 100.
        {"grid", 1.0, {{0, 10, .5}, {20, 10, .5}, {49, 10, .5}, {51, 10, .5}, {120, 10, .5}}, {{0, 20, 49}, {51}, {120}}},
        // A weight of 2 doubles the block.
        {"rate two", 2.0, {{0, 10, .5}, {20, 10, .5}, {49, 10, .5}, {51, 10, .5}, {120, 10, .5}}, {{0, 20, 49, 51}, {120}}},
        // The first candidate enters whatever its certainty, later ones of
        // certainty 0.0 never; jumping past a boundary with an empty block
        // still closes it.
        {"certainty zero", 1.0, {{0, 10, 0.0}, {60, 10, 0.0}, {120, 10, .5}}, {{0}, {}, {120}}},
        // One step per candidate: 400 is far past the boundary, which moves
        // from 50 to 100 only, so 410 closes another block.
        {"one step per candidate", 1.0, {{0, 10, .5}, {400, 10, .5}, {410, 10, .5}}, {{0}, {400}, {410}}},
        // Expected interval 0 after the curve's end: the boundary stops, every
        // later candidate is a block of its own.
        {"interval zero", 1.0, {{0, 10, .5}, {60, 0, .5}, {70, 0, .5}, {75, 0, .5}}, {{0}, {60}, {70}, {75}}},
        // A unit without a weight: the grid never advances past the first
        // candidate, so each later one is a block of its own.
        {"rate zero", 0.0, {{0, 10, .5}, {20, 10, .5}, {49, 10, .5}}, {{0}, {20}, {49}}},
        {"single candidate", 1.0, {{30, 10, .5}}, {}},
        {"empty", 1.0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto firings = firings_of(c.candidates);
        std::vector<std::vector<Detection>> blocks(3);  // emptied first
        Partitioner p(&firings, &blocks, c.rate);
        EXPECT_EQ(block_times(blocks), c.expected);
    }
}

TEST(PartitionerTest, FirstBoundaryEndsTheGridBlockThatHoldsTheFirstCandidate) {
    struct Case {
        int t0;
        int expected_ipi;
        std::int64_t block_end;
    };
    const std::vector<Case> cases = {
        {0, 10, 50},     // [0, 50]
        {120, 10, 152},  // [0, 50], [51, 101], [102, 152]
        {-5, 10, -1},    // before the grid
        {51, 10, 101},
        {50, 10, 50},
        {37, 0, 37},     // length 0: one sample per step, ends on t0
        {0, 0, 0},
        {37, -3, 37},    // a negative length counts as 0
        {-5, -3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t0 " << c.t0 << " E0 " << c.expected_ipi);
        // A single candidate makes no block, so the boundary stays the first.
        auto firings = firings_of({{c.t0, c.expected_ipi, 0.5}});
        std::vector<std::vector<Detection>> blocks;
        Partitioner p(&firings, &blocks, 1.0);
        EXPECT_EQ(p.block_end_, c.block_end);
    }
}

TEST(PartitionerTest, FirstBoundaryEqualsTheLiteralGridWalk) {
    std::mt19937 rng(36);
    std::uniform_int_distribution<int> time(-20, 5000);
    const std::vector<double> lengths = {0.0, 0.25, 0.999, 1.0, 1.5, 7.0, 49.9, 50.0, 333.3, -2.0};
    for (int i = 0; i < 2000; ++i) {
        const int t0 = time(rng);
        const double length = lengths[static_cast<std::size_t>(i) % lengths.size()];
        EXPECT_EQ(Partitioner::first_block_end(t0, length), walked_block_end(t0, length))
            << "t0 " << t0 << " length " << length;
    }
}

}  // namespace
