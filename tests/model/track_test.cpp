/*
 * Tests Track, a time-ordered list of counted Detection references with a multiset of their
 * segments and a lazily cached minimum interval. Each Pool detection starts with one creator
 * reference, so a count read by a test is 1 plus the number of track slots holding it. The tests
 * cover ordering on add, interval statistics, removal by identity, the copy and assignment rules,
 * and a merge that keeps one firing per segment.
 */
#include "model/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model/detection.h"
#include "model/exceptions.h"
#include "model/ref_count.h"

namespace {

// min_ipi gives this, and median_ipi gives it as a double, for a track with fewer than two
// firings.
constexpr std::int32_t kMaxInt = std::numeric_limits<std::int32_t>::max();

// Probe destructors count here. Each Pool resets it, so it counts frees within one test.
int destroyed = 0;

struct Probe : Detection {
    ~Probe() override { ++destroyed; }
};

// Makes detections and keeps the creator's reference on each, so the tests
// can read counts; whatever a track leaks or over-releases shows up in the
// counts or in the sanitizer build.
class Pool {
public:
    Pool() { destroyed = 0; }

    // Only firings made with certain set get these two values. The filtered-minimum test counts
    // those firings as certain and skips the rest.
    Detection* make(int time, int segment, bool certain = true) {
        auto* d = new Probe();
        d->time = time;
        d->segment = segment;
        if (certain) {
            d->class_code = 3;
            d->acceptance = 0.5;
        }
        // adopt keeps the reference from new instead of adding one, so a fresh detection has count
        // 1, held by the pool.
        held_.push_back(RefPtr<Detection>::adopt(d));
        return d;
    }
    Detection* make(int time) { return make(time, time); }

    // Gives up the creator's reference: the tracks become the only holders.
    void drop(Detection* d) {
        for (auto& p : held_)
            if (p.get() == d) p.reset();
    }

private:
    std::vector<RefPtr<Detection>> held_;
};

std::vector<int> times_of(const Track& t) {
    std::vector<int> out;
    for (const Detection* d : t.detections_) out.push_back(d->time);
    return out;
}

TEST(Track, AddKeepsTimeOrderAndPutsNewFirstAmongEqualTimes) {
    struct Case {
        std::vector<int> times;  // in insertion order
        std::vector<int> order;  // insertion indices in the expected track order
    };
    // New firings go before older ones of equal time. For example, {100, 200, 100} gives insertion
    // order 2, 0, 1.
    const Case cases[] = {
        {{}, {}},
        {{50}, {0}},
        {{100, 300, 200}, {0, 2, 1}},
        {{100, 300, 200, 200}, {0, 3, 2, 1}},
        {{300, 200, 100}, {2, 1, 0}},
        {{200, 200, 200}, {2, 1, 0}},
        {{100, 200, 100}, {2, 0, 1}},
        {{0, 500, 250, 500, 0}, {4, 0, 2, 3, 1}},
    };
    for (const Case& c : cases) {
        Pool pool;
        Track t;
        std::vector<Detection*> made;
        for (int time : c.times) {
            made.push_back(pool.make(time));
            t.add(made.back());
        }
        ASSERT_EQ(t.detections_.size(), c.order.size());
        for (std::size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(t.detections_[i], made[c.order[i]]) << i;
        EXPECT_EQ(t.segments_, std::multiset<std::int32_t>(c.times.begin(), c.times.end()));
        // 2 each: the pool's reference and the track's.
        for (Detection* d : made) EXPECT_EQ(d->count_, 2u);
    }
}

TEST(Track, AddAllAddsInInputOrderAndSurvivesItsOwnList) {
    Pool pool;
    Detection* a = pool.make(200);
    Detection* b = pool.make(100);
    Detection* c = pool.make(200);
    Track t;
    // Added in list order, so c (200) lands before a (200) as the newer of equal times: b, c, a.
    t.add_all({a, b, c});
    EXPECT_EQ(t.detections_, (std::vector<Detection*>{b, c, a}));

    Track u;
    u.add(b);
    u.add(a);
    // The argument is u's own list, which grows as firings are added. The expected four entries
    // show each of the two originals is added exactly once.
    u.add_all(u.detections_);
    EXPECT_EQ(times_of(u), (std::vector<int>{100, 100, 200, 200}));
    EXPECT_EQ(b->count_, 4u);  // the pool, t and u twice
    EXPECT_EQ(u.segments_.count(100), 2u);
}

TEST(Track, IntervalStatistics) {
    struct Case {
        std::vector<int> times;
        double mean;  // NaN where there is no interval
        std::int32_t min;
        double median;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Intervals are taken between neighbours in time order. The median takes the upper middle of
    // an even count. For {0,100,400,500,1100}, the intervals 100 300 100 600 sort to 100 100 300
    // 600, so the median is 300. For {100,100,250}, the intervals 0 and 150 give a median of 150.
    const Case cases[] = {
        {{0, 100, 400, 500}, 500.0 / 3.0, 100, 100.0},
        {{0, 100, 400, 500, 1100}, 1100.0 / 4.0, 100, 300.0},
        {{0, 40}, 40.0, 40, 40.0},
        {{100, 100, 250}, 75.0, 0, 150.0},
        {{10, 20, 50, 60, 100}, 90.0 / 4.0, 10, 30.0},  // intervals 10 30 10 40 -> 10 10 30 40
        {{7}, nan, kMaxInt, 2147483647.0},
        {{}, nan, kMaxInt, 2147483647.0},
    };
    for (const Case& c : cases) {
        Pool pool;
        Track t;
        for (int time : c.times) t.add(pool.make(time));
        const std::string label = ::testing::PrintToString(c.times);
        if (std::isnan(c.mean))
            EXPECT_TRUE(std::isnan(t.mean_ipi())) << label;
        else
            EXPECT_EQ(t.mean_ipi(), c.mean) << label;
        EXPECT_EQ(t.median_ipi(), c.median) << label;
        // The cache is filled only by the first min_ipi call, including the kMaxInt of an empty or
        // one-firing track.
        EXPECT_FALSE(t.min_ipi_valid_);
        EXPECT_EQ(t.min_ipi(), c.min) << label;
        EXPECT_TRUE(t.min_ipi_valid_);
        EXPECT_EQ(t.min_ipi_cache_, c.min);
    }
}

TEST(Track, FilteredMinimumSkipsUncertainFiringsWithoutMovingTheStart) {
    struct Case {
        std::vector<int> times;
        std::vector<bool> certain;
        std::int32_t expected;
    };
    // The first firing always starts the measure. Each later certain firing closes an interval
    // from the last counted firing, and uncertain ones are skipped without becoming the start. So
    // {0,30,70,100} with only the last two certain gives 70, then 30. With no certain firing after
    // the first, the result is -1.
    const Case cases[] = {
        {{0, 30, 70, 100}, {false, false, true, true}, 30},  // 70 first, then 30
        {{0, 10, 25}, {true, false, true}, 25},              // the skipped 10 does not restart
        {{0, 50}, {false, true}, 50},                        // the first counts whatever it is
        {{0, 10, 20}, {true, false, false}, -1},             // no certain firing after the first
        {{0, 40, 45, 90}, {true, true, true, true}, 5},
        {{0, 40}, {true, true}, 40},
        {{5}, {true}, -1},
        {{}, {}, -1},
    };
    for (const Case& c : cases) {
        Pool pool;
        Track t;
        for (std::size_t i = 0; i < c.times.size(); ++i) t.add(pool.make(c.times[i], c.times[i], c.certain[i]));
        EXPECT_EQ(t.min_ipi_filtered(), c.expected) << ::testing::PrintToString(c.times);
    }
}

TEST(Track, RemoveDropsTheFirstSameObjectAndItsReference) {
    Pool pool;
    Detection* a = pool.make(100, 1);
    Detection* b = pool.make(200, 2);
    Detection* c = pool.make(300, 3);
    Track t;
    t.add_all({a, b, c, b});
    // Fills the cache, so the check after remove shows that removal invalidates it.
    t.min_ipi();
    // Only the first slot holding b by pointer goes. The later duplicate stays, so b's count is 2:
    // the pool's and that slot's.
    t.remove(b);
    EXPECT_EQ(t.detections_, (std::vector<Detection*>{a, b, c}));
    EXPECT_EQ(b->count_, 2u);
    EXPECT_FALSE(t.min_ipi_valid_);
    EXPECT_EQ(t.segments_, (std::multiset<std::int32_t>{1, 2, 2, 3}));  // segments are kept

    // The track holding the last reference frees the firing on removal.
    pool.drop(c);
    // After pool.drop(c), the track is the only holder, so removing c frees it.
    ASSERT_EQ(destroyed, 0);
    t.remove(c);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(t.detections_, (std::vector<Detection*>{a, b}));
}

TEST(Track, RemoveOfAnAbsentFiringThrowsAndChangesNothing) {
    Pool pool;
    Detection* a = pool.make(100, 1);
    Detection* twin = pool.make(100, 1);  // same time and segment, another object
    Track t;
    t.add(a);
    t.add(pool.make(150, 2));
    t.min_ipi();
    const std::vector<Detection*> before = t.detections_;
    // Removal matches by identity: twin equals a in time and segment but is not found. The throw
    // leaves the list, segments, cache and counts as they were.
    EXPECT_THROW(t.remove(twin), NotFoundEx);
    EXPECT_EQ(t.detections_, before);
    EXPECT_EQ(t.segments_, (std::multiset<std::int32_t>{1, 2}));
    EXPECT_TRUE(t.min_ipi_valid_);
    EXPECT_EQ(t.min_ipi_cache_, 50);
    EXPECT_EQ(a->count_, 2u);
    EXPECT_EQ(twin->count_, 1u);
}

// Sets every field that copy and merge are expected to leave behind, each to a value other than
// the default that expect_undecorated checks.
void decorate(Track& t, std::int32_t unit) {
    t.unit_id_ = unit;
    t.run_tag_ = 1;
    t.first_segment_ = 2;
    t.last_segment_ = 9;
    t.mean_ipi_samples_ = 1234;
    t.subsumed_ = true;
    t.template_ids_ = {unit, unit + 1};
    t.pair_lags_[{unit, unit + 1}] = -12;
    t.coincidences_.push_back({unit, unit + 1, 12});
}

void expect_undecorated(const Track& t) {
    EXPECT_EQ(t.unit_id_, -1);
    EXPECT_EQ(t.run_tag_, -1);
    EXPECT_EQ(t.first_segment_, -1);
    EXPECT_EQ(t.last_segment_, -1);
    EXPECT_EQ(t.mean_ipi_samples_, 0);
    EXPECT_FALSE(t.subsumed_);
    EXPECT_TRUE(t.template_ids_.empty());
    EXPECT_TRUE(t.pair_lags_.empty());
    EXPECT_TRUE(t.coincidences_.empty());
}

TEST(Track, CopyTakesFiringsSegmentsAndCacheOnly) {
    Pool pool;
    Track source;
    decorate(source, 4);
    Detection* a = pool.make(100, 1);
    Detection* b = pool.make(160, 1);
    source.add_all({a, b});
    source.min_ipi();

    // The copy takes the firings, segments and the valid cache (160 - 100 = 60), and adds a
    // reference to each firing. That makes the count 3: pool, source and copy. Every decorated
    // field starts at its default.
    const Track copy(source);
    EXPECT_EQ(copy.detections_, source.detections_);
    EXPECT_EQ(copy.segments_, source.segments_);
    EXPECT_TRUE(copy.min_ipi_valid_);
    EXPECT_EQ(copy.min_ipi_cache_, 60);
    expect_undecorated(copy);
    EXPECT_EQ(a->count_, 3u);
    EXPECT_EQ(b->count_, 3u);
}

TEST(Track, AssignmentReplacesFiringsAndKeepsTheRest) {
    Pool pool;
    Detection* old_a = pool.make(10, 5);
    Detection* kept = pool.make(20, 6);
    Detection* fresh = pool.make(30, 7);
    Track target;
    decorate(target, 8);
    target.add_all({old_a, kept});
    Track source;
    decorate(source, 4);
    source.add_all({kept, fresh});

    // Assignment swaps in source's firings and segments and invalidates the cache, but keeps
    // target's own decorated fields (unit 8). old_a drops to the pool's 1. kept and fresh are held
    // by pool, source and target.
    target = source;
    EXPECT_EQ(target.detections_, (std::vector<Detection*>{kept, fresh}));
    EXPECT_EQ(target.segments_, (std::multiset<std::int32_t>{6, 7}));
    EXPECT_FALSE(target.min_ipi_valid_);
    EXPECT_EQ(target.unit_id_, 8);
    EXPECT_EQ(target.template_ids_, (std::set<std::int32_t>{8, 9}));
    EXPECT_EQ(target.coincidences_.size(), 1u);
    EXPECT_EQ(target.coincidences_[0].earlier_unit_id, 8);
    EXPECT_EQ(old_a->count_, 1u);
    EXPECT_EQ(kept->count_, 3u);
    EXPECT_EQ(fresh->count_, 3u);
}

TEST(Track, SelfAssignmentKeepsFiringsItHoldsLast) {
    Pool pool;
    Detection* a = pool.make(10, 1);
    Detection* b = pool.make(20, 2);
    {
        Track t;
        t.add_all({a, b});
        t.min_ipi();
        pool.drop(a);
        pool.drop(b);
        Track& same = t;
        // After both drops the track is the only holder. Self-assignment must not release a firing
        // before taking it again, so nothing is freed and each count stays 1.
        t = same;
        EXPECT_EQ(destroyed, 0);
        ASSERT_EQ(t.detections_, (std::vector<Detection*>{a, b}));
        EXPECT_EQ(a->count_, 1u);
        EXPECT_EQ(t.detections_[1]->time, 20);
        EXPECT_TRUE(t.min_ipi_valid_);
        EXPECT_EQ(t.segments_.size(), 2u);
    }
    // Leaving the scope frees both firings, which the track held last.
    EXPECT_EQ(destroyed, 2);
}

TEST(Track, FiringHeldByTwoTracksOutlivesOneOfThem) {
    Pool pool;
    Detection* d = pool.make(500, 3);
    auto first = std::make_unique<Track>();
    {
        Track second;
        first->add(d);
        second.add(d);
        pool.drop(d);  // the creator hands its firing over to the tracks
        // The pool's reference is gone, so each track holds one of the two.
        EXPECT_EQ(d->count_, 2u);
    }
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(d->count_, 1u);
    EXPECT_EQ(first->detections_[0]->time, 500);
    first.reset();
    EXPECT_EQ(destroyed, 1);
}

// Firings are written "a0", "b1": input and index.
struct MergeCase {
    std::string name;
    std::vector<std::pair<int, int>> a;  // {time, segment}
    std::vector<std::pair<int, int>> b;
    // Names of the kept firings, in the merged track's order.
    std::vector<std::string> expected;
};

TEST(Track, MergeKeepsOneFiringPerSegmentDeterministically) {
    // Firings are met in time order across both inputs, with a first on ties. A firing is kept
    // only if its segment is not yet taken. In "mixed", a0 at 10 beats b0 at 20 for segment 1, and
    // a2 wins the tie at 90 for segment 4.
    const MergeCase cases[] = {
        {"shared segment, a earlier", {{700, 7}}, {{705, 7}}, {"a0"}},
        {"shared segment, b earlier", {{705, 7}}, {{700, 7}}, {"b0"}},
        {"shared segment, same time", {{700, 7}}, {{700, 7}}, {"a0"}},
        {"interleave", {{100, 1}, {300, 3}}, {{200, 2}, {400, 4}}, {"a0", "b0", "a1", "b1"}},
        // The interleaving meets a0 first; the sorted insert then puts b0,
        // new among equal times, in front of it.
        {"same time, other segments", {{100, 1}}, {{100, 2}}, {"b0", "a0"}},
        {"one input empty", {}, {{1, 1}, {2, 1}, {3, 2}}, {"b0", "b2"}},
        {"repeated segment within a", {{10, 5}, {20, 5}, {30, 6}}, {{25, 5}}, {"a0", "a2"}},
        {"mixed", {{10, 1}, {50, 3}, {90, 4}}, {{20, 1}, {40, 2}, {90, 4}, {95, 5}},
         {"a0", "b1", "a1", "a2", "b3"}},
        {"both empty", {}, {}, {}},
    };
    for (const MergeCase& c : cases) {
        Pool pool;
        Track a;
        Track b;
        std::map<Detection*, std::string> names;
        for (std::size_t i = 0; i < c.a.size(); ++i) {
            Detection* d = pool.make(c.a[i].first, c.a[i].second);
            names[d] = "a" + std::to_string(i);
            a.add(d);
        }
        for (std::size_t i = 0; i < c.b.size(); ++i) {
            Detection* d = pool.make(c.b[i].first, c.b[i].second);
            names[d] = "b" + std::to_string(i);
            b.add(d);
        }
        // Only a is decorated. The undecorated result shows merge copies none of those fields from
        // its first input.
        decorate(a, 3);
        const Track r = Track::merge(a, b);
        std::vector<std::string> got;
        for (Detection* d : r.detections_) got.push_back(names[d]);
        EXPECT_EQ(got, c.expected) << c.name;
        for (const auto& [d, name] : names) {
            const bool kept = std::find(got.begin(), got.end(), name) != got.end();
            // A kept firing is held by the pool, its input and the result (3); a dropped one only
            // by the pool and its input (2).
            EXPECT_EQ(d->count_, kept ? 3u : 2u) << c.name << " " << name;
        }
        std::multiset<std::int32_t> segments;
        for (Detection* d : r.detections_) segments.insert(d->segment);
        EXPECT_EQ(r.segments_, segments) << c.name;
        expect_undecorated(r);
    }
}

TEST(Track, MergeOfAFiringHeldByBothInputsKeepsItOnce) {
    Pool pool;
    Detection* shared = pool.make(100, 7);
    Track a;
    Track b;
    a.add(shared);
    b.add(shared);
    b.add(pool.make(200, 8));
    // shared is in both inputs and is kept once. That gives 4 references: pool, a, b and the
    // result.
    const Track r = Track::merge(a, b);
    ASSERT_EQ(r.detections_.size(), 2u);
    EXPECT_EQ(r.detections_[0], shared);
    EXPECT_EQ(shared->count_, 4u);
}

}  // namespace
