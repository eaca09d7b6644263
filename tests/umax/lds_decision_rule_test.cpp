/*
 * Tests LDS_DecisionRule, which extends a knowledge base's motor unit trains with candidate
 * firings. A train's mean inter-pulse interval becomes 20 expected intervals that grow towards the
 * ends. trim_train_ends drops firings near both ends of a train and fills offsets_ per unit.
 * extend_from_first and extend_from_last then walk windows outward from the first and last kept
 * firings. In each window they copy the most certain candidate of the unit, or leave the window
 * empty, depending on samples read from the recording on the unit's channel. Scene builds a
 * minimal run context by hand, and run_rule calls the three steps in the stage's order. Every full
 * run prints exactly one elapsed-time line.
 */
#include "umax/lds_decision_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/track.h"
#include "signal/recording_data.h"
#include "support/test_support.h"

namespace {

// The intervals for a mean interval of 1000 samples, worked out by hand as
// trunc(1000 * 1.05^((20 - k)^3 / 400)); they add up to 27466.
const std::vector<int> kIntervals1000 = {2653, 2308, 2036, 1820, 1648, 1509, 1397, 1307, 1234, 1176,
                                         1129, 1092, 1064, 1042, 1026, 1015, 1007, 1003, 1000, 1000};
// S, the sum of the 20 intervals for a mean of 1000. The trim limits lie S after a train's first
// firing and S before its last: for firings from 0 to 100000 they are 27466 and 72534.
constexpr int kS1000 = 27466;

// This is the prefix of the one line the stage prints; the line must also end in ***.
const char kElapsedLine[] = "\t\t\t\t***Duration So Far: ";

// Running sums of `steps` from `start`: the window centres of one walk.
std::vector<int> centres(int start, const std::vector<int>& steps) {
    std::vector<int> out;
    // Each centre is the previous one plus the next step: from 0 with steps 2653 and 2308 the
    // centres are 2653 and 4961.
    for (int x : steps) out.push_back(start += x);
    return out;
}

// The range includes last when the steps land on it, so range(0, 100000, 1000) has 101 values.
std::vector<int> range(int first, int last, int step) {
    std::vector<int> out;
    for (int t = first; t <= last; t += step) out.push_back(t);
    return out;
}

// Duplicates survive the merge, so an expected list can hold the same time twice.
std::vector<int> sorted_union(std::vector<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    std::sort(out.begin(), out.end());
    return out;
}

// A run context holding only what the rule reads, with the trains it made
// freed at the end. Firings and candidates carry unit id -1 like loaded
// candidates do: their unit is the initial one.
class Scene {
public:
    // add_train and set_recording allocate with new, so each Scene frees what it made and every
    // case starts from a fresh run context.
    ~Scene() {
        for (auto& [key, train] : kb_.unit_trains_) delete train;
        delete kb_.recording_;
    }

    static RefPtr<Detection> detection(int unit, int time, double certainty) {
        Detection d(unit, 0, time, 0, 1, 0.5, 0.5, certainty, 1);
        d.unit_id = -1;
        return copy_detection(d);
    }

    // A train whose firings (certainty 0.1) are held by its track alone.
    MotorUnitTrain* add_train(int key, int unit, const std::vector<int>& times, int v) {
        auto* train = new MotorUnitTrain(key);
        kb_.unit_trains_[key] = train;
        for (int t : times) train->track_.add(detection(unit, t, 0.1).get());
        // This is the mean interval the rule turns into 20 expected intervals; a value of 0 or
        // below makes the rule skip the train.
        train->track_.mean_ipi_samples_ = v;
        return train;
    }

    void add_candidate(int unit, int time, double certainty) {
        // Candidates are stored by value under unit, then time. A second candidate at the same
        // unit and time replaces the first.
        kb_.best_detections_[unit][time] = *detection(unit, time, certainty);
    }

    void set_template(int unit, const MultiChannelSignal& shape) { kb_.templates_[unit].shape_ = shape; }

    void set_recording(int channels, int length) {
        kb_.recording_ = new RecordingData();
        // Every sample starts at 0.0 and the window decisions read it as an ordinary sample.
        // set_sample writes without growing the vectors, so callers keep time below length.
        kb_.recording_->upsampled_.assign(channels, std::vector<double>(length, 0.0));
    }

    void set_sample(int channel, int time, double value) { kb_.recording_->upsampled_[channel][time] = value; }

    // The three operations in the order of the stage; returns what they printed.
    std::string run_rule() {
        // The rule's printing is captured, so callers can check it apart from the changes to the
        // trains.
        return captured_stdout([&] {
            LDS_DecisionRule rule(&kb_);
            rule.trim_train_ends();
            rule.extend_from_first();
            rule.extend_from_last();
        });
    }

    std::vector<int> times(int key) const {
        std::vector<int> out;
        // Times come back in the track's order. The tests compare them with sorted lists, so that
        // order is checked too.
        for (const Detection* d : kb_.unit_trains_.at(key)->track_.detections_) out.push_back(d->time);
        return out;
    }

    KnowledgeBase kb_;
};

void expect_one_elapsed_line(const std::string& out) {
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    // rfind from position 0 returns 0 only when the line starts with the prefix.
    EXPECT_EQ(lines[0].rfind(kElapsedLine, 0), 0u) << out;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "***") << out;
}

TEST(LdsDecisionRule, IntervalsGrowTowardsTheEnds) {
    const std::vector<int> x = LDS_DecisionRule::expected_intervals(1000);
    EXPECT_EQ(x, kIntervals1000);
    int s = 0;
    for (int xk : x) s += xk;
    EXPECT_EQ(s, kS1000);
    // A mean of 0 makes every interval trunc(0 * factor) = 0.
    EXPECT_EQ(LDS_DecisionRule::expected_intervals(0), std::vector<int>(20, 0));

    // The closed form trunc(v * 1.05^((N - k)^3 / N^2)) over a range of means.
    for (int v = 1; v <= 200000; v += 13) {
        const std::vector<int> got = LDS_DecisionRule::expected_intervals(v);
        for (int k = 0; k < 20; ++k) {
            const double e = (20.0 - k) * (20.0 - k) * (20.0 - k) / 400.0;
            ASSERT_EQ(got[k], static_cast<int>(std::trunc(v * std::pow(1.05, e)))) << "v " << v << " k " << k;
        }
    }
}

TEST(LdsDecisionRule, TrimKeepsTheFirstFiringAndWhatLiesStrictlyInside) {
    struct Case {
        const char* name;
        std::vector<int> times;
        int v;
        std::vector<int> kept;
    };
    // In the first case the limits are 27466 and 72534. Firings at or beyond either limit are
    // removed, except the first firing, which leaves 0 and 28000 through 72000.
    const Case cases[] = {
        {"every 1000 samples over 100000", range(0, 100000, 1000), 1000,
         sorted_union({{0}, range(28000, 72000, 1000)})},
        {"span below 2S: nothing removed", range(0, 50000, 1000), 1000, range(0, 50000, 1000)},
        {"span of exactly 2S: equal limits, all but the first removed",
         {0, 1000, kS1000, 30000, 2 * kS1000}, 1000, {0}},
        {"both limits inclusive", {0, 27466, 27467, 60000, 72533, 72534, 100000}, 1000, {0, 27467, 60000, 72533}},
        {"a second firing at the first one's time goes", {0, 0, 50000, 100000}, 1000, {0, 50000}},
        {"one firing", {7000}, 1000, {7000}},
        {"mean interval 0: skipped", {0, 100000}, 0, {0, 100000}},
        {"negative mean interval: skipped", {0, 1000, 100000}, -5, {0, 1000, 100000}},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.add_train(1, 4, c.times, c.v);
        const std::string out = captured_stdout([&] {
            LDS_DecisionRule rule(&scene.kb_);
            rule.trim_train_ends();
            // offsets_ gets an entry for the train's unit only when the mean interval is positive.
            // The check runs inside the lambda, while the rule still exists.
            EXPECT_EQ(rule.offsets_.count(4), c.v > 0 ? 1u : 0u) << c.name;
        });
        EXPECT_EQ(scene.times(1), c.kept) << c.name;
        expect_one_elapsed_line(out);
    }
}

TEST(LdsDecisionRule, EachTrainAppendsItsIntervalsAndBothWalksUseTheFirst) {
    Scene scene;
    scene.set_template(1, {{0.0, 2.0, 1.0}});
    scene.set_recording(1, 600000);
    scene.add_train(1, 1, {0, 1000}, 1000);
    // Unit 1's trains append to one list: train 1's 20 intervals, then train 2's 20 for a mean of
    // 2000. The empty train 3 appends nothing, and train 4 of unit 2 with mean 0 creates no entry.
    scene.add_train(2, 1, {500000, 502000}, 2000);
    scene.add_train(3, 1, {}, 1000);
    scene.add_train(4, 2, {0}, 0);
    // Inside the first window of an interval of 1000 (501327 .. 503979), not
    // in any window of the second train's own intervals.
    scene.add_candidate(1, 501353, 0.9);

    const std::string out = captured_stdout([&] {
        LDS_DecisionRule rule(&scene.kb_);
        rule.trim_train_ends();
        std::vector<int> expected = kIntervals1000;
        for (int k = 0; k < 20; ++k) {
            const double e = (20.0 - k) * (20.0 - k) * (20.0 - k) / 400.0;
            expected.push_back(static_cast<int>(std::trunc(2000 * std::pow(1.05, e))));
        }
        EXPECT_EQ(rule.offsets_.at(1), expected);
        EXPECT_EQ(rule.offsets_.count(2), 0u);
        // Train 2's leading walk starts at 500000 with the unit's first 20 offsets, those for a
        // mean of 1000, so its first window is centred on 502653.
        rule.extend_from_first();
    });
    expect_one_elapsed_line(out);
    // The copy lands between the train's two firings, in time order.
    EXPECT_EQ(scene.times(2), (std::vector<int>{500000, 501353, 502000}));
    // The copy goes to every non-empty train of the unit.
    EXPECT_EQ(scene.times(1), (std::vector<int>{0, 1000, 501353}));
    // The empty train 3 gets nothing, and neither does train 4, which belongs to another unit.
    EXPECT_TRUE(scene.times(3).empty());
    EXPECT_EQ(scene.times(4), std::vector<int>{0});
}

TEST(LdsDecisionRule, WalksAddTheCandidatesAtTheExpectedPositions) {
    Scene scene;
    scene.set_template(1, {{0.0, 2.0, 1.0}});
    scene.set_recording(1, 200000);
    // Firings every 1000 from 0 to 100000 with mean 1000 trim down to 0 and 28000 through 72000,
    // as in the trim test.
    scene.add_train(5, 1, range(0, 100000, 1000), 1000);
    // After the trim the last firing is 72000; the trailing walk takes the
    // intervals in reverse order.
    std::vector<int> reversed(kIntervals1000.rbegin(), kIntervals1000.rend());
    // Leading centres run from 2653 to 27466, and trailing ones from 73000 to 99466.
    const std::vector<int> leading = centres(0, kIntervals1000);
    const std::vector<int> trailing = centres(72000, reversed);
    for (int t : leading) scene.add_candidate(1, t, 0.9);
    for (int t : trailing) scene.add_candidate(1, t, 0.9);

    expect_one_elapsed_line(scene.run_rule());
    // The trimmed firings (certainty 0.1) still lie in the windows and are
    // read there, but the candidates are more certain.
    EXPECT_EQ(scene.times(5), sorted_union({{0}, leading, range(28000, 72000, 1000), trailing}));
    for (const Detection* d : scene.kb_.unit_trains_.at(5)->track_.detections_) {
        // Time 0 and times 28000 to 72000 are the train's own kept firings at certainty 0.1; every
        // other time is a copied candidate.
        if (d->time != 0 && (d->time < 28000 || d->time > 72000)) {
            EXPECT_EQ(d->certainty, 0.9) << d->time;
            EXPECT_EQ(d->count_, 1u) << d->time;  // a copy the train alone holds
        }
    }
}

TEST(LdsDecisionRule, TrailingWalkStartsAfterTheLeadingAdditions) {
    Scene scene;
    scene.set_template(1, {{0.0, 2.0, 1.0}});
    scene.set_recording(1, 100000);
    // A span of 2000 is below 2S, so the trim removes nothing and the leading walk starts at 0.
    scene.add_train(1, 1, {0, 1000, 2000}, 1000);
    const std::vector<int> leading = centres(0, kIntervals1000);
    for (int t : leading) scene.add_candidate(1, t, 0.9);
    // The first trailing window is centred one last interval after the last
    // leading addition.
    scene.add_candidate(1, kS1000 + 1000, 0.9);

    // The trailing walk starts from the last leading addition at 27466, not from the firing at
    // 2000, so its first window is centred on 28466.
    expect_one_elapsed_line(scene.run_rule());
    EXPECT_EQ(scene.times(1), sorted_union({{0, 1000, 2000}, leading, {kS1000 + 1000}}));
}

TEST(LdsDecisionRule, TrainsWithoutAPositiveMeanIntervalAreLeftAlone) {
    // Neither 0 nor -7 yields offsets, so no walk runs and the candidates at 5000 and 6000 never
    // join the train.
    for (int v : {0, -7}) {
        Scene scene;
        scene.set_template(1, {{0.0, 2.0, 1.0}});
        scene.set_recording(1, 20000);
        scene.add_train(1, 1, {5000}, v);
        scene.add_candidate(1, 5000, 0.9);
        scene.add_candidate(1, 6000, 0.9);
        expect_one_elapsed_line(scene.run_rule());
        EXPECT_EQ(scene.times(1), std::vector<int>{5000}) << v;
    }
}

// An empty knowledge base still produces the one elapsed-time line.
TEST(LdsDecisionRule, PrintsTheElapsedTimeLineOnceWithoutTrains) {
    Scene scene;
    expect_one_elapsed_line(scene.run_rule());
}

// The constructor itself throws, before any step can run.
TEST(LdsDecisionRule, RefusesAMissingRunContext) { EXPECT_THROW(LDS_DecisionRule(nullptr), NullPointerEx); }

// The unit's template peaks at 2.0 on its second channel; the recording is 5500
// samples long and the window [4000, 6000] (centre 5000) reaches past its end.
TEST(LdsDecisionRule, WindowDecisions) {
    struct Candidate {
        int unit;
        int time;
        double certainty;
        double sample;  // on the unit's channel, where the recording has the time
    };
    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        int leading_time;  // -1: nothing added
        int trailing_time;
        double certainty;  // of the copy added
    };
    // With the template's peak of 2.0, samples of -3.0 and -2.5 give ratios of -1.5 and -1.25. The
    // sample -2.0 at 5000, the candidate nearest the centre, gives exactly -1. Candidates at 5500
    // and later have no sample, because the recording ends there.
    const Case cases[] = {
        {"no candidate of the unit in the window", {{2, 5000, 0.9, 0.0}, {1, 3999, 0.9, 0.0}, {1, 6001, 0.9, 0.0}},
         -1, -1, 0.0},
        {"the most certain one is copied, not the nearest", {{1, 5000, 0.6, 0.0}, {1, 5400, 0.9, 0.0}}, 5400,
         5400, 0.9},
        {"every ratio below -1: only the trailing variant adds", {{1, 5000, 0.6, -3.0}, {1, 4500, 0.9, -2.5}}, -1,
         4500, 0.9},
        {"the nearest at a ratio of exactly -1: only the leading variant adds",
         {{1, 4200, 0.9, 1.0}, {1, 5000, 0.6, -2.0}}, 4200, -1, 0.9},
        {"the most certain one off the recording is still the copy", {{1, 5800, 0.9, 0.0}, {1, 5100, 0.6, 0.0}},
         5800, 5800, 0.9},
        {"every candidate off the recording", {{1, 5600, 0.9, 0.0}, {1, 5900, 0.6, 0.0}}, -1, -1, 0.0},
        {"both ends of the window belong to it", {{1, 4000, 0.7, 0.0}, {1, 6000, 0.8, 0.0}}, 6000, 6000, 0.8},
        {"equal certainties keep time order", {{1, 5300, 0.8, 0.0}, {1, 4700, 0.8, 0.0}}, 4700, 4700, 0.8},
    };
    for (const Case& c : cases) {
        for (bool trailing : {false, true}) {
            const int expected_time = trailing ? c.trailing_time : c.leading_time;
            Scene scene;
            // Both templates peak on channel 1, so the rule reads unit 1's candidates there, which
            // is where set_sample writes them.
            scene.set_template(1, {{0.0, 1.0, 0.0}, {0.0, 2.0, 1.0}});
            scene.set_template(2, {{0.0, 1.0, 0.0}, {0.0, 2.0, 1.0}});
            scene.set_recording(2, 5500);
            // Trains 1 and 4 are unit 1's non-empty trains and must both get the copy. The empty
            // train 3 and unit 2's train 2 must stay as they are.
            scene.add_train(1, 1, {100}, 1000);
            scene.add_train(2, 2, {200}, 1000);
            scene.add_train(3, 1, {}, 1000);
            scene.add_train(4, 1, {300}, 1000);
            for (const Candidate& k : c.candidates) {
                scene.add_candidate(k.unit, k.time, k.certainty);
                // Times at or past 5500 get no sample, which is what puts them off the recording.
                if (k.time < 5500) scene.set_sample(1, k.time, k.sample);
            }
            LDS_DecisionRule rule(&scene.kb_);
            if (trailing) {
                // The window, its bounds and the unit are given directly, with no trim or walk, so
                // only this one decision shows in the result.
                rule.decide_in_window_trailing(4000, 6000, 1);
            } else {
                rule.decide_in_window(4000, 6000, 1);
            }
            const std::string what = std::string(c.name) + (trailing ? " (trailing)" : " (leading)");
            EXPECT_EQ(scene.times(2), std::vector<int>{200}) << what;
            EXPECT_TRUE(scene.times(3).empty()) << what;
            if (expected_time < 0) {
                EXPECT_EQ(scene.times(1), std::vector<int>{100}) << what;
                EXPECT_EQ(scene.times(4), std::vector<int>{300}) << what;
                continue;
            }
            ASSERT_EQ(scene.times(1), (std::vector<int>{100, expected_time})) << what;
            ASSERT_EQ(scene.times(4), (std::vector<int>{300, expected_time})) << what;
            const Detection* added = scene.kb_.unit_trains_.at(1)->track_.detections_[1];
            // Both trains hold the same new object, not two separate copies.
            EXPECT_EQ(added, scene.kb_.unit_trains_.at(4)->track_.detections_[1]) << what;
            EXPECT_EQ(added->certainty, c.certainty) << what;
            EXPECT_EQ(added->initial_unit_id, 1) << what;
            EXPECT_EQ(added->count_, 2u) << what;  // one new firing, held by the two trains alone
        }
    }
}

// A unit without a template has no channel; a missing recording or a window
// before the recording's start has no samples. Nothing is read, nothing added.
TEST(LdsDecisionRule, NothingIsReadOffTheRecording) {
    struct Case {
        const char* name;
        bool with_template;
        bool with_recording;
        int lo;
        int hi;
        int candidate_time;
    };
    const Case cases[] = {
        {"unit without a template", false, true, 4000, 6000, 5000},
        {"no recording", true, false, 4000, 6000, 5000},
        {"window before the recording", true, true, -3000, -1000, -2000},
    };
    for (const Case& c : cases) {
        for (bool trailing : {false, true}) {
            Scene scene;
            if (c.with_template) scene.set_template(1, {{0.0, 2.0, 1.0}});
            if (c.with_recording) scene.set_recording(1, 10000);
            scene.add_train(1, 1, {100}, 1000);
            scene.add_candidate(1, c.candidate_time, 0.9);
            LDS_DecisionRule rule(&scene.kb_);
            // unit_channel_ is filled at construction: channel 0 for the one-channel template, -1
            // when the unit has none.
            EXPECT_EQ(rule.unit_channel_.at(1), c.with_template ? 0 : -1) << c.name;
            if (trailing) {
                rule.decide_in_window_trailing(c.lo, c.hi, 1);
            } else {
                rule.decide_in_window(c.lo, c.hi, 1);
            }
            EXPECT_EQ(scene.times(1), std::vector<int>{100}) << c.name << (trailing ? " (trailing)" : "");
        }
    }
}

TEST(LdsDecisionRule, AFiringTheTrainStillHoldsIsCopiedBesideIt) {
    Scene scene;
    scene.set_template(1, {{0.0, 2.0, 1.0}});
    scene.set_recording(1, 10000);
    scene.add_train(1, 1, {0, 3000}, 1000);
    // The only candidate lies outside the window, so the window holds just the train's own firing
    // at 3000.
    scene.add_candidate(1, 9000, 0.2);  // outside the window
    LDS_DecisionRule rule(&scene.kb_);
    rule.decide_in_window(2000, 4000, 1);
    const std::vector<Detection*>& d = scene.kb_.unit_trains_.at(1)->track_.detections_;
    ASSERT_EQ(scene.times(1), (std::vector<int>{0, 3000, 3000}));
    // The firing added at 3000 is a separate object from the one the train already held there.
    EXPECT_NE(d[1], d[2]);
}

}  // namespace
