#include "umax/close_firings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/detection.h"
#include "model/motor_unit_train.h"
#include "model/track.h"
#include "support/train_scene.h"

namespace {

struct CloseCase {
    std::string name;
    std::map<int, double> weights;
    int expected_ipi;               // of every firing
    std::vector<int> times;         // in track order
    std::vector<double> certainties;
    std::vector<int> kept;          // in track order
};

// A row prints as its name, in the test listing and in a failure.
void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

// Unit 5's firings; the limit is trunc(expected_ipi x weight x 0.7).
const std::vector<CloseCase> kCases = {
    {"LessCertainOfAPairGoes", {{5, 1.0}}, 1000, {0, 500, 1500}, {0.9, 0.8, 0.7}, {0, 1500}},
    {"EarlierGoesWhenLessCertain", {{5, 1.0}}, 1000, {0, 500, 1500}, {0.8, 0.9, 0.7}, {500, 1500}},
    {"TieRemovesTheLater", {{5, 1.0}}, 1000, {0, 600}, {0.5, 0.5}, {0}},
    {"ExactlyTheLimitApartStays", {{5, 1.0}}, 1000, {0, 700, 1400}, {0.5, 0.5, 0.5}, {0, 700, 1400}},
    {"OneSampleCloserGoes", {{5, 1.0}}, 1000, {0, 699}, {0.5, 0.5}, {0}},
    // 1001 x 0.7 = 700.7: truncated to 700, not rounded to 701.
    {"LimitIsTruncated", {{5, 1.0}}, 1001, {0, 700}, {0.5, 0.5}, {0, 700}},
    {"WeightScalesTheLimit", {{5, 1.5}}, 1000, {0, 1049, 2100}, {0.5, 0.6, 0.5}, {1049, 2100}},
    {"NoWeightMeansNoLimit", {{6, 1.0}}, 1000, {0, 0, 1}, {0.5, 0.5, 0.5}, {0, 0, 1}},
    // After 0 goes, 400 and 800 are the close pair of the walk that restarts.
    {"WalkRestartsAfterARemoval", {{5, 1.0}}, 1000, {0, 400, 800}, {0.5, 0.9, 0.4}, {400}},
    {"SingleFiringUntouched", {{5, 1.0}}, 1000, {0}, {0.5}, {0}},
    // Neighbours in the track, not in time: 0 and 500 are never compared.
    {"UnsortedTrackComparesTrackNeighbours", {{5, 1.0}}, 1000, {0, 2000, 500}, {0.9, 0.8, 0.7}, {0, 2000, 500}},
    {"UnsortedTrackCloseNeighbours", {{5, 1.0}}, 1000, {0, 2000, 1600}, {0.9, 0.8, 0.7}, {0, 2000}},
};

class CloseFirings : public testing::TestWithParam<CloseCase> {};

TEST_P(CloseFirings, KeepsTheExpectedFirings) {
    const CloseCase& c = GetParam();
    TrainScene scene;
    std::vector<int> sorted = c.times;
    std::sort(sorted.begin(), sorted.end());
    scene.add_train(1, 5, sorted, c.certainties, c.expected_ipi);
    // Certainties follow the track positions given.
    scene.set_track_times(1, c.times);
    auto& firings = scene.kb_.unit_trains_.at(1)->track_.detections_;
    for (std::size_t i = 0; i < firings.size(); ++i) firings[i]->certainty = c.certainties[i];

    remove_close_firings(scene.kb_.unit_trains_, c.weights);
    EXPECT_EQ(scene.times(1), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseFirings, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST(CloseFiringsLimit, KeptWhenTheFirstFiringGoes) {
    // The limit comes from the first firing (unit 5, E = 1000: 700). Once
    // it goes, the next first firing (unit 7, E = 5000, weight 1.0: 3500)
    // would remove 900.
    TrainScene scene;
    scene.add_train(1, 5, {0, 100, 900}, {0.1, 0.9, 0.5}, 1000);
    auto& firings = scene.kb_.unit_trains_.at(1)->track_.detections_;
    firings[1]->initial_unit_id = 7;
    firings[1]->expected_ipi = 5000;
    remove_close_firings(scene.kb_.unit_trains_, {{5, 1.0}, {7, 1.0}});
    EXPECT_EQ(scene.times(1), (std::vector<int>{100, 900}));
}

TEST(CloseFiringsLimit, EachTrainHasItsOwnLimit) {
    TrainScene scene;
    scene.add_train(3, 5, {0, 600}, {0.5, 0.5}, 1000);  // limit 700: 600 goes
    scene.add_train(8, 6, {0, 600}, {0.5, 0.5}, 1000);  // limit 560: both stay
    scene.add_train(9, 4, {0, 600}, {0.5, 0.5}, 1000);  // no weight: both stay
    remove_close_firings(scene.kb_.unit_trains_, {{5, 1.0}, {6, 0.8}});
    EXPECT_EQ(scene.times(3), (std::vector<int>{0}));
    EXPECT_EQ(scene.times(8), (std::vector<int>{0, 600}));
    EXPECT_EQ(scene.times(9), (std::vector<int>{0, 600}));
}

// The walk as first described: after every removal it starts again at the
// first firing.
void remove_close_firings_from_the_start(Track& track, double limit) {
    bool removed = true;
    while (removed) {
        removed = false;
        for (std::size_t i = 1; i < track.detections_.size(); ++i) {
            Detection* a = track.detections_[i - 1];
            Detection* b = track.detections_[i];
            if (std::abs(b->time - a->time) < limit) {
                track.remove(b->certainty <= a->certainty ? b : a);
                removed = true;
                break;
            }
        }
    }
}

TEST(CloseFiringsWalk, ResumingAgreesWithRestartingOnRandomTrains) {
    std::mt19937 rng(37);
    std::uniform_int_distribution<int> count(0, 40);
    std::uniform_int_distribution<int> time(0, 20000);
    std::uniform_int_distribution<int> coarse(0, 4);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = count(rng);
        std::vector<int> times;
        std::vector<double> certainties;
        for (int i = 0; i < n; ++i) {
            times.push_back(time(rng));
            // Few distinct values, so that ties occur.
            certainties.push_back(0.2 * coarse(rng));
        }
        TrainScene fast;
        TrainScene literal;
        std::vector<int> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        fast.add_train(1, 5, sorted, certainties, 1000);
        literal.add_train(1, 5, sorted, certainties, 1000);
        if (trial % 2 == 1) {  // every other train out of time order
            fast.set_track_times(1, times);
            literal.set_track_times(1, times);
        }
        remove_close_firings(fast.kb_.unit_trains_, {{5, 1.0}});
        if (n >= 2) remove_close_firings_from_the_start(literal.kb_.unit_trains_.at(1)->track_, 700.0);

        ASSERT_EQ(fast.times(1), literal.times(1)) << "trial " << trial;
        std::vector<double> fast_c;
        std::vector<double> literal_c;
        for (const Detection* d : fast.kb_.unit_trains_.at(1)->track_.detections_) fast_c.push_back(d->certainty);
        for (const Detection* d : literal.kb_.unit_trains_.at(1)->track_.detections_)
            literal_c.push_back(d->certainty);
        ASSERT_EQ(fast_c, literal_c) << "trial " << trial;
    }
}

}  // namespace
