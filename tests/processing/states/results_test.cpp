/*
 * Tests how Results stores detection records, files the firing ones into per-template tracks of
 * reference-counted detections, and replaces the knowledge base's template trail map. Each test
 * gets a Results from the fixture's make, which adopts it so it is released at scope end, while
 * TearDown releases whatever trail map the knowledge base still holds. Each case checks one of
 * these: which class codes get filed, how a track orders its detections, that find throws
 * OutOfRangeEx for an unfiled id, reference counts across release, or the stderr report when no
 * trail map exists.
 */
#include "processing/states/results.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"

namespace {

// Sets only the three fields the tests vary; the rest keep DetectionRecord's defaults.
DetectionRecord record(std::int32_t id, std::int32_t class_code, std::int32_t time) {
    DetectionRecord r;
    r.template_id = id;
    r.class_code = class_code;
    r.time = time;
    return r;
}

// A run context whose trail map is released when the test ends, as the
// process end would.
class ResultsTest : public testing::Test {
protected:
    void TearDown() override {
        // A Results made with make_trail leaves its map on kb_ with one reference, so releasing it
        // and nulling the pointer keeps the map from outliving the test.
        if (kb_.template_trails_ != nullptr) kb_.template_trails_->release();
        kb_.template_trails_ = nullptr;
    }

    // Counted like the state context holds them: released at scope end.
    RefPtr<Results> make(bool make_trail = true) { return RefPtr<Results>::adopt(new Results(&kb_, make_trail)); }

    KnowledgeBase kb_;
};

}  // namespace

TEST_F(ResultsTest, StoresEveryRecordButFilesOnlyFirings) {
    struct Case {
        std::int32_t class_code;
        bool filed;
    };
    // Codes 0, 2, 3, 7 and 8 are filed into a track; 1, 4, 5, 6, 9 and -1 stay in records_ alone,
    // so find throws for them.
    const std::vector<Case> cases = {
        {0, true},  {1, false}, {2, true},  {3, true},  {4, false}, {5, false},
        {6, false}, {7, true},  {8, true},  {9, false}, {-1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.class_code);
        // A fresh Results per case keeps a record filed for an earlier code out of track_entries_.
        RefPtr<Results> results = make();
        results->store({record(4, c.class_code, 100)});
        ASSERT_EQ(results->records_.size(), 1u);
        EXPECT_EQ(results->records_[0].class_code, c.class_code);
        EXPECT_EQ(results->track_entries_.size(), c.filed ? 1u : 0u);
        EXPECT_EQ(results->template_ids(), c.filed ? std::set<std::int32_t>{4} : std::set<std::int32_t>{});
        if (c.filed) {
            const Track& track = results->find(4).track_;
            ASSERT_EQ(track.detections_.size(), 1u);
            EXPECT_EQ(track.detections_[0]->class_code, c.class_code);
        } else {
            EXPECT_THROW(results->find(4), OutOfRangeEx);
        }
    }
}

TEST_F(ResultsTest, AllClassesOfOneUnitKeepOrderAndFileFiveDetectionsSortedByTime) {
    RefPtr<Results> results = make();
    // Codes 0 to 8 at times running backwards, stored in two calls.
    std::vector<DetectionRecord> first, second;
    // Code 0 is at time 1000 and code 8 at 200; codes 0 to 3 go in the first store call and 4 to 8
    // in the second.
    for (std::int32_t code = 0; code <= 8; ++code) {
        (code < 4 ? first : second).push_back(record(12, code, 1000 - 100 * code));
    }
    results->store(first);
    results->store(second);

    // records_ keeps all nine in storing order, unsorted and unfiltered.
    ASSERT_EQ(results->records_.size(), 9u);
    for (std::int32_t code = 0; code <= 8; ++code) {
        EXPECT_EQ(results->records_[code].class_code, code);
        EXPECT_EQ(results->records_[code].time, 1000 - 100 * code);
    }
    EXPECT_EQ(results->template_ids_, std::set<std::int32_t>{12});

    TrackEntry& entry = results->find(12);
    EXPECT_EQ(entry.id_, 12);
    EXPECT_EQ(entry.owner_, results.get());
    std::vector<std::int32_t> times, codes;
    for (Detection* d : entry.track_.detections_) {
        times.push_back(d->time);
        codes.push_back(d->class_code);
        EXPECT_EQ(d->owner, &entry);
        EXPECT_EQ(d->unit_id, 12);
        EXPECT_EQ(d->count_, 1u);  // the track holds the only reference
    }
    // Only codes 0, 2, 3, 7 and 8 are filed, at times 1000, 800, 700, 300 and 200; sorted
    // ascending, code 8 comes first, so the track reverses storage order across both store calls.
    EXPECT_EQ(times, (std::vector<std::int32_t>{200, 300, 700, 800, 1000}));
    EXPECT_EQ(codes, (std::vector<std::int32_t>{8, 7, 3, 2, 0}));
}

TEST_F(ResultsTest, FilesEachUnitUnderItsOwnIdIncludingMinusOne) {
    RefPtr<Results> results = make();
    // Id 3 arrives at 500 then 100 and is read back as 100, 500; the -1 record with code 5 is not
    // filed, leaving only time 40 under -1.
    results->store({record(3, 3, 500), record(-1, 0, 40), record(3, 0, 100), record(70000, 2, 7),
                    record(-1, 5, 30)});

    EXPECT_EQ(results->template_ids(), (std::set<std::int32_t>{-1, 3, 70000}));
    struct Case {
        std::int32_t id;
        std::vector<std::int32_t> times;
    };
    const std::vector<Case> cases = {{-1, {40}}, {3, {100, 500}}, {70000, {7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id);
        TrackEntry& entry = results->find(c.id);
        EXPECT_EQ(entry.id_, c.id);
        std::vector<std::int32_t> times;
        for (Detection* d : entry.track_.detections_) {
            times.push_back(d->time);
            EXPECT_EQ(d->owner, &entry);
            EXPECT_EQ(d->unit_id, c.id);
        }
        EXPECT_EQ(times, c.times);
    }
    EXPECT_THROW(results->find(4), OutOfRangeEx);
}

TEST_F(ResultsTest, FindOnFreshResultsThrowsOutOfRange) {
    RefPtr<Results> results = make();
    // A fresh Results has run_id_ -1 and nothing stored.
    EXPECT_EQ(results->run_id_, -1);
    EXPECT_TRUE(results->records_.empty());
    EXPECT_THROW(results->find(0), OutOfRangeEx);
    EXPECT_THROW(results->find(-1), OutOfRangeEx);
    EXPECT_TRUE(results->track_entries_.empty());
}

TEST_F(ResultsTest, ReleasingTheResultsReleasesItsDetections) {
    RefPtr<Results> results = make();
    results->store({record(1, 0, 10), record(1, 3, 20)});
    // Index 1 is the code 3 record at time 20, the later of the two.
    Detection* kept = results->find(1).track_.detections_[1];
    kept->add_ref();  // another holder, as a track of the run context would be
    // Dropping the Results releases the track's reference; the extra one keeps the detection alive
    // at count 1 with its fields readable.
    results.reset();
    EXPECT_EQ(kept->count_, 1u);
    EXPECT_EQ(kept->time, 20);
    kept->release();
}

TEST_F(ResultsTest, EachNewResultsInstallsAFreshTrailMapAndReleasesTheOld) {
    RefPtr<Results> first = make();
    TemplateTrailMap* first_map = kb_.template_trails_;
    ASSERT_NE(first_map, nullptr);
    // The knowledge base holds the only counted reference; first adds none of its own.
    EXPECT_EQ(first_map->count_, 1u);
    EXPECT_TRUE(first_map->trails_.empty());

    MotorUnitTemplate t;
    t.id_ = 2;
    t.segment_ = 6;
    first->add_to_template_trail(t);
    EXPECT_EQ(first_map->version_count(2), 1u);

    first_map->add_ref();  // watch the old map across the replacement
    // second installs a new map and releases the old one, which survives only through the test's
    // extra reference.
    RefPtr<Results> second = make();
    EXPECT_NE(kb_.template_trails_, first_map);
    EXPECT_EQ(first_map->count_, 1u);  // the run context's reference was given up
    EXPECT_TRUE(kb_.template_trails_->trails_.empty());
    first_map->release();

    // Without make_trail the current map stays, count and content alike.
    TemplateTrailMap* current = kb_.template_trails_;
    current->add(t);
    RefPtr<Results> third = make(false);
    EXPECT_EQ(kb_.template_trails_, current);
    EXPECT_EQ(current->count_, 1u);
    EXPECT_EQ(current->version_count(2), 1u);

    // Both results add to whatever map the run context holds now.
    t.segment_ = 7;
    // first was made with the old map yet adds to current, so it reads kb_.template_trails_ at
    // each call. Two segment 7 adds on top of the segment 6 version leave the count at 2, so the
    // repeat makes no third version.
    first->add_to_template_trail(t);
    third->add_to_template_trail(t);
    EXPECT_EQ(current->version_count(2), 2u);
}

TEST_F(ResultsTest, WithoutTrailMapAddingReportsAndThrowsNullPointer) {
    RefPtr<Results> results = make(false);
    // make(false) installs no map, and none was installed before.
    EXPECT_EQ(kb_.template_trails_, nullptr);

    MotorUnitTemplate t;
    t.id_ = 1;
    testing::internal::CaptureStderr();
    bool thrown = false;
    try {
        results->add_to_template_trail(t);
    } catch (const NullPointerEx& e) {
        thrown = true;
        EXPECT_EQ(e.what(), std::string("A pointer was unexpectedly NULL"));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(thrown);
    // Before throwing, the null is reported on stderr, tagged with Results as the file; the exact
    // text is checked.
    EXPECT_EQ(err, "\nFile: Results Line: 316\n");
    // The failed add leaves no map, so TearDown has nothing to release.
    EXPECT_EQ(kb_.template_trails_, nullptr);
}
