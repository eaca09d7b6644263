#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "support/in_process_run.h"
#include "support/test_support.h"
#include "umax/firing_maps.h"

namespace {

struct FiringFields {
    int time;
    int unit;
    int segment;
    double line_value;
    double certainty;
};

// A run context of its own with trains made from firing fields; the trains and the
// context are freed and the process-wide values put back afterwards.
class FiringMapsTest : public testing::Test {
protected:
    void SetUp() override { RUN_CONTEXT = new KnowledgeBase(); }
    void TearDown() override {
        for (auto& [key, train] : RUN_CONTEXT->unit_trains_) delete train;
        delete RUN_CONTEXT;
    }

    // A train under `key` whose track holds the firings in the given order
    // (the order is kept even when the times are not ascending).
    MotorUnitTrain* add_train(int key, int number, const std::vector<FiringFields>& firings, bool removed = false) {
        auto* train = new MotorUnitTrain(key);
        train->number_ = number;
        train->removed_ = removed;
        for (std::size_t i = 0; i < firings.size(); ++i) {
            const FiringFields& f = firings[i];
            auto* d = new Detection();
            d->time = static_cast<int>(i);  // ascending, so the track keeps the given order
            d->initial_unit_id = f.unit;
            d->unit_id = f.unit;
            d->segment = f.segment;
            d->line_value = f.line_value;
            d->certainty = f.certainty;
            d->class_code = 3;
            d->expected_ipi = 2000;
            d->acceptance = 0.5;
            train->track_.add(d);
            d->release();
        }
        // The real times afterwards, in the order given, as a redistribution
        // leaves them.
        for (std::size_t i = 0; i < firings.size(); ++i) train->track_.detections_[i]->time = firings[i].time;
        RUN_CONTEXT->unit_trains_[key] = train;
        return train;
    }

    static std::vector<int> times_of(const MotorUnitTrain* train) {
        std::vector<int> t;
        for (const Detection* d : train->track_.detections_) t.push_back(d->time);
        return t;
    }

    SavedProcessValues saved_;
};

std::vector<Detection> with_times(const std::vector<int>& times) {
    std::vector<Detection> v;
    for (int t : times) {
        Detection d;
        d.time = t;
        v.push_back(d);
    }
    return v;
}

TEST_F(FiringMapsTest, GetFiringTimeCopiesEachKeptTrainByPresentationNumber) {
    add_train(10, 2, {{500, 7, 3, 0.25, 0.9}, {300, 7, 2, 0.5, 0.8}});
    add_train(20, 1, {{900, 8, 1, 0.1, 0.1}}, /*removed=*/true);
    add_train(30, 1, {{100, 9, 1, 0.75, 0.7}});
    add_train(40, 3, {});

    const FiringMap map = get_firing_time();

    ASSERT_EQ(map.size(), 3u);
    ASSERT_EQ(map.at(1).size(), 1u);  // the kept train 30, not the removed train 20
    EXPECT_EQ(map.at(1)[0].time, 100);
    EXPECT_TRUE(map.at(3).empty());
    const std::vector<Detection>& two = map.at(2);
    ASSERT_EQ(two.size(), 2u);
    const std::vector<FiringFields> expected = {{500, 7, 3, 0.25, 0.9}, {300, 7, 2, 0.5, 0.8}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(two[i].time, expected[i].time);  // the train's order, not time order
        EXPECT_EQ(two[i].initial_unit_id, expected[i].unit);
        EXPECT_EQ(two[i].segment, expected[i].segment);
        EXPECT_EQ(two[i].line_value, expected[i].line_value);
        EXPECT_EQ(two[i].certainty, expected[i].certainty);
        EXPECT_EQ(two[i].train_number, 2);
        // Everything else stays at its default.
        EXPECT_EQ(two[i].unit_id, -1);
        EXPECT_EQ(two[i].class_code, 6);
        EXPECT_EQ(two[i].expected_ipi, -1);
        EXPECT_EQ(two[i].acceptance, -1.0);
    }
}

TEST_F(FiringMapsTest, GetFiringTimeKeepsTheLaterTrainOfARepeatedNumber) {
    add_train(10, 4, {{100, 1, 1, 0.0, 0.5}});
    add_train(20, 4, {{200, 2, 1, 0.0, 0.5}, {300, 2, 2, 0.0, 0.5}});
    const FiringMap map = get_firing_time();
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map.at(4).size(), 2u);
    EXPECT_EQ(map.at(4)[0].time, 200);
}

TEST_F(FiringMapsTest, ApplyFiringTimesWritesFromTheSecondFiringOnAndNeverSorts) {
    MotorUnitTrain* kept = add_train(10, 1, {{100, 1, 1, 0, 0}, {200, 1, 2, 0, 0}, {300, 1, 3, 0, 0}});
    MotorUnitTrain* removed = add_train(20, 2, {{100, 2, 1, 0, 0}, {200, 2, 2, 0, 0}}, /*removed=*/true);
    MotorUnitTrain* empty = add_train(30, 3, {});
    MotorUnitTrain* longer = add_train(40, 4, {{1000, 4, 1, 0, 0}, {2000, 4, 2, 0, 0}});
    kept->saved_track_ = kept->track_;

    // The first firing keeps its time although the map differs there; the
    // second moves before it and stays second. A vector longer than its train
    // is fine, and trains that are removed or empty need no entry.
    apply_firing_times({{1, with_times({999, 50, 400})}, {2, with_times({1, 2})}, {4, with_times({1000, 2100, 7})}});

    EXPECT_EQ(times_of(kept), (std::vector<int>{100, 50, 400}));
    EXPECT_EQ(times_of(removed), (std::vector<int>{100, 200}));
    EXPECT_TRUE(empty->track_.detections_.empty());
    EXPECT_EQ(times_of(longer), (std::vector<int>{1000, 2100}));
    // The saved copy holds the same firings.
    EXPECT_EQ(kept->saved_track_.detections_[1]->time, 50);
}

TEST_F(FiringMapsTest, ApplyFiringTimesRefusesAMissingOrShortVectorBeforeChangingAnything) {
    struct Case {
        const char* name;
        FiringMap map;
    };
    const std::vector<Case> cases = {
        {"number absent", {{1, with_times({100, 250})}}},
        {"vector shorter than the train", {{1, with_times({100, 250})}, {2, with_times({500, 650})}}},
        {"empty vector", {{1, with_times({100, 250})}, {2, {}}}},
    };
    MotorUnitTrain* first = add_train(10, 1, {{100, 1, 1, 0, 0}, {200, 1, 2, 0, 0}});
    MotorUnitTrain* second = add_train(20, 2, {{500, 2, 1, 0, 0}, {600, 2, 2, 0, 0}, {700, 2, 3, 0, 0}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(apply_firing_times(c.map), InvalidStateEx);
        EXPECT_EQ(times_of(first), (std::vector<int>{100, 200}));
        EXPECT_EQ(times_of(second), (std::vector<int>{500, 600, 700}));
    }
}

TEST_F(FiringMapsTest, TemplatePeakAmplitudeIsTheLargestMagnitudeOfTheShape) {
    MotorUnitTemplate negative_peak;
    negative_peak.shape_ = {{1.0, -7.5, 2.0}, {3.0, 0.5, -1.0}};
    MotorUnitTemplate positive_peak;
    positive_peak.shape_ = {{0.25}, {4.0}};
    MotorUnitTemplate no_channels;
    MotorUnitTemplate no_samples;
    no_samples.shape_ = {{}, {}};
    RUN_CONTEXT->templates_[5] = negative_peak;
    RUN_CONTEXT->templates_[0] = positive_peak;
    RUN_CONTEXT->templates_[2] = no_channels;
    RUN_CONTEXT->templates_[9] = no_samples;

    const std::map<int, double> expected = {{0, 4.0}, {2, 1.0}, {5, 7.5}, {9, 1.0}};
    EXPECT_EQ(template_peak_amplitudes(), expected);
}

// Runs `call` in a death-test child whose standard output goes to `path`.
template <typename Call>
void with_stdout_to(const std::string& path, Call call) {
    if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
    call();
}

using FiringMapsDeathTest = FiringMapsTest;

TEST_F(FiringMapsDeathTest, OutOfMemoryWhileCopyingEndsTheProcessWithStatus1) {
    GTEST_FLAG_SET(death_test_style, "fast");
    add_train(10, 1, {{100, 1, 1, 0, 0}, {200, 1, 2, 0, 0}, {300, 1, 3, 0, 0}});
    add_train(20, 2, {{150, 2, 1, 0, 0}, {250, 2, 2, 0, 0}, {350, 2, 3, 0, 0}});
    // The first allocation, one while the second train's copies grow, the
    // last map entry: the same message and status wherever it fails.
    for (const long allowed : {0L, 5L, 7L}) {
        SCOPED_TRACE(allowed);
        TempFolder folder;
        const std::string out = folder / "stdout.txt";
        EXPECT_EXIT(with_stdout_to(out,
                                   [&] {
                                       fail_allocation_after(allowed);
                                       get_firing_time();
                                   }),
                    testing::ExitedWithCode(1), "");
        const std::string text = read_file(out);
        const std::string message = "PerformUMaxProcessing::get_firing_time()  std::bad_alloc\n";
        EXPECT_EQ(text.substr(0, message.size()), message);
        EXPECT_EQ(text.substr(message.size(), 10), "Duration: ") << text;
    }
}

}  // namespace
