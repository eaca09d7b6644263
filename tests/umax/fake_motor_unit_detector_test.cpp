#include "umax/fake_motor_unit_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/detection.h"

namespace {

using Trains = std::map<int, std::vector<Detection>>;
using Similarity = std::map<std::int32_t, std::map<std::int32_t, double>>;
using Pair = FakeMotorUnitDetector::UnitPair;

// Copies of a train's firings as the stage hands them over: the unit each was
// loaded for and its time, in the order given.
std::vector<Detection> firings(std::int32_t unit, const std::vector<std::int32_t>& times) {
    std::vector<Detection> v;
    for (std::int32_t t : times) {
        Detection d;
        d.initial_unit_id = unit;
        d.time = t;
        v.push_back(d);
    }
    return v;
}

// Every ordered pair of the given units at the same similarity.
Similarity all_similar(const std::vector<std::int32_t>& units, double value) {
    Similarity s;
    for (std::int32_t u : units)
        for (std::int32_t v : units)
            if (u != v) s[u][v] = value;
    return s;
}

std::vector<std::int32_t> fakes_of(const Trains& trains, const Similarity& similarity) {
    FakeMotorUnitDetector detector(trains, similarity);
    detector.find_candidate_pairs();
    detector.detect_fakes();
    return detector.fakes_;
}

TEST(FakeMotorUnitDetector, StartsWithItsConstants) {
    const FakeMotorUnitDetector detector({}, {});
    EXPECT_EQ(detector.sample_rate_, 50000.0f);
    EXPECT_EQ(detector.similarity_threshold_, 0.95);
    EXPECT_EQ(detector.sync_ratio_threshold_, 0.05);
    EXPECT_EQ(detector.near_window_, 2500);
}

TEST(FakeMotorUnitDetector, APairIsSuspectOnlyWhenSimilarAboveTheThresholdBothWays) {
    struct Case {
        std::string name;
        Similarity similarity;
        bool suspect;
    };
    const double widened = static_cast<double>(0.95f);  // just below 0.95
    const Case cases[] = {
        {"0.96 both ways", {{1, {{2, 0.96}}}, {2, {{1, 0.96}}}}, true},
        {"0.97 one way, 0.94 the other", {{1, {{2, 0.97}}}, {2, {{1, 0.94}}}}, false},
        {"0.94 one way, 0.97 the other", {{1, {{2, 0.94}}}, {2, {{1, 0.97}}}}, false},
        {"exactly 0.95", {{1, {{2, 0.95}}}, {2, {{1, 0.96}}}}, false},
        {"a stored 0.95f", {{1, {{2, widened}}}, {2, {{1, widened}}}}, false},
        {"one direction missing", {{1, {{2, 0.99}}}}, false},
        {"nothing known", {}, false},
    };
    for (const Case& c : cases) {
        FakeMotorUnitDetector detector({{1, firings(1, {100})}, {2, firings(2, {5000})}}, c.similarity);
        detector.find_candidate_pairs();
        const std::vector<Pair> expected = c.suspect ? std::vector<Pair>{{1, 2}} : std::vector<Pair>{};
        EXPECT_EQ(detector.candidate_pairs_, expected) << c.name;
        // The lookups leave the copy of the similarities as it was.
        EXPECT_EQ(detector.similarity_, c.similarity) << c.name;
    }
}

TEST(FakeMotorUnitDetector, PairsAreTakenOncePerTwoTrainsOfDifferentUnitsSkippingEmptyTrains) {
    // Keys 1 and 3 hold unit 5, key 2 unit 6, key 4 no firing, key 7 unit 9.
    const Trains trains = {{1, firings(5, {100})},
                           {2, firings(6, {200})},
                           {3, firings(5, {300})},
                           {4, {}},
                           {7, firings(9, {400, 500})}};
    FakeMotorUnitDetector detector(trains, all_similar({5, 6, 9}, 0.99));
    detector.find_candidate_pairs();
    // From key 1: (5, 6) and (5, 9), never (5, 5); from key 2: (6, 5), (6, 9);
    // from key 3: (5, 9).
    const std::vector<Pair> pairs = {{5, 6}, {5, 9}, {6, 5}, {6, 9}, {5, 9}};
    EXPECT_EQ(detector.candidate_pairs_, pairs);
    // The later train of a unit takes its entry over; key 4 is not there.
    EXPECT_EQ(detector.unit_to_train_, (std::map<std::int32_t, int>{{5, 3}, {6, 2}, {9, 7}}));
}

TEST(FakeMotorUnitDetector, NearAndSynchronousCoincidencesDecide) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> a;  // key 1, unit 1
        std::vector<std::int32_t> b;  // key 2, unit 2
        bool fake;
    };
    // Twenty probe firings 10000 apart, each with a reference firing 1000
    // away (near, not synchronous), except the first `sync` of them, 400
    // away, and the last one, `last` away.
    struct Twenty {
        std::vector<std::int32_t> probe, reference;
    };
    auto twenty = [](int sync, std::int32_t last) {
        Twenty t;
        for (int i = 0; i < 20; ++i) {
            t.probe.push_back(10000 * i);
            t.reference.push_back(10000 * i + (i < sync ? 400 : i == 19 ? last : 1000));
        }
        t.reference.push_back(900000);  // the reference has more firings
        return t;
    };
    const Twenty one_of_20 = twenty(1, 1000), two_of_20 = twenty(2, 1000), last_2499 = twenty(1, 2499),
                 last_2500 = twenty(1, 2500);
    const Case cases[] = {
        // near 3, sync 1 (only 1100 is within 500): 1/3 > 0.05.
        {"one of three synchronous", {1000, 4000, 8000}, {1100, 5000, 9999}, true},
        // For the probe firing at 1000 the first reference firing within 2500
        // in list order is 2900: near but not synchronous, though 1100 is.
        {"first reference in list order", {1000, 4000, 8000}, {2900, 1100, 5000, 9999}, false},
        {"never within 2500", {1000, 4000}, {3500, 6500, 20000}, false},
        {"499 apart is synchronous", {0}, {499, 100000}, true},
        {"500 apart is not synchronous", {0}, {500, 100000}, false},
        {"exactly 1 of 20", one_of_20.probe, one_of_20.reference, false},
        {"2 of 20", two_of_20.probe, two_of_20.reference, true},
        {"2499 apart is near: 1 of 20", last_2499.probe, last_2499.reference, false},
        {"2500 apart is not near: 1 of 19", last_2500.probe, last_2500.reference, true},
    };
    for (const Case& c : cases) {
        const Trains trains = {{1, firings(1, c.a)}, {2, firings(2, c.b)}};
        const std::vector<std::int32_t> expected = c.fake ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{};
        EXPECT_EQ(fakes_of(trains, all_similar({1, 2}, 0.96)), expected) << c.name;
    }
}

TEST(FakeMotorUnitDetector, TheSparserTrainProbesAndTheSmallerKeyIsNamed) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> key3;  // unit 1
        std::vector<std::int32_t> key8;  // unit 2
        std::vector<std::int32_t> fakes;
    };
    // Probing with {0, 5000} against {2000, 100}: 0 meets 2000 first (near,
    // not synchronous), 5000 meets nothing: 0 of 1. Probing the other way:
    // 2000 meets 0 (near), 100 meets 0 (synchronous): 1 of 2.
    const Case cases[] = {
        {"equal counts: the lower key probes", {0, 5000}, {2000, 100}, {}},
        {"equal counts, the other way round", {2000, 100}, {0, 5000}, {3}},
        {"the higher key has fewer firings and probes; the lower key is named", {0, 5000, 90000}, {2000, 100}, {3}},
    };
    for (const Case& c : cases) {
        const Trains trains = {{3, firings(1, c.key3)}, {8, firings(2, c.key8)}};
        EXPECT_EQ(fakes_of(trains, all_similar({1, 2}, 0.99)), c.fakes) << c.name;
    }
}

TEST(FakeMotorUnitDetector, ThreeSimilarTrainsNameAKeyMoreThanOnce) {
    const Trains trains = {{1, firings(11, {1000, 20000})}, {2, firings(12, {1100, 20100})}, {3, firings(13, {1200})}};
    // Pairs (11, 12), (11, 13), (12, 13): each confirmed.
    EXPECT_EQ(fakes_of(trains, all_similar({11, 12, 13}, 0.99)), (std::vector<std::int32_t>{1, 1, 2}));
}

TEST(FakeMotorUnitDetector, ExtremeTimesDoNotOverflowTheDistance) {
    const std::int32_t lowest = -2147483647 - 1;
    const Trains trains = {{1, firings(1, {lowest})}, {2, firings(2, {2147483647})}};
    EXPECT_TRUE(fakes_of(trains, all_similar({1, 2}, 0.99)).empty());
}

}  // namespace
