#include "interpretation/qmu_merger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "model/process_values.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"
#include "support/chain_test_support.h"
#include "support/train_grouping_test_support.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/run_context.h"
#include "support/test_support.h"

namespace chain_test {
namespace {

// --- the similarity band and the directional similarity ---

TEST(SimilarityBand, ScalesTheCorrelationOutsideTheAmplitudeBand) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        float ratio;
        float c;
        double expected;
    };
    const std::vector<Case> cases = {
        // (0.5f * 0.9f) * 1.3333334f, rounded to float at each step.
        {"half the amplitude", 0.5f, 0.9f, 0.6000000238418579},
        // (0.9f * 1.25f) / 2.0f = 1.125f / 2.0f.
        {"twice the amplitude", 2.0f, 0.9f, 0.5625},
        {"lower edge of the band keeps c", 0.75f, 0.9f, 0.9f},
        {"upper edge of the band keeps c", 1.25f, 0.9f, 0.9f},
        {"inside the band keeps c", 1.0f, -0.3f, -0.3f},
        {"just above the band", std::nextafter(1.25f, 2.0f), 0.8f,
         0.8f * 1.25f / std::nextafter(1.25f, 2.0f)},
        {"just below the band", std::nextafter(0.75f, 0.0f), 0.8f,
         (std::nextafter(0.75f, 0.0f) * 0.8f) * 1.3333334f},
        {"zero ratio", 0.0f, 0.9f, 0.0},
        {"negative ratio", -0.5f, 0.9f, 0.0},
        {"NaN ratio", nan, 0.9f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<double>(similarity_band(c.ratio, c.c)), c.expected);
    }
}

// r, and p = 2r one sample later: at the best shift the correlation is
// 22 / float(sqrt(11 * 44)) = 1 exactly and p lies on r as 2r, so the ratio
// is 22 / 11 = 2; the other way round r lies on p with ratio 22 / 44.
TEST(DirectionalSimilarity, BandsTheBestCorrelationByTheAmplitudeRatio) {
    const MultiChannelSignal r = {{0.0, 1.0, 3.0, 1.0, 0.0}};
    const MultiChannelSignal p = {{0.0, 0.0, 2.0, 6.0, 2.0}};
    EXPECT_EQ(directional_similarity(p, r), 1.0f * 1.25f / 2.0f);
    EXPECT_EQ(directional_similarity(r, p), (0.5f * 1.0f) * 1.3333334f);
    // Two channels: the second channel opposes the first shape, so the
    // correlation at the aligned shift is (22 - 22) / ... = 0 and another
    // shift wins with a smaller value.
    const MultiChannelSignal r2 = {{0.0, 1.0, 3.0, 1.0, 0.0}, {0.0, 1.0, 3.0, 1.0, 0.0}};
    const MultiChannelSignal p2 = {{0.0, 0.0, 2.0, 6.0, 2.0}, {0.0, 0.0, -2.0, -6.0, -2.0}};
    const float s = directional_similarity(p2, r2);
    EXPECT_LT(s, 0.5f);
    EXPECT_GE(s, 0.0f);
}

TEST(DirectionalSimilarity, AnEmptyTemplateScoresZero) {
    const MultiChannelSignal r = {{0.0, 1.0, 3.0, 1.0, 0.0}};
    const MultiChannelSignal no_samples = {{}};
    const MultiChannelSignal no_channels;
    EXPECT_EQ(directional_similarity(no_samples, r), 0.0f);
    EXPECT_EQ(directional_similarity(r, no_samples), 0.0f);
    EXPECT_EQ(directional_similarity(no_channels, r), 0.0f);
    EXPECT_EQ(directional_similarity(r, no_channels), 0.0f);
    EXPECT_EQ(directional_similarity(no_channels, no_channels), 0.0f);
}

// --- the merger on chains made by hand ---

// Shapes: X, 1.5 X and 2.25 X score (ratio 2/3 or 1.5 each way)
// (2/3 * 1) * 1.3333334f ~ 0.889 between neighbours and ~ 0.593 between X
// and 2.25 X; Y is biphasic and matches X poorly.
const MultiChannelSignal X = {{0.0, 2.0, 4.0, 2.0, 0.0, 0.0}};
const MultiChannelSignal X15 = {{0.0, 3.0, 6.0, 3.0, 0.0, 0.0}};
const MultiChannelSignal X225 = {{0.0, 4.5, 9.0, 4.5, 0.0, 0.0}};
const MultiChannelSignal Y = {{0.0, 1.0, -3.0, 3.0, -1.0, 0.0}};

using QmuMergerTest = TrainGroupingTest;

// The fixture's shapes score as their comments say, and the similarity of
// two chains is the larger of the two directions.
TEST_F(QmuMergerTest, TemplateSimilarityIsTheLargerDirection) {
    file(1, {0}, X, 0);
    file(2, {0}, X15, 0);
    file(3, {0}, X225, 0);
    file(4, {0}, Y, 0);
    QmuMerger merger(&*kb_, 2.0f);
    const float neighbours = merger.template_similarity(1, 2);
    EXPECT_EQ(neighbours, std::max(directional_similarity(X, X15), directional_similarity(X15, X)));
    EXPECT_EQ(neighbours, merger.template_similarity(2, 1));
    EXPECT_NEAR(neighbours, 0.8889, 1e-4);  // the ratio 2/3 way: (2/3) * 4/3
    EXPECT_NEAR(merger.template_similarity(2, 3), 0.8889, 1e-4);
    EXPECT_NEAR(merger.template_similarity(1, 3), 0.5926, 1e-4);  // (4/9) * 4/3
    EXPECT_LT(merger.template_similarity(1, 4), 0.5f);
    EXPECT_EQ(merger.get_template(2), X15);
}

// Templates are taken from the version that last fired nearest to sample 0.
TEST_F(QmuMergerTest, TheTemplateIsTheVersionNearestToTheStart) {
    file(1, {0}, {}, 0);
    add_version(1, 3, 9000, Y);
    add_version(1, 5, 400, X15);
    add_version(1, 8, -1, X225);
    QmuMerger merger(&*kb_, 2.0f);
    EXPECT_EQ(merger.get_template(1), X15);
}

// Every firing in a segment of its own, so the merged train keeps them all.
TEST_F(QmuMergerTest, ConflictBoundIsHalfTheTrainMinimumButAtLeast499_5) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> train_times;  // min interval as named
        std::vector<std::int32_t> qmu_times;
        std::int32_t merged_min;
        bool conflict;
    };
    const std::vector<Case> cases = {
        {"1500 / 700", {0, 1500, 3000, 4500}, {3700}, 700, true},
        {"1500 / 750", {0, 1500, 3000, 4500}, {3750}, 750, false},
        {"1500 / 749", {0, 1500, 3000, 4500}, {3749}, 749, true},
        // 0.5 * 400 = 200 would let 400 pass; the floor 999 makes it 499.5.
        {"400 / 400", {0, 400, 2000}, {5000}, 400, true},
        {"999 / 499", {0, 999, 5000}, {5499}, 499, true},
        {"999 / 500", {0, 999, 5000}, {5500}, 500, false},
        // Compared in double: 500 < 500.5.
        {"1001 / 500", {0, 1001, 5000}, {5500}, 500, true},
        // A train of one firing has no interval: its bound is 0.5 * INT32_MAX.
        {"one train firing", {0}, {5000}, 5000, true},
        {"one firing in all", {}, {5000}, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        file(10, c.train_times, X, 0);
        file(1, c.qmu_times, X, 100);
        CandidateTrain* train = train_of({10});
        QmuMerger merger(&*kb_, 2.0f);
        EXPECT_EQ(merger.select_qmus().count(1), 1u);
        EXPECT_EQ(merger.merged_min_interval(train->chains_, 1), c.merged_min);
        EXPECT_EQ(merger.merge_conflicts(train, 1), c.conflict);
        merger.score_pair(train, 1);
        const float score = merger.pair_scores_.at(1).at({10});
        if (c.conflict)
            EXPECT_EQ(score, 0.0f);
        else
            EXPECT_EQ(score, merger.template_similarity(1, 10));
        // The pass over all pairs scores the same.
        const auto single = merger.pair_scores_;
        merger.score_all_pairs({1});
        EXPECT_EQ(merger.pair_scores_, single);
        TearDown();
    }
}

// A conflicting pair is scored without its templates: a QMU without a trail
// does not end the run when it cannot join.
TEST_F(QmuMergerTest, AConflictLooksUpNoTemplate) {
    file(10, long_times(0), X, 0);
    file(1, {10300}, {}, 100);
    train_of({10});
    QmuMerger merger(&*kb_, 2.0f);
    merger.collect();
    EXPECT_EQ(merger.pair_scores_.at(1).at({10}), 0.0f);
}

// The score against a train is the best over its chains, and 0.0 when no
// chain scores above 0.
TEST_F(QmuMergerTest, ScoreIsTheBestChainAndNeverNegative) {
    const MultiChannelSignal minus_x = {{0.0, -2.0, -4.0, -2.0, 0.0, 0.0}};
    const MultiChannelSignal zeros = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}};
    file(10, long_times(0), Y, 0);
    file(11, long_times(5000), X225, 10);
    file(12, long_times(2000), zeros, 20);
    file(1, {100000}, X, 100);
    train_of({10, 11});
    train_of({12});
    QmuMerger merger(&*kb_, 2.0f);
    merger.collect();
    const float best = std::max(merger.template_similarity(1, 10), merger.template_similarity(1, 11));
    EXPECT_GT(best, 0.5f);
    EXPECT_EQ(merger.pair_scores_.at(1).at({10, 11}), best);
    EXPECT_EQ(merger.template_similarity(1, 12), 0.0f);
    EXPECT_EQ(merger.pair_scores_.at(1).at({12}), 0.0f);
    // A train of opposite shape: every correlation is at most 0 in one
    // direction and the band gives 0 for a negative ratio in the other.
    file(13, long_times(3000), minus_x, 30);
    EXPECT_LE(merger.template_similarity(1, 13), 0.0f);
}

// QMUs: short chains of the run with detections that no train holds yet.
TEST_F(QmuMergerTest, SelectsTheFreeShortChainsOfTheRun) {
    file(10, long_times(0), X, 0);                       // long, in a train
    file(4, {1000, 2000, 3000, 4000}, X, 10);           // short, heads a train
    file(7, {50000, 60000}, X, 20);                      // short
    file(3, {70000}, X, 30);                             // short
    file(9, {80000, 90000}, X, 40, 2);                   // short, another run
    file(8, {}, X, 50);                                  // no detections
    file(11, long_times(200000), X, 60);                 // long, no train
    file(12, {300000, 310000}, X, 70);                   // short, second member of a train
    train_of({10, 12});
    train_of({4});
    QmuMerger merger(&*kb_, 2.0f);
    const std::set<std::int32_t> expected = {3, 7};
    EXPECT_EQ(merger.select_qmus(), expected);
    EXPECT_EQ(merger.qmu_chains_.size(), 2u);
    EXPECT_EQ(merger.qmu_chains_.at(7), kb_->chain_records_.at(7));
    EXPECT_EQ(merger.qmu_chains_.at(3), kb_->chain_records_.at(3));
}

// With the threshold 2.0 nothing merges (no score exceeds 1): the QMUs
// become trains of their own after the delinkers' trains, ascending id.
TEST_F(QmuMergerTest, ThresholdTwoMergesNothingAndAppendsTheQmusInIdOrder) {
    file(10, long_times(0), X, 0);
    file(20, long_times(5000), Y, 10);
    file(4, {1000, 2000, 3000}, X, 20);
    file(7, {100000}, X, 30);
    file(3, {110000}, X15, 40);
    file(5, {120000}, Y, 50);
    train_of({10});
    train_of({4});
    train_of({20});
    const std::list<CandidateTrain*> before = kb_->candidate_trains_;
    QmuMerger merger(&*kb_, 2.0f);
    merger.collect();
    EXPECT_EQ(merger.pair_scores_.size(), 3u);
    EXPECT_GT(merger.pair_scores_.at(7).at({10}), 0.99f);  // identical shapes
    merger.merge();
    const std::vector<std::vector<std::int32_t>> expected = {{10}, {4}, {20}, {3}, {5}, {7}};
    EXPECT_EQ(trains(), expected);
    auto it = kb_->candidate_trains_.begin();
    for (const CandidateTrain* t : before) EXPECT_EQ(*it++, t);
    for (; it != kb_->candidate_trains_.end(); ++it) {
        EXPECT_EQ((*it)->count_, 1u);
        EXPECT_EQ((*it)->chains_.front(), kb_->chain_records_.at((*it)->chains_.front()->id_));
    }
    EXPECT_EQ(merger.qmu_ids_.size(), 3u);
}

// No QMU: nothing is scored and no train is appended.
TEST_F(QmuMergerTest, NoQmuLeavesTheTrainsAlone) {
    file(10, long_times(0), X, 0);
    train_of({10});
    QmuMerger merger(&*kb_, 0.0f);
    merger.collect();
    EXPECT_TRUE(merger.pair_scores_.empty());
    merger.merge();
    EXPECT_EQ(trains(), (std::vector<std::vector<std::int32_t>>{{10}}));
}

// A lower threshold (test only). QMU 1 (1.5 X) joins X's train; only then
// does QMU 2 (2.25 X, too far from X itself) match a member of that train.
TEST_F(QmuMergerTest, MergesTheBestPairAndRescoresAfterEachMerge) {
    file(10, long_times(0), X, 0);
    file(20, long_times(5000), Y, 10);
    file(1, {55000}, X15, 100);
    file(2, {75000}, X225, 110);
    file(3, {95000}, Y, 120);  // matches train 20
    train_of({10});
    train_of({20});
    QmuMerger merger(&*kb_, 0.85f);
    merger.collect();
    ASSERT_LT(merger.pair_scores_.at(2).at({10}), 0.85f);
    ASSERT_GT(merger.pair_scores_.at(1).at({10}), 0.85f);
    ASSERT_GT(merger.template_similarity(2, 1), 0.85f);
    merger.merge();
    const std::vector<std::vector<std::int32_t>> expected = {{10, 1, 2}, {20, 3}};
    EXPECT_EQ(trains(), expected);
    EXPECT_TRUE(merger.qmu_ids_.empty());
}

// Equal scores: the first inserted wins, so the smaller QMU id, then the
// smaller chain-id vector, whatever the list order of the trains.
TEST_F(QmuMergerTest, EqualScoresKeepInsertionOrder) {
    {
        // QMUs 3 and 7 score alike against train 10; once 3 has joined, 7
        // lies 500 samples from it and conflicts.
        file(10, long_times(0), X, 0);
        file(7, {45500}, X, 100);
        file(3, {45000}, X, 110);
        train_of({10});
        QmuMerger merger(&*kb_, 0.5f);
        merger.collect();
        ASSERT_EQ(merger.pair_scores_.at(3).at({10}), merger.pair_scores_.at(7).at({10}));
        merger.merge();
        EXPECT_EQ(trains(), (std::vector<std::vector<std::int32_t>>{{10, 3}, {7}}));
        TearDown();
    }
    {
        // Trains 20 and 10 alike for QMU 5: the vector {10} sorts first.
        SetUp();
        file(20, long_times(0), X, 0);
        file(10, long_times(5000), X, 10);
        file(5, {100000}, X, 100);
        train_of({20});
        train_of({10});
        QmuMerger merger(&*kb_, 0.5f);
        merger.collect();
        ASSERT_EQ(merger.pair_scores_.at(5).at({20}), merger.pair_scores_.at(5).at({10}));
        merger.merge();
        EXPECT_EQ(trains(), (std::vector<std::vector<std::int32_t>>{{20}, {10, 5}}));
    }
}

TEST_F(QmuMergerTest, ScoreIndexIsHighestFirstThenInsertionOrder) {
    QmuMerger merger(&*kb_, 2.0f);
    EXPECT_EQ(merger.best_pair().score, 0.0f);
    EXPECT_TRUE(merger.best_pair().chain_ids.empty());
    merger.pair_scores_[2][{5}] = 0.5f;
    merger.pair_scores_[2][{1, 9}] = 0.5f;
    merger.pair_scores_[1][{9}] = 0.5f;
    merger.pair_scores_[3][{1}] = 0.7f;
    merger.pair_scores_[3][{4}] = 0.0f;
    merger.rebuild_score_index();
    struct Seen {
        float score;
        std::int32_t q;
        std::vector<std::int32_t> v;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const ScoreEntry& e : merger.score_index_) seen.push_back({e.score, e.qmu_id, e.chain_ids});
    const std::vector<Seen> expected = {
        {0.7f, 3, {1}}, {0.5f, 1, {9}}, {0.5f, 2, {1, 9}}, {0.5f, 2, {5}}, {0.0f, 3, {4}}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(merger.best_pair().qmu_id, 3);
    // Rebuilding starts afresh.
    merger.pair_scores_.erase(3);
    merger.rebuild_score_index();
    EXPECT_EQ(merger.score_index_.size(), 3u);
    EXPECT_EQ(merger.best_pair().qmu_id, 1);
}

// An entry that names no train: the QMU leaves the list and no train changes.
TEST_F(QmuMergerTest, MergePairWithoutAMatchingTrainOnlyDropsTheQmu) {
    file(10, long_times(0), X, 0);
    file(1, {100000}, X, 100);
    file(2, {120000}, X, 110);
    train_of({10});
    QmuMerger merger(&*kb_, 2.0f);
    merger.collect();
    merger.merge_pair(ScoreEntry{0.9f, 1, {99}});
    EXPECT_EQ(merger.qmu_ids_, (std::set<std::int32_t>{2}));
    EXPECT_EQ(trains(), (std::vector<std::vector<std::int32_t>>{{10}}));
    merger.merge_pair(ScoreEntry{0.9f, 2, {10}});
    EXPECT_TRUE(merger.qmu_ids_.empty());
    EXPECT_EQ(trains(), (std::vector<std::vector<std::int32_t>>{{10, 2}}));
}

// The fast pass over all pairs (train work shared, templates looked up once)
// against the literal score of each pair, on chains with random firings.
TEST_F(QmuMergerTest, ScoringAllPairsEqualsScoringEachPair) {
    std::srand(29);
    const std::vector<MultiChannelSignal> shapes = {X, X15, X225, Y};
    std::int32_t segment = 0;
    auto random_times = [](std::size_t n) {
        std::vector<std::int32_t> t;
        std::int32_t at = std::rand() % 20000;
        for (std::size_t k = 0; k < n; ++k) t.push_back(at += 300 + std::rand() % 3000);
        return t;
    };
    for (std::int32_t id = 1; id <= 12; ++id) {
        const std::vector<std::int32_t> times = random_times(id <= 6 ? 6 : 1 + std::rand() % 3);
        file(id, times, shapes[static_cast<std::size_t>(std::rand()) % shapes.size()], segment);
        segment += 10;
    }
    train_of({1, 4});
    train_of({2});
    train_of({3, 5, 6});
    train_of({});
    QmuMerger merger(&*kb_, 2.0f);
    merger.collect();
    ASSERT_EQ(merger.qmu_ids_.size(), 6u);
    const auto fast = merger.pair_scores_;
    merger.pair_scores_.clear();
    for (std::int32_t q : merger.qmu_ids_)
        for (CandidateTrain* t : kb_->candidate_trains_) merger.score_pair(t, q);
    EXPECT_EQ(merger.pair_scores_, fast);
    // Both branches are compared: conflicts, and pairs that were scored.
    int conflicts = 0;
    int scored = 0;
    for (const std::int32_t q : merger.qmu_ids_) {
        for (CandidateTrain* t : kb_->candidate_trains_) {
            const bool conflict = merger.merge_conflicts(t, q);
            conflicts += conflict ? 1 : 0;
            scored += !conflict && !t->chains_.empty() ? 1 : 0;
        }
    }
    EXPECT_GT(conflicts, 0);
    EXPECT_GT(scored, 0);
}

// --- the end of the run ---

template <typename Call>
void with_stdout_to(const std::string& path, Call call) {
    if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
    call();
}

using QmuMergerDeathTest = QmuMergerTest;

TEST_F(QmuMergerDeathTest, AQmuWithoutAUsableTemplateEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        bool with_trail;
        bool with_trail_map;
    };
    for (const Case& c : {Case{"versions that never fired", true, true}, Case{"no trail", false, true},
                          Case{"no trail map", false, false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        file(10, long_times(0), X, 0);
        file(1, {100000}, {}, 100);
        if (c.with_trail) {
            add_version(1, 2, -1, X);
            add_version(1, 3, -1, X);
        }
        if (!c.with_trail_map) kb_->template_trails_ = nullptr;
        train_of({10});
        TempFolder folder;
        const std::string out = folder / "stdout.txt";
        EXPECT_EXIT(with_stdout_to(out,
                                   [&] {
                                       QmuMerger merger(&*kb_, 2.0f);
                                       merger.collect();
                                   }),
                    testing::ExitedWithCode(1), "");
        const std::string text = read_file(out);
        const std::string message = "Template not found error\n";
        EXPECT_EQ(text.substr(0, message.size()), message);
        EXPECT_EQ(text.substr(message.size(), 10), "Duration: ") << text;
        TearDown();
    }
}

}  // namespace
}  // namespace chain_test
