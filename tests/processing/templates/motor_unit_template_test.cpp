/*
 * Checks how MotorUnitTemplate is built, copied and configured. The tests cover the default state,
 * construction from a DataSegment, the global NEXT_TEMPLATE_ID counter, deep copies,
 * assign_kept_copy, and the refusal of bad segments. The tests share the globals CHANNEL_COUNT,
 * NEXT_TEMPLATE_ID and TEMPLATE_PARAMETERS. They expect NEXT_TEMPLATE_ID to be 0 when each test
 * begins, and some reset it themselves. The parameter tests write XML parameter files, load them
 * into a ParameterSet and copy them into TEMPLATE_PARAMETERS through set_template_parameters
 * before any template is built.
 */
#include "processing/templates/motor_unit_template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "signal/data_segment.h"
#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/template_test_support.h"

namespace {

using template_test::columns;
using template_test::unit_samples;

// Adds nothing to UnitTemplateTest and serves as the base of TemplateParameterFileTest below.
class TemplateTest : public template_test::UnitTemplateTest {};

// Compares every listed field one by one and tags each failure with name, so a mismatch shows
// which case and which field differ. Support intervals are compared by their first, last and empty
// members.
void expect_same_template(const MotorUnitTemplate& a, const MotorUnitTemplate& b, const std::string& name) {
    EXPECT_EQ(a.peak_number_, b.peak_number_) << name;
    EXPECT_EQ(a.updated_, b.updated_) << name;
    EXPECT_EQ(a.id_, b.id_) << name;
    EXPECT_EQ(a.scale_, b.scale_) << name;
    EXPECT_EQ(a.fit_error_, b.fit_error_) << name;
    EXPECT_EQ(a.last_firing_, b.last_firing_) << name;
    EXPECT_EQ(a.segment_, b.segment_) << name;
    EXPECT_EQ(a.short_template_, b.short_template_) << name;
    // ASSERT_EQ returns from this void helper on a size mismatch, so the loop below never indexes
    // past the shorter vector.
    ASSERT_EQ(a.support_intervals_.size(), b.support_intervals_.size()) << name;
    for (std::size_t c = 0; c < a.support_intervals_.size(); ++c) {
        EXPECT_EQ(a.support_intervals_[c].first, b.support_intervals_[c].first) << name;
        EXPECT_EQ(a.support_intervals_[c].last, b.support_intervals_[c].last) << name;
        EXPECT_EQ(a.support_intervals_[c].empty, b.support_intervals_[c].empty) << name;
    }
    EXPECT_EQ(a.short_energy_, b.short_energy_) << name;
    EXPECT_EQ(a.shape_, b.shape_) << name;
    EXPECT_EQ(a.long_template_, b.long_template_) << name;
    EXPECT_EQ(a.skipped_updates_, b.skipped_updates_) << name;
    EXPECT_EQ(a.core_template_, b.core_template_) << name;
    EXPECT_EQ(a.shape_first_, b.shape_first_) << name;
    EXPECT_EQ(a.shape_last_, b.shape_last_) << name;
    EXPECT_EQ(a.long_first_, b.long_first_) << name;
    EXPECT_EQ(a.long_last_, b.long_last_) << name;
    EXPECT_EQ(a.waveform_, b.waveform_) << name;
    EXPECT_EQ(a.peak_index_, b.peak_index_) << name;
    EXPECT_EQ(a.peak_value_, b.peak_value_) << name;
    EXPECT_EQ(a.peak_channel_, b.peak_channel_) << name;
    EXPECT_EQ(a.waveform_abs_peaks_, b.waveform_abs_peaks_) << name;
    EXPECT_EQ(a.waveform_max_indices_, b.waveform_max_indices_) << name;
    EXPECT_EQ(a.waveform_min_indices_, b.waveform_min_indices_) << name;
    EXPECT_EQ(a.shape_abs_peaks_, b.shape_abs_peaks_) << name;
    EXPECT_EQ(a.shape_max_indices_, b.shape_max_indices_) << name;
    EXPECT_EQ(a.shape_min_indices_, b.shape_min_indices_) << name;
    EXPECT_EQ(a.shape_energy_, b.shape_energy_) << name;
    EXPECT_EQ(a.mean_ipi_, b.mean_ipi_) << name;
    EXPECT_EQ(a.var_ipi_, b.var_ipi_) << name;
    EXPECT_EQ(a.shape_segments_, b.shape_segments_) << name;
    EXPECT_EQ(a.ipi_segments_, b.ipi_segments_) << name;
    EXPECT_EQ(a.firing_count_, b.firing_count_) << name;
    EXPECT_EQ(a.hazard_disabled_, b.hazard_disabled_) << name;
}

TEST_F(TemplateTest, DefaultTemplate) {
    // The default template sizes its shape index vectors from CHANNEL_COUNT, which is why it is
    // set first; that gives the three zeros below, while the waveform-derived vectors stay empty.
    CHANNEL_COUNT = 3;
    const MotorUnitTemplate t;
    EXPECT_EQ(t.id_, -1);
    EXPECT_EQ(t.last_firing_, -1);
    EXPECT_EQ(t.short_energy_, -1.0);
    EXPECT_EQ(t.shape_energy_, -1.0);
    EXPECT_TRUE(t.hazard_disabled_);
    EXPECT_FALSE(t.updated_);
    EXPECT_EQ(t.firing_count_, 0);
    EXPECT_EQ(t.scale_, 0.0);
    EXPECT_EQ(t.mean_ipi_, 0.05);
    EXPECT_EQ(t.var_ipi_, 0.0004);
    EXPECT_EQ(t.shape_abs_peaks_, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(t.shape_max_indices_, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(t.shape_min_indices_, (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_TRUE(t.waveform_abs_peaks_.empty());
    EXPECT_TRUE(t.waveform_.empty());
    EXPECT_TRUE(t.shape_.empty());
    EXPECT_TRUE(t.support_intervals_.empty());
    EXPECT_TRUE(t.shape_segments_.empty());
    EXPECT_EQ(NEXT_TEMPLATE_ID, 0);  // a default template takes no id
}

// Start 1000 and segment index 7 are chosen so that the absolute firing time and the segment sets
// can be told apart from the peak index.
TEST_F(TemplateTest, BuiltFromASegment) {
    const MultiChannelSignal x = unit_samples();
    const DataSegment segment(x, 1000, 7);
    const MotorUnitTemplate t(segment);

    EXPECT_EQ(t.id_, 0);
    EXPECT_EQ(NEXT_TEMPLATE_ID, 1);
    EXPECT_FALSE(t.updated_);
    EXPECT_EQ(t.scale_, 1.0);
    EXPECT_EQ(t.fit_error_, 0.0);
    EXPECT_EQ(t.segment_, 7);
    EXPECT_EQ(t.firing_count_, 1);
    EXPECT_FALSE(t.hazard_disabled_);
    EXPECT_EQ(t.mean_ipi_, 0.05);
    EXPECT_EQ(t.var_ipi_, 0.0004);
    EXPECT_EQ(t.shape_segments_, (std::set<int>{7}));
    EXPECT_EQ(t.ipi_segments_, (std::set<int>{7}));
    EXPECT_EQ(t.peak_index_, 10);
    EXPECT_EQ(t.peak_channel_, 0);
    EXPECT_EQ(t.peak_value_, 9.0);
    // 1010 is the segment start 1000 plus the peak index 10.
    EXPECT_EQ(t.last_firing_, 1010);
    EXPECT_EQ(t.waveform_, x);
    EXPECT_EQ(t.waveform_abs_peaks_, (std::vector<std::int32_t>{10, 11}));
    EXPECT_EQ(t.waveform_max_indices_, (std::vector<std::int32_t>{9, 10}));
    EXPECT_EQ(t.waveform_min_indices_, (std::vector<std::int32_t>{10, 11}));

    // Active span (limits 0.9 and 1.3, quiet runs of 2, extra 1): [4, 15],
    // 12 samples; the limit 2W + 1 = 11 drops the first column (both end
    // columns are zero).
    const MultiChannelSignal shape = columns(x, 5, 15);
    EXPECT_EQ(t.shape_, shape);
    EXPECT_EQ(t.shape_first_, 5);
    EXPECT_EQ(t.shape_last_, 15);
    // These indices are relative to the shape: the waveform peaks 10 and 11 minus shape_first_ 5
    // give 5 and 6, and the maxima 9 and 10 give 4 and 5.
    EXPECT_EQ(t.shape_abs_peaks_, (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(t.shape_max_indices_, (std::vector<std::int32_t>{4, 5}));
    EXPECT_EQ(t.shape_min_indices_, (std::vector<std::int32_t>{5, 6}));

    // Threshold 4.5, tail 1: each channel keeps its core [p - 1, p].
    ASSERT_EQ(t.support_intervals_.size(), 2u);
    EXPECT_EQ(t.support_intervals_[0].first, 4);
    EXPECT_EQ(t.support_intervals_[0].last, 5);
    EXPECT_EQ(t.support_intervals_[1].first, 5);
    EXPECT_EQ(t.support_intervals_[1].last, 6);
    // Channel 0's short template holds shape samples 4 and 5, and channel 1's holds samples 5 and
    // 6, matching the support intervals above.
    EXPECT_EQ(t.short_template_, (MultiChannelSignal{{4, -9}, {5, -6}}));
    // The sum of squares over all short-template samples: 4² + 9² + 5² + 6² = 158.
    EXPECT_EQ(t.short_energy_, 16.0 + 81.0 + 25.0 + 36.0);
    // The sum of squares of the nonzero shape samples, per channel: 102 on channel 0 plus 76 on
    // channel 1 gives 178.
    EXPECT_EQ(t.shape_energy_, (1.0 + 16.0 + 81.0 + 4.0) + (1.0 + 4.0 + 9.0 + 25.0 + 36.0 + 1.0));

    // Here the long template covers the whole 20-sample waveform, 0 to 19, and the core template
    // equals the shape.
    EXPECT_EQ(t.long_template_, x);
    EXPECT_EQ(t.long_first_, 0);
    EXPECT_EQ(t.long_last_, 19);
    EXPECT_EQ(t.core_template_, shape);
}

TEST_F(TemplateTest, IdsCountUpAndStartAgainAfterAReset) {
    const DataSegment segment(unit_samples(), 0, 1);
    std::vector<std::int32_t> ids;
    // Each temporary takes an id when it is built, and destroying it does not give the id back.
    for (int i = 0; i < 3; ++i) ids.push_back(MotorUnitTemplate(segment).id_);
    NEXT_TEMPLATE_ID = 0;  // the clean-up after the calibration pass
    ids.push_back(MotorUnitTemplate(segment).id_);
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(NEXT_TEMPLATE_ID, 1);
}

TEST_F(TemplateTest, CopiesAreDeepAndTakeNoId) {
    const DataSegment segment(unit_samples(), 0, 1);
    const MotorUnitTemplate source(segment);
    // A snapshot taken before any copy is changed; it is the reference the source must still equal
    // at the end.
    const MotorUnitTemplate pristine = source;

    MotorUnitTemplate copy(source);
    copy.waveform_[0][10] = 100.0;
    copy.shape_[1][0] = 7.0;
    copy.support_intervals_[0].last = 99;
    copy.shape_segments_.insert(8);
    copy.shape_abs_peaks_[0] = 3;
    // Default construction takes no id, so assigned starts at -1 and gets the source's id only
    // through the assignment.
    MotorUnitTemplate assigned;
    assigned = source;
    assigned.core_template_[0][0] = -1.0;
    assigned.ipi_segments_.clear();

    expect_same_template(source, pristine, "source after changing the copies");
    EXPECT_EQ(copy.id_, source.id_);
    EXPECT_EQ(assigned.id_, source.id_);
    // Only the source's construction took an id; the copy, the default template and the assignment
    // left the counter at 1.
    EXPECT_EQ(NEXT_TEMPLATE_ID, 1);
}

// A kept copy is the full copy without the forms it is never read for,
// whether it is made into a fresh template or over one that held another
// unit (whose storage it reuses: nothing of that unit may stay).
TEST_F(TemplateTest, AKeptCopyIsTheCopyWithoutTheFormsItIsNeverReadFor) {
    const DataSegment segment(unit_samples(), 0, 1);
    MotorUnitTemplate source(segment);
    // One more firing from another segment, followed by non-default values in the fields below, so
    // that any field left at a default or taken from another unit shows up.
    source.add_firing(DataSegment(unit_samples(24, 12, 0.8), 400, 2), 12, 0);
    source.mean_ipi_ = 0.061;
    source.var_ipi_ = 2.5e-4;
    source.last_firing_ = 412;
    source.skipped_updates_ = 3;
    source.scale_ = 0.9;
    // A second unit with its own segment, start and firing; the "over another unit" cases
    // overwrite a copy of it.
    const DataSegment other_segment(unit_samples(30, 8, 2.0), 900, 5);
    MotorUnitTemplate other(other_segment);
    other.add_firing(other_segment, 8, 1);
    // These sets must be non-empty, or clearing them in the expected template would prove nothing.
    ASSERT_FALSE(source.shape_segments_.empty());
    ASSERT_FALSE(other.ipi_segments_.empty());

    struct Case {
        const char* name;
        bool with_waveform;
        bool over_other;
    };
    for (const Case& c : {Case{"fresh, with waveform", true, false}, Case{"fresh, without waveform", false, false},
                          Case{"over another unit, with waveform", true, true},
                          Case{"over another unit, without waveform", false, true}}) {
        // The expected result is the full copy with the five never-read forms cleared, plus the
        // waveform when with_waveform is false.
        MotorUnitTemplate expected = source;
        expected.short_template_.clear();
        expected.long_template_.clear();
        expected.core_template_.clear();
        expected.shape_segments_.clear();
        expected.ipi_segments_.clear();
        if (!c.with_waveform) expected.waveform_.clear();

        // Copying other takes no id, so the counter is the same in all four cases.
        MotorUnitTemplate kept = c.over_other ? other : MotorUnitTemplate();
        kept.assign_kept_copy(source, c.with_waveform);
        expect_same_template(kept, expected, c.name);
    }
}

TEST_F(TemplateTest, SegmentOfAnotherChannelCountIsRefused) {
    // A 3-channel segment, then a valid 4-channel five-argument construction
    // makes 4 the run's channel count.
    const DataSegment three(MultiChannelSignal(3, std::vector<double>{0, 1, 5, 1, 0}), 0, 1, 10.0, 3);
    const DataSegment four(MultiChannelSignal(4, std::vector<double>{0, 1, 5, 1, 0}), 0, 2, 10.0, 4);
    ASSERT_EQ(CHANNEL_COUNT, 4);
    try {
        // ADD_FAILURE is reached only if the construction does not throw.
        MotorUnitTemplate t(three);
        ADD_FAILURE() << "no exception";
    } catch (const ChannelMismatchEx& e) {
        EXPECT_EQ(e.what(), "Method expected 4 channels, but data contained 3 channels");
    }
    EXPECT_EQ(NEXT_TEMPLATE_ID, 0);  // refused before it took an id
    // The valid four-channel segment then takes the first id, 0.
    EXPECT_EQ(MotorUnitTemplate(four).id_, 0);
}

TEST_F(TemplateTest, SegmentWithoutSamplesIsRefused) {
    // A two-channel signal with no samples.
    const DataSegment empty(MultiChannelSignal(2), 0, 1);
    // The braces matter: as a statement, MotorUnitTemplate(empty); would declare a
    // default-constructed variable named empty instead of building from the segment.
    EXPECT_THROW(MotorUnitTemplate{empty}, OutOfRangeEx);
    EXPECT_EQ(NEXT_TEMPLATE_ID, 0);
}

// --- The template parameters ---

// Every key of the parameter file with a plausible value; the template keys
// get values that tell them apart.
std::map<std::string, std::string> parameter_values() {
    const char* keys[] = {
        "start_segment", "end_segment", "padding", "no_channels",
        "channel_0", "channel_1", "channel_2", "channel_3", "channel_4", "channel_5", "channel_6",
        "channel_7", "channel_8", "channel_9", "channel_10", "channel_11", "channel_12", "channel_13",
        "channel_14", "channel_15", "channel_16", "channel_17", "channel_18", "channel_19",
        "channel_20", "channel_21", "channel_22", "channel_23", "channel_24", "channel_25",
        "channel_26", "channel_27", "channel_28", "channel_29", "channel_30", "channel_31",
        "MVC", "MVC_Offset", "MVC_Channel", "scan_threshold", "bandpass_low_cutoff",
        "bandpass_high_cutoff", "dynamic_range_bins", "threshold_percentage", "max_segment_length",
        "min_points_over_threshold", "highpass_filter", "envelope_fraction", "half_span", "k1", "k2",
        "k3", "frontend_error_rate", "length_bias", "max_twenty_twenty_semi_width",
        "twenty_twenty_mag_thresh", "twenty_twenty_slope_thresh", "rec_mag_thresh",
        "rec_min_tail_length", "high_energy_floor", "p_miss", "noise", "default_mean_ipi",
        "default_var_ipi", "update_ceiling", "max_segs_shape", "max_segs_ipi",
        "max_long_template_semi_width", "int_mag_thresh", "int_slope_thresh", "int_max_sub_thresh",
        "int_extra", "super_thresh", "cert_k1", "cert_k2", "cert_k2s", "skip", "map_starting_seg_idx",
        "map_segment_fraction", "umax_search_distance", "umax_ipi_contraction", "umax_ipi_span",
        "umax_min_prob", "umax_anchor_cutoff", "umax_min_ipi", "umax_co_recruitment_window",
        "coincidence_filter_search_distance", "duration_ramp_up",
    };
    std::map<std::string, std::string> values;
    // Every key first gets "1"; the lines below override the keys that need another value. The
    // template keys get distinct values, several of them exact binary fractions such as 0.25,
    // 0.125 and 0.375.
    for (const char* key : keys) values[key] = "1";
    values["start_segment"] = "0";
    values["end_segment"] = "10";
    values["no_channels"] = "2";
    values["channel_0"] = "0";
    values["scan_threshold"] = "-1";
    values["bandpass_low_cutoff"] = "20";
    values["bandpass_high_cutoff"] = "500";
    values["max_segment_length"] = "2000";
    values["length_bias"] = "0.25";
    values["noise"] = "0.5";
    values["p_miss"] = "0.125";
    values["default_mean_ipi"] = "0.06";
    values["default_var_ipi"] = "0.0009";
    values["max_segs_ipi"] = "9";
    values["max_segs_shape"] = "4";
    values["max_long_template_semi_width"] = "5";
    values["rec_mag_thresh"] = "0.5";
    values["rec_min_tail_length"] = "1";
    values["int_mag_thresh"] = "0.1";
    values["int_slope_thresh"] = "0.1";
    values["int_max_sub_thresh"] = "2";
    values["int_extra"] = "1";
    values["max_twenty_twenty_semi_width"] = "11";
    values["twenty_twenty_mag_thresh"] = "0.75";
    values["twenty_twenty_slope_thresh"] = "0.375";
    return values;
}

class TemplateParameterFileTest : public TemplateTest {
protected:
    // Xerces is initialised once for the suite and terminated after it, and every parameter file
    // is loaded between those two calls.
    static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
    static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }

    // Each call writes a file with a new numbered name in the temporary folder, so an earlier file
    // stays on disk. It returns a new ParameterSet that the caller hands to RefPtr::adopt.
    ParameterSet* load(const std::map<std::string, std::string>& values) {
        const std::string path = folder_ / ("parameters" + std::to_string(++files_) + ".xml");
        write_file(path, declared_parameter_file(values));
        return new ParameterSet(path.c_str());
    }

    TempFolder folder_;
    int files_ = 0;
};

TEST_F(TemplateParameterFileTest, SeventeenValuesAreCopied) {
    // The parameters are reset to their defaults first, so every value checked below must have
    // come from the file.
    TEMPLATE_PARAMETERS = TemplateParameters();
    RefPtr<ParameterSet> parameters = RefPtr<ParameterSet>::adopt(load(parameter_values()));
    set_template_parameters(*parameters);
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    EXPECT_EQ(tp.length_bias, 0.25);
    EXPECT_EQ(tp.noise, 0.5);
    EXPECT_EQ(tp.p_miss, 0.125);
    EXPECT_EQ(tp.default_mean_ipi, 0.06);
    EXPECT_EQ(tp.default_var_ipi, 0.0009);
    EXPECT_EQ(tp.max_segs_ipi, 9);
    EXPECT_EQ(tp.max_segs_shape, 4);
    EXPECT_EQ(tp.max_long_template_semi_width, 5);
    EXPECT_EQ(tp.rec_mag_thresh, 0.5);
    EXPECT_EQ(tp.rec_min_tail_length, 1);
    EXPECT_EQ(tp.int_mag_thresh, 0.1);
    EXPECT_EQ(tp.int_slope_thresh, 0.1);
    EXPECT_EQ(tp.int_max_sub_thresh, 2);
    EXPECT_EQ(tp.int_extra, 1);
    EXPECT_EQ(tp.max_twenty_twenty_semi_width, 11);
    EXPECT_EQ(tp.twenty_twenty_mag_thresh, 0.75);
    EXPECT_EQ(tp.twenty_twenty_slope_thresh, 0.375);
}

// Two files that differ only in the three twenty-twenty keys must give identical templates, both
// as first built and after rebuild(9) with the same segment set.
TEST_F(TemplateParameterFileTest, TwentyTwentyKeysChangeNothing) {
    const DataSegment segment(unit_samples(), 1000, 7);
    std::map<std::string, std::string> values = parameter_values();
    RefPtr<ParameterSet> first = RefPtr<ParameterSet>::adopt(load(values));
    values["max_twenty_twenty_semi_width"] = "0";
    values["twenty_twenty_mag_thresh"] = "-3.5";
    values["twenty_twenty_slope_thresh"] = "1000";
    RefPtr<ParameterSet> second = RefPtr<ParameterSet>::adopt(load(values));

    set_template_parameters(*first);
    // Resetting the counter before each build gives a and b the same id, so the id does not spoil
    // the field-by-field comparison.
    NEXT_TEMPLATE_ID = 0;
    const MotorUnitTemplate a(segment);
    MotorUnitTemplate a_rebuilt = a;
    a_rebuilt.shape_segments_ = {1, 2, 3};
    a_rebuilt.rebuild(9);

    set_template_parameters(*second);
    // Confirms that the second file's unusual value was really loaded before b was built.
    EXPECT_EQ(TEMPLATE_PARAMETERS.twenty_twenty_slope_thresh, 1000.0);
    NEXT_TEMPLATE_ID = 0;
    const MotorUnitTemplate b(segment);
    MotorUnitTemplate b_rebuilt = b;
    b_rebuilt.shape_segments_ = {1, 2, 3};
    b_rebuilt.rebuild(9);

    expect_same_template(a, b, "built");
    expect_same_template(a_rebuilt, b_rebuilt, "rebuilt");
    EXPECT_EQ(a.mean_ipi_, 0.06);  // the parameter files did take effect
}

}  // namespace
