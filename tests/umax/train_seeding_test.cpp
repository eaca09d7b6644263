#include "umax/train_seeding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "signal/noise_maps.h"
#include "support/test_support.h"
#include "support/umax_context.h"

namespace {

using Ipis = std::vector<std::pair<int, int>>;  // (midpoint, interval) in collection order

Ipis entries_of(const std::multimap<int, int>& m) { return Ipis(m.begin(), m.end()); }

// ---------------------------------------------------------------------------
// The IPI limit written out literally: every entry's local median from a full
// sort of the intervals of the entries before it, the sum over the entries
// after the first 129, over the count of all; 0.0 for no entries.

int literal_local_median(int key, const Ipis& sorted_entries) {
    std::vector<int> before;
    for (const auto& [midpoint, interval] : sorted_entries)
        if (midpoint < key) before.push_back(interval);
    if (before.empty()) return -1;
    const std::size_t n = std::min<std::size_t>(before.size(), 257);
    std::vector<int> last(before.end() - static_cast<std::ptrdiff_t>(n), before.end());
    std::sort(last.begin(), last.end());
    return last[n / 2];
}

double literal_mean(const Ipis& sorted_entries) {
    if (sorted_entries.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < sorted_entries.size(); ++i)
        if (i > 128) sum += literal_local_median(sorted_entries[i].first, sorted_entries);
    return sum / static_cast<double>(sorted_entries.size());
}

// The entries of consecutive times of one list, stably sorted by midpoint
// after all earlier lists' entries.
void literal_add(const std::vector<int>& times, Ipis& entries) {
    for (std::size_t i = 1; i < times.size(); ++i)
        entries.emplace_back((times[i - 1] + times[i]) / 2, std::abs(times[i] - times[i - 1]));
}

class TrainSeedingTest : public UMaxContextTest {
protected:
    std::map<int, int> curve() { return compute_median_ipi_curve(*kb_, weak_, strong_, limit_); }
    // Each unit's times above `floor`, in unit order, turned into entries.
    Ipis literal_entries(double floor) const {
        Ipis entries;
        for (const auto& [unit, detections] : kb_->best_detections_) {
            std::vector<int> times;
            for (const auto& [time, d] : detections)
                if (d.certainty > floor) times.push_back(time);
            literal_add(times, entries);
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        return entries;
    }
    // The limit before it is kept at 0 or above.
    double literal_limit() const {
        return std::trunc((literal_mean(literal_entries(0.5)) + literal_mean(literal_entries(0.2))) * 0.5 * 1.3);
    }

    std::multimap<int, int> weak_;
    std::multimap<int, int> strong_;
    std::int32_t limit_ = -7;
};

// ---------------------------------------------------------------------------
// Seeding.

TEST_F(TrainSeedingTest, EachUnitStartsFromItsFirstCandidateAbovePointFour) {
    NEXT_UNIT_PAIR_ID = 5;
    add_candidate(1, 100, 0.4);
    add_candidate(1, 200, 0.35);
    add_candidate(1, 300, 0.41);
    add_candidate(1, 400, 0.9);
    add_candidate(2, 50, 0.3);  // all 0.4 or lower: no train, but an id
    add_candidate(2, 60, 0.4);
    add_candidate(3, 10, 0.9);
    seed_trains(*kb_);
    adopt_run_trains();

    struct Seed {
        std::int32_t unit, id, time;
        double certainty;
    };
    const std::vector<Seed> seeds = {{1, 5, 300, 0.41}, {3, 7, 10, 0.9}};
    ASSERT_EQ(kb_->unit_trains_.size(), seeds.size());
    for (const Seed& s : seeds) {
        SCOPED_TRACE("unit " + std::to_string(s.unit));
        ASSERT_EQ(kb_->unit_trains_.count(s.unit), 1u);
        const MotorUnitTrain& train = *kb_->unit_trains_.at(s.unit);
        EXPECT_EQ(train.id_, s.id);
        EXPECT_FALSE(train.removed_);
        EXPECT_TRUE(train.saved_track_.detections_.empty());
        ASSERT_EQ(train.track_.detections_.size(), 1u);
        const Detection* d = train.track_.detections_[0];
        const Detection& candidate = kb_->best_detections_.at(s.unit).at(s.time);
        EXPECT_NE(d, &candidate);  // a copy, held by the train alone
        EXPECT_EQ(d->count_, 1u);
        EXPECT_EQ(d->time, s.time);
        EXPECT_EQ(d->certainty, s.certainty);
        EXPECT_EQ(d->initial_unit_id, s.unit);
        EXPECT_EQ(d->unit_id, -1);
        EXPECT_EQ(d->class_code, 6);
    }
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, 8);  // units 1, 2 and 3 each took one
}

using TrainSeedingDeathTest = TrainSeedingTest;

TEST_F(TrainSeedingDeathTest, NoTrainEndsTheProcessWithStatus255) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        std::string name;
        std::vector<std::pair<std::int32_t, double>> candidates;  // (unit, certainty), one per unit
    };
    const std::vector<Case> cases = {{"no candidates", {}}, {"every candidate 0.4 or lower", {{1, 0.4}, {2, 0.1}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb_->best_detections_.clear();
        for (const auto& [unit, certainty] : c.candidates) add_candidate(unit, 100, certainty);
        TempFolder dir;
        const std::string out_path = dir / "stdout.txt";
        EXPECT_EXIT(
            {
                if (!std::freopen(out_path.c_str(), "w", stdout)) std::abort();
                seed_trains(*kb_);
            },
            testing::ExitedWithCode(255), "^$");
        const std::vector<std::string> lines = lines_of(read_file(out_path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Insufficient MATCH conclusives...");
        EXPECT_EQ(lines[1].rfind("Duration: ", 0), 0u);
    }
}

// ---------------------------------------------------------------------------
// The local median.

TEST(LocalMedianIpi, TheMedianOfTheIntervalsBeforeTheKey) {
    const std::multimap<int, int> ipis = {{10, 5}, {20, 9}, {30, 7}, {40, 1}};
    struct Case {
        int key, expected;
    };
    const std::vector<Case> cases = {
        {35, 7},   // 7, 9, 5 sorted 5, 7, 9
        {10, -1},  // nothing before the first midpoint
        {5, -1},
        {45, 7},   // 1, 5, 7, 9: the upper middle one
        {30, 9},   // an entry at the key is never collected: 5, 9
        {21, 9},
        {20, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(local_median_ipi(c.key, ipis), c.expected) << "key " << c.key;
}

TEST(LocalMedianIpi, AtMost257IntervalsAndEqualMidpointsBeforeTheKey) {
    std::multimap<int, int> ipis;
    for (int i = 0; i < 300; ++i) ipis.emplace(i, 1000 - i);
    // The 257 nearest: intervals 701 .. 957, median 701 + 128.
    EXPECT_EQ(local_median_ipi(1000, ipis), 829);
    // Equal midpoints: only the entries before them count, whatever their
    // insertion order.
    std::multimap<int, int> equal = {{10, 4}, {20, 50}, {20, 60}, {20, 70}, {30, 1}};
    EXPECT_EQ(local_median_ipi(20, equal), 4);
    EXPECT_EQ(local_median_ipi(21, equal), 60);  // 4, 50, 60, 70: the upper middle one
}

TEST(LocalMedianIpi, AgreesWithAFullSortOnRandomCollections) {
    std::mt19937 random(20261216);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int> count(0, 700);
        std::uniform_int_distribution<int> midpoint(-50, 2000);
        std::uniform_int_distribution<int> interval(0, 300);
        std::multimap<int, int> ipis;
        const int n = count(random);
        for (int i = 0; i < n; ++i) ipis.emplace(midpoint(random), interval(random));
        const Ipis sorted = entries_of(ipis);
        for (int key : {-100, 0, 17, 500, 1000, 1999, 2001, midpoint(random)})
            EXPECT_EQ(local_median_ipi(key, ipis), literal_local_median(key, sorted)) << "round " << round;
    }
}

TEST(MeanLocalMedian, AgreesWithTheLocalMedianOfEveryEntryOnRandomCollections) {
    std::mt19937 random(129257);
    struct Shape {
        int max_count, midpoint_range;  // a small range makes long runs of equal midpoints
    };
    const std::vector<Shape> shapes = {{0, 10}, {129, 1000}, {130, 1000}, {900, 100000}, {900, 60}, {1200, 5}};
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 10; ++round) {
            std::uniform_int_distribution<int> count(std::max(0, shape.max_count - 100), shape.max_count);
            std::uniform_int_distribution<int> midpoint(-shape.midpoint_range / 4, shape.midpoint_range);
            std::uniform_int_distribution<int> interval(0, 5000);
            std::multimap<int, int> ipis;
            const int n = count(random);
            for (int i = 0; i < n; ++i) ipis.emplace(midpoint(random), interval(random));
            // The literal form: each entry's own lookup, summed after the first 129.
            double sum = 0.0;
            std::size_t number = 0;
            for (const auto& [m, interval_value] : ipis)
                if (number++ > 128) sum += local_median_ipi(m, ipis);
            const double expected = ipis.empty() ? 0.0 : sum / static_cast<double>(ipis.size());
            EXPECT_EQ(mean_local_median(ipis), expected) << shape.max_count << " " << shape.midpoint_range;
        }
    }
}

// ---------------------------------------------------------------------------
// The IPI limit and the curve.

TEST_F(TrainSeedingTest, IntervalsOfConsecutiveCandidatesAboveEachLevel) {
    add_candidate(1, 1001, 0.6);
    add_candidate(1, 2000, 0.6);
    add_candidate(1, 2500, 0.3);
    add_candidate(1, 4000, 0.1);  // in neither list
    add_candidate(2, 10, 0.25);
    add_candidate(2, 30, 0.9);
    add_candidate(3, 1400, 0.9);  // same midpoint as unit 1's first pair
    add_candidate(3, 1600, 0.9);
    add_candidate(4, -3, 0.9);  // midpoint -3 / 2 truncates toward zero
    add_candidate(4, 0, 0.9);
    curve();
    EXPECT_EQ(entries_of(weak_), (Ipis{{-1, 3}, {20, 20}, {1500, 999}, {1500, 200}, {2250, 500}}));
    EXPECT_EQ(entries_of(strong_), (Ipis{{-1, 3}, {1500, 999}, {1500, 200}}));
}

TEST_F(TrainSeedingTest, TheLimitFromTheLocalMedians) {
    std::mt19937 random(35);
    struct Case {
        std::string name;
        // Per unit: count of candidates, certainty, mean spacing.
        std::vector<std::tuple<int, double, int>> units;
    };
    const std::vector<Case> cases = {
        {"weak and strong", {{120, 0.9, 900}, {90, 0.3, 1300}, {60, 0.6, 700}}},
        {"one unit in both lists", {{150, 0.6, 1000}}},
        {"no strong candidates: an empty collection counts 0", {{200, 0.3, 800}}},
        {"129 or fewer entries in both", {{100, 0.9, 800}, {29, 0.9, 500}}},
    };
    for (const Case& c : cases) {
        kb_->best_detections_.clear();
        std::int32_t unit = 1;
        for (const auto& [count, certainty, spacing] : c.units) {
            std::uniform_int_distribution<int> step(spacing / 2, spacing * 3 / 2);
            int t = 1000 * unit;
            for (int i = 0; i < count; ++i) add_candidate(unit, t += step(random), certainty);
            ++unit;
        }
        const double expected = literal_limit();
        curve();
        EXPECT_EQ(limit_, static_cast<std::int32_t>(expected)) << c.name;
        EXPECT_EQ(entries_of(weak_), literal_entries(0.2)) << c.name;
        EXPECT_EQ(entries_of(strong_), literal_entries(0.5)) << c.name;
    }
    // The last case lies within the warm-up: nothing is summed.
    EXPECT_EQ(limit_, 0);
}

TEST_F(TrainSeedingTest, TheLimitIsNeverNegativeNorNaN) {
    struct Case {
        std::string name;
        int units;    // units with one candidate at 1000 and one at 2000
        bool single;  // one candidate per unit instead: no interval at all
    };
    const std::vector<Case> cases = {
        // 600 entries all at midpoint 1500: every local median is -1, the
        // means are -471 / 600 and the raw limit trunc(-1.0205) = -1.
        {"equal midpoints", 600, false},
        {"no candidates", 0, false},
        {"single candidates", 5, true},
    };
    for (const Case& c : cases) {
        kb_->best_detections_.clear();
        for (int u = 1; u <= c.units; ++u) {
            add_candidate(u, 1000, 0.9);
            if (!c.single) add_candidate(u, 2000, 0.9);
        }
        curve();
        EXPECT_EQ(limit_, 0) << c.name;
    }
    // The first case's raw limit really is negative.
    kb_->best_detections_.clear();
    for (int u = 1; u <= 600; ++u) {
        add_candidate(u, 1000, 0.9);
        add_candidate(u, 2000, 0.9);
    }
    EXPECT_EQ(literal_limit(), -1.0);
}

TEST_F(TrainSeedingTest, TheCurveHoldsTheLimitAtEveryLongWindowAndTheWindowLosesASecond) {
    struct Case {
        std::string name;
        std::int32_t end_before, end_after;
        std::map<int, double> long_map;
    };
    const std::vector<Case> cases = {
        {"window never set", 2147483647, 2147433647, {{49999, 1.0}, {50999, 3.0}, {51999, 2.0}}},
        {"window from the noise map", 180000, 130000, {{49999, 1.0}}},
        {"no long windows", 60000, 10000, {}},
    };
    for (const Case& c : cases) {
        kb_->best_detections_.clear();
        // 150 intervals of 400 in both collections: the local median is 400
        // from the second entry on, and the limit trunc((2 * 21 * 400 / 150)
        // * 0.5 * 1.3) = trunc(72.8) = 72.
        for (int i = 0; i <= 150; ++i) add_candidate(1, 400 * i, 0.9);
        ANALYSIS_WINDOW_END = c.end_before;
        LONG_NOISE_RMS_MAP = c.long_map;
        const std::map<int, int> ipi_curve = curve();
        EXPECT_EQ(limit_, 72) << c.name;
        EXPECT_EQ(ANALYSIS_WINDOW_END, c.end_after) << c.name;
        std::map<int, int> expected;
        for (const auto& [key, level] : c.long_map) expected[key] = 72;
        EXPECT_EQ(ipi_curve, expected) << c.name;
    }
}

}  // namespace
