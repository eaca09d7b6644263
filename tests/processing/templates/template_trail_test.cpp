/*
 * Tests how motor-unit template versions are kept and written to ".trail" files, using gtest. A
 * TemplateTrail holds one version per segment. Adding a repeated segment replaces that version,
 * each add widens the trail's time and segment ranges, and closest_template picks a version by
 * last firing. A TemplateTrailMap groups trails by template id. TrailRecord turns a version into
 * little-endian bytes, and a file is a 4-byte header followed by records; the tests compare
 * hand-built bytes, decode fields at fixed offsets, check that bad templates throw before any of
 * their bytes are written, and use death tests for the exit taken when no version can be chosen.
 */
#include "processing/templates/template_trail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "support/test_support.h"

namespace {

// Builds a default template with only the three fields that add and closest_template key on set;
// every other field keeps its default.
MotorUnitTemplate version(std::int32_t id, std::int32_t segment, std::int32_t last_firing) {
    MotorUnitTemplate t;
    t.id_ = id;
    t.segment_ = segment;
    t.last_firing_ = last_firing;
    return t;
}

// A template whose channel c holds the value 1000 * c + i at sample i, so a
// decoded sample tells where in the waveform it came from.
MotorUnitTemplate indexed_template(std::int32_t shape_first, std::int32_t shape_last, std::size_t length,
                                   std::size_t channels = 2) {
    MotorUnitTemplate t = version(1, 0, 0);
    t.shape_first_ = shape_first;
    t.shape_last_ = shape_last;
    // assign replaces whatever waveform the default holds, so every channel has exactly `length`
    // samples.
    t.waveform_.assign(channels, std::vector<double>(length));
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < length; ++i) t.waveform_[c][i] = 1000.0 * static_cast<double>(c) + i;
    }
    return t;
}

// Reads four bytes at `at` as a little-endian unsigned value, the byte order every record field
// uses; e.g. E8 03 00 00 gives 1000.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}

float f32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    const std::uint32_t bits = u32_at(b, at);
    float f = 0.0f;
    // memcpy reinterprets the bit pattern without a value conversion, so the exact float
    // comparisons below test the stored bits.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Runs write(file) into a fresh file and returns what it holds.
template <typename Write>
std::vector<std::uint8_t> written(Write write) {
    TempFolder folder;
    const std::string path = folder / "run.trail";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    write(f);
    // Closing before reading flushes stdio's buffer; without it the file could be read short.
    std::fclose(f);
    return bytes_of(read_file(path));
}

// Two versions (segments 4 and 9) of template 5 on two channels, three
// samples each, and the record bytes worked out by hand.
MotorUnitTemplate fixture_segment_4() {
    MotorUnitTemplate t = version(5, 4, 1000);
    t.mean_ipi_ = 0.05;
    t.updated_ = true;
    t.support_intervals_ = {{0, 1, false}, {1, 2, false}};
    t.shape_first_ = 0;
    t.shape_last_ = 1;
    t.waveform_ = {{1.0, -2.5, 0.1}, {0.0, 3.0, 1.0 / 3.0}};
    return t;
}

MotorUnitTemplate fixture_segment_9() {
    MotorUnitTemplate t = version(5, 9, 70000);
    t.mean_ipi_ = 0.125;
    t.updated_ = false;
    // Intervals are written in stored order, not sorted: segment 9's {2, 2} comes before {0, 2} in
    // its record.
    t.support_intervals_ = {{2, 2, false}, {0, 2, false}};
    t.shape_first_ = 1;
    t.shape_last_ = 2;
    t.waveform_ = {{-1.0, 2.0, 0.5}, {4.0, -0.25, 8.0}};
    return t;
}

const std::vector<std::uint8_t> RECORD_SEGMENT_4 = {
    0x05, 0x00, 0x00, 0x00,                          // id 5
    0x04, 0x00, 0x00, 0x00,                          // segment 4
    0xE8, 0x03, 0x00, 0x00,                          // last firing 1000
    0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xA9, 0x3F,  // mean IPI 0.05
    0x01,                                            // updated
    0x02, 0x00, 0x00, 0x00,                          // C = 2
    0x02, 0x00, 0x00, 0x00,                          // I = 2
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // [0, 1]
    0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // [1, 2]
    0x03, 0x00, 0x00, 0x00,                          // N = 3
    0x00, 0x00, 0x80, 0x3F,                          // 1.0f
    0x00, 0x00, 0x20, 0xC0,                          // -2.5f
    0xCD, 0xCC, 0xCC, 0x3D,                          // 0.1 to nearest float
    0x00, 0x00, 0x00, 0x00,                          // 0.0f
    0x00, 0x00, 0x40, 0x40,                          // 3.0f
    0xAB, 0xAA, 0xAA, 0x3E,                          // 1/3 to nearest float
};

// 70000 is 0x011170, so this field spans three bytes, least significant first.
const std::vector<std::uint8_t> RECORD_SEGMENT_9 = {
    0x05, 0x00, 0x00, 0x00,                          // id 5
    0x09, 0x00, 0x00, 0x00,                          // segment 9
    0x70, 0x11, 0x01, 0x00,                          // last firing 70000
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F,  // mean IPI 0.125
    0x00,                                            // not updated
    0x02, 0x00, 0x00, 0x00,                          // C = 2
    0x02, 0x00, 0x00, 0x00,                          // I = 2
    0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // [2, 2]
    0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // [0, 2]
    0x03, 0x00, 0x00, 0x00,                          // N = 3
    0x00, 0x00, 0x80, 0xBF,                          // -1.0f
    0x00, 0x00, 0x00, 0x40,                          // 2.0f
    0x00, 0x00, 0x00, 0x3F,                          // 0.5f
    0x00, 0x00, 0x80, 0x40,                          // 4.0f
    0x00, 0x00, 0x80, 0xBE,                          // -0.25f
    0x00, 0x00, 0x00, 0x41,                          // 8.0f
};

// Joins byte vectors in argument order to build the expected contents of a file.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

// --- TemplateTrail::add ---

TEST(TemplateTrailAdd, SameSegmentReplacesAndRangesCoverEveryVersionAdded) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::int32_t>> adds;  // (segment, last firing)
        std::vector<std::int32_t> expected_segments;
        std::int32_t expected_last_firing_of_first_segment;
    };
    // In "4 9 4" the third add replaces segment 4's version, so its last firing is 400, yet the
    // time range still reaches down to 100 from the replaced copy.
    const std::vector<Case> cases = {
        {"4 9 4: the later segment-4 copy stays", {{4, 100}, {9, 900}, {4, 400}}, {4, 9}, 400},
        {"descending segments", {{9, 900}, {6, 600}, {2, 200}}, {2, 6, 9}, 200},
        {"a value inside the range changes nothing", {{3, 500}, {8, 100}, {5, 300}}, {3, 5, 8}, 500},
        {"never fired", {{7, -1}}, {7}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateTrail trail;
        EXPECT_TRUE(trail.time_range_.empty);
        EXPECT_TRUE(trail.segment_range_.empty);
        // Giving each add its own id shows that trail.id_ follows the template added last.
        std::int32_t id = 10;
        for (const auto& [segment, firing] : c.adds) trail.add(version(id++, segment, firing));

        std::vector<std::int32_t> segments;
        // versions_ iterates in ascending segment order, and each key must equal its version's own
        // segment_.
        for (const auto& [segment, v] : trail.versions_) {
            EXPECT_EQ(v.segment_, segment);
            segments.push_back(segment);
        }
        EXPECT_EQ(segments, c.expected_segments);
        EXPECT_EQ(trail.versions_.begin()->second.last_firing_, c.expected_last_firing_of_first_segment);
        EXPECT_EQ(trail.id_, id - 1);  // id of the template added last

        // The ranges span every value ever added, replaced versions included.
        std::int32_t lo_t = INT32_MAX, hi_t = INT32_MIN, lo_s = INT32_MAX, hi_s = INT32_MIN;
        for (const auto& [segment, firing] : c.adds) {
            lo_t = std::min(lo_t, firing);
            hi_t = std::max(hi_t, firing);
            lo_s = std::min(lo_s, segment);
            hi_s = std::max(hi_s, segment);
        }
        EXPECT_FALSE(trail.time_range_.empty);
        EXPECT_EQ(trail.time_range_.first, lo_t);
        EXPECT_EQ(trail.time_range_.last, hi_t);
        EXPECT_FALSE(trail.segment_range_.empty);
        EXPECT_EQ(trail.segment_range_.first, lo_s);
        EXPECT_EQ(trail.segment_range_.last, hi_s);
    }
}

TEST(TemplateTrailAdd, KeepsACopyNotTheCallersTemplate) {
    TemplateTrail trail;
    MotorUnitTemplate t = version(3, 4, 100);
    t.waveform_ = {{1.0, 2.0}};
    // Changing t after add must not reach the stored version, so add keeps its own copy.
    trail.add(t);
    t.waveform_[0][0] = 99.0;
    t.last_firing_ = 555;
    EXPECT_EQ(trail.versions_.at(4).waveform_[0][0], 1.0);
    EXPECT_EQ(trail.versions_.at(4).last_firing_, 100);
}

TEST(TemplateTrailAdd, AVersionKeepsWhatItsRecordAndShapeNeedWithoutTheWorkingTemplates) {
    // Three channels of 300 samples with the shape at 40..60 give a window and record that are not
    // trivial.
    MotorUnitTemplate t = indexed_template(40, 60, 300, 3);
    t.support_intervals_ = {{2, 9, false}, {3, 7, false}, {1, 1, false}};
    t.mean_ipi_ = 0.0625;
    t.updated_ = true;
    t.shape_ = {{1.0, -2.0}, {0.5, 4.0}, {3.0, 0.25}};
    t.shape_abs_peaks_ = {1, 1, 0};
    t.short_template_ = {{7.0}, {8.0}, {9.0}};
    t.long_template_ = t.waveform_;
    t.core_template_ = t.shape_;
    TemplateTrail trail;
    // add drops the short, long and core working templates but keeps the shape, its peak indices
    // and the full waveform.
    trail.add(t);
    const MotorUnitTemplate& kept = trail.versions_.at(t.segment_);
    EXPECT_TRUE(kept.short_template_.empty());
    EXPECT_TRUE(kept.long_template_.empty());
    EXPECT_TRUE(kept.core_template_.empty());
    EXPECT_EQ(kept.shape_, t.shape_);
    EXPECT_EQ(kept.shape_abs_peaks_, t.shape_abs_peaks_);
    EXPECT_EQ(kept.waveform_, t.waveform_);
    // The record of the version is the template's own, byte for byte.
    EXPECT_EQ(TrailRecord::encode(kept), TrailRecord::encode(t));
}

// --- TemplateTrail::closest_template ---

TEST(TemplateTrailClosest, PicksTheNearestCountingVersion) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::int32_t>> versions;  // (segment, last firing), added in order
        std::int32_t time;
        std::int32_t expected_segment;
    };
    // Distance is |last firing − time|; on a tie the version met first in segment order stays, and
    // only a strictly smaller distance replaces it. E.g. firings 1000 and 3000 at time 2000 are
    // both 1000 away, so segment 3 wins; at 2001 they are 1001 and 999 away, so segment 8 wins.
    const std::vector<Case> cases = {
        {"a lone version counts even without a firing", {{5, -1}}, 123456, 5},
        {"a lone version far away", {{5, 10}}, 2000000, 5},
        {"tie: the first in segment order wins", {{3, 1000}, {8, 3000}}, 2000, 3},
        {"tie, added in the other order", {{8, 3000}, {3, 1000}}, 2000, 3},
        {"tie where the earlier segment fired later", {{2, 3000}, {6, 1000}}, 2000, 2},
        {"strictly nearer later version replaces", {{3, 1000}, {8, 3000}}, 2001, 8},
        {"never-fired versions do not count", {{1, -1}, {2, 5000}, {3, -1}}, -1, 2},
        {"time before every firing", {{1, 400}, {2, 100}, {3, 900}}, 0, 2},
        {"exact match", {{1, 400}, {2, 100}, {3, 900}}, 900, 3},
        {"distance wider than int32", {{1, INT32_MAX}, {2, -2000000000}}, -2147483647 - 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateTrail trail;
        for (const auto& [segment, firing] : c.versions) trail.add(version(1, segment, firing));
        // A version with last firing -1 counts only as a trail's sole version. In the int32 case,
        // INT32_MAX lies 4294967295 from INT32_MIN, beyond int32, while -2000000000 lies 147483648
        // away, so segment 2 wins only because the distance is computed in a wider type.
        const MotorUnitTemplate& best = trail.closest_template(c.time);
        EXPECT_EQ(best.segment_, c.expected_segment);
        // The address check shows that a reference into versions_ is returned, not a copy.
        EXPECT_EQ(&best, &trail.versions_.at(c.expected_segment));
    }
}

namespace {

// Runs `call` in a death-test child whose standard output goes to `path`.
template <typename Call>
void with_stdout_to(const std::string& path, Call call) {
    // Exit code 99 on a failed redirect keeps the child from matching the expected status 1.
    if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
    call();
}

// The message, then the process timer's "Duration: " line: the direct exit
// still runs the process's static destructors.
void expect_direct_exit_output(const std::string& text) {
    const std::string message = "Template not found error\n";
    EXPECT_EQ(text.substr(0, message.size()), message);
    // Only the 10 characters of the line's label are compared, since the duration that follows
    // varies.
    EXPECT_EQ(text.substr(message.size(), 10), "Duration: ") << text;
}

}  // namespace

TEST(TemplateTrailClosestDeathTest, NoCountingVersionEndsTheProcessWithStatus1) {
    // The fast style forks the test process directly, so the child inherits the trail built in
    // this loop.
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::int32_t>> versions;
    };
    const std::vector<Case> cases = {
        {"empty trail", {}},
        {"two versions that never fired", {{1, -1}, {2, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateTrail trail;
        for (const auto& [segment, firing] : c.versions) trail.add(version(1, segment, firing));
        TempFolder folder;
        const std::string out = folder / "stdout.txt";
        // With no version to choose, closest_template prints the message to standard output and
        // exits with status 1 instead of throwing; the empty pattern accepts any stderr.
        EXPECT_EXIT(with_stdout_to(out, [&] { trail.closest_template(0); }), testing::ExitedWithCode(1), "");
        expect_direct_exit_output(read_file(out));
    }
}

// --- TemplateTrailMap ---

TEST(TemplateTrailMap, AddsByTemplateIdAndFindNeverInserts) {
    // Segment 2 of id 7 is added twice, and the later copy, with last firing 250, replaces the
    // first; the range spans segments 2 to 5.
    TemplateTrailMap map;
    map.add(version(7, 2, 200));
    map.add(version(3, 1, 100));
    map.add(version(7, 5, 500));
    map.add(version(7, 2, 250));

    ASSERT_EQ(map.trails_.size(), 2u);
    EXPECT_EQ(map.version_count(7), 2u);
    EXPECT_EQ(map.version_count(3), 1u);
    EXPECT_EQ(map.trails_.at(7).versions_.at(2).last_firing_, 250);
    EXPECT_EQ(map.trails_.at(7).segment_range_.first, 2);
    EXPECT_EQ(map.trails_.at(7).segment_range_.last, 5);

    // Looking up the unknown id 4 through find and version_count must leave trails_ at two
    // entries.
    EXPECT_EQ(map.find(4), nullptr);
    EXPECT_EQ(map.version_count(4), 0u);
    EXPECT_EQ(map.trails_.size(), 2u);
    EXPECT_EQ(map.find(3), &map.trails_.at(3));
    // For id 7 at time 260, segment 2 (fired at 250, 10 away) beats segment 5 (fired at 500, 240
    // away).
    EXPECT_EQ(&map.closest_template(7, 260), &map.trails_.at(7).versions_.at(2));
    EXPECT_EQ(map.count_, 1u);  // counted, created with the first reference
}

TEST(TemplateTrailMapDeathTest, AnIdWithoutATrailEndsTheProcessLikeAnEmptyTrail) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TemplateTrailMap map;
    map.add(version(7, 2, 200));
    TempFolder folder;
    const std::string out = folder / "stdout.txt";
    // An id with no trail takes the same exit path as an empty trail.
    EXPECT_EXIT(with_stdout_to(out, [&] { map.closest_template(8, 200); }), testing::ExitedWithCode(1), "");
    expect_direct_exit_output(read_file(out));
    EXPECT_EQ(map.trails_.size(), 1u);
}

// --- The ".trail" records ---

TEST(TrailRecord, HandBuiltTrailIsWrittenByteForByte) {
    TemplateTrailMap map;
    // Added out of segment order: the file still lists segment 4 first.
    map.add(fixture_segment_9());
    // Id 6 gets its own trail, which write must skip because only id 5 is selected.
    map.add(fixture_segment_4());
    MotorUnitTemplate other = fixture_segment_4();
    other.id_ = 6;
    map.add(other);

    // 33 fixed bytes, plus 8 for each of 2 interval pairs, plus 4 for each of 3 samples on 2
    // channels, gives 73 bytes.
    EXPECT_EQ(RECORD_SEGMENT_4.size(), 33u + 8 * 2 + 4 * 3 * 2);
    EXPECT_EQ(TrailRecord::encode(fixture_segment_4()), RECORD_SEGMENT_4);
    EXPECT_EQ(TrailRecord::encode(fixture_segment_9()), RECORD_SEGMENT_9);

    const auto file = written([&](std::FILE* f) {
        // write_header writes the value it is given; here 1 precedes the two records of id 5.
        TrailRecord::write_header(f, 1);
        map.write(f, {5});
    });
    EXPECT_EQ(file, concat({{0x01, 0x00, 0x00, 0x00}, RECORD_SEGMENT_4, RECORD_SEGMENT_9}));
}

TEST(TrailRecord, MapWritesSelectedVersionsInIdThenSegmentOrder) {
    TemplateTrailMap map;
    MotorUnitTemplate a4 = fixture_segment_4();
    MotorUnitTemplate a9 = fixture_segment_9();
    MotorUnitTemplate b4 = fixture_segment_4();
    b4.id_ = 2;
    b4.last_firing_ = 77;
    map.add(a9);
    map.add(b4);
    map.add(a4);
    const auto r_a4 = TrailRecord::encode(a4), r_a9 = TrailRecord::encode(a9), r_b4 = TrailRecord::encode(b4);

    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<std::uint8_t> expected;
    };
    // Ids are written in ascending order and each trail's versions in segment order, whatever the
    // order or repeats in the list; ids with no trail add nothing.
    const std::vector<Case> cases = {
        {"empty id list", {}, {}},
        {"ids without trails", {1, 3, 99}, {}},
        {"one id", {2}, r_b4},
        {"list order does not matter", {5, 2}, concat({r_b4, r_a4, r_a9})},
        {"repeated id writes each version once", {5, 5, 2, 5}, concat({r_b4, r_a4, r_a9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written([&](std::FILE* f) { map.write(f, c.ids); }), c.expected);
    }
}

TEST(TrailRecord, HeaderIsALittleEndianCount) {
    // 0x01020304 comes out as 04 03 02 01, least significant byte first.
    EXPECT_EQ(written([](std::FILE* f) { TrailRecord::write_header(f, 0x01020304u); }),
              (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
}

TEST(TrailRecord, WindowIsTheShapeWithUpTo256SamplesBeforeAnd255After) {
    struct Case {
        std::int32_t shape_first;
        std::int32_t shape_last;
        std::size_t length;
        std::uint32_t start;  // first waveform sample written
        std::uint32_t n;      // samples per channel
    };
    // The window starts at max(0, shape_first − 256) and ends, exclusive, at min(length,
    // shape_last + 256). E.g. shape 300..310 in 400 samples gives start 44 and end 400, so N =
    // 356.
    const std::vector<Case> cases = {
        {100, 120, 600, 0, 376},    // starts at 0, not at -156
        {300, 310, 400, 44, 356},   // cut at the waveform's end
        {256, 300, 1000, 0, 556},   // exactly 256 before
        {257, 300, 1000, 1, 555},   // one more: the window moves on
        {300, 343, 600, 44, 555},   // shape_last_ + 256 = 599 < 600: excluded end 599
        {300, 344, 600, 44, 556},   // shape_last_ + 256 = 600 is not below the length
        {0, 0, 1, 0, 1},            // one-sample waveform
        {0, 0, 0, 0, 0},            // no samples at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shape [" << c.shape_first << ", " << c.shape_last << "] length "
                                        << c.length);
        const MotorUnitTemplate t = indexed_template(c.shape_first, c.shape_last, c.length);
        const std::vector<std::uint8_t> r = TrailRecord::encode(t);
        ASSERT_EQ(r.size(), 33u + 4u * c.n * 2u);
        EXPECT_EQ(u32_at(r, 21), 2u);
        EXPECT_EQ(u32_at(r, 25), 0u);
        EXPECT_EQ(u32_at(r, 29), c.n);
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (std::uint32_t k = 0; k < c.n; ++k) {
                // Sample k of channel ch comes from waveform index start + k, so it reads 1000·ch
                // + start + k, and channel ch's block begins at byte 33 + 4·ch·N.
                const float expected = static_cast<float>(1000.0 * ch + (c.start + k));
                ASSERT_EQ(f32_at(r, 33 + 4 * (ch * c.n + k)), expected) << "channel " << ch << " sample " << k;
            }
        }
    }
}

TEST(TrailRecord, DefaultTemplateWritesAnEmptyRecord) {
    MotorUnitTemplate t;
    t.waveform_.clear();
    t.support_intervals_.clear();
    // A template with no waveform and no intervals still writes all 33 fixed bytes, with zero
    // counts and an updated byte of 0.
    const std::vector<std::uint8_t> r = TrailRecord::encode(t);
    ASSERT_EQ(r.size(), 33u);
    EXPECT_EQ(u32_at(r, 0), 0xFFFFFFFFu);  // id -1
    EXPECT_EQ(u32_at(r, 8), 0xFFFFFFFFu);  // last firing -1
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(u32_at(r, 21), 0u);
    EXPECT_EQ(u32_at(r, 25), 0u);
    EXPECT_EQ(u32_at(r, 29), 0u);
}

TEST(TrailRecord, BadTemplatesThrowAndLeaveEarlierRecordsAlone) {
    struct Case {
        const char* name;
        void (*spoil)(MotorUnitTemplate&);
        bool (*thrown)(const Exception&);
    };
    // Each case breaks one rule that encoding checks: a support interval marked empty, channels of
    // unequal length, a shape window past the waveform's end, or shape bounds at the int32 limits.
    const std::vector<Case> cases = {
        {"empty support interval",
         [](MotorUnitTemplate& t) { t.support_intervals_[1].empty = true; },
         [](const Exception& e) { return dynamic_cast<const EmptyIntervalEx*>(&e) != nullptr; }},
        {"ragged waveform",
         [](MotorUnitTemplate& t) { t.waveform_[1].pop_back(); },
         [](const Exception& e) { return dynamic_cast<const LengthMismatchEx*>(&e) != nullptr; }},
        {"shape beyond the waveform",
         [](MotorUnitTemplate& t) {
             t.shape_first_ = 400;
             t.shape_last_ = 410;
         },
         [](const Exception& e) { return dynamic_cast<const OutOfRangeEx*>(&e) != nullptr; }},
        {"shape bounds at the int32 limits",
         [](MotorUnitTemplate& t) {
             t.shape_first_ = INT32_MAX;
             t.shape_last_ = INT32_MIN;
         },
         [](const Exception& e) { return dynamic_cast<const OutOfRangeEx*>(&e) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MotorUnitTemplate bad = fixture_segment_4();
        c.spoil(bad);
        bool caught = false;
        // The good segment-9 record is written first; the file matching it exactly shows that no
        // byte of the bad record reached the file before the throw.
        const auto file = written([&](std::FILE* f) {
            TrailRecord::write(f, fixture_segment_9());
            try {
                TrailRecord::write(f, bad);
            } catch (const Exception& e) {
                // caught is set only when the exception has the expected dynamic type, so a throw
                // of the wrong kind fails the case.
                caught = c.thrown(e);
            }
        });
        EXPECT_TRUE(caught);
        EXPECT_EQ(file, RECORD_SEGMENT_9);
    }
}
