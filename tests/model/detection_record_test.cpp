/*
 * Pins the defaults of DetectionRecord and the width of its template id, and shows that a copy,
 * made by constructor or by assignment, is independent: its reason codes and candidate list can
 * change without touching the source.
 */
#include "model/detection_record.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DetectionRecord, DefaultsToNoDecision) {
    const DetectionRecord r;
    EXPECT_EQ(r.template_id, -1);
    EXPECT_EQ(r.time, -1);
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_EQ(r.error, 0.0);
    for (double v : {r.acceptance, r.distance, r.explained_energy, r.residual_distance, r.scale_deviation})
        EXPECT_EQ(v, -1.0);
    // 6 is the default class code, the same one a default Detection carries.
    EXPECT_EQ(r.class_code, 6);
    EXPECT_EQ(r.segment, -1);
    EXPECT_EQ(r.fit_kind, 0);
    EXPECT_FALSE(r.new_template);
    EXPECT_EQ(r.channel, -1);
    EXPECT_EQ(r.interval_first, -1);
    EXPECT_EQ(r.interval_last, -1);
    EXPECT_EQ(r.peak_number, -1);
    EXPECT_TRUE(r.reason_codes.empty());
    EXPECT_TRUE(r.candidates.empty());
    EXPECT_FALSE(r.uncertain);
}

// Ids beyond the 16-bit range must survive: a wrapped id would file the
// firing under another unit.
TEST(DetectionRecord, TemplateIdKeepsIdsBeyondSixteenBits) {
    // 32767 is the largest signed 16-bit value; 32768, 40000 and 65536 would wrap or be cut short
    // in a 16-bit field.
    for (int id : {32767, 32768, 40000, 65536}) {
        DetectionRecord r;
        r.template_id = id;
        EXPECT_EQ(r.template_id, id);
    }
}

TEST(DetectionRecord, CopiesOwnTheirCodesAndCandidates) {
    DetectionRecord source;
    source.template_id = 12;
    source.time = 4321;
    source.reason_codes = {3, 9};
    // Each candidate is built from template id, score and distance, in that order, as the checks
    // below read them.
    source.candidates = {{1, 0.5, 2.0}, {4, 0.25, 3.5}, {7, 0.125, 1.25}};
    source.uncertain = true;

    DetectionRecord constructed(source);
    DetectionRecord assigned;
    assigned = source;
    for (DetectionRecord* c : {&constructed, &assigned}) {
        DetectionRecord& copy = *c;
        ASSERT_EQ(copy.candidates.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(copy.candidates[i].template_id, source.candidates[i].template_id);
            EXPECT_EQ(copy.candidates[i].score, source.candidates[i].score);
            EXPECT_EQ(copy.candidates[i].distance, source.candidates[i].distance);
        }
        EXPECT_EQ(copy.reason_codes, source.reason_codes);
        EXPECT_EQ(copy.template_id, 12);
        EXPECT_EQ(copy.time, 4321);
        EXPECT_TRUE(copy.uncertain);

        // Changing each copy and then checking the source shows that the copy holds its own
        // containers rather than sharing them.
        copy.candidates[0].score = 9.0;
        copy.candidates.pop_back();
        copy.reason_codes.insert(11);
        ASSERT_EQ(source.candidates.size(), 3u);
        EXPECT_EQ(source.candidates[0].score, 0.5);
        EXPECT_EQ(source.candidates[2].template_id, 7);
        EXPECT_EQ(source.reason_codes, (std::set<int>{3, 9}));
    }
}

}  // namespace
