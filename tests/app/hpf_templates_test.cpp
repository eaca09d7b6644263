// The same synthetic recording written as "raw" and as "hpf" at 20000
// samples per second goes through data loading, the segment lists and both
// passes over the segments in-process to the same recording, the same active
// segments and the same templates, sample for sample and bit for bit. The
// program runs of the two formats compare consoles and output files; this
// test looks at what the passes built, which no output holds whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "processing/tracking/acceptance_region_evaluator.h"
#include "processing/tracking/front_end.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "signal/recording_data.h"
#include "support/in_process_run.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// What a run on one data file built, copied out of its run context before
// the run ends.
struct SegmentCopy {
    std::int32_t start, number, length;
    double threshold;
    MultiChannelSignal samples;
};

struct Outcome {
    std::string console;
    MultiChannelSignal recording;  // the channels as read
    std::vector<SegmentCopy> segments;
    std::map<std::int32_t, MotorUnitTemplate> templates;
    std::int32_t next_template_id = -1;
    std::int32_t next_run_id = -1;
};

class HpfTemplates : public InProcessRunTest {
protected:
    // Loads the data file, cuts its segments and runs the calibration and
    // the main pass, in a run of its own (the id counters, the channel count,
    // the noise maps and the run context start afresh), then ends the run.
    Outcome run_on(const std::string& data_path) {
        start_run(data_path);
        Outcome o;
        o.console = captured_stdout([&] {
            RUN_CONTEXT->parameters_ = new ParameterSet();
            LoadData().action();
            GetSegments().action();
            AcceptanceRegionEvaluator(RUN_CONTEXT).process();
            FrontEnd(RUN_CONTEXT->parameters_, RUN_CONTEXT).process();
        });
        const KnowledgeBase& kb = *RUN_CONTEXT;
        o.recording = kb.recording_->raw_;
        for (const DataSegment* s : kb.active_segments_)
            o.segments.push_back({s->start_, s->number_, s->length(), s->threshold_, s->get_data()});
        o.templates = kb.templates_;  // templates are plain values: deep copies
        o.next_template_id = NEXT_TEMPLATE_ID;
        o.next_run_id = NEXT_RUN_ID;
        end_run();
        return o;
    }
};

void expect_same_template(const MotorUnitTemplate& hpf, const MotorUnitTemplate& raw) {
    EXPECT_EQ(hpf.id_, raw.id_);
    EXPECT_EQ(hpf.segment_, raw.segment_);
    EXPECT_EQ(hpf.waveform_, raw.waveform_);
    EXPECT_EQ(hpf.shape_, raw.shape_);
    EXPECT_EQ(hpf.short_template_, raw.short_template_);
    EXPECT_EQ(hpf.long_template_, raw.long_template_);
    EXPECT_EQ(hpf.core_template_, raw.core_template_);
    EXPECT_EQ(hpf.shape_first_, raw.shape_first_);
    EXPECT_EQ(hpf.shape_last_, raw.shape_last_);
    EXPECT_EQ(hpf.long_first_, raw.long_first_);
    EXPECT_EQ(hpf.long_last_, raw.long_last_);
    ASSERT_EQ(hpf.support_intervals_.size(), raw.support_intervals_.size());
    for (std::size_t c = 0; c < raw.support_intervals_.size(); ++c) {
        EXPECT_EQ(hpf.support_intervals_[c].first, raw.support_intervals_[c].first) << "channel " << c;
        EXPECT_EQ(hpf.support_intervals_[c].last, raw.support_intervals_[c].last) << "channel " << c;
        EXPECT_EQ(hpf.support_intervals_[c].empty, raw.support_intervals_[c].empty) << "channel " << c;
    }
    EXPECT_EQ(hpf.waveform_abs_peaks_, raw.waveform_abs_peaks_);
    EXPECT_EQ(hpf.shape_abs_peaks_, raw.shape_abs_peaks_);
    EXPECT_EQ(hpf.peak_index_, raw.peak_index_);
    EXPECT_EQ(hpf.peak_channel_, raw.peak_channel_);
    EXPECT_EQ(hpf.peak_value_, raw.peak_value_);
    EXPECT_EQ(hpf.peak_number_, raw.peak_number_);
    EXPECT_EQ(hpf.scale_, raw.scale_);
    EXPECT_EQ(hpf.fit_error_, raw.fit_error_);
    EXPECT_EQ(hpf.shape_energy_, raw.shape_energy_);
    EXPECT_EQ(hpf.short_energy_, raw.short_energy_);
    EXPECT_EQ(hpf.firing_count_, raw.firing_count_);
    EXPECT_EQ(hpf.last_firing_, raw.last_firing_);
    EXPECT_EQ(hpf.mean_ipi_, raw.mean_ipi_);
    EXPECT_EQ(hpf.var_ipi_, raw.var_ipi_);
    EXPECT_EQ(hpf.hazard_disabled_, raw.hazard_disabled_);
    EXPECT_EQ(hpf.ipi_segments_, raw.ipi_segments_);
    EXPECT_EQ(hpf.shape_segments_, raw.shape_segments_);
    EXPECT_EQ(hpf.skipped_updates_, raw.skipped_updates_);
}

TEST_F(HpfTemplates, SameRecordingAsRawAndAsHpfGivesTheSameSegmentsAndTemplates) {
    const std::vector<std::string> recording = {"--seconds", "3", "--seed", "5"};
    std::vector<std::string> raw_options = {"--format", "raw"}, hpf_options = {"--format", "hpf"};
    raw_options.insert(raw_options.end(), recording.begin(), recording.end());
    hpf_options.insert(hpf_options.end(), recording.begin(), recording.end());
    ASSERT_NO_FATAL_FAILURE(write_synthetic(dir_ / "rec.raw", raw_options));
    ASSERT_NO_FATAL_FAILURE(write_synthetic(dir_ / "rec.hpf", hpf_options));
    write_file(param_path_, read_file(source_path("examples/params.xml")));

    const Outcome raw = run_on(dir_ / "rec.raw");
    const Outcome hpf = run_on(dir_ / "rec.hpf");

    // Each run read its own file through its own reader: only the raw reader
    // reports the size of what it read.
    EXPECT_NE(raw.console.find(" data size  4 data length 60000\n"), std::string::npos) << raw.console;
    EXPECT_EQ(hpf.console.find(" data size"), std::string::npos) << hpf.console;

    // The same recording, the same active segments.
    ASSERT_EQ(raw.recording.size(), 4u);
    EXPECT_EQ(raw.recording[0].size(), 60000u);
    EXPECT_TRUE(hpf.recording == raw.recording);
    ASSERT_FALSE(raw.segments.empty());
    ASSERT_EQ(hpf.segments.size(), raw.segments.size());
    for (std::size_t k = 0; k < raw.segments.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "active segment " << k);
        EXPECT_EQ(hpf.segments[k].start, raw.segments[k].start);
        EXPECT_EQ(hpf.segments[k].number, raw.segments[k].number);
        EXPECT_EQ(hpf.segments[k].length, raw.segments[k].length);
        EXPECT_EQ(hpf.segments[k].threshold, raw.segments[k].threshold);
        EXPECT_TRUE(hpf.segments[k].samples == raw.segments[k].samples);
    }

    // The same templates: the main pass numbered them from 0 in both runs,
    // and at least one of them was updated on a later firing, so that the
    // firing counts, last firings and interval statistics are compared after
    // an update too.
    ASSERT_FALSE(raw.templates.empty());
    EXPECT_EQ(hpf.next_template_id, raw.next_template_id);
    EXPECT_EQ(raw.next_template_id, static_cast<std::int32_t>(raw.templates.size()));
    EXPECT_EQ(hpf.next_run_id, 2);
    EXPECT_EQ(raw.next_run_id, 2);
    std::set<std::int32_t> raw_ids, hpf_ids;
    for (const auto& [id, t] : raw.templates) raw_ids.insert(id);
    for (const auto& [id, t] : hpf.templates) hpf_ids.insert(id);
    ASSERT_EQ(hpf_ids, raw_ids);
    int updated = 0;
    for (const auto& [id, t] : raw.templates) {
        SCOPED_TRACE(testing::Message() << "template " << id);
        EXPECT_EQ(t.id_, id);
        updated += t.firing_count_ > 1 ? 1 : 0;
        expect_same_template(hpf.templates.at(id), t);
    }
    EXPECT_GT(updated, 0);
}

}  // namespace
