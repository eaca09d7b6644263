#include "umax/presentation_ranker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "support/train_scene.h"

namespace {

std::map<int, int> numbers(const KnowledgeBase& kb) {
    std::map<int, int> out;
    for (const auto& [key, train] : kb.unit_trains_) out[key] = train->number_;
    return out;
}

TEST(PresentationRankerBinding, NullContextIsRefused) {
    EXPECT_THROW(PresentationRanker ranker(nullptr), NullPointerEx);
}

// ---------------------------------------------------------------------------
// renumber_units

using RenumberTest = TrainSceneTest;

TEST_F(RenumberTest, ByFirstFiringWithTiesInKeyOrder) {
    scene_.add_train(1, 11, {1000, 1200});
    scene_.add_train(2, 12, {5000});
    scene_.add_train(3, 13, {3000, 9000});
    scene_.add_train(4, 14, {700});
    scene_.add_train(6, 16, {700, 800});
    PresentationRanker(&scene_.kb_).renumber_units();
    EXPECT_EQ(numbers(scene_.kb_), (std::map<int, int>{{1, 3}, {2, 5}, {3, 4}, {4, 1}, {6, 2}}));
}

TEST_F(RenumberTest, TrainWithoutFiringsKeepsItsNumber) {
    scene_.add_train(1, 11, {1000});
    scene_.add_train(2, 12, {})->number_ = 1;
    scene_.add_train(3, 13, {500})->number_ = 9;
    PresentationRanker(&scene_.kb_).renumber_units();
    // Train 2 keeps 1 although train 3 carries it now.
    EXPECT_EQ(numbers(scene_.kb_), (std::map<int, int>{{1, 2}, {2, 1}, {3, 1}}));
}

TEST_F(RenumberTest, FirstFiringIsTheFirstInTheTrack) {
    scene_.add_train(1, 11, {100, 5000});
    scene_.set_track_times(1, {5000, 100});  // out of time order
    scene_.add_train(2, 12, {3000});
    PresentationRanker(&scene_.kb_).renumber_units();
    EXPECT_EQ(numbers(scene_.kb_), (std::map<int, int>{{1, 2}, {2, 1}}));
}

// ---------------------------------------------------------------------------
// enforce_derecruitment_order

struct DerecruitCase {
    std::string name;
    double level;
    std::vector<std::vector<int>> trains;  // keys 1, 2, ..., numbered alike
    std::vector<std::vector<int>> kept;
};

// A row prints as its name, in the test listing and in a failure.
void PrintTo(const DerecruitCase& c, std::ostream* out) { *out << c.name; }

const std::vector<DerecruitCase> kDerecruitCases = {
    // Reference 1000 after train 1; train 2 cut at 1000 moves it to 950;
    // train 3 cut at 950 keeps only its first firing, which is never looked at.
    {"CutAtTheReference",
     300.0,
     {{100, 900, 1000, 1100}, {400, 950, 1050, 1200}, {300, 960, 2000}},
     {{100, 900, 1000, 1100}, {400, 950}, {300}}},
    // 20000 samples of tolerance below level 246: nothing is cut, and the
    // reference still only moves earlier.
    {"ToleranceAtLowLevel",
     200.0,
     {{100, 900, 1000, 1100}, {400, 950, 1050, 1200}, {300, 960, 2000}},
     {{100, 900, 1000, 1100}, {400, 950, 1050, 1200}, {300, 960, 2000}}},
    {"FiringAtTheReferenceStays", 300.0, {{0, 500, 1000}, {200, 500, 501}}, {{0, 500, 1000}, {200, 500}}},
    {"FiringAtTheToleranceLimitStays",
     245.0,
     {{0, 500, 1000}, {200, 20500, 20501}},
     {{0, 500, 1000}, {200, 20500}}},
    {"ToleranceEndsAtLevel246", 246.0, {{0, 500, 1000}, {200, 700}}, {{0, 500, 1000}, {200}}},
    // With one or two firings the first train's reference is its last firing.
    {"ShortFirstTrainKeepsItsLastFiring", 300.0, {{0, 800}, {100, 800, 801}}, {{0, 800}, {100, 800}}},
    {"TrainCanBeEmptied", 300.0, {{0, 500, 1000}, {600, 700}, {100, 400}}, {{0, 500, 1000}, {}, {100, 400}}},
};

class DerecruitTest : public TrainSceneTest, public testing::WithParamInterface<DerecruitCase> {};

TEST_P(DerecruitTest, CutsLaterRecruitedTrains) {
    const DerecruitCase& c = GetParam();
    scene_.set_level(c.level);
    for (std::size_t i = 0; i < c.trains.size(); ++i)
        scene_.add_train(static_cast<int>(i) + 1, 20 + static_cast<int>(i), c.trains[i])->number_ =
            static_cast<int>(i) + 1;
    PresentationRanker(&scene_.kb_).enforce_derecruitment_order();
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
        EXPECT_EQ(scene_.times(static_cast<int>(i) + 1), c.kept[i]) << "train " << i + 1;
        EXPECT_EQ(scene_.kb_.unit_trains_.at(static_cast<int>(i) + 1)->number_, static_cast<int>(i) + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DerecruitTest, testing::ValuesIn(kDerecruitCases),
                         [](const testing::TestParamInfo<DerecruitCase>& info) { return info.param.name; });

using DerecruitOrderTest = TrainSceneTest;

TEST_F(DerecruitOrderTest, NumbersNotKeysAndMissingNumbersSkipped) {
    scene_.set_level(300.0);
    // Keys in another order than the numbers; number 2 is missing, number 5
    // would be the fifth entry but nobody carries it.
    scene_.add_train(1, 21, {100, 400, 3000})->number_ = 3;
    scene_.add_train(2, 22, {0, 500, 600})->number_ = 1;
    scene_.add_train(3, 23, {50, 450, 550})->number_ = 4;
    scene_.add_train(4, 24, {})->number_ = 7;
    scene_.add_train(5, 25, {60, 9000})->number_ = 4;  // second train numbered 4: untouched
    PresentationRanker(&scene_.kb_).enforce_derecruitment_order();
    // Train numbered 1: reference 500. Numbered 3: cut at 500 -> 100, 400;
    // reference 400. Numbered 4 (key 3): cut at 400 -> 50.
    EXPECT_EQ(scene_.times(2), (std::vector<int>{0, 500, 600}));
    EXPECT_EQ(scene_.times(1), (std::vector<int>{100, 400}));
    EXPECT_EQ(scene_.times(3), (std::vector<int>{50}));
    EXPECT_EQ(scene_.times(5), (std::vector<int>{60, 9000}));
}

TEST_F(DerecruitOrderTest, UnsetReferenceIsLaterThanEveryFiring) {
    scene_.set_level(300.0);
    // Number 1 without firings leaves the reference unset: number 2 is not
    // cut and sets it to its last firing; number 3 is cut there.
    scene_.add_train(1, 21, {})->number_ = 1;
    scene_.add_train(2, 22, {100, 800, 5000})->number_ = 2;
    scene_.add_train(3, 23, {200, 4000, 6000})->number_ = 3;
    PresentationRanker(&scene_.kb_).enforce_derecruitment_order();
    EXPECT_EQ(scene_.times(2), (std::vector<int>{100, 800, 5000}));
    EXPECT_EQ(scene_.times(3), (std::vector<int>{200, 4000}));
}

TEST_F(DerecruitOrderTest, LastFiringIsTheLastInTheTrack) {
    scene_.set_level(300.0);
    scene_.add_train(1, 21, {100, 900, 1000, 1100})->number_ = 1;
    scene_.set_track_times(1, {100, 1100, 900, 1000});
    scene_.add_train(2, 22, {400, 950})->number_ = 2;
    PresentationRanker(&scene_.kb_).enforce_derecruitment_order();
    // The track's last firing, 1000, then 900 below it: the reference is
    // 900 and 950 goes. Taken by time (latest 1100, then 1000) it would stay.
    EXPECT_EQ(scene_.times(2), (std::vector<int>{400}));
}

TEST_F(DerecruitOrderTest, NoTrainsNoLevelNeeded) {
    TrainScene bare;
    EXPECT_NO_THROW(PresentationRanker(&bare.kb_).enforce_derecruitment_order());
}

// ---------------------------------------------------------------------------
// drop_isolated_first_firing

struct IsolatedCase {
    std::string name;
    double amplitude;  // template of unit 1, in the rate order
    double level;
    bool drops;
};

void PrintTo(const IsolatedCase& c, std::ostream* out) { *out << c.name; }

const std::vector<IsolatedCase> kIsolatedCases = {
    {"CloseToTheLevel", 560.0, 500.0, true},
    {"DifferenceOf100", 600.0, 500.0, false},
    {"FarAboveTheLevel", 700.0, 500.0, false},
    {"ThreeTimesTheLevel", 130.0, 40.0, false},  // difference 90, ratio 3.25
    {"JustBelowThreeTimes", 119.0, 40.0, true},
    {"BelowTheLevel", 420.0, 500.0, true},
};

class IsolatedTest : public TrainSceneTest, public testing::WithParamInterface<IsolatedCase> {};

TEST_P(IsolatedTest, DropsFirstFiringsFarAhead) {
    const IsolatedCase& c = GetParam();
    scene_.set_level(c.level);
    scene_.set_template_amplitude(1, c.amplitude);
    scene_.set_template_amplitude(3, 5000.0);  // not in the rate order
    scene_.add_train(1, 1, {0, 20000, 25000});
    scene_.add_train(2, 2, {0, 17500, 30000});
    scene_.add_train(4, 4, {0, 30000});
    PresentationRanker ranker(&scene_.kb_);
    ranker.rate_order_ = {1, 2};  // unit 2 has no template
    ranker.drop_isolated_first_firing();
    const std::vector<int> kept = c.drops ? std::vector<int>{20000, 25000} : std::vector<int>{0, 20000, 25000};
    EXPECT_EQ(scene_.times(1), kept);
    EXPECT_EQ(scene_.times(2), (std::vector<int>{0, 17500, 30000}));  // 17500 is not more
    EXPECT_EQ(scene_.times(4), (std::vector<int>{0, 30000}));         // only two firings
}

INSTANTIATE_TEST_SUITE_P(Cases, IsolatedTest, testing::ValuesIn(kIsolatedCases),
                         [](const testing::TestParamInfo<IsolatedCase>& info) { return info.param.name; });

using IsolatedOrderTest = TrainSceneTest;

TEST_F(IsolatedOrderTest, FirstAndSecondAreTrackPositionsAndOneFiringAtMost) {
    scene_.set_level(500.0);
    scene_.set_template_amplitude(1, 560.0);
    scene_.add_train(1, 1, {0, 20000, 25000});
    scene_.set_track_times(1, {20000, 0, 25000});  // second before first: kept
    scene_.add_train(2, 2, {0, 20000, 40000, 60000});
    PresentationRanker ranker(&scene_.kb_);
    ranker.rate_order_ = {1};
    ranker.drop_isolated_first_firing();
    EXPECT_EQ(scene_.times(1), (std::vector<int>{20000, 0, 25000}));
    // One firing per call, although 40000 - 20000 is more than 17500 too.
    EXPECT_EQ(scene_.times(2), (std::vector<int>{20000, 40000, 60000}));
}

}  // namespace
