#include "umax/ghost_hunter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "support/umax_context.h"

namespace {

struct Candidate {
    std::int32_t unit;
    std::int32_t time;
    double certainty;
};

// One candidate's certainty after the hunt.
struct Expected {
    std::int32_t unit;
    std::int32_t time;
    double certainty;
};

class GhostHunterTest : public UMaxContextTest {
protected:
    // Unit 2's table against unit 1 holds `p` at the offset the hunt must use
    // for a unit-1 candidate at 1000 and a unit-2 match at `match_time`:
    // match_time - lag[2][1] - 1000. Every wrong reading (units swapped, times
    // swapped, no lag, the other direction's lag) lands on 0.9 instead.
    void pair_tables(std::int32_t match_time, double p) {
        kb_->template_lags_[2][1] = 10;
        kb_->template_lags_[1][2] = 20;
        const std::int32_t d = match_time - 1000;
        auto& forward = kb_->cross_probabilities_[2][1];
        forward[d - 20] = 0.9;        // lag[1][2] used
        forward[d] = 0.9;             // no lag
        forward[-d - 10] = 0.9;       // times swapped
        forward[d - 10] = p;          // the right one, written last
        kb_->cross_probabilities_[1][2][-d - 20] = 0.9;  // units swapped
    }
    void file(const std::vector<Candidate>& candidates) {
        for (const Candidate& c : candidates) add_candidate(c.unit, c.time, c.certainty);
    }
    void expect(const std::vector<Expected>& expected, const std::string& name) {
        std::size_t count = 0;
        for (const auto& [unit, detections] : kb_->best_detections_) count += detections.size();
        EXPECT_EQ(count, expected.size()) << name;
        for (const Expected& e : expected) {
            const auto u = kb_->best_detections_.find(e.unit);
            ASSERT_NE(u, kb_->best_detections_.end()) << name;
            const auto d = u->second.find(e.time);
            ASSERT_NE(d, u->second.end()) << name;
            EXPECT_EQ(d->second.certainty, e.certainty) << name << ": unit " << e.unit << " at " << e.time;
        }
    }
};

struct HuntCase {
    std::string name;
    std::int32_t match_time;  // the unit-2 candidate near unit 1's at 1000
    double p;                 // the cross probability at the pair's offset; no tables when negative
    std::vector<Candidate> candidates;
    std::vector<Expected> expected;
};

TEST_F(GhostHunterTest, AGhostLosesTheCrossProbabilityAndAtLeastPointThree) {
    const std::vector<HuntCase> cases = {
        {"cross probability below the floor", 1060, 0.2, {{1, 1000, 0.8}, {2, 1060, 0.97}},
         {{1, 1000, 0.8 - 0.3}, {2, 1060, 0.97}}},
        {"cross probability above the floor", 1060, 0.5, {{1, 1000, 0.8}, {2, 1060, 0.97}},
         {{1, 1000, 0.8 - 0.5}, {2, 1060, 0.97}}},
        {"a small cross probability", 1060, 0.05, {{1, 1000, 0.99}, {2, 1060, 0.995}},
         {{1, 1000, 0.99 - 0.3}, {2, 1060, 0.995}}},
        // The table value goes through float before it is subtracted.
        {"the float round trip", 1060, 0.4, {{1, 1000, 0.8}, {2, 1060, 0.97}},
         {{1, 1000, 0.8 - static_cast<double>(0.4f)}, {2, 1060, 0.97}}},
        {"last sample of the window", 1101, 0.2, {{1, 1000, 0.8}, {2, 1101, 0.97}},
         {{1, 1000, 0.8 - 0.3}, {2, 1101, 0.97}}},
        {"past the window", 1102, 0.2, {{1, 1000, 0.8}, {2, 1102, 0.97}}, {{1, 1000, 0.8}, {2, 1102, 0.97}}},
        {"first sample of the window", 900, 0.2, {{1, 1000, 0.8}, {2, 900, 0.97}},
         {{1, 1000, 0.8 - 0.3}, {2, 900, 0.97}}},
        {"before the window", 899, 0.2, {{1, 1000, 0.8}, {2, 899, 0.97}}, {{1, 1000, 0.8}, {2, 899, 0.97}}},
        {"a match of exactly 0.95 is not certain enough", 1060, 0.2, {{1, 1000, 0.8}, {2, 1060, 0.95}},
         {{1, 1000, 0.8}, {2, 1060, 0.95}}},
        {"a candidate of the same unit is never a match", 1060, 0.2, {{1, 1000, 0.8}, {1, 1060, 0.99}},
         {{1, 1000, 0.8}, {1, 1060, 0.99}}},
        {"a match no more certain than the candidate", 1060, 0.2, {{1, 1000, 0.97}, {2, 1060, 0.97}},
         {{1, 1000, 0.97}, {2, 1060, 0.97}}},
        // The match is the last qualifying entry (units ascending, then
        // times ascending), not the most certain one.
        {"the last unit scanned decides", 1050, 0.2, {{1, 1000, 0.8}, {2, 1050, 0.99}, {3, 1020, 0.9}},
         {{1, 1000, 0.8}, {2, 1050, 0.99}, {3, 1020, 0.9 - 0.3}}},
        {"the latest time of a unit decides", 1050, 0.2, {{1, 1000, 0.8}, {2, 1010, 0.99}, {2, 1050, 0.9}},
         {{1, 1000, 0.8}, {2, 1010, 0.99}, {2, 1050, 0.9}}},
        {"the latest time of a unit decides, certain", 1050, 0.5, {{1, 1000, 0.8}, {2, 1010, 0.9}, {2, 1050, 0.99}},
         {{1, 1000, 0.8 - 0.5}, {2, 1010, 0.9}, {2, 1050, 0.99}}},
        // Unit 2's candidate is lowered first (to 0.67); unit 3's scan then
        // sees it as it stands, at most 0.95, and unit 3 keeps its certainty.
        {"the scan sees certainties lowered earlier", 1050, -1.0, {{1, 1000, 0.99}, {2, 1050, 0.97}, {3, 1020, 0.5}},
         {{1, 1000, 0.99}, {2, 1050, 0.97 - 0.3}, {3, 1020, 0.5}}},
    };
    for (const HuntCase& c : cases) {
        kb_->best_detections_.clear();
        kb_->template_lags_.clear();
        kb_->cross_probabilities_.clear();
        if (c.p >= 0.0) pair_tables(c.match_time, c.p);
        file(c.candidates);
        const auto lags = kb_->template_lags_;
        const auto tables = kb_->cross_probabilities_;
        GhostHunter(kb_.get()).hunt_ghosts();
        expect(c.expected, c.name);
        EXPECT_EQ(kb_->template_lags_, lags) << c.name;
        EXPECT_EQ(kb_->cross_probabilities_, tables) << c.name;
    }
    // The rounding of the table value shows in the result.
    EXPECT_NE(0.8 - static_cast<double>(0.4f), 0.8 - 0.4);
}

TEST_F(GhostHunterTest, TheHuntersCopyFollowsTheLoweredCertainties) {
    pair_tables(1060, 0.5);
    file({{1, 1000, 0.8}, {2, 1060, 0.97}, {3, 5000, 0.6}});
    GhostHunter hunter(kb_.get());
    hunter.hunt_ghosts();
    ASSERT_EQ(hunter.by_unit_.size(), 3u);
    EXPECT_EQ(hunter.by_unit_.at(1).at(1000).certainty, 0.8 - 0.5);
    EXPECT_EQ(hunter.by_unit_.at(2).at(1060).certainty, 0.97);
    EXPECT_EQ(hunter.by_unit_.at(3).at(5000).certainty, 0.6);
}

TEST_F(GhostHunterTest, WithoutARunContextTheHuntThrows) {
    EXPECT_THROW(GhostHunter(nullptr).hunt_ghosts(), NullPointerEx);
}

}  // namespace
