#include "interpretation/merge_qmus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "model/ref_count.h"
#include "model/track.h"
#include "support/chain_test_support.h"
#include "support/test_support.h"
#include "support/train_grouping_test_support.h"

namespace chain_test {
namespace {

// The thinning as first written: the floor taken anew at every step and the
// walk started over after every removal.
void literal_clean_close_firings(Track& track) {
    std::vector<Detection*>& d = track.detections_;
    if (d.size() < 2) return;
    int certain = 0;
    for (std::size_t k = 1; k < d.size(); ++k) certain += d[k]->is_certain() ? 1 : 0;
    if (certain < 2) return;
    std::size_t i = 1;
    std::int64_t t_prev = d[0]->time;
    while (i < d.size()) {
        const std::int32_t floor = std::max(track.min_ipi_filtered(), 999);
        if (std::llabs(d[i]->time - t_prev) >= floor) {
            t_prev = d[i]->time;
            ++i;
            continue;
        }
        if (!d[i]->is_certain())
            track.remove(d[i]);
        else if (!d[i - 1]->is_certain())
            track.remove(d[i - 1]);
        else if (d[i - 1]->acceptance > d[i]->acceptance)
            track.remove(d[i - 1]);
        else
            track.remove(d[i]);
        i = 1;
        t_prev = d[0]->time;
    }
}

// One firing of the thinning cases: certain (class 3), of class 2, with the
// uncertain flag, or with an acceptance of 1.0 or more.
Firing at(std::int32_t time, double acceptance = 0.5, std::int32_t class_code = 3, bool uncertain = false) {
    static std::int32_t segment = 0;
    return {1, segment++, time, class_code, acceptance, uncertain};
}
Firing loose_at(std::int32_t time, double acceptance = 0.5) { return at(time, acceptance, 2); }

struct Thinned {
    std::vector<Detection*> literal;
    std::vector<Detection*> fast;
};

// Both versions on two tracks of the same detection objects.
Thinned thin_both(const std::vector<Firing>& firings, Track& literal, Track& fast,
                  std::vector<RefPtr<Detection>>& held) {
    for (const Firing& f : firings) {
        held.push_back(detection_of(f));
        literal.add(held.back().get());
        fast.add(held.back().get());
    }
    literal_clean_close_firings(literal);
    clean_close_firings(fast);
    return {literal.detections_, fast.detections_};
}

TEST(CleanCloseFirings, RemovesOneOfEachPairCloserThanTheFloor) {
    struct Case {
        const char* name;
        std::vector<Firing> firings;
        std::vector<std::int32_t> kept;
    };
    const std::vector<Case> cases = {
        // Floor 2000 (the certain gaps 2000 and 3000): 2500 is 500 after a
        // certain firing with a larger acceptance, yet goes.
        {"later not certain, earlier certain with larger acceptance",
         {at(0), at(2000, 0.9), loose_at(2500, 0.1), at(5000)},
         {0, 2000, 5000}},
        {"later flagged uncertain", {at(0), at(2000, 0.9), at(2500, 0.1, 3, true), at(5000)}, {0, 2000, 5000}},
        {"later with acceptance 1.0", {at(0), at(2000, 0.9), at(2500, 1.0), at(5000)}, {0, 2000, 5000}},
        {"later of class 0 counts as certain: larger acceptance goes",
         {at(0), at(2000, 0.9), at(2500, 0.1, 0), at(5000)},
         {0, 2500, 5000}},
        // Floor 2600: 3000 is not certain and 400 before a certain one.
        {"later certain, earlier not", {at(0), loose_at(3000), at(3400, 0.9), at(6000), at(9000)},
         {0, 3400, 6000, 9000}},
        // Floor 999 (certain gap 400), then 3000 once 3000 is gone.
        {"both certain, earlier has the larger acceptance",
         {at(0), at(3000, 0.8), at(3400, 0.3), at(6500), at(9500)},
         {0, 3400, 6500, 9500}},
        {"both certain, later has the larger acceptance",
         {at(0), at(3000, 0.3), at(3400, 0.8), at(6500), at(9500)},
         {0, 3000, 6500, 9500}},
        {"both certain, equal acceptance: the later goes",
         {at(0), at(3000, 0.5), at(3400, 0.5), at(6500), at(9500)},
         {0, 3000, 6500, 9500}},
        {"floor never below 999", {at(0), at(998), at(1996), at(5000)}, {0, 1996, 5000}},
        // 2150 goes, the floor rises from 999 to 1900, and then 1000, which
        // passed the old floor, is too close to 0.
        {"rising floor", {at(0), loose_at(1000), at(2100, 0.3), at(2150, 0.6), at(4000)}, {0, 2100, 4000}},
        // The certain count is checked once: after the first removal only
        // 800 is certain after the first firing, and the walk goes on.
        {"precondition tested once", {at(0), at(500, 0.9), at(800), loose_at(1200)}, {0, 1200}},
        {"one certain firing after the first", {at(0), loose_at(100), at(200), loose_at(300)}, {0, 100, 200, 300}},
        {"the first firing never counts", {at(0), at(100), loose_at(200)}, {0, 100, 200}},
        {"one firing", {at(0)}, {0}},
        {"no firing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Track literal;
        Track fast;
        std::vector<RefPtr<Detection>> held;
        const Thinned t = thin_both(c.firings, literal, fast, held);
        EXPECT_EQ(times_of(literal), c.kept);
        EXPECT_EQ(times_of(fast), c.kept);
        EXPECT_EQ(t.fast, t.literal);
    }
}

// The resuming walk against the literal one on random tracks: the same
// detection objects survive, in the same order.
TEST(CleanCloseFirings, ResumingWalkEqualsTheLiteralOne) {
    std::mt19937 random(29);
    const std::vector<double> acceptances = {0.2, 0.5, 0.5, 0.9, 1.2};
    const std::vector<std::int32_t> classes = {0, 3, 3, 3, 2, 7};
    int thinned = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = static_cast<int>(random() % 14);
        const int spread = 200 + static_cast<int>(random() % 3000);
        std::vector<Firing> firings;
        std::int32_t time = static_cast<std::int32_t>(random() % 1000);
        for (int k = 0; k < n; ++k) {
            time += static_cast<std::int32_t>(random() % static_cast<unsigned>(spread));
            firings.push_back(at(time, acceptances[random() % acceptances.size()], classes[random() % classes.size()],
                                 random() % 10 == 0));
        }
        Track literal;
        Track fast;
        std::vector<RefPtr<Detection>> held;
        const Thinned t = thin_both(firings, literal, fast, held);
        ASSERT_EQ(t.fast, t.literal) << "trial " << trial;
        thinned += t.fast.size() < firings.size() ? 1 : 0;
    }
    EXPECT_GT(thinned, 500);
}

// --- candidate units and the whole step ---

const MultiChannelSignal SHAPE = {{0.0, 2.0, 4.0, 2.0, 0.0, 0.0}};

using CandidateUnitsTest = TrainGroupingTest;

std::vector<Detection*> detections_of(const KnowledgeBase& kb, const std::vector<std::int32_t>& ids) {
    Track all;
    for (std::int32_t id : ids) all.add_all(kb.chain_records_.at(id)->track_.detections_);
    return all.detections_;
}

// One unit per train, in list order, with consecutive ids; each holds the
// detections of its chains of the run and takes the first such chain's tag.
TEST_F(CandidateUnitsTest, OneUnitPerTrainInListOrder) {
    file(10, long_times(0), SHAPE, 0);
    file(11, {5000, 15000}, SHAPE, 10);
    file(12, {25000}, SHAPE, 20, 2);
    file(13, {7000}, SHAPE, 30, 2);
    file(14, {}, SHAPE, 40);
    train_of({12, 11, 10});  // another run's chain first
    train_of({13});          // no chain of the run
    train_of({14});          // a chain without firings
    const std::int32_t first = NEXT_UNIT_ID;
    build_candidate_units(*kb_);
    ASSERT_EQ(kb_->candidate_units_.size(), 3u);
    EXPECT_EQ(NEXT_UNIT_ID, first + 3);
    const CandidateUnit* u1 = kb_->candidate_units_.at(first);
    const CandidateUnit* u2 = kb_->candidate_units_.at(first + 1);
    const CandidateUnit* u3 = kb_->candidate_units_.at(first + 2);
    EXPECT_EQ(u1->id_, first);
    EXPECT_EQ(u1->run_tag_, 1);
    EXPECT_EQ(u1->track_.detections_, detections_of(*kb_, {11, 10}));
    EXPECT_EQ(times_of(u1->track_),
              (std::vector<std::int32_t>{0, 5000, 10000, 15000, 20000, 30000, 40000}));
    EXPECT_TRUE(u2->track_.detections_.empty());
    EXPECT_EQ(u2->run_tag_, -1);
    EXPECT_TRUE(u3->track_.detections_.empty());
    EXPECT_EQ(u3->run_tag_, 1);
    // Each unit holds its own reference: chain and unit share the objects.
    EXPECT_EQ(kb_->chain_records_.at(10)->track_.detections_.front()->count_, 2u);
}

// The whole step: no merge at 2.0, one unit per train, tracks thinned, no
// console output. A short chain that already heads a train gives no QMU, so
// exactly one unit holds its detections.
TEST_F(CandidateUnitsTest, ActionMergesBuildsAndThinsSilently) {
    file(10, long_times(0), SHAPE, 0);
    file(4, {1000, 2000, 3000}, SHAPE, 10);
    file(7, {100000, 100500, 103000, 106000}, SHAPE, 20);  // 100500 lies 500 after 100000: floor 999
    file(3, {120000}, SHAPE, 30);
    train_of({4});
    train_of({10});
    const std::int32_t first = NEXT_UNIT_ID;
    const std::string out = captured_stdout([&] { MergeQmus(&*kb_).action(); });
    EXPECT_EQ(out, "");
    const std::vector<std::vector<std::int32_t>> expected = {{4}, {10}, {3}, {7}};
    EXPECT_EQ(trains(), expected);
    ASSERT_EQ(kb_->candidate_units_.size(), 4u);
    std::vector<std::vector<std::int32_t>> unit_times;
    for (const auto& [id, unit] : kb_->candidate_units_) unit_times.push_back(times_of(unit->track_));
    EXPECT_EQ(kb_->candidate_units_.begin()->first, first);
    // Unit of train {4}: 1000 apart, over the floor 999; QMU 7 loses 100500
    // (equal acceptance: the later goes) while the chain keeps it.
    const std::vector<std::vector<std::int32_t>> expected_times = {
        {1000, 2000, 3000}, long_times(0), {120000}, {100000, 103000, 106000}};
    EXPECT_EQ(unit_times, expected_times);
    EXPECT_EQ(kb_->chain_records_.at(7)->track_.detections_.size(), 4u);
    // Chain 4's detections are in exactly one unit.
    int holders = 0;
    for (const auto& [id, unit] : kb_->candidate_units_)
        holders += unit->track_.detections_ == kb_->chain_records_.at(4)->track_.detections_ ? 1 : 0;
    EXPECT_EQ(holders, 1);
}

TEST(MergeQmus, NeedsARunContext) { EXPECT_THROW(MergeQmus(nullptr), NullPointerEx); }

}  // namespace
}  // namespace chain_test
