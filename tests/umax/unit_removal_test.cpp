#include "umax/unit_removal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "support/test_support.h"
#include "support/umax_test_support.h"

namespace {

using umax_test::Firing;
using umax_test::UmaxTest;

class UnitRemoval : public UmaxTest {
protected:
    // A train under `key` numbered `number` whose firings, all of `unit`,
    // lie at `times` in the given order (the track keeps that order even when
    // the times are not ascending, as a redistribution can leave it).
    MotorUnitTrain* train(std::int32_t key, std::int32_t number, std::int32_t unit,
                          const std::vector<std::int32_t>& times) {
        std::vector<Firing> ascending;
        for (std::size_t i = 0; i < times.size(); ++i) ascending.push_back({static_cast<std::int32_t>(i), unit});
        MotorUnitTrain* t = add_train(key, ascending);
        for (std::size_t i = 0; i < times.size(); ++i) t->track_.detections_[i]->time = times[i];
        t->number_ = number;
        return t;
    }

    std::string run(const std::vector<std::int32_t>& fakes) {
        return captured_stdout([&] { mark_slow_and_fake_units(kb().unit_trains_, fakes); });
    }
};

TEST_F(UnitRemoval, ASlowUnitIsRemovedByItsCurrentMeanInterval) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> times;
        std::int32_t recorded;  // the mean recorded when the train was made
        bool removed;
    };
    const Case cases[] = {
        {"mean 20000", {0, 20000}, 20000, true},
        {"mean exactly 12500", {0, 12500, 25000}, 12500, false},
        {"mean 12500.5", {0, 12500, 25001}, 12500, true},
        {"recorded slow, now 10000", {0, 10000, 20000}, 20000, false},
        {"recorded 100, now 13000", {0, 13000}, 100, true},
        // Intervals in track order, 20000 and 15000: mean 17500. In time
        // order they would be 5000 and 15000, mean 10000.
        {"track order, not time order", {0, 20000, 5000}, 0, true},
        {"one firing: no interval", {0}, 99999, false},
    };
    for (const Case& c : cases) {
        MotorUnitTrain* t = train(1, 3, 17, c.times);
        t->track_.mean_ipi_samples_ = c.recorded;
        const std::string out = run({});
        EXPECT_EQ(t->removed_, c.removed) << c.name;
        EXPECT_EQ(out, c.removed ? "LOW MFR removing MU#3\tZUK#17\n" : "") << c.name;
    }
}

TEST_F(UnitRemoval, FakeUnitsAreRemovedUnlessAlreadySlow) {
    train(1, 2, 40, {0, 1000, 2000});          // fake
    train(2, 1, 41, {500, 30000});             // slow and fake
    train(3, 4, 42, {700, 1700});              // neither
    train(4, 3, 43, {900, 30900});             // slow
    const std::string out = run({2, 1, 2, 9});
    EXPECT_EQ(out,
              "FAKE removing MU#2\tZUK#40\n"
              "LOW MFR removing MU#1\tZUK#41\n"
              "LOW MFR removing MU#3\tZUK#43\n");
    std::vector<bool> removed;
    for (const auto& [key, t] : kb().unit_trains_) removed.push_back(t->removed_);
    EXPECT_EQ(removed, (std::vector<bool>{true, true, false, true}));
    // Removed trains stay in the map.
    EXPECT_EQ(kb().unit_trains_.size(), 4u);
}

TEST_F(UnitRemoval, EveryFlagIsClearedFirstAndATrainWithoutFiringsIsLeftAlone) {
    MotorUnitTrain* kept = train(1, 1, 5, {0, 1000});
    MotorUnitTrain* empty = train(2, 2, 6, {});
    kept->removed_ = true;
    empty->removed_ = true;
    EXPECT_EQ(run({1, 2}), "FAKE removing MU#1\tZUK#5\n");
    EXPECT_TRUE(kept->removed_);
    EXPECT_FALSE(empty->removed_);

    EXPECT_EQ(run({}), "");
    EXPECT_FALSE(kept->removed_);
}

}  // namespace
