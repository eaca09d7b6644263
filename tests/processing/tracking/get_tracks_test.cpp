#include "processing/tracking/get_tracks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"

namespace track_test {
namespace {

class GetTracksTest : public TrackBuildingTest {
protected:
    // Runs the step and returns what it printed.
    std::string run_step(std::int32_t min_valid_per_track = 2, std::int32_t min_valid_per_unit = 4) {
        return captured_stdout([&] { GetTracks(kb_.get(), min_valid_per_track, min_valid_per_unit).action(); });
    }
};

// Which units get a track, and which of their detections enter it. Every
// case files one unit, 7, over segments 0 to 9.
TEST_F(GetTracksTest, ATrackForTwoCertainOrMoreThanFourInAll) {
    struct Case {
        const char* name;
        std::vector<Firing> firings;
        std::int32_t min_valid_per_track, min_valid_per_unit;
        bool tracked;
        std::vector<std::int32_t> times;  // of the track, when there is one
    };
    const std::vector<Case> cases = {
        {"two certain", {certain(7, 1, 100), loose(7, 2, 200), certain(7, 3, 300)}, 2, 4, true, {100, 300}},
        {"one certain, five in all",
         {certain(7, 1, 100), loose(7, 2, 200), loose(7, 3, 300), loose(7, 4, 400), loose(7, 5, 500)},
         2, 4, true, {100}},
        {"one certain, four in all", {certain(7, 1, 100), loose(7, 2, 200), loose(7, 3, 300), loose(7, 4, 400)}, 2,
         4, false, {}},
        {"none certain, six in all",
         {loose(7, 1, 100), loose(7, 2, 200), loose(7, 3, 300), loose(7, 4, 400), loose(7, 5, 500),
          loose(7, 6, 600)},
         2, 4, false, {}},
        {"one certain alone", {certain(7, 1, 100)}, 2, 4, false, {}},
        // Certain means class 0 or 3, acceptance below 1.0 and no rival:
        // only the first two of these count.
        {"the certainty rule",
         {{7, 1, 100, 0, 0.999, false},
          {7, 2, 200, 3, 0.0, false},
          {7, 3, 300, 3, 1.0, false},
          {7, 4, 400, 0, 0.5, true},
          {7, 5, 500, 7, 0.5, false},
          {7, 6, 600, 8, 0.5, false},
          {7, 7, 700, 2, 0.5, false}},
         2, 10, true, {100, 200}},
        {"acceptance 1.0 is not certain", {certain(7, 1, 100), {7, 2, 200, 3, 1.0, false}}, 2, 4, false, {}},
        {"uncertain flag is not certain", {certain(7, 1, 100), {7, 2, 200, 0, 0.5, true}}, 2, 4, false, {}},
        // Both counts come from the parameters.
        {"three certain needed", {certain(7, 1, 100), certain(7, 2, 200), loose(7, 3, 300)}, 3, 4, false, {}},
        {"three certain reached", {certain(7, 1, 100), certain(7, 2, 200), certain(7, 3, 300)}, 3, 4, true,
         {100, 200, 300}},
        {"big from three in all", {certain(7, 1, 100), loose(7, 2, 200), loose(7, 3, 300)}, 5, 2, true, {100}},
        {"not big at exactly the count", {certain(7, 1, 100), loose(7, 2, 200), loose(7, 3, 300)}, 5, 3, false, {}},
        // Time order, whatever the order of filing and of the segments.
        {"time order", {certain(7, 5, 900), certain(7, 2, 400), certain(7, 2, 300), certain(7, 9, 50)}, 2, 4, true,
         {50, 300, 400, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        add_segments(0, 9);
        file(c.firings);
        run_step(c.min_valid_per_track, c.min_valid_per_unit);
        if (!c.tracked) {
            EXPECT_TRUE(kb_->tracks_.empty());
        } else {
            ASSERT_EQ(kb_->tracks_.size(), 1u);
            ASSERT_EQ(kb_->tracks_.count(7), 1u);
            const Track& t = *kb_->tracks_.at(7);
            EXPECT_EQ(times_of(t), c.times);
            for (const Detection* d : t.detections_) {
                EXPECT_TRUE(d->is_certain());
                // Entering the track took a reference: the results entry
                // holds the other one.
                EXPECT_EQ(d->count_, 2u);
            }
        }
        TearDown();
    }
}

// Several units at once: each unit is judged on its own train, every new
// track carries the run tag and the numbers of the first and last active
// segments, and only the segments from the first to the last active one
// are read.
TEST_F(GetTracksTest, StampsEachTrackWithTheRunTagAndSegmentRange) {
    add_segments(10, 14);
    kb_->run_tag_ = 3;
    file({certain(2, 10, 50'100), certain(2, 14, 70'100),                      // two certain
          certain(5, 11, 55'100), loose(5, 11, 55'400),                        // one certain of two
          certain(9, 12, 60'100), certain(9, 13, 65'100), certain(9, 15, 75'000),  // one beyond the range
          certain(-1, 12, 60'200), certain(-1, 13, 65'200)});                  // filed without a template
    const std::string out = run_step();

    ASSERT_EQ(kb_->tracks_.size(), 3u);
    for (const auto& [id, t] : kb_->tracks_) {
        SCOPED_TRACE(id);
        EXPECT_EQ(t->unit_id_, id);
        EXPECT_EQ(t->run_tag_, 3);
        EXPECT_EQ(t->first_segment_, 10);
        EXPECT_EQ(t->last_segment_, 14);
        EXPECT_FALSE(t->subsumed_);
    }
    EXPECT_EQ(times_of(*kb_->tracks_.at(2)), (std::vector<std::int32_t>{50'100, 70'100}));
    EXPECT_EQ(times_of(*kb_->tracks_.at(9)), (std::vector<std::int32_t>{60'100, 65'100}));
    EXPECT_EQ(times_of(*kb_->tracks_.at(-1)), (std::vector<std::int32_t>{60'200, 65'200}));
    EXPECT_EQ(kb_->tracks_.count(5), 0u);
    EXPECT_EQ(kb_->find_track(2), kb_->tracks_.at(2));

    // Two tabs: this is an `action` step.
    EXPECT_TRUE(is_ending_trace(out, "\t\t", "GetTracks", "GetTracks::action")) << out;
}

TEST_F(GetTracksTest, NoActiveSegmentsNoTracksButTheTraceLine) {
    file({certain(1, 0, 100), certain(1, 0, 200)});
    const std::string out = run_step();
    EXPECT_TRUE(kb_->tracks_.empty());
    EXPECT_TRUE(is_ending_trace(out, "\t\t", "GetTracks", "GetTracks::action")) << out;
}

TEST_F(GetTracksTest, NeedsARunContextWithParameters) {
    EXPECT_THROW(GetTracks(nullptr), NullPointerEx);
    EXPECT_THROW(GetTracks(nullptr, 2, 4), NullPointerEx);
    EXPECT_THROW(GetTracks(kb_.get()), NullPointerEx);  // no parameter set
}

}  // namespace
}  // namespace track_test
