#include "processing/tracking/subsumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/ref_count.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"
#include "support/in_process_run.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"

// Reaches the parts of the two passes.
struct SubsumerPeer {
    static bool coincidence_test(const Subsumer& s, const Track& x, const Track& y, std::multiset<std::int32_t>& lags,
                                 Coincidence& rec) {
        return s.coincidence_test(x, y, lags, rec);
    }
    static std::int32_t count_coincidences(const Subsumer& s, const Track& x, const Track& y, std::size_t from,
                                           std::size_t to, std::multiset<std::int32_t>& lags, Coincidence& rec) {
        return s.count_coincidences(x, y, from, to, lags, rec);
    }
    static std::map<std::int32_t, std::int32_t> firing_map(Subsumer& s, Results* r, const Track& x, bool other) {
        s.results_ = r;
        auto map = other ? s.firing_map_other(x) : s.firing_map(x);
        s.results_ = nullptr;
        return map;
    }
    static std::int32_t mean_abs_lag(const Track& x) { return Subsumer::mean_abs_lag(x); }
    static std::map<std::int64_t, std::int32_t> collect_lags(const std::map<std::int32_t, std::int32_t>& m1,
                                                             const std::map<std::int32_t, std::int32_t>& m2,
                                                             std::int32_t lag) {
        return Subsumer::collect_lags(m1, m2, lag);
    }
    static bool count_matched_firings(const std::map<std::int64_t, std::int32_t>& e, const Track& y,
                                      Coincidence& rec) {
        return Subsumer::count_matched_firings(e, y, rec);
    }
    static Track merge_detections(const Track& a, const Track& b) { return Subsumer::merge_detections(a, b); }
    static void prune_close_firings(Track& m, std::int32_t threshold) { Subsumer::prune_close_firings(m, threshold); }
    static std::unique_ptr<Track> merge_pair(const Subsumer& s, const Track& a, const Track& b) {
        return s.merge_pair(a, b);
    }
};

namespace {

constexpr std::int32_t kTolerance = 150;

std::vector<std::int32_t> times_of(const Track& t) {
    std::vector<std::int32_t> out;
    for (const Detection* d : t.detections_) out.push_back(d->time);
    return out;
}

std::vector<std::int32_t> ids_of(const std::vector<Coincidence>& records) {
    std::vector<std::int32_t> out;
    for (const Coincidence& c : records) {
        out.push_back(c.earlier_unit_id);
        out.push_back(c.later_unit_id);
        out.push_back(c.lag);
    }
    return out;
}

// One detection; certain unless told otherwise.
Detection* new_detection(std::int32_t id, std::int32_t segment, std::int32_t time, bool certain = true,
                         double acceptance = 0.5) {
    auto* d = new Detection();
    d->unit_id = d->initial_unit_id = d->assigned_unit_id = id;
    d->segment = segment;
    d->time = time;
    d->class_code = certain ? 3 : 2;
    d->acceptance = acceptance;
    return d;
}

// A track that holds the only reference to each of its detections.
Track track_of(std::int32_t id, const std::vector<std::int32_t>& times) {
    Track t;
    t.unit_id_ = id;
    for (std::size_t i = 0; i < times.size(); ++i) {
        Detection* d = new_detection(id, static_cast<std::int32_t>(i), times[i]);
        t.add(d);
        d->release();
    }
    return t;
}

// A run context and the main pass's results, with tracks_ built like the
// tracks step builds it: one track per unit holding its certain firings.
class SubsumerTest : public testing::Test {
protected:
    SubsumerTest() : results_(RefPtr<Results>::adopt(new Results(&kb_, false))) { kb_.run_tag_ = 1; }

    // Files a firing of unit `id` in the results.
    Detection* fire(std::int32_t id, std::int32_t segment, std::int32_t time, bool certain = true) {
        Detection* d = new_detection(id, segment, time, certain);
        TrackEntry& entry = results_->track_entries_[id];
        entry.id_ = id;
        entry.owner_ = results_.get();
        d->owner = &entry;
        entry.track_.add(d);
        d->release();
        results_->template_ids_.insert(id);
        return d;
    }

    // The unit's track in tracks_, from the certain firings filed so far.
    Track* unit_track(std::int32_t id, std::int32_t run_tag = 1) {
        owned_.push_back(std::make_unique<Track>());
        Track* t = owned_.back().get();
        t->unit_id_ = id;
        t->run_tag_ = run_tag;
        t->first_segment_ = 0;
        t->last_segment_ = 99;
        auto it = results_->track_entries_.find(id);
        if (it != results_->track_entries_.end())
            for (Detection* d : it->second.track_.detections_)
                if (d->is_certain()) t->add(d);
        kb_.tracks_[id] = t;
        return t;
    }

    void subsume() {
        Subsumer s(kTolerance);
        s.subsume_tracks(&kb_, results_.get());
    }

    KnowledgeBase kb_;
    RefPtr<Results> results_;
    std::vector<std::unique_ptr<Track>> owned_;
};

// ---------------------------------------------------------------------------
// Selection and order

TEST_F(SubsumerTest, SortsByCountDescendingThenUnitIdAndSkipsOtherTracks) {
    const struct {
        std::int32_t id;
        int firings;
        std::int32_t run_tag;
        bool subsumed;
    } units[] = {
        {5, 3, 1, false}, {2, 3, 1, false}, {7, 5, 1, false}, {9, 0, 1, false},
        {4, 6, 0, false}, {3, 4, 1, true},  {8, 1, 1, false},
    };
    for (const auto& u : units) {
        for (int i = 0; i < u.firings; ++i) fire(u.id, i, 1000 * i);
        unit_track(u.id, u.run_tag)->subsumed_ = u.subsumed;
    }
    auto order = [](const SortedMotorUnits& s) {
        std::vector<std::pair<std::int32_t, std::int32_t>> out;
        for (const auto& [count, track] : s.units_) out.emplace_back(count, track->unit_id_);
        return out;
    };
    using Order = std::vector<std::pair<std::int32_t, std::int32_t>>;

    SortedMotorUnits all(&kb_);
    EXPECT_EQ(order(all), (Order{{5, 7}, {4, 3}, {3, 2}, {3, 5}, {1, 8}}));
    all.units_.emplace(SortedMotorUnits::kMergedKey, kb_.tracks_[8]);
    EXPECT_EQ(all.units_.begin()->first, 2147483647);

    EXPECT_EQ(order(SortedMotorUnits::collect_unsubsumed_by_firing_count(&kb_, 1)),
              (Order{{5, 7}, {3, 2}, {3, 5}, {1, 8}}));
    EXPECT_EQ(order(SortedMotorUnits::collect_unsubsumed_by_firing_count(&kb_, 0)), (Order{{6, 4}}));
}

TEST_F(SubsumerTest, UnpairedTracksOfTheRunEndWithTheirOwnIdOnly) {
    for (int i = 0; i < 12; ++i) {
        fire(1, i, 10000 + 2000 * i);
        fire(2, i, 10700 + 2000 * i);  // 700 samples away: never within the tolerance
    }
    for (int i = 0; i < 3; ++i) fire(3, i, 10000 + 2000 * i);
    Track* a = unit_track(1);
    Track* b = unit_track(2);
    Track* other_run = unit_track(3, 0);
    subsume();
    EXPECT_EQ(a->template_ids_, (std::set<std::int32_t>{1}));
    EXPECT_EQ(b->template_ids_, (std::set<std::int32_t>{2}));
    EXPECT_TRUE(other_run->template_ids_.empty());
    for (const Track* t : {a, b, other_run}) {
        EXPECT_FALSE(t->subsumed_);
        EXPECT_TRUE(t->pair_lags_.empty());
        EXPECT_TRUE(t->coincidences_.empty());
    }
}

// ---------------------------------------------------------------------------
// Coincidences

// y fires every 1000 samples; x fires 40 samples after each firing of y
// except at the listed indices.
struct WindowCase {
    std::string name;
    int count;
    std::vector<int> misses;
    bool coincide;
};

TEST(SubsumerCoincidence, WindowThresholdsAndUpdateOrder) {
    auto every = [](int from, int to, std::vector<int> pattern, int period) {
        std::vector<int> out;
        for (int base = from; base < to; base += period)
            for (int p : pattern)
                if (base + p < to) out.push_back(base + p);
        return out;
    };
    const std::vector<WindowCase> cases = {
        {"10/10", 10, {}, true},
        {"9 of 10", 10, {4}, true},
        // Updated from the new values instead, this one window of 8 would
        // already reach 24.
        {"8 of 10", 10, {0, 9}, false},
        {"8 of 10 twice is 16 of 20", 20, {0, 5, 10, 15}, true},
        // A window of 10 never holds more than 8, two never more than 15.
        {"15 of 20", 20, {0, 4, 8, 11, 15, 18}, false},
        {"21 of 30", 30, {1, 4, 8, 11, 14, 18, 21, 24, 28}, true},
        {"20 of 30", 30, {1, 4, 8, 11, 14, 18, 21, 24, 26, 28}, false},
        {"24 of 40", 40, every(0, 40, {0, 2}, 5), true},
        {"23 of 40", 40, [&] {
             auto m = every(0, 40, {0, 2}, 5);
             m.push_back(39);
             return m;
         }(),
         false},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::int32_t> ys;
        std::vector<std::int32_t> xs;
        for (int i = 0; i < c.count; ++i) {
            ys.push_back(10000 + 1000 * i);
            if (std::find(c.misses.begin(), c.misses.end(), i) == c.misses.end()) xs.push_back(10040 + 1000 * i);
        }
        const Track x = track_of(1, xs);
        const Track y = track_of(2, ys);
        Subsumer s(kTolerance);
        std::multiset<std::int32_t> lags;
        Coincidence rec;
        EXPECT_EQ(SubsumerPeer::coincidence_test(s, x, y, lags, rec), c.coincide);
        // Every coincidence counted on the way stays, each at y - x = -40.
        EXPECT_FALSE(lags.empty());
        EXPECT_EQ(lags.count(-40), lags.size());
    }
}

TEST(SubsumerCoincidence, ToleranceIsInclusive) {
    const struct {
        std::int32_t shift;  // x = y + shift
        bool coincide;
    } cases[] = {{150, true}, {-150, true}, {151, false}, {-151, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        std::vector<std::int32_t> ys;
        std::vector<std::int32_t> xs;
        for (int i = 0; i < 10; ++i) {
            ys.push_back(10000 + 1000 * i);
            xs.push_back(10000 + 1000 * i + c.shift);
        }
        Subsumer s(kTolerance);
        std::multiset<std::int32_t> lags;
        Coincidence rec;
        EXPECT_EQ(SubsumerPeer::coincidence_test(s, track_of(1, xs), track_of(2, ys), lags, rec), c.coincide);
    }
}

TEST(SubsumerCoincidence, TakesTheFirstFiringInTimeOrderNotTheNearest) {
    const struct {
        std::vector<std::int32_t> xs;
        std::int32_t lag;   // y - x
        Coincidence rec;    // earlier id, later id, |lag|
    } cases[] = {
        {{900, 990}, 100, {1, 2, 100}},    // x before y: x is the earlier
        {{1010, 1100}, -10, {2, 1, 10}},   // y before x
        {{850, 1000}, 150, {1, 2, 150}},   // at the tolerance
        {{849, 1000}, 0, {1, 2, 0}},       // out of it: the next one; equal times count x first
        {{700, 1149}, -149, {2, 1, 149}},
    };
    for (const auto& c : cases) {
        const Track x = track_of(1, c.xs);
        const Track y = track_of(2, {1000});
        Subsumer s(kTolerance);
        std::multiset<std::int32_t> lags;
        Coincidence rec;
        EXPECT_EQ(SubsumerPeer::count_coincidences(s, x, y, 0, 9, lags, rec), 1);
        EXPECT_EQ(lags, (std::multiset<std::int32_t>{c.lag}));
        EXPECT_EQ(ids_of({rec}), ids_of({c.rec}));
    }
}

TEST(SubsumerCoincidence, CountsOnlyTheWindowCutToTheLastFiring) {
    std::vector<std::int32_t> ys;
    for (int i = 0; i < 15; ++i) ys.push_back(10000 + 1000 * i);
    const Track y = track_of(2, ys);
    const Track x = track_of(1, ys);
    Subsumer s(kTolerance);
    const struct {
        std::size_t from;
        std::size_t to;
        std::int32_t count;
    } cases[] = {{0, 9, 10}, {10, 19, 5}, {14, 23, 1}, {15, 24, 0}, {3, 3, 1}};
    for (const auto& c : cases) {
        std::multiset<std::int32_t> lags;
        Coincidence rec;
        EXPECT_EQ(SubsumerPeer::count_coincidences(s, x, y, c.from, c.to, lags, rec), c.count);
        EXPECT_EQ(lags.size(), static_cast<std::size_t>(c.count));
    }
}

// ---------------------------------------------------------------------------
// First pass on whole runs

struct PairCase {
    std::string name;
    std::vector<std::int32_t> lower;   // firing offsets of unit 1 from its base times
    std::vector<std::int32_t> higher;  // of unit 2; size differences decide who absorbs
    std::vector<bool> higher_certain;  // empty: all certain
    std::int32_t lag;                  // stored on both
    std::int32_t absorbed;             // unit id marked subsumed
};

TEST_F(SubsumerTest, TwoTemplatesOfOneUnitArePairedWithTheirLag) {
    // Base times 2000 apart; segment k holds the base time of firing k.
    auto offsets = [](int n, std::int32_t offset) { return std::vector<std::int32_t>(n, offset); };
    std::vector<std::int32_t> mixed = offsets(10, 30);
    for (int i = 5; i < 10; ++i) mixed[i] = 50;
    std::vector<bool> alternate;
    for (int i = 0; i < 20; ++i) alternate.push_back(i % 2 == 0);

    const std::vector<PairCase> cases = {
        // Equal counts: the lower id absorbs; y - x = +40 from unit 1 to 2.
        {"equal counts", offsets(20, 0), offsets(20, 40), {}, 40, 2},
        // Unit 2 has more: it absorbs; its test sees y - x = -40, negated
        // because its id is the higher.
        {"higher id has more", offsets(19, 0), offsets(20, 40), {}, 40, 1},
        // Lags 30 and 50 five times each: the upper median is taken.
        {"upper median", offsets(10, 0), mixed, {}, 50, 2},
        // Unit 2's full track alternates its 10 coinciding firings with 10
        // uncertain ones far from unit 1, so the test over unit 2's windows
        // fails (75 lags of +40 on the way) and the reverse one succeeds with
        // 10 lags of -40: the median of all 85 is +40.
        {"reverse test keeps the lags", offsets(12, 0), offsets(20, 40), alternate, 40, 2},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        kb_.tracks_.clear();
        owned_.clear();
        results_ = RefPtr<Results>::adopt(new Results(&kb_, false));
        for (std::size_t k = 0; k < c.lower.size(); ++k)
            fire(1, static_cast<std::int32_t>(k), 10000 + 2000 * static_cast<std::int32_t>(k) + c.lower[k]);
        for (std::size_t k = 0; k < c.higher.size(); ++k) {
            std::int32_t time = 10000 + 2000 * static_cast<std::int32_t>(k) + c.higher[k];
            bool certain = true;
            if (!c.higher_certain.empty()) {
                // Pairs of firings per base time: the certain one follows
                // unit 1's, the uncertain one lies 1000 samples from both
                // neighbours.
                certain = c.higher_certain[k];
                time = 10000 + 2000 * static_cast<std::int32_t>(k / 2) + (certain ? c.higher[k] : 1000);
            }
            fire(2, static_cast<std::int32_t>(100 + k), time, certain);
        }
        Track* one = unit_track(1);
        Track* two = unit_track(2);
        subsume();

        const std::set<std::int32_t> pair{1, 2};
        EXPECT_EQ(one->subsumed_, c.absorbed == 1);
        EXPECT_EQ(two->subsumed_, c.absorbed == 2);
        EXPECT_EQ(one->pair_lags_, (std::map<std::set<std::int32_t>, std::int32_t>{{pair, c.lag}}));
        EXPECT_EQ(two->pair_lags_, one->pair_lags_);
        ASSERT_EQ(one->coincidences_.size(), 1u);
        EXPECT_EQ(ids_of(one->coincidences_), ids_of(two->coincidences_));
        EXPECT_EQ(one->coincidences_[0].earlier_unit_id, 1);
        EXPECT_EQ(one->coincidences_[0].later_unit_id, 2);
        // The absorbing track keeps only its own id; the absorbed one is
        // never taken up again.
        Track* absorbing = c.absorbed == 1 ? two : one;
        Track* absorbed = c.absorbed == 1 ? one : two;
        EXPECT_EQ(absorbing->template_ids_, (std::set<std::int32_t>{absorbing->unit_id_}));
        EXPECT_TRUE(absorbed->template_ids_.empty());
    }
}

TEST_F(SubsumerTest, RecordsTheLastCoincidenceOfTheSuccessfulTest) {
    // Unit 1 fires 40 samples after unit 2 at firing 9 only; elsewhere
    // unit 2 fires 40 after unit 1.
    for (int k = 0; k < 12; ++k) {
        fire(1, k, 10000 + 2000 * k + (k == 9 ? 40 : 0));
        fire(2, 100 + k, 10000 + 2000 * k + (k == 9 ? 0 : 40));
    }
    Track* one = unit_track(1);
    Track* two = unit_track(2);
    subsume();
    // The window over unit 2's first ten firings succeeds; its last
    // coincidence has unit 2 first.
    EXPECT_EQ(ids_of(one->coincidences_), (std::vector<std::int32_t>{2, 1, 40}));
    EXPECT_EQ(ids_of(two->coincidences_), (std::vector<std::int32_t>{2, 1, 40}));
    EXPECT_TRUE(two->subsumed_);
}

TEST_F(SubsumerTest, MarksTheDetectionsOfTheAbsorbedTrack) {
    // Unit 2 repeats unit 1's firings in the same segment, the segment
    // before, or (at k = 9) a segment of its own far from unit 1's.
    for (int k = 0; k < 10; ++k) fire(1, 10 * k, 10000 + 2000 * k);
    std::vector<Detection*> twos;
    for (int k = 0; k < 10; ++k) {
        const std::int32_t segment = k == 9 ? 95 : (k % 2 == 0 ? 10 * k : 10 * k - 1);
        twos.push_back(fire(2, segment, 10000 + 2000 * k + 40));
    }
    Track* one = unit_track(1);
    unit_track(2);
    subsume();
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        Detection* d = one->detections_[k];
        if (k < 9) {
            EXPECT_EQ(d->duplicates, std::vector<Detection*>{twos[k]});
            EXPECT_FALSE(twos[k]->merged);
        } else {
            EXPECT_TRUE(d->duplicates.empty());
        }
    }
    EXPECT_TRUE(twos[9]->merged);
    EXPECT_EQ(twos[9]->assigned_unit_id, 1);
    EXPECT_EQ(twos[0]->assigned_unit_id, 2);
    // The merged track was temporary: unit 1's own track is unchanged.
    EXPECT_EQ(one->detections_.size(), 10u);
}

TEST_F(SubsumerTest, MergedTrackIsTakenNextAndAbsorbsFurtherTracks) {
    // Unit 1 fires 20 times; unit 2 follows its first ten by 40 samples,
    // unit 4 its last ten by 140 (in segments of their own). Unit 3 fires
    // 140 after unit 4, and ten times far from everything: it never meets
    // unit 1, but meets unit 4.
    auto base = [](int k) { return 10000 + 2000 * k; };
    for (int k = 0; k < 20; ++k) fire(1, 10 * k, base(k));
    for (int k = 0; k < 10; ++k) fire(2, 10 * k, base(k) + 40);
    for (int k = 10; k < 20; ++k) fire(4, 10 * k + 5, base(k) + 140);
    for (int k = 0; k < 20; ++k) fire(3, 10 * k + 7, base(k) + (k < 10 ? 1000 : 280));
    Track* one = unit_track(1);
    Track* two = unit_track(2);
    Track* three = unit_track(3);
    Track* four = unit_track(4);
    subsume();
    // Unit 1 takes unit 2 (before 4 on equal counts). The merged track comes
    // next, before unit 3 with as many firings, and takes unit 4; merged
    // again it holds unit 4's firings and so takes unit 3.
    using Lags = std::map<std::set<std::int32_t>, std::int32_t>;
    EXPECT_FALSE(one->subsumed_);
    EXPECT_TRUE(two->subsumed_);
    EXPECT_TRUE(three->subsumed_);
    EXPECT_TRUE(four->subsumed_);
    EXPECT_EQ(one->pair_lags_, (Lags{{{1, 2}, 40}}));
    EXPECT_EQ(two->pair_lags_, (Lags{{{1, 2}, 40}}));
    EXPECT_EQ(four->pair_lags_, (Lags{{{1, 4}, 140}}));
    EXPECT_EQ(three->pair_lags_, (Lags{{{1, 3}, 140}}));
    EXPECT_EQ(ids_of(four->coincidences_), (std::vector<std::int32_t>{1, 4, 140}));
    EXPECT_EQ(ids_of(three->coincidences_), (std::vector<std::int32_t>{4, 3, 140}));
    EXPECT_EQ(one->template_ids_, (std::set<std::int32_t>{1}));
    // Unit 4's firings had no firing of unit 1 in or next to their segment.
    for (const Detection* d : four->detections_) {
        EXPECT_TRUE(d->merged);
        EXPECT_EQ(d->assigned_unit_id, 1);
    }
}

// The step itself: the run context's tracks against the full tracks of its
// main pass, then the three-tab trace line.
TEST_F(SubsumerTest, ProcessPairsTheRunContextsTracksAndEndsWithItsTraceLine) {
    SavedProcessValues saved;
    for (int k = 0; k < 20; ++k) {
        fire(1, k, 10000 + 2000 * k);
        fire(2, 100 + k, 10040 + 2000 * k);
    }
    Track* one = unit_track(1);
    Track* two = unit_track(2);
    const auto parameters = RefPtr<ParameterSet>::adopt(new ParameterSet(source_path("examples/params.xml").c_str()));
    const auto run = RefPtr<::Run>::adopt(new ::Run(parameters.get(), results_.get()));
    kb_.current_run_ = run.get();
    RUN_CONTEXT = &kb_;

    Subsumer s(kTolerance);
    const std::string out = captured_stdout([&] { s.process(); });
    EXPECT_EQ(s.knowledge_base_, &kb_);
    EXPECT_FALSE(one->subsumed_);
    EXPECT_TRUE(two->subsumed_);
    EXPECT_EQ(one->pair_lags_, (std::map<std::set<std::int32_t>, std::int32_t>{{{1, 2}, 40}}));
    EXPECT_TRUE(track_test::is_ending_trace(out, "\t\t\t", "Subsumer", "Subsumer::process")) << out;
    kb_.current_run_ = nullptr;
}

TEST_F(SubsumerTest, UnitWithoutResultsEntryIsOutOfRange) {
    for (int k = 0; k < 10; ++k) fire(1, k, 10000 + 2000 * k);
    unit_track(1);
    Track* ghost = unit_track(2);
    Detection* d = new_detection(2, 0, 10000);
    ghost->add(d);
    d->release();
    EXPECT_THROW(subsume(), OutOfRangeEx);
}

// ---------------------------------------------------------------------------
// Second pass

struct SupplyCase {
    std::string name;
    std::vector<int> supplied;  // firings k of unit 1 for which unit 3 fires
    std::int32_t offset;        // unit 3's time after unit 1's firing
    bool absorbed;
};

TEST_F(SubsumerTest, ThirdTrackSupplyingTheMissingFiringsIsAbsorbed) {
    const std::vector<SupplyCase> cases = {
        {"7 in a row", {10, 11, 12, 13, 14, 15, 16}, 42, true},
        {"7 of 11", {10, 11, 12, 13, 14, 15, 20}, 40, true},
        {"7 of 12", {10, 11, 12, 13, 14, 15, 21}, 40, false},
        {"6", {10, 11, 12, 13, 14, 15}, 40, false},
        {"5 after", {10, 11, 12, 13, 14, 15, 16}, 45, true},
        {"5 before", {10, 11, 12, 13, 14, 15, 16}, 35, true},
        {"6 after", {10, 11, 12, 13, 14, 15, 16}, 46, false},
        {"6 before", {10, 11, 12, 13, 14, 15, 16}, 34, false},
        // Only the firings before unit 2's last one are expected.
        {"after the pair's end", {40, 41, 42, 43, 44, 45, 46}, 40, false},
    };
    for (const SupplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        kb_.tracks_.clear();
        owned_.clear();
        results_ = RefPtr<Results>::adopt(new Results(&kb_, false));
        // Unit 1 fires 50 times; unit 2 follows it by 40 samples in the same
        // segment but misses firings 10 to 29 and stops after firing 39.
        std::vector<Detection*> ones;
        for (int k = 0; k < 50; ++k) ones.push_back(fire(1, k, 10000 + 2000 * k));
        for (int k = 0; k < 40; ++k)
            if (k < 10 || k >= 30) fire(2, k, 10000 + 2000 * k + 40);
        std::vector<Detection*> threes;
        for (int k : c.supplied) threes.push_back(fire(3, k, 10000 + 2000 * k + c.offset));
        Track* one = unit_track(1);
        Track* two = unit_track(2);
        Track* three = unit_track(3);
        subsume();

        const std::set<std::int32_t> pair{1, 2};
        EXPECT_TRUE(two->subsumed_);
        EXPECT_FALSE(one->subsumed_);
        EXPECT_EQ(one->pair_lags_, (std::map<std::set<std::int32_t>, std::int32_t>{{pair, 40}}));
        EXPECT_TRUE(three->pair_lags_.empty());
        EXPECT_EQ(three->subsumed_, c.absorbed);
        EXPECT_EQ(three->template_ids_, (std::set<std::int32_t>{3}));
        EXPECT_EQ(one->template_ids_, (std::set<std::int32_t>{1}));
        // The pair's record, then the supplied firing that made it 7: unit 3
        // after the expected time of unit 2's firing, which unit 1 stands for.
        std::vector<std::int32_t> expected_one = {1, 2, 40};
        std::vector<std::int32_t> expected_three;
        if (c.absorbed) {
            const std::int32_t lag = c.offset - 40;
            const std::vector<std::int32_t> rec =
                lag > 0 ? std::vector<std::int32_t>{1, 3, lag} : std::vector<std::int32_t>{3, 1, -lag};
            expected_one.insert(expected_one.end(), rec.begin(), rec.end());
            expected_three = rec;
        }
        EXPECT_EQ(ids_of(one->coincidences_), expected_one);
        EXPECT_EQ(ids_of(three->coincidences_), expected_three);
        // Unit 3 fires in unit 1's segments: its firings become duplicates.
        if (c.absorbed)
            for (std::size_t i = 0; i < threes.size(); ++i) {
                const std::vector<Detection*>& dup = ones[c.supplied[i]]->duplicates;
                EXPECT_EQ(std::count(dup.begin(), dup.end(), threes[i]), 1);
            }
    }
}

TEST_F(SubsumerTest, FiringMapsChooseTheUnitByTheSignOfTheLag) {
    for (int k = 0; k < 3; ++k) {
        fire(1, k, 1000 * k);
        fire(2, k, 1000 * k + 40);
        fire(3, k, 1000 * k + 500);
    }
    fire(3, 9, 1040);  // at a time of unit 2's: the one met first stays
    const struct {
        std::map<std::set<std::int32_t>, std::int32_t> lags;
        std::vector<std::int32_t> map_units;    // unit id at each time of firing_map, in time order
        std::vector<std::int32_t> other_units;  // of firing_map_other
        std::int32_t mean;
    } cases[] = {
        {{{{1, 2}, 40}}, {1, 1, 1}, {2, 2, 2}, 40},
        {{{{1, 2}, 0}}, {2, 2, 2}, {2, 2, 2}, 0},
        {{{{1, 2}, 1}}, {1, 1, 1}, {2, 2, 2}, 1},
        {{{{1, 2}, -40}}, {2, 2, 2}, {1, 1, 1}, 40},
        {{{{1, 2}, -40}, {{2, 3}, -7}}, {2, 3, 2, 3, 2, 3}, {1, 2, 1, 2, 1, 2}, 23},
    };
    Subsumer s(kTolerance);
    for (const auto& c : cases) {
        Track x;
        x.pair_lags_ = c.lags;
        auto units = [](const std::map<std::int32_t, std::int32_t>& m) {
            std::vector<std::int32_t> out;
            for (const auto& entry : m) out.push_back(entry.second);
            return out;
        };
        EXPECT_EQ(units(SubsumerPeer::firing_map(s, results_.get(), x, false)), c.map_units);
        EXPECT_EQ(units(SubsumerPeer::firing_map(s, results_.get(), x, true)), c.other_units);
        EXPECT_EQ(SubsumerPeer::mean_abs_lag(x), c.mean);
    }
}

TEST(SubsumerSupply, CollectsTheShiftedFiringsThatHaveNoPartner) {
    const std::map<std::int32_t, std::int32_t> m1 = {{1000, 1}, {3000, 1}, {5000, 7}, {9000, 1}};
    const std::map<std::int32_t, std::int32_t> m2 = {{1040, 2}, {5046, 2}, {7000, 2}};
    const struct {
        std::int32_t lag;
        std::map<std::int64_t, std::int32_t> expected;
    } cases[] = {
        // 1040 is within 5 of 1000 + 40; 5046 is not; after 9000 + 35
        // there is nothing left and the walk stops.
        {40, {{3040, 1}, {5040, 7}}},
        // Exactly 5 before (1040 for 1045) is not later than the bound;
        // exactly 5 after (5046 for 5041) is still a partner.
        {45, {{1045, 1}, {3045, 1}}},
        {41, {{3041, 1}}},
        {-40, {{960, 1}, {2960, 1}, {4960, 7}}},
        {1000, {{2000, 1}, {4000, 1}, {6000, 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lag);
        EXPECT_EQ(SubsumerPeer::collect_lags(m1, m2, c.lag), c.expected);
    }
}

TEST(SubsumerSupply, SevenOfElevenExpectedFiringsMustBeMatched) {
    // Expected firings every 1000 samples; y matches the listed ones.
    const struct {
        std::vector<int> matched;
        bool supplied;
        Coincidence rec;
    } cases[] = {
        {{0, 1, 2, 3, 4, 5, 6}, true, {5, 9, 3}},
        {{0, 2, 4, 6, 8, 9, 10}, true, {5, 9, 3}},
        {{0, 2, 4, 6, 8, 9, 11}, false, {}},
        {{1, 2, 3, 4, 5, 6}, false, {}},
        {{3, 5, 6, 7, 8, 9, 10, 11}, true, {5, 9, 3}},
    };
    for (const auto& c : cases) {
        std::map<std::int64_t, std::int32_t> expected;
        for (int i = 0; i < 20; ++i) expected.emplace(10000 + 1000 * i, 5);
        std::vector<std::int32_t> ys;
        for (int i : c.matched) ys.push_back(10000 + 1000 * i + 3);
        const Track y = track_of(9, ys);
        Coincidence rec;
        EXPECT_EQ(SubsumerPeer::count_matched_firings(expected, y, rec), c.supplied);
        if (c.supplied) {
            EXPECT_EQ(ids_of({rec}), ids_of({c.rec}));
        }
    }
}

// ---------------------------------------------------------------------------
// Merging

TEST(SubsumerMerge, DuplicatesAndMergedFirings) {
    // a's firings are in segments 2, 5 and 9.
    const struct {
        std::int32_t segment;
        int duplicate_of;  // index into a, or -1: merged into the result
    } cases[] = {
        {5, 1},    // same segment
        {4, 1},    // the next firing of a is in the following segment
        {3, 0},    // the firing before is in the segment before
        {7, -1},   // neither
        {10, 2},   // after a's last, in the following segment
        {12, -1},
        {1, 0},
        {0, -1},   // before a's first, no predecessor
        {2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        Track a;
        std::vector<Detection*> as;
        for (std::int32_t s : {2, 5, 9}) {
            as.push_back(new_detection(1, s, 1000 * s));
            a.add(as.back());
            as.back()->release();
        }
        as[0]->assigned_unit_id = 77;
        Track b;
        Detection* d = new_detection(2, c.segment, 1000 * c.segment + 40);
        b.add(d);
        d->release();

        const Track m = SubsumerPeer::merge_detections(a, b);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(as[i]->duplicates, i == c.duplicate_of ? std::vector<Detection*>{d} : std::vector<Detection*>{});
        EXPECT_EQ(d->merged, c.duplicate_of < 0);
        EXPECT_EQ(d->assigned_unit_id, c.duplicate_of < 0 ? 77 : 2);
        std::vector<Detection*> expected = as;
        if (c.duplicate_of < 0) expected.push_back(d);
        std::sort(expected.begin(), expected.end(), [](Detection* x, Detection* y) { return x->time < y->time; });
        EXPECT_EQ(m.detections_, expected);
    }
}

TEST(SubsumerMerge, PruningRemovesTheWorseOfCloseFirings) {
    const struct {
        std::string name;
        std::vector<std::int32_t> times;
        std::vector<double> acceptance;
        std::vector<bool> certain;  // empty: all certain
        std::int32_t threshold;
        std::vector<std::int32_t> kept;
    } cases[] = {
        {"larger acceptance later", {0, 500, 2000}, {0.2, 0.5, 0.3}, {}, 999, {0, 2000}},
        {"larger acceptance earlier", {0, 500, 2000}, {0.7, 0.2, 0.3}, {}, 999, {500, 2000}},
        {"tie removes the later", {0, 500, 2000}, {0.5, 0.5, 0.3}, {}, 999, {0, 2000}},
        {"at the threshold", {0, 999, 2000}, {0.2, 0.5, 0.3}, {}, 999, {0, 999, 2000}},
        // After a removal the track's own minimum interval (100) is the
        // threshold, so 1500 and 1600 both stay.
        {"threshold becomes the minimum", {0, 500, 1500, 1600}, {0.1, 0.5, 0.1, 0.1}, {}, 999, {0, 1500, 1600}},
        // The new threshold (2000, between certain firings) also takes the
        // uncertain firing 1500 after 4000, which the first one spared.
        {"walks again with the new threshold", {0, 2000, 2100, 4000, 5500}, {0.1, 0.1, 0.6, 0.1, 0.3},
         {true, true, false, true, false}, 999, {0, 2000, 4000}},
        // No certain interval left: the threshold is -1 and pruning stops.
        {"stops at -1", {0, 500, 700, 800}, {0.1, 0.5, 0.1, 0.1}, {true, true, false, false}, 999, {0, 700, 800}},
        {"threshold -1", {0, 10}, {0.1, 0.5}, {}, -1, {0, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track m;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            const bool certain = c.certain.empty() || c.certain[i];
            Detection* d = new_detection(1, static_cast<std::int32_t>(i), c.times[i], certain, c.acceptance[i]);
            m.add(d);
            d->release();
        }
        SubsumerPeer::prune_close_firings(m, c.threshold);
        EXPECT_EQ(times_of(m), c.kept);
    }
}

TEST(SubsumerMerge, MergedTrackTakesAsFieldsAndPrunesAboveTheFloor) {
    const struct {
        std::string name;
        std::vector<std::int32_t> a_times;  // a's firings, segments 0, 1, ...
        std::vector<std::int32_t> b_times;  // b's, segments 100, 101, ... (all merged)
        std::vector<std::int32_t> kept;
    } cases[] = {
        // Both units' own minimum is 300, yet the floor is 999: 300 goes
        // (equal acceptance, the later one), then the new threshold is the
        // merged track's minimum, 300.
        {"floor at least 999", {0, 300, 5000}, {5600, 5900}, {0, 5000, 5600, 5900}},
        // a's minimum 2000, b's 1500: the floor is 1500, above the merged
        // minimum 1200; b's firing there accepts worse and goes.
        {"floor the smaller minimum", {0, 2000, 4000}, {5200, 6700}, {0, 2000, 4000, 6700}},
        // Floor 1500, merged minimum 1500: nothing is pruned, not even the
        // firings 1700 apart.
        {"floor not above the minimum", {0, 2000, 4000}, {5700, 7200}, {0, 2000, 4000, 5700, 7200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Track a;
        Track b;
        for (std::size_t i = 0; i < c.a_times.size(); ++i) {
            Detection* d = new_detection(1, static_cast<std::int32_t>(i), c.a_times[i], true, 0.1);
            a.add(d);
            d->release();
        }
        for (std::size_t i = 0; i < c.b_times.size(); ++i) {
            Detection* d = new_detection(2, 100 + static_cast<std::int32_t>(10 * i), c.b_times[i], true, 0.2);
            b.add(d);
            d->release();
        }
        a.unit_id_ = 1;
        a.run_tag_ = 4;
        a.first_segment_ = 3;
        a.last_segment_ = 8;
        a.template_ids_ = {5, 9};
        a.coincidences_ = {{1, 5, 7}};
        b.unit_id_ = 2;
        b.run_tag_ = 6;
        b.first_segment_ = 13;
        b.template_ids_ = {11};
        b.coincidences_ = {{2, 11, 3}, {11, 2, 4}};

        Subsumer s(kTolerance);
        const std::unique_ptr<Track> m = SubsumerPeer::merge_pair(s, a, b);
        EXPECT_EQ(times_of(*m), c.kept);
        EXPECT_EQ(m->unit_id_, 1);
        EXPECT_EQ(m->run_tag_, 4);
        EXPECT_EQ(m->first_segment_, 3);
        EXPECT_EQ(m->last_segment_, 8);
        // a's own template ids are not carried over.
        EXPECT_EQ(m->template_ids_, (std::set<std::int32_t>{1, 2, 11}));
        EXPECT_EQ(ids_of(m->coincidences_), (std::vector<std::int32_t>{1, 5, 7, 2, 11, 3, 11, 2, 4}));
        EXPECT_FALSE(m->subsumed_);
        EXPECT_TRUE(m->pair_lags_.empty());
    }
}


// ---------------------------------------------------------------------------
// The sorted searches against the literal scans

namespace literal {

// Scans x from its start for every firing of y.
std::int32_t count_coincidences(const Track& x, const Track& y, std::size_t from, std::size_t to,
                                std::int32_t tolerance, std::multiset<std::int32_t>& lags, Coincidence& rec) {
    if (y.detections_.empty()) return 0;
    if (to > y.detections_.size() - 1) to = y.detections_.size() - 1;
    std::int32_t count = 0;
    for (std::size_t i = from; i <= to; ++i) {
        const Detection* yd = y.detections_[i];
        for (const Detection* xd : x.detections_) {
            const std::int64_t lag = static_cast<std::int64_t>(yd->time) - xd->time;
            if ((lag < 0 ? -lag : lag) <= tolerance) {
                lags.insert(static_cast<std::int32_t>(lag));
                const auto abs_lag = static_cast<std::int32_t>(lag < 0 ? -lag : lag);
                rec = yd->time < xd->time ? Coincidence{yd->initial_unit_id, xd->initial_unit_id, abs_lag}
                                          : Coincidence{xd->initial_unit_id, yd->initial_unit_id, abs_lag};
                ++count;
                break;
            }
        }
    }
    return count;
}

// Scans m2 from its start for every entry of m1.
std::map<std::int64_t, std::int32_t> collect_lags(const std::map<std::int32_t, std::int32_t>& m1,
                                                  const std::map<std::int32_t, std::int32_t>& m2, std::int32_t lag) {
    std::map<std::int64_t, std::int32_t> out;
    for (const auto& [t, id] : m1) {
        const std::int64_t shifted = static_cast<std::int64_t>(t) + lag;
        bool found = false;
        std::int64_t t2 = 0;
        for (const auto& entry : m2) {
            if (entry.first > shifted - 5) {
                found = true;
                t2 = entry.first;
                break;
            }
        }
        if (!found) break;
        if (t2 > shifted + 5) out.emplace(shifted, id);
    }
    return out;
}

}  // namespace literal

TEST(SubsumerSearch, CoincidenceCountMatchesTheLiteralScan) {
    std::mt19937 gen(2024u);
    std::uniform_int_distribution<int> time(0, 20000);
    std::uniform_int_distribution<int> size(0, 40);
    const std::int32_t tolerances[] = {-1, 0, 1, 150, 151, 700, 30000};
    for (int round = 0; round < 200; ++round) {
        std::vector<std::int32_t> xs(size(gen));
        std::vector<std::int32_t> ys(size(gen));
        for (auto& t : xs) t = time(gen) / 50 * 50;  // coarse, so equal times occur
        for (auto& t : ys) t = time(gen);
        Track x = track_of(1, xs);
        Track y = track_of(2, ys);
        // Distinct initial ids show which firing was taken.
        for (std::size_t i = 0; i < x.detections_.size(); ++i) x.detections_[i]->initial_unit_id = 100 + int(i);
        for (const std::int32_t tolerance : tolerances) {
            Subsumer s(tolerance);
            for (std::size_t from = 0; from < ys.size() + 2; from += 7) {
                std::multiset<std::int32_t> fast_lags;
                std::multiset<std::int32_t> slow_lags;
                Coincidence fast_rec{-5, -5, -5};
                Coincidence slow_rec{-5, -5, -5};
                EXPECT_EQ(SubsumerPeer::count_coincidences(s, x, y, from, from + 9, fast_lags, fast_rec),
                          literal::count_coincidences(x, y, from, from + 9, tolerance, slow_lags, slow_rec));
                EXPECT_EQ(fast_lags, slow_lags);
                EXPECT_EQ(ids_of({fast_rec}), ids_of({slow_rec}));
            }
        }
    }
}

TEST(SubsumerSearch, CollectedLagsMatchTheLiteralScan) {
    std::mt19937 gen(77u);
    std::uniform_int_distribution<int> time(0, 6000);
    std::uniform_int_distribution<int> size(0, 30);
    std::uniform_int_distribution<int> lag(-300, 300);
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    for (int round = 0; round < 300; ++round) {
        std::map<std::int32_t, std::int32_t> m1;
        std::map<std::int32_t, std::int32_t> m2;
        for (int n = size(gen), i = 0; i < n; ++i) m1.emplace(time(gen), i);
        for (int n = size(gen), i = 0; i < n; ++i) m2.emplace(time(gen), i);
        if (round % 3 == 0) {
            // Times at the ends of the range: the bound leaves int32.
            m1.emplace(kMax - 2, 1);
            m1.emplace(kMin + 2, 1);
            m2.emplace(kMax, 2);
            m2.emplace(kMin, 2);
        }
        for (const std::int32_t l : {lag(gen), 0, 5, -5, 300, -300}) {
            SCOPED_TRACE(l);
            EXPECT_EQ(SubsumerPeer::collect_lags(m1, m2, l), literal::collect_lags(m1, m2, l));
        }
    }
}

}  // namespace
