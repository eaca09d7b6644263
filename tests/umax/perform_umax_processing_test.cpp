#include "umax/perform_umax_processing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "support/test_support.h"
#include "support/umax_test_support.h"

namespace {

using umax_test::Firing;
using umax_test::UmaxTest;

TEST(UmaxWeights, HiRisesLinearlyBetweenTheTwoLevels) {
    struct Case {
        double level;
        double hi;
    };
    const Case cases[] = {
        {100.0, 1.3}, {249.999, 1.3}, {250.0, 1.3}, {375.0, 2.15}, {500.0, 3.0}, {500.001, 3.0}, {600.0, 3.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(PerformUMaxProcessing::hi(c.level), c.hi) << c.level;
    // Between the levels the value is the product as written: at 375 exactly
    // 1.3 + 125 * 1.7 * 0.004 in double.
    EXPECT_EQ(PerformUMaxProcessing::hi(375.0), 1.3 + 125.0 * 1.7 * 0.004);
}

class RankByTemplateAmplitude : public UmaxTest {};

TEST_F(RankByTemplateAmplitude, WeightsFollowTheLargestAbsoluteTemplateSample) {
    // Unit 11's largest |x| is a negative sample: the amplitude is |x|, not
    // the largest signed value.
    set_template_shape(11, {1.0, -5.0});
    set_template_shape(12, {1.0, 0.5});
    set_template_shape(13, {3.0, -2.0});
    add_train(1, {{100, 11}});
    add_train(2, {{200, 12}});
    add_train(3, {{300, 13}});

    const std::map<std::int32_t, double> weights = PerformUMaxProcessing().rank_by_template_amplitude(1.0, 2.5);
    const std::map<std::int32_t, double> expected = {{12, 1.0}, {13, 1.5}, {11, 2.0}};
    EXPECT_EQ(weights, expected);
}

TEST_F(RankByTemplateAmplitude, TheUnitOfTheFirstFiringCounts) {
    set_template_shape(11, {2.0});
    set_template_shape(12, {1.0});
    // The train's firings come from two units; its first firing is unit 12's.
    add_train(1, {{500, 11}, {100, 12}});
    const std::map<std::int32_t, double> weights = PerformUMaxProcessing().rank_by_template_amplitude(0.8, 1.5);
    EXPECT_EQ(weights, (std::map<std::int32_t, double>{{12, 0.8}}));
}

TEST_F(RankByTemplateAmplitude, OfEqualAmplitudesOnlyTheLaterTrainKeepsAWeight) {
    set_template_shape(21, {4.0});
    set_template_shape(22, {-4.0});
    set_template_shape(23, {2.0});
    add_train(1, {{100, 21}});
    add_train(2, {{200, 22}});
    add_train(3, {{300, 23}});

    PerformUMaxProcessing stage;
    const std::map<std::int32_t, double> weights = stage.rank_by_template_amplitude(1.0, 3.0);
    const std::map<std::int32_t, double> expected = {{23, 1.0}, {22, 1.0 + 1.0 * (3.0 - 1.0) / 2.0}};
    EXPECT_EQ(weights, expected);

    // The earlier unit's train goes to the processor with weight 0.0.
    std::map<std::int32_t, double> given;
    stage.replace_trains(weights, [&given](MotorUnitTrain* train, double weight) {
        given[train->track_.detections_.front()->initial_unit_id] = weight;
        return train;
    });
    EXPECT_EQ(given, (std::map<std::int32_t, double>{{21, 0.0}, {22, 2.0}, {23, 1.0}}));
}

TEST_F(RankByTemplateAmplitude, AUnitWithoutTemplateRanksLowestAndGetsTheDefaultTemplate) {
    set_template_shape(31, {2.0});
    set_template_shape(33, {0.0, 0.5});
    add_train(1, {{100, 31}});
    add_train(2, {{200, 32}});
    add_train(3, {{300, 33}});

    const std::map<std::int32_t, double> weights = PerformUMaxProcessing().rank_by_template_amplitude(1.0, 2.5);
    const std::map<std::int32_t, double> expected = {
        {32, 1.0}, {33, 1.0 + 1.0 * (2.5 - 1.0) / 3.0}, {31, 1.0 + 2.0 * (2.5 - 1.0) / 3.0}};
    EXPECT_EQ(weights, expected);
    // The lookup left the default template, without channels, under unit 32.
    const auto inserted = kb().templates_.find(32);
    ASSERT_NE(inserted, kb().templates_.end());
    EXPECT_TRUE(inserted->second.shape_.empty());
    EXPECT_EQ(kb().templates_.size(), 3u);
}

TEST_F(RankByTemplateAmplitude, NoTrainsGiveNoWeightsAndATrainWithoutFiringsIsRefused) {
    EXPECT_TRUE(PerformUMaxProcessing().rank_by_template_amplitude(1.0, 2.0).empty());
    add_train(1, {});
    EXPECT_THROW(PerformUMaxProcessing().rank_by_template_amplitude(1.0, 2.0), InvalidStateEx);
}

class ReplaceTrains : public UmaxTest {};

// A new train with the given train's id and copies of its firings, as the
// UM processor makes one; `keep` of them, from the first.
MotorUnitTrain* copy_first(MotorUnitTrain* train, std::size_t keep) {
    auto* copy = new MotorUnitTrain(train->id_);
    for (std::size_t i = 0; i < keep && i < train->track_.detections_.size(); ++i)
        copy->track_.add(copy_detection(*train->track_.detections_[i]).get());
    return copy;
}

TEST_F(ReplaceTrains, EachTrainIsReplacedUnderItsKeyWithItsMeanIntervalAndASavedCopy) {
    MotorUnitTrain* old_a = add_train(5, {{100, 7}, {300, 7}, {701, 7}}, 50);
    MotorUnitTrain* old_b = add_train(6, {{900, 8}}, 60);
    add_train(9, {{-2147483647 - 1, 9}, {2147483647, 9}}, 90);
    // The test's own reference keeps one old firing alive: it shows whether
    // the old train gave up its reference.
    RefPtr<Detection> watched(old_a->track_.detections_.front());
    ASSERT_EQ(watched->count_, 2u);

    std::vector<std::pair<std::int32_t, double>> calls;
    PerformUMaxProcessing().replace_trains({{7, 1.25}}, [&calls](MotorUnitTrain* train, double weight) {
        calls.emplace_back(train->id_, weight);
        return copy_first(train, 3);
    });

    EXPECT_EQ(calls, (std::vector<std::pair<std::int32_t, double>>{{50, 1.25}, {60, 0.0}, {90, 0.0}}));
    EXPECT_EQ(watched->count_, 1u);  // the old train is gone
    ASSERT_EQ(kb().unit_trains_.size(), 3u);

    struct Expected {
        std::int32_t key;
        std::int32_t id;
        std::size_t firings;
        std::int32_t mean_ipi;
    };
    const Expected expected[] = {
        {5, 50, 3, 300},  // (200 + 401) / 2 = 300.5, truncated
        {6, 60, 1, 0},    // one firing: no interval to average
        {9, 90, 2, 2147483647},  // the whole sample range apart: held at the int32 limit
    };
    for (const Expected& e : expected) {
        const MotorUnitTrain* train = kb().unit_trains_.at(e.key);
        EXPECT_EQ(train->id_, e.id);
        EXPECT_EQ(train->track_.detections_.size(), e.firings) << e.key;
        EXPECT_EQ(train->track_.mean_ipi_samples_, e.mean_ipi) << e.key;
        EXPECT_EQ(train->saved_track_.detections_, train->track_.detections_) << e.key;
    }
    EXPECT_NE(kb().unit_trains_.at(5), old_a);
    EXPECT_NE(kb().unit_trains_.at(6), old_b);
    EXPECT_NE(kb().unit_trains_.at(5)->track_.detections_.front(), watched.get());
}

TEST_F(ReplaceTrains, AProcessorThatReturnsTheTrainKeepsItAndOneThatReturnsNoneIsAnError) {
    MotorUnitTrain* kept = add_train(1, {{0, 1}, {40, 1}});
    PerformUMaxProcessing().replace_trains({}, [](MotorUnitTrain* train, double) { return train; });
    EXPECT_EQ(kb().unit_trains_.at(1), kept);
    EXPECT_EQ(kept->track_.mean_ipi_samples_, 40);
    EXPECT_EQ(kept->saved_track_.detections_, kept->track_.detections_);

    EXPECT_THROW(PerformUMaxProcessing().replace_trains({}, [](MotorUnitTrain*, double) -> MotorUnitTrain* {
        return nullptr;
    }),
                 NullPointerEx);
    EXPECT_EQ(kb().unit_trains_.at(1), kept);
}

TEST_F(ReplaceTrains, ATrainEmptiedByTheProcessorIsErasedAfterwards) {
    add_train(1, {{100, 1}});
    add_train(2, {{200, 2}, {300, 2}});
    PerformUMaxProcessing stage;
    // The processor keeps nothing of train 1.
    stage.replace_trains({}, [](MotorUnitTrain* train, double) {
        return copy_first(train, train->track_.detections_.size() == 1 ? 0 : 2);
    });
    EXPECT_EQ(kb().unit_trains_.at(1)->track_.mean_ipi_samples_, 0);
    stage.erase_empty_trains();
    ASSERT_EQ(kb().unit_trains_.size(), 1u);
    EXPECT_EQ(kb().unit_trains_.count(2), 1u);
}

class DriverGuards : public UmaxTest {};

TEST_F(DriverGuards, EraseEmptyTrainsLeavesOnlyTrainsWithFirings) {
    add_train(1, {{100, 1}});
    add_train(2, {});
    add_train(3, {{300, 3}, {400, 3}});
    add_train(4, {});
    PerformUMaxProcessing().erase_empty_trains();
    std::vector<std::int32_t> keys;
    for (const auto& [key, train] : kb().unit_trains_) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::int32_t>{1, 3}));
}

TEST_F(DriverGuards, LiveTrainsMustCarryExactlyTheNumbersOneToK) {
    struct Case {
        std::vector<std::int32_t> numbers;  // by key 1, 2, ...; -1: a train without firings, number 1
        bool valid;
    };
    const Case cases[] = {
        {{}, true},          {{1}, true},         {{1, 2, 3}, true},    {{3, 1, 2}, true},
        {{1, 3}, false},     {{0}, false},        {{1, 1}, false},      {{2, 3}, false},
        {{1, 2, 4}, false},  {{-1}, false},       {{1, 2, 2, 3}, false},
    };
    for (const Case& c : cases) {
        for (auto& [key, train] : kb().unit_trains_) delete train;
        kb().unit_trains_.clear();
        std::int32_t key = 1;
        for (std::int32_t n : c.numbers) {
            MotorUnitTrain* train = n < 0 ? add_train(key, {}) : add_train(key, {{key * 100, key}});
            train->number_ = n < 0 ? 1 : n;
            ++key;
        }
        const PerformUMaxProcessing stage;
        if (c.valid) {
            EXPECT_NO_THROW(stage.check_live_train_numbers()) << testing::PrintToString(c.numbers);
        } else {
            EXPECT_THROW(stage.check_live_train_numbers(), InvalidStateEx) << testing::PrintToString(c.numbers);
        }
    }
}

class UmaxAction : public UmaxTest {
protected:
    TempFolder dir_;
};

// The stage's console: the loading line when the candidate file opens, then
// the elapsed-time line of the decision-rule step alone, no trace line.
bool is_only_elapsed_time_line(const std::string& text) {
    const std::string head = "\t\t\t\t***Duration So Far: ";
    return text.rfind(head, 0) == 0 && text.size() > head.size() + 4 && text.substr(text.size() - 4) == "***\n" &&
           text.find('\n') == text.size() - 1;
}

using UmaxActionDeathTest = UmaxAction;

// Without the candidate file and without stored candidates no train can be
// seeded: the stage ends the process after loading, with nothing of its own
// printed before the message.
TEST_F(UmaxActionDeathTest, NoCandidatesEndTheProcessAfterLoading) {
    GTEST_FLAG_SET(death_test_style, "fast");
    InFolder in(dir_.path());
    const std::string out_path = dir_ / "stdout.txt";
    EXPECT_EXIT(
        {
            if (!std::freopen(out_path.c_str(), "w", stdout)) std::abort();
            PerformUMaxProcessing().action();
        },
        testing::ExitedWithCode(255), "^$");
    const std::vector<std::string> lines = lines_of(read_file(out_path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Insufficient MATCH conclusives...");
    EXPECT_EQ(lines[1].rfind("Duration: ", 0), 0u);
}

TEST_F(UmaxAction, TakesTheMinimumProbabilityAndLoadsTheCandidateFile) {
    parameters().umax_min_prob = 0.6;
    write_file(dir_ / "IDSes__.dat", "4 0 1000 0 0 0.5 0.7 0.65\n4 0 2000 0 0 0.5 0.7 0.55\n");
    InFolder in(dir_.path());
    PerformUMaxProcessing stage;
    const std::string out = captured_stdout([&stage] { stage.action(); });
    // The loading line, then the decision rule's elapsed time: the stage ends
    // without a trace line.
    const std::string loading = "Loading from IDSes__.dat ...\n";
    ASSERT_EQ(out.substr(0, loading.size()), loading);
    EXPECT_TRUE(is_only_elapsed_time_line(out.substr(loading.size()))) << out;
    EXPECT_EQ(stage.min_prob_, 0.6);
    ASSERT_EQ(kb().best_detections_.size(), 1u);
    const auto& unit = kb().best_detections_.at(4);
    ASSERT_EQ(unit.size(), 1u);
    EXPECT_EQ(unit.begin()->first, 1000);
}

TEST_F(UmaxAction, NeedsTheParameterSet) {
    InFolder in(dir_.path());
    kb().parameters_->release();
    kb().parameters_ = nullptr;
    EXPECT_THROW(PerformUMaxProcessing().action(), NullPointerEx);
}

}  // namespace
