// The correlations step on a small run context: the template trail file, the
// trail check, the template correlations and the surface scan, with and
// without "IDSes__.dat", without templates, and with a trail file that
// cannot be written.
#include "interpretation/get_correlations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/surface_analyzer.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "model/track.h"
#include "processing/templates/template_trail.h"
#include "signal/data_segment.h"
#include "signal/recording_data.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/scan_test_support.h"
#include "support/test_support.h"
#include "support/track_building_test_support.h"
#include "support/working_folder.h"

namespace fs = std::filesystem;

namespace {

using MCS = MultiChannelSignal;
using track_test::is_ending_trace;

// The function-local static gives the whole suite one parameter set, loaded in SetUpTestSuite and
// unloaded in TearDownTestSuite; each test works on its own copy taken in SetUp, so changes made
// by one test do not reach another.
SuiteParameterSet& suite_parameters() {
    static SuiteParameterSet parameters;
    return parameters;
}

// A run context as the correlations step finds it: the example parameters,
// a recording of noise at 50 kHz with three units' waveforms laid in, their
// templates, two active segments (so two stored versions pass), template
// trails (units 3 and 5 with two versions, 8 with one) and two candidate
// units: one updating templates 3 and 8, first firing at 300, one updating
// 5, first firing at 100. Freed when it goes.
class Context {
public:
    // Setting with_templates to false leaves templates_ empty while the trails still get every
    // version; setting with_units to false adds no candidate unit. Tests use these to reach the
    // step's empty-count and no-template paths.
    explicit Context(const RefPtr<ParameterSet>& parameters, bool with_templates = true, bool with_units = true)
        : parameters_(parameters) {
        // kb_ holds a raw pointer into parameters_, which stays alive because the Context keeps
        // the RefPtr for its whole life.
        kb_.parameters_ = parameters_.get();
        kb_.run_tag_ = 1;
        // A fixed seed makes the noise and waveforms, and so the scan, the same in every Context;
        // the test that compares two contexts relies on this.
        std::mt19937 gen(33u);
        auto* recording = new RecordingData();
        recording->upsampled_ = scan_test::noise(gen, 2, 4000, 0.5);
        kb_.recording_ = recording;
        kb_.template_trails_ = new TemplateTrailMap();
        // The index argument is the vector's size before the push, so the segments starting at 0
        // and 60000 get indices 0 and 1.
        for (const int start : {0, 60000})
            kb_.active_segments_.push_back(
                new DataSegment(MCS{{0.0}, {0.0}}, start, static_cast<int>(kb_.active_segments_.size()), 1.0, 2));
        const std::map<int, double> peaks = {{3, 60.0}, {5, 40.0}, {8, 30.0}};
        // Units are laid in id order from the map: 3 at 100, 1100 and 2100; 5 at 250, 1250 and
        // 2250; 8 at 400, 1400 and 2400.
        int at = 100;
        for (const auto& [id, peak] : peaks) {
            const MCS w = scan_test::waveform(gen, 2, 40, peak);
            for (int k = 0; k < 3; ++k) scan_test::lay(recording->upsampled_, w, at + 1000 * k, 1.0);
            at += 150;
            MotorUnitTemplate t = scan_test::unit(id, w);
            t.waveform_ = w;
            t.shape_first_ = 0;
            t.shape_last_ = 39;
            // The shape spans all 40 samples of the waveform, with one support interval for each
            // of its two channels.
            t.support_intervals_ = {{0, 39, false}, {0, 39, false}};
            if (with_templates) kb_.templates_[id] = t;
            // Unit 8 gets a version for segment 0 only, while units 3 and 5 get one for each of
            // segments 0 and 1; the same t is re-added with only segment_ changed.
            for (int segment = 0; segment < (id == 8 ? 1 : 2); ++segment) {
                t.segment_ = segment;
                kb_.template_trails_->add(t);
            }
        }
        if (with_units) {
            // The detections are at 300, 350 and 400, updating templates 3, 3 and 8.
            add_unit({3, 3, 8}, 300);
            add_unit({5}, 100);
        }
    }

    // The candidate units were created with new and are deleted; the segments and trail map are
    // released through their reference counts; the recording is deleted. kb_ is destroyed after
    // this body, while still holding the now-freed pointers.
    ~Context() {
        for (auto& [id, unit] : kb_.candidate_units_) delete unit;
        for (DataSegment* s : kb_.active_segments_) s->release();
        kb_.template_trails_->release();
        delete kb_.recording_;
    }

    // Copying is disabled because the destructor frees the raw pointers in kb_; a copy would free
    // them a second time.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    KnowledgeBase& kb() { return kb_; }

private:
    // A unit of the run whose firings update these templates (class 0), one
    // millisecond apart from `first_time` on.
    void add_unit(const std::vector<int>& ids, int first_time) {
        auto* unit = new CandidateUnit();
        unit->run_tag_ = kb_.run_tag_;
        int time = first_time;
        for (const int id : ids) {
            auto* d = new Detection();
            d->initial_unit_id = id;
            d->unit_id = id;
            d->class_code = 0;
            d->time = time;
            time += 50;
            unit->track_.add(d);
            // This drops the reference taken by new, so the detection is left to the reference the
            // track holds.
            d->release();
        }
        // These units are deleted in the destructor.
        kb_.candidate_units_[unit->id_] = unit;
    }

    RefPtr<ParameterSet> parameters_;
    KnowledgeBase kb_;
};

// One run of the step: its captured stdout and stderr, and whether the step reported the trail
// file as written.
struct Outcome {
    std::string out;
    std::string err;
    bool trail_written = false;
};

class GetCorrelationsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { suite_parameters().load(source_path("examples/params.xml")); }
    static void TearDownTestSuite() { suite_parameters().unload(); }

    void SetUp() override {
        // saved_ is emplaced before TRAIL_FILE_NAME changes, and TearDown resets it last, after
        // leaving the folder, so the values are restored in the reverse order they were changed.
        saved_.emplace();
        in_folder_.emplace(dir_.path());
        // This name is relative to the folder just entered, so each test's trail lands at
        // dir_/rec.1.trail.
        TRAIL_FILE_NAME = "rec.1.trail";
        parameters_ = suite_parameters().copy();
    }

    void TearDown() override {
        in_folder_.reset();
        saved_.reset();
    }

    // The step on the context, its console captured.
    Outcome run(Context& context) {
        // The global RUN_CONTEXT and the step's own pointer both refer to the same knowledge base.
        RUN_CONTEXT = &context.kb();
        GetCorrelations step(&context.kb());
        Outcome o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Only action runs between capture and collection; the no-template test captures on its
        // own because action throws there.
        step.action();
        o.err = testing::internal::GetCapturedStderr();
        o.out = testing::internal::GetCapturedStdout();
        // This is read after action because it reports how the write went.
        o.trail_written = step.trail_written();
        return o;
    }

    TempFolder dir_;
    RefPtr<ParameterSet> parameters_;

private:
    std::optional<SavedProcessValues> saved_;
    std::optional<InFolder> in_folder_;
};

std::vector<std::string> lines(const std::string& text) { return lines_of(text); }

// Only direct entries are counted, so the contents of a folder at the trail's name add nothing.
std::size_t folder_entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

bool same_candidates(const KnowledgeBase& a, const KnowledgeBase& b) {
    if (a.stored_candidates_.size() != b.stored_candidates_.size()) return false;
    for (const auto& [unit, records] : a.stored_candidates_) {
        const auto other = b.stored_candidates_.find(unit);
        if (other == b.stored_candidates_.end() || other->second.size() != records.size()) return false;
        // Both maps are ordered by key, so walking them in step pairs records at the same
        // positions once the sizes agree.
        for (auto x = records.begin(), y = other->second.begin(); x != records.end(); ++x, ++y)
            if (x->first != y->first || !scan_test::same_record(x->second, y->second)) return false;
    }
    return true;
}

TEST_F(GetCorrelationsTest, WritesTheTrailKeepsTheTemplatesAndScansTheRecording) {
    Context context(parameters_);
    const Outcome o = run(context);
    KnowledgeBase& kb = context.kb();
    EXPECT_TRUE(o.trail_written);
    EXPECT_EQ(o.err, "");

    // The count of ids 5, 3 and 8, then the five stored versions (two of 3,
    // two of 5, one of 8), each of 33 + 8 * 2 + 4 * 40 * 2 bytes.
    const std::string trail = read_file(dir_ / "rec.1.trail");
    // Each record is 33 + 16 + 320 = 369 bytes, so five records after the 4-byte count make 1849
    // bytes.
    ASSERT_EQ(trail.size(), 4u + 5 * 369);
    EXPECT_EQ(trail.substr(0, 4), std::string("\x03\0\0\0", 4));

    // The trail check, unit by unit, then the trace line.
    const std::string head = "contraction is approximately 1.7 s\nMAP min updates: 2\n";
    const std::string check = head + "ZUK# 3 has 2 instances in Template Trail.\tPASS!\n" + head +
                              "ZUK# 8 has 1 instances in Template Trail.\tinsufficient occurrences.\n" + head +
                              "ZUK# 5 has 2 instances in Template Trail.\tPASS!\n";
    ASSERT_EQ(o.out.substr(0, check.size()), check);
    EXPECT_TRUE(is_ending_trace(o.out.substr(check.size()), "\t\t", "GetCorrelations", "GetCorrelations::action"))
        << o.out;

    // Unit {3, 3, 8} keeps only 3: the duplicate collapses into the set, and 8 is left out after
    // the check found it insufficient.
    EXPECT_EQ(kb.surface_records_, (std::vector<std::set<std::int32_t>>{{3}, {5}}));
    EXPECT_EQ(kb.pair_similarity_.size(), 2u);
    EXPECT_EQ(kb.template_lags_.size(), 2u);
    EXPECT_EQ(kb.cross_probabilities_.size(), 2u);

    // The scan is that of the surface analysis on the recording, the
    // templates and the kept units, stored for both kept units.
    KnowledgeBase alone;
    // The analyzer's constructor runs the scan into a fresh knowledge base, given the same
    // recording, templates and kept sets; its stored candidates are the reference the step must
    // reproduce.
    SurfaceAnalyzer(&alone, kb.recording_->upsampled_, kb.templates_, {}, {{3}, {5}});
    EXPECT_EQ(kb.stored_candidates_.size(), 2u);
    EXPECT_TRUE(same_candidates(kb, alone));
}

TEST_F(GetCorrelationsTest, CandidateFileInTheFolderSkipsTheScan) {
    // An empty IDSes__.dat in the working folder is enough to skip the scan. The trail file,
    // surface records and similarities are still produced, and even with no templates the step
    // ends normally.
    write_file(dir_ / "IDSes__.dat", "");
    struct Case {
        const char* name;
        bool templates;
        bool units;
    };
    const Case cases[] = {{"with templates", true, true}, {"without any template", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context context(parameters_, c.templates, c.units);
        Outcome o;
        ASSERT_NO_THROW(o = run(context));
        KnowledgeBase& kb = context.kb();
        EXPECT_TRUE(o.trail_written);
        EXPECT_TRUE(kb.stored_candidates_.empty());
        EXPECT_EQ(kb.surface_records_.size(), c.units ? 2u : 0u);
        EXPECT_EQ(kb.pair_similarity_.size(), c.units ? 2u : 0u);
        // The first count byte is 3 with units and 0 without, although the trails hold the same
        // three ids in both cases.
        const std::string count = std::string(1, c.units ? '\x03' : '\0') + std::string(3, '\0');
        EXPECT_EQ(read_file(dir_ / "rec.1.trail").substr(0, 4), count);
        const std::vector<std::string> out = lines(o.out);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(is_ending_trace(out.back() + "\n", "\t\t", "GetCorrelations", "GetCorrelations::action"));
    }
}

TEST_F(GetCorrelationsTest, NoTemplateForTheScanEndsTheStepAfterTheTrailFile) {
    // Here there is no IDSes__.dat and no template, so action throws NoMotorUnitFoundEx after
    // writing a trail holding only a zero count, and before printing its trace line.
    Context context(parameters_, false, false);
    RUN_CONTEXT = &context.kb();
    GetCorrelations step(&context.kb());
    testing::internal::CaptureStdout();
    EXPECT_THROW(step.action(), NoMotorUnitFoundEx);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Ending function"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir_ / "rec.1.trail"), std::string(4, '\0'));
    EXPECT_TRUE(step.trail_written());
}

TEST_F(GetCorrelationsTest, UnwritableTrailFileLeavesTheSameRunContext) {
    Context writable(parameters_);
    // The first run writes normally and gives the reference results; its file is then removed so
    // each case can put an obstacle at that path.
    ASSERT_TRUE(run(writable).trail_written);
    fs::remove(dir_ / "rec.1.trail");

    struct Case {
        const char* name;
        bool folder;  // a folder of the trail's name, else a link to a full device
        std::string reason_start;
    };
    const Case cases[] = {{"a folder of that name", true, "cannot rename rec.1.trail.tmp1 into place: "},
                          {"a full device", false, "write error: No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) {
            fs::create_directory(dir_ / "rec.1.trail");
            // The keep file makes the folder non-empty; the expected message shows the write went
            // to rec.1.trail.tmp1 and failed at the rename.
            write_file(dir_ / "rec.1.trail/keep", "k");
        } else {
            // Through a link to /dev/full the write itself fails, so the message names the write
            // error instead of the rename.
            fs::create_symlink("/dev/full", dir_ / "rec.1.trail");
        }
        Context context(parameters_);
        const Outcome o = run(context);
        EXPECT_FALSE(o.trail_written);
        // rfind at position 0 tests for a prefix, since the message ends with a system reason.
        EXPECT_EQ(o.err.rfind("Cannot write the template trail file rec.1.trail: " + c.reason_start, 0), 0u) << o.err;
        EXPECT_EQ(lines(o.err).size(), 1u);
        EXPECT_FALSE(fs::is_regular_file(dir_ / "rec.1.trail"));
        // The obstacle is the only entry left in the folder, so no temporary file remains after
        // the failure.
        EXPECT_EQ(folder_entries(dir_.path()), 1u);
        // The step went on to its end.
        EXPECT_TRUE(is_ending_trace(lines(o.out).back() + "\n", "\t\t", "GetCorrelations", "GetCorrelations::action"));

        const KnowledgeBase& a = writable.kb();
        const KnowledgeBase& b = context.kb();
        // A failed trail write changes nothing else: every result matches the run that wrote its
        // file.
        EXPECT_EQ(b.surface_records_, a.surface_records_);
        EXPECT_EQ(b.template_lags_, a.template_lags_);
        EXPECT_EQ(b.pair_similarity_, a.pair_similarity_);
        EXPECT_EQ(b.cross_probabilities_, a.cross_probabilities_);
        EXPECT_FALSE(b.stored_candidates_.empty());
        EXPECT_TRUE(same_candidates(a, b));
        // remove_all clears the folder or the link, but not /dev/full, before the next case.
        fs::remove_all(dir_ / "rec.1.trail");
    }
}

// Unlike the cross probability generator, this step throws in its constructor when given nullptr.
TEST(GetCorrelations, NeedsARunContext) { EXPECT_THROW(GetCorrelations(nullptr), NullPointerEx); }

}  // namespace
