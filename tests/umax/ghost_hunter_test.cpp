#include "umax/ghost_hunter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "interpretation/cross_probability_generator.h"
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
    // An entry whose time field is not its key: the hunt works on the copy.
    kb_->best_detections_.at(3).at(5000).time = 5001;
    GhostHunter hunter(kb_.get());
    EXPECT_FALSE(hunter.keys_match_fields());
    hunter.hunt_ghosts();
    ASSERT_EQ(hunter.by_unit_.size(), 3u);
    EXPECT_EQ(hunter.by_unit_.at(1).at(1000).certainty, 0.8 - 0.5);
    EXPECT_EQ(hunter.by_unit_.at(2).at(1060).certainty, 0.97);
    EXPECT_EQ(hunter.by_unit_.at(3).at(5001).certainty, 0.6);
    EXPECT_EQ(kb_->best_detections_.at(1).at(1000).certainty, 0.8 - 0.5);
}

TEST_F(GhostHunterTest, EntriesUnderTheirOwnKeysAreLoweredInPlace) {
    pair_tables(1060, 0.5);
    file({{1, 1000, 0.8}, {2, 1060, 0.97}, {3, 5000, 0.6}});
    GhostHunter hunter(kb_.get());
    EXPECT_TRUE(hunter.keys_match_fields());
    hunter.hunt_ghosts();
    EXPECT_TRUE(hunter.by_unit_.empty());
    EXPECT_EQ(kb_->best_detections_.at(1).at(1000).certainty, 0.8 - 0.5);
    EXPECT_EQ(kb_->best_detections_.at(2).at(1060).certainty, 0.97);
    EXPECT_EQ(kb_->best_detections_.at(3).at(5000).certainty, 0.6);
    kb_->best_detections_.at(2).at(1060).initial_unit_id = 3;
    EXPECT_FALSE(hunter.keys_match_fields());
}

// The search as first written: every unit's window scanned, units from the
// last one back, the last qualifying entry of the first unit that has one.
bool scanned_cross_match(const KnowledgeBase& kb, const Detection& d, int& unit, int& time, double& certainty) {
    const auto clamped = [](int t, std::int64_t delta) {
        return static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(t) + delta,
                                                         std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
    };
    const int first = clamped(d.time, -100);
    const int last = clamped(d.time, 101);
    for (auto u = kb.best_detections_.rbegin(); u != kb.best_detections_.rend(); ++u) {
        const Detection* found = nullptr;
        for (auto e = u->second.lower_bound(first); e != u->second.end() && e->first <= last; ++e) {
            const Detection& c = e->second;
            if (c.initial_unit_id != d.initial_unit_id && c.certainty > d.certainty) found = &c;
        }
        if (found != nullptr) {
            unit = found->initial_unit_id;
            time = found->time;
            certainty = found->certainty;
            return true;
        }
    }
    return false;
}

// The whole hunt with the scan above.
void scanned_hunt(KnowledgeBase& kb) {
    const CrossProbabilityGenerator cross(&kb);
    std::map<int, std::map<int, Detection>> by_unit;
    for (const auto& [unit, detections] : kb.best_detections_)
        for (const auto& [time, d] : detections) by_unit[d.initial_unit_id][d.time] = d;
    for (auto& [unit, detections] : by_unit) {
        for (auto& [time, d] : detections) {
            int match_unit = 0;
            int match_time = 0;
            double match_certainty = 0.0;
            if (!scanned_cross_match(kb, d, match_unit, match_time, match_certainty)) continue;
            if (!(match_certainty > 0.95)) continue;
            double p = cross.get_probability(unit, match_unit, time, match_time);
            if (p < 0.3) p = 0.3;
            d.certainty = d.certainty - p;
            if (const auto u = kb.best_detections_.find(unit); u != kb.best_detections_.end()) {
                if (const auto e = u->second.find(time); e != u->second.end()) e->second.certainty = d.certainty;
            }
        }
    }
}

// Random candidate sets, crowded enough that windows hold several units and
// certainties tie (at the 0.95 threshold and between neighbours); now and
// then an entry whose unit or time field differs from its keys, and times at
// the ends of the int range. The indexed search gives the scan's match for
// every candidate, and the hunt the scan's certainties, bit for bit.
TEST_F(GhostHunterTest, TheIndexedSearchFindsWhatTheScanFinds) {
    std::mt19937 random(44);
    const double certainties[] = {0.2, 0.5, 0.8, 0.95, 0.96, 0.97, 0.99, 1.0};
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    int matches = 0;
    int lowered = 0;
    for (int trial = 0; trial < 300; ++trial) {
        kb_->best_detections_.clear();
        kb_->template_lags_.clear();
        kb_->cross_probabilities_.clear();
        const int units = 1 + pick(8);
        const int span = 50 + pick(800);
        const int count = pick(80);
        for (int i = 0; i < count; ++i) {
            const int unit = 1 + pick(units);
            int time = pick(span);
            if (pick(40) == 0) time = pick(2) == 0 ? std::numeric_limits<int>::max() - pick(150)
                                                   : std::numeric_limits<int>::min() + pick(150);
            Detection& d = add_candidate(unit, time, certainties[pick(8)]);
            if (pick(25) == 0) d.initial_unit_id = 1 + pick(units);
            if (pick(25) == 0) d.time = time + pick(5) - 2;
        }
        for (int a = 1; a <= units; ++a) {
            for (int b = 1; b <= units; ++b) {
                if (a == b || pick(2) == 0) continue;
                kb_->template_lags_[a][b] = pick(21) - 10;
                for (int k = 0; k < 20; ++k) kb_->cross_probabilities_[a][b][pick(400) - 200] = 0.05 * pick(20);
            }
        }
        const auto before = kb_->best_detections_;

        GhostHunter hunter(kb_.get());
        hunter.index_by_time();
        for (const auto& [unit, detections] : kb_->best_detections_) {
            for (const auto& [time, d] : detections) {
                int scan_unit = -1, scan_time = -1, index_unit = -1, index_time = -1;
                double scan_certainty = -1.0, index_certainty = -1.0;
                const bool scanned = scanned_cross_match(*kb_, d, scan_unit, scan_time, scan_certainty);
                const bool indexed = hunter.find_cross_match(d, index_unit, index_time, index_certainty);
                ASSERT_EQ(scanned, indexed) << "trial " << trial << ", unit " << unit << " at " << time;
                if (!scanned) continue;
                ++matches;
                EXPECT_EQ(scan_unit, index_unit) << "trial " << trial;
                EXPECT_EQ(scan_time, index_time) << "trial " << trial;
                EXPECT_EQ(scan_certainty, index_certainty) << "trial " << trial;
            }
        }

        scanned_hunt(*kb_);
        const auto scanned = kb_->best_detections_;
        kb_->best_detections_ = before;
        GhostHunter(kb_.get()).hunt_ghosts();
        for (const auto& [unit, detections] : scanned) {
            for (const auto& [time, d] : detections) {
                const Detection& h = kb_->best_detections_.at(unit).at(time);
                EXPECT_EQ(d.certainty, h.certainty) << "trial " << trial << ", unit " << unit << " at " << time;
                if (d.certainty != before.at(unit).at(time).certainty) ++lowered;
            }
        }
    }
    // The inputs exercise the search: many matches, many ghosts.
    EXPECT_GT(matches, 1000);
    EXPECT_GT(lowered, 300);
}

TEST_F(GhostHunterTest, WithoutARunContextTheHuntThrows) {
    EXPECT_THROW(GhostHunter(nullptr).hunt_ghosts(), NullPointerEx);
}

}  // namespace
