#include "processing/tracking/detection_promoter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "processing/tracking/get_tracks.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"

namespace track_test {
namespace {

constexpr std::int32_t kNoInterval = std::numeric_limits<std::int32_t>::max();

// A detection's marks after the step.
struct Marks {
    std::int32_t assigned_unit_id;
    bool promoted;
};

class DetectionPromoterTest : public TrackBuildingTest {
protected:
    // Files the firings over segments 0 to 99 and builds the tracks of the
    // certain ones as the tracks step does (two certain or five in all).
    void prepare(const std::vector<Firing>& firings) {
        add_segments(0, 99);
        file(firings);
        captured_stdout([&] { GetTracks(kb_.get(), 2, 4).action(); });
        // A value no step writes, so that a mark the step forgets shows.
        for (const auto& holder : kb_->run_detection_holders_) holder->detection_->assigned_unit_id = -7;
    }

    // Runs the step and returns what it printed.
    std::string run_step() {
        DetectionPromoter promoter(kb_.get());
        return captured_stdout([&] { promoter.process(); });
    }

    Marks marks(std::int32_t unit, std::int32_t time) {
        const Detection* d = detection(unit, time);
        return {d->assigned_unit_id, d->promoted != 0};
    }
};

// Promotion goes into the unit's own track when it has one that is not
// subsumed, and only detections that are not certain are promoted. Times
// are far apart so that nothing is taken out again.
TEST_F(DetectionPromoterTest, PromotesIntoTheUnsubsumedTrackOfTheOwner) {
    prepare({
        // Unit 1: a track of two certain firings, and one detection of each
        // kind that is not certain.
        certain(1, 0, 0), certain(1, 1, 5000),
        loose(1, 2, 10'000),                // class 2
        {1, 3, 15'000, 7, 0.5, false},      // class 7
        {1, 4, 20'000, 8, 0.5, false},      // class 8
        {1, 5, 25'000, 3, 1.5, false},      // outside the ellipse
        {1, 6, 30'000, 0, 0.5, true},       // a rival template fitted too
        // Unit 2: one certain firing of two, so no track.
        certain(2, 10, 50'000), loose(2, 11, 55'000),
        // Unit 3: a track, subsumed by another unit.
        certain(3, 20, 100'000), certain(3, 21, 105'000), loose(3, 22, 110'000),
        // Unit -1 (filed without a template): a track, but its detections
        // belong to no unit and are never promoted.
        certain(-1, 30, 150'000), certain(-1, 31, 155'000), loose(-1, 32, 160'000),
    });
    kb_->tracks_.at(3)->subsumed_ = true;
    run_step();

    struct Case {
        std::int32_t unit, time;
        Marks expected;
    };
    const std::vector<Case> cases = {
        {1, 0, {-7, false}},       {1, 5000, {-7, false}},    {1, 10'000, {1, true}},    {1, 15'000, {1, true}},
        {1, 20'000, {1, true}},    {1, 25'000, {1, true}},    {1, 30'000, {1, true}},    {2, 50'000, {-7, false}},
        {2, 55'000, {-7, false}},  {3, 100'000, {-7, false}}, {3, 110'000, {-7, false}}, {-1, 160'000, {-7, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "unit " << c.unit << " at " << c.time);
        const Marks m = marks(c.unit, c.time);
        EXPECT_EQ(m.assigned_unit_id, c.expected.assigned_unit_id);
        EXPECT_EQ(m.promoted, c.expected.promoted);
    }
    EXPECT_EQ(times_of(*kb_->tracks_.at(1)),
              (std::vector<std::int32_t>{0, 5000, 10'000, 15'000, 20'000, 25'000, 30'000}));
    EXPECT_EQ(times_of(*kb_->tracks_.at(3)), (std::vector<std::int32_t>{100'000, 105'000}));
    EXPECT_EQ(times_of(*kb_->tracks_.at(-1)), (std::vector<std::int32_t>{150'000, 155'000}));
    EXPECT_EQ(kb_->tracks_.count(2), 0u);
    // The promoted detection is held by its unit's results entry and by
    // the track.
    EXPECT_EQ(detection(1, 10'000)->count_, 2u);
}

// After promotion, detections that are not certain and lie closer than the
// unit's old minimum interval to a neighbour are taken out again, once each;
// certain detections stay however close they are.
TEST_F(DetectionPromoterTest, TakesOutWhatComesCloserThanTheOldMinimumInterval) {
    struct Case {
        const char* name;
        std::vector<Firing> firings;  // all of unit 4
        std::vector<std::int32_t> kept;
        std::vector<std::int32_t> promoted;  // the promoted ones, kept or not
    };
    const std::vector<Case> cases = {
        // Old minimum 500. 10 is 10 after a certain firing and 490 before
        // the next: in two close pairs, removed once.
        {"in two close pairs",
         {certain(4, 0, 0), loose(4, 0, 10), certain(4, 1, 500), certain(4, 2, 1000)},
         {0, 500, 1000},
         {10}},
        {"exactly the old minimum stays",
         {certain(4, 0, 0), certain(4, 1, 500), loose(4, 2, 1000), loose(4, 3, 1500)},
         {0, 500, 1000, 1500},
         {1000, 1500}},
        {"one closer than the old minimum",
         {certain(4, 0, 0), certain(4, 1, 500), loose(4, 2, 999), loose(4, 3, 1500)},
         {0, 500, 1500},
         {999, 1500}},
        // Two promoted detections close to each other, far from the rest:
        // both go.
        {"a close pair of promoted ones",
         {certain(4, 0, 0), certain(4, 1, 500), loose(4, 4, 2000), loose(4, 4, 2010)},
         {0, 500},
         {2000, 2010}},
        // Three promoted detections 10 apart: the middle one is in two
        // pairs; all three go, each once.
        {"a close chain",
         {certain(4, 0, 0), certain(4, 1, 500), loose(4, 4, 2000), loose(4, 4, 2010), loose(4, 4, 2020)},
         {0, 500},
         {2000, 2010, 2020}},
        // Certain firings 10 apart set an old minimum of 10: the promoted
        // one 5 after the second goes, the one 485 further on stays.
        {"certain ones are never taken out",
         {certain(4, 0, 0), certain(4, 0, 10), loose(4, 0, 15), loose(4, 1, 500)},
         {0, 10, 500},
         {15, 500}},
        // A track of one certain firing (the unit has five detections)
        // recorded 2147483647 as its minimum: every promoted detection is
        // closer than that to a neighbour, so all are taken out again.
        {"a track of one",
         {certain(4, 0, 1000), loose(4, 10, 50'000), loose(4, 20, 100'000), loose(4, 30, 150'000),
          loose(4, 40, 200'000)},
         {1000},
         {50'000, 100'000, 150'000, 200'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        prepare(c.firings);
        ASSERT_EQ(kb_->tracks_.count(4), 1u);
        // A detection in two close pairs would be missing at its second
        // removal.
        EXPECT_NO_THROW(run_step());
        const Track& t = *kb_->tracks_.at(4);
        EXPECT_EQ(times_of(t), c.kept);
        for (const Detection* d : t.detections_) EXPECT_EQ(d->count_, 2u) << d->time;
        // Promoted and taken out again keeps the marks.
        for (std::int32_t time : c.promoted) {
            SCOPED_TRACE(time);
            EXPECT_TRUE(marks(4, time).promoted);
            EXPECT_EQ(marks(4, time).assigned_unit_id, 4);
        }
        for (const Firing& f : c.firings) {
            // Taken out again: only the results entry holds it.
            const Detection* d = detection(4, f.time);
            bool kept = false;
            for (std::int32_t k : c.kept) kept = kept || k == f.time;
            EXPECT_EQ(d->count_, kept ? 2u : 1u) << f.time;
        }
        TearDown();
    }
}

// The minimum intervals recorded before promotion, only for the non-empty
// tracks of the current run; an empty track is announced and entered with 0
// later, which no track can undercut. Tracks of another run are left alone.
TEST_F(DetectionPromoterTest, RecordsTheMinimumIntervalsOfTheRunsTracks) {
    prepare({
        certain(1, 0, 0), certain(1, 1, 300), certain(1, 2, 1000), loose(1, 3, 1010),
        certain(2, 0, 40), certain(2, 1, 640), loose(2, 2, 650),
        certain(5, 10, 20'000), loose(5, 11, 20'001), loose(5, 12, 30'000), loose(5, 13, 40'000),
        loose(5, 14, 50'000),
    });
    kb_->tracks_.at(2)->run_tag_ = 0;  // made by another pass
    auto* empty = new Track();
    empty->unit_id_ = 8;
    empty->run_tag_ = 1;
    kb_->tracks_[8] = empty;

    DetectionPromoter promoter(kb_.get());
    EXPECT_EQ(captured_stdout([&] { promoter.record_min_intervals(); }), " it->second->size() = 0!");
    EXPECT_EQ(promoter.min_ipi_, (std::map<std::int32_t, std::int32_t>{{1, 300}, {5, kNoInterval}}));

    EXPECT_EQ(captured_stdout([&] {
                  promoter.promote_detections();
                  promoter.check_min_intervals();
              }),
              "");
    EXPECT_EQ(promoter.min_ipi_, (std::map<std::int32_t, std::int32_t>{{1, 300}, {5, kNoInterval}, {8, 0}}));

    EXPECT_EQ(times_of(*kb_->tracks_.at(1)), (std::vector<std::int32_t>{0, 300, 1000}));
    // Another run's track takes promoted detections but is not checked.
    EXPECT_EQ(times_of(*kb_->tracks_.at(2)), (std::vector<std::int32_t>{40, 640, 650}));
    EXPECT_EQ(times_of(*kb_->tracks_.at(5)), (std::vector<std::int32_t>{20'000}));
    EXPECT_TRUE(empty->detections_.empty());
}

TEST_F(DetectionPromoterTest, EndsWithItsTraceLine) {
    prepare({certain(1, 0, 0), certain(1, 1, 500), loose(1, 2, 510)});
    const std::string out = run_step();
    EXPECT_TRUE(is_ending_trace(out, "\t\t\t", "DetectionPromoter", "DetectionPromoter::process")) << out;
    EXPECT_EQ(times_of(*kb_->tracks_.at(1)), (std::vector<std::int32_t>{0, 500}));
}

// The removal alone, on a hand-made track.
TEST_F(DetectionPromoterTest, RemovesCloseUncertainDetectionsOnce) {
    struct Case {
        const char* name;
        std::vector<Firing> firings;  // all of unit 6, in one track
        std::int32_t interval;
        std::vector<std::int32_t> kept;
    };
    const std::vector<Case> cases = {
        {"fewer than two", {loose(6, 0, 100)}, 1000, {100}},
        {"none close", {loose(6, 0, 100), loose(6, 0, 200)}, 100, {100, 200}},
        {"both of a close pair", {loose(6, 0, 100), loose(6, 0, 199)}, 100, {}},
        {"a certain one stays", {certain(6, 0, 100), loose(6, 0, 199)}, 100, {100}},
        {"two certain stay", {certain(6, 0, 100), certain(6, 0, 101)}, 100, {100, 101}},
        {"a middle one in two pairs", {certain(6, 0, 0), loose(6, 0, 50), certain(6, 0, 100)}, 60, {0, 100}},
        {"equal times", {loose(6, 0, 100), certain(6, 0, 100), loose(6, 0, 300)}, 1, {100, 300}},
        {"the largest interval", {loose(6, 0, 0), loose(6, 0, 2'000'000'000)}, kNoInterval, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        add_segments(0, 0);
        file(c.firings);
        Track t;
        for (const auto& holder : kb_->run_detection_holders_) t.add(holder->detection_);
        DetectionPromoter promoter(kb_.get());
        EXPECT_NO_THROW(promoter.remove_close_uncertain(t, c.interval));
        EXPECT_EQ(times_of(t), c.kept);
        TearDown();
    }
}

TEST_F(DetectionPromoterTest, NeedsARunContext) { EXPECT_THROW(DetectionPromoter(nullptr), NullPointerEx); }

}  // namespace
}  // namespace track_test
