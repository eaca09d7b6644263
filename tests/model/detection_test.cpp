/*
 * Tests Detection, the firing object: its defaults, the two ways it is built (from a
 * DetectionRecord and from a candidate firing's named fields), the rule behind is_certain, and how
 * copies treat the reference count and the containers. expect_default_fit gathers the fields that
 * neither constructor sets, so each construction is checked to leave them at their defaults. The
 * last test uses copy_detection and RefPtr to show that a copy made that way starts with a count
 * of its own.
 */
#include "model/detection.h"

#include <gtest/gtest.h>

#include "model/detection_record.h"

namespace {

// The reference count starts at 1 for the creating holder; the other fields are the ones neither
// constructor here fills.
void expect_default_fit(const Detection& d) {
    EXPECT_EQ(d.count_, 1u);
    EXPECT_EQ(d.flag_a, 1);
    EXPECT_EQ(d.flag_b, 0);
    EXPECT_EQ(d.promoted, 0);
    EXPECT_EQ(d.second_unit_id, -1);
    EXPECT_EQ(d.expected_ipi, -1);
    EXPECT_EQ(d.owner, nullptr);
    EXPECT_TRUE(d.duplicates.empty());
    EXPECT_FALSE(d.merged);
}

TEST(Detection, DefaultIsAnUnassignedUncertainFiring) {
    const Detection d;
    expect_default_fit(d);
    EXPECT_EQ(d.unit_id, -1);
    EXPECT_EQ(d.initial_unit_id, -1);
    EXPECT_EQ(d.assigned_unit_id, -1);
    EXPECT_EQ(d.interval_first, -1);
    EXPECT_EQ(d.interval_last, -1);
    EXPECT_EQ(d.segment, -1);
    EXPECT_EQ(d.time, -1);
    EXPECT_EQ(d.peak_number, -1);
    EXPECT_EQ(d.class_code, 6);
    for (double v : {d.certainty, d.correlation, d.line_value, d.scale, d.error, d.acceptance, d.distance,
                     d.explained_energy})
        EXPECT_EQ(v, -1.0);
    EXPECT_TRUE(d.reason_codes.empty());
    EXPECT_FALSE(d.uncertain);
    EXPECT_FALSE(d.is_certain());
}

TEST(Detection, FromRecordTakesTheDecision) {
    DetectionRecord r;
    // 40000 is past the signed 16-bit limit; unit_id, initial_unit_id and assigned_unit_id must
    // all keep it.
    r.template_id = 40000;  // beyond 16 bits: must not wrap
    r.time = 123456;
    r.scale = 1.5;
    r.error = 0.25;
    r.acceptance = 0.75;
    r.distance = 2.5;
    r.explained_energy = 9.75;
    r.class_code = 3;
    r.segment = 17;
    r.interval_first = 120000;
    r.interval_last = 130000;
    r.peak_number = 42;
    r.reason_codes = {2, 5};
    r.uncertain = true;
    // Fields a detection does not carry.
    r.fit_kind = 2;
    r.channel = 4;
    r.residual_distance = 8.0;
    r.scale_deviation = 0.5;
    r.candidates = {{1, 1.0, 1.0}};

    const Detection d(r);
    expect_default_fit(d);
    EXPECT_EQ(d.unit_id, 40000);
    EXPECT_EQ(d.initial_unit_id, 40000);
    EXPECT_EQ(d.assigned_unit_id, 40000);
    EXPECT_EQ(d.time, 123456);
    EXPECT_EQ(d.segment, 17);
    EXPECT_EQ(d.interval_first, 120000);
    EXPECT_EQ(d.interval_last, 130000);
    EXPECT_EQ(d.class_code, 3);
    EXPECT_EQ(d.peak_number, 42);
    EXPECT_EQ(d.scale, 1.5);
    EXPECT_EQ(d.error, 0.25);
    EXPECT_EQ(d.acceptance, 0.75);
    EXPECT_EQ(d.distance, 2.5);
    EXPECT_EQ(d.explained_energy, 9.75);
    EXPECT_EQ(d.reason_codes, (std::set<std::int32_t>{2, 5}));
    EXPECT_TRUE(d.uncertain);
    // Not taken from the record.
    EXPECT_EQ(d.certainty, -1.0);
    EXPECT_EQ(d.correlation, -1.0);
    EXPECT_EQ(d.line_value, -1.0);
}

// A default record has template id -1, so the detection gets no unit; scale 1.0 and error 0.0 come
// from the record, whereas a default Detection holds -1.0 for both.
TEST(Detection, RecordWithoutTemplateGivesNoUnit) {
    const DetectionRecord r;
    const Detection d(r);
    EXPECT_EQ(d.unit_id, -1);
    EXPECT_EQ(d.initial_unit_id, -1);
    EXPECT_EQ(d.assigned_unit_id, -1);
    EXPECT_EQ(d.class_code, 6);
    EXPECT_EQ(d.scale, 1.0);  // the record's default, not the detection's
    EXPECT_EQ(d.error, 0.0);
}

TEST(Detection, CandidateFiringTakesItsNamedFields) {
    // Argument order, as the checks read it: unit id, segment, time, first and last of the
    // interval, line value, correlation, certainty, peak number. Scale, error and the other fit
    // values keep the -1.0 of a default Detection.
    const Detection d(5, 11, 70000, 65000, 72000, 0.875, 0.625, 0.375, 3);
    expect_default_fit(d);
    EXPECT_EQ(d.unit_id, 5);
    EXPECT_EQ(d.initial_unit_id, 5);
    EXPECT_EQ(d.assigned_unit_id, 5);
    EXPECT_EQ(d.segment, 11);
    EXPECT_EQ(d.time, 70000);
    EXPECT_EQ(d.interval_first, 65000);
    EXPECT_EQ(d.interval_last, 72000);
    EXPECT_EQ(d.line_value, 0.875);
    EXPECT_EQ(d.correlation, 0.625);
    EXPECT_EQ(d.certainty, 0.375);
    EXPECT_EQ(d.peak_number, 3);
    EXPECT_EQ(d.class_code, 6);
    for (double v : {d.scale, d.error, d.acceptance, d.distance, d.explained_energy}) EXPECT_EQ(v, -1.0);
}

TEST(Detection, CertainOnlyForMatchedFiringsInsideTheEllipse) {
    struct Case {
        int class_code;
        double acceptance;
        bool uncertain;
        bool certain;
    };
    // The cases show that is_certain holds only for class 3 or 0, with acceptance below 1.0 (1.0
    // and 1.0000001 both fail) and uncertain false; acceptance -1.0 still passes for class 0.
    const Case cases[] = {
        {3, 0.999, false, true},  {3, 1.0, false, false},  {3, 0.5, true, false},
        {0, 0.999, false, true},  {0, 1.0, false, false},  {0, -1.0, false, true},
        {3, 1.0000001, false, false},
        {2, 0.5, false, false},   {7, 0.5, false, false},  {8, 0.5, false, false},
        {6, 0.5, false, false},   {4, 0.5, false, false},  {5, 0.5, false, false},
        {1, 0.5, false, false},
    };
    for (const Case& c : cases) {
        Detection d;
        d.class_code = c.class_code;
        d.acceptance = c.acceptance;
        d.uncertain = c.uncertain;
        EXPECT_EQ(d.is_certain(), c.certain)
            << "class " << c.class_code << " acceptance " << c.acceptance << " uncertain " << c.uncertain;
    }
}

// After two add_ref calls the source has count 3. Copy construction and assignment both carry that
// count over, and both copy duplicates as pointers to the same firings.
TEST(Detection, CopiesCarryTheCountAndOwnTheirContainers) {
    Detection other;
    Detection source;
    source.add_ref();
    source.add_ref();
    source.time = 900;
    source.reason_codes = {1, 4};
    source.duplicates = {&other};

    Detection constructed(source);
    Detection assigned;
    assigned = source;
    for (Detection* copy : {&constructed, &assigned}) {
        EXPECT_EQ(copy->count_, 3u);
        EXPECT_EQ(copy->time, 900);
        EXPECT_EQ(copy->reason_codes, source.reason_codes);
        ASSERT_EQ(copy->duplicates.size(), 1u);
        EXPECT_EQ(copy->duplicates[0], &other);  // the pointer, not a copy of the firing
        // Changing each copy's containers must leave the source's set and vector as they were.
        copy->reason_codes.insert(8);
        copy->duplicates.clear();
    }
    EXPECT_EQ(source.reason_codes, (std::set<std::int32_t>{1, 4}));
    EXPECT_EQ(source.duplicates.size(), 1u);
}

}  // namespace

// A copy held by a track is freed with the track, even when the original has
// several holders of its own (its count is not carried over).
TEST(Detection, CopyHasACountOfItsOwnAndIsFreedByItsLastHolder) {
    Detection original;
    original.time = 1234;
    original.add_ref();
    original.add_ref();  // three holders
    // Unlike the copy constructor, copy_detection gives the new firing a count of 1 while the
    // original keeps 3.
    RefPtr<Detection> copy = copy_detection(original);
    EXPECT_EQ(copy->count_, 1u);
    EXPECT_EQ(copy->time, 1234);
    EXPECT_EQ(original.count_, 3u);
    copy->add_ref();  // a track takes it
    Detection* held = copy.get();
    // reset takes the count from 2 to 1, so the track's reference is the last one left.
    copy.reset();     // the creator's reference goes
    EXPECT_EQ(held->count_, 1u);
    held->release();  // the track releases it: the copy is deleted (the leak checker sees it)
}
