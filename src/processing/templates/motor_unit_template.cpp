/*
 * Holds the process-wide template parameters and builds templates. set_template_parameters copies
 * the parameter set into TEMPLATE_PARAMETERS, and both constructors read the interval defaults
 * from it, so it must run before any template is made. The segment constructor checks the segment
 * and takes a fresh id from NEXT_TEMPLATE_ID. It then seeds the waveform, peak and interval
 * statistics from that one firing and derives the shape. assign_kept_copy produces a slimmer copy
 * that keeps the source's id.
 */
#include "processing/templates/motor_unit_template.h"

#include "model/process_values.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "processing/templates/template_shape.h"
#include "signal/data_segment.h"

// This holds zeros until set_template_parameters runs, so a template built earlier gets zero
// interval defaults.
TemplateParameters TEMPLATE_PARAMETERS;

void set_template_parameters(const ParameterSet& parameters) {
    TemplateParameters& tp = TEMPLATE_PARAMETERS;
    tp.length_bias = parameters.length_bias;
    tp.noise = parameters.noise;
    tp.p_miss = parameters.p_miss;
    tp.default_mean_ipi = parameters.default_mean_ipi;
    tp.default_var_ipi = parameters.default_var_ipi;
    tp.max_segs_ipi = parameters.max_segs_ipi;
    tp.max_segs_shape = parameters.max_segs_shape;
    tp.max_long_template_semi_width = parameters.max_long_template_semi_width;
    tp.rec_mag_thresh = parameters.rec_mag_thresh;
    tp.rec_min_tail_length = parameters.rec_min_tail_length;
    tp.int_mag_thresh = parameters.int_mag_thresh;
    tp.int_slope_thresh = parameters.int_slope_thresh;
    tp.int_max_sub_thresh = parameters.int_max_sub_thresh;
    tp.int_extra = parameters.int_extra;
    tp.max_twenty_twenty_semi_width = parameters.max_twenty_twenty_semi_width;
    tp.twenty_twenty_mag_thresh = parameters.twenty_twenty_mag_thresh;
    tp.twenty_twenty_slope_thresh = parameters.twenty_twenty_slope_thresh;
}

MotorUnitTemplate::MotorUnitTemplate()
    : mean_ipi_(TEMPLATE_PARAMETERS.default_mean_ipi),
      var_ipi_(TEMPLATE_PARAMETERS.default_var_ipi) {
    // A non-positive channel count yields empty per-channel vectors instead of a huge unsigned
    // size.
    const std::size_t channels = CHANNEL_COUNT > 0 ? static_cast<std::size_t>(CHANNEL_COUNT) : 0;
    shape_abs_peaks_.assign(channels, 0);
    shape_max_indices_.assign(channels, 0);
    shape_min_indices_.assign(channels, 0);
}

MotorUnitTemplate::MotorUnitTemplate(const DataSegment& segment) {
    // Checked first: every per-channel vector below is sized to the run's
    // channel count and filled from the segment's channels.
    const int channels = static_cast<int>(segment.samples().size());
    if (channels != CHANNEL_COUNT) throw ChannelMismatchEx(CHANNEL_COUNT, channels);
    // The peak lookups below read the segment at its peak sample, which a
    // segment without samples does not have.
    if (segment.peak_sample_ < 0 || segment.peak_sample_ >= segment.length()) throw OutOfRangeEx();

    updated_ = false;
    // Ids follow construction order. Copying with assign_kept_copy keeps the source id and does
    // not advance the counter.
    id_ = NEXT_TEMPLATE_ID;
    ++NEXT_TEMPLATE_ID;
    scale_ = 1.0;
    fit_error_ = 0.0;
    segment_ = segment.number_;

    waveform_abs_peaks_.assign(channels, 0);
    waveform_max_indices_.assign(channels, 0);
    waveform_min_indices_.assign(channels, 0);
    shape_abs_peaks_.assign(channels, 0);
    shape_max_indices_.assign(channels, 0);
    shape_min_indices_.assign(channels, 0);
    mean_ipi_ = TEMPLATE_PARAMETERS.default_mean_ipi;
    var_ipi_ = TEMPLATE_PARAMETERS.default_var_ipi;
    // The segment's firing counts as the template's first.
    firing_count_ = 1;
    hazard_disabled_ = false;

    peak_index_ = segment.peak_sample_;
    peak_channel_ = segment.peak_channel_at(peak_index_);
    // Absolute sample time of this firing. best_match measures the interval since the last firing
    // from it when it computes the hazard.
    last_firing_ = segment.start_ + peak_index_;

    // The segment's data starts the running average that add_firing later extends.
    waveform_ = segment.get_data();
    shape_segments_.insert(segment.number_);
    ipi_segments_.insert(segment.number_);
    find_channel_extremes(waveform_, waveform_abs_peaks_, waveform_max_indices_,
                          waveform_min_indices_);
    peak_value_ = segment.max_abs_at(peak_index_);

    shape_ = extract_active_interval(segment);
    // rebuild is given 2W + 1 as its limit, W being the long-template semi-width. For example, W =
    // 50 caps shape_ at 101 samples.
    rebuild(2 * TEMPLATE_PARAMETERS.max_long_template_semi_width + 1);
}

void MotorUnitTemplate::assign_kept_copy(const MotorUnitTemplate& t, bool with_waveform) {
    // Without this check, self-assignment would clear the templates and sets before they could be
    // copied.
    if (this == &t) return;
    peak_number_ = t.peak_number_;
    updated_ = t.updated_;
    id_ = t.id_;
    scale_ = t.scale_;
    fit_error_ = t.fit_error_;
    last_firing_ = t.last_firing_;
    segment_ = t.segment_;
    short_template_.clear();
    support_intervals_ = t.support_intervals_;
    short_energy_ = t.short_energy_;
    shape_ = t.shape_;
    long_template_.clear();
    skipped_updates_ = t.skipped_updates_;
    core_template_.clear();
    shape_first_ = t.shape_first_;
    shape_last_ = t.shape_last_;
    long_first_ = t.long_first_;
    long_last_ = t.long_last_;
    if (with_waveform)
        waveform_ = t.waveform_;
    else
        waveform_.clear();
    peak_index_ = t.peak_index_;
    peak_value_ = t.peak_value_;
    peak_channel_ = t.peak_channel_;
    waveform_abs_peaks_ = t.waveform_abs_peaks_;
    waveform_max_indices_ = t.waveform_max_indices_;
    waveform_min_indices_ = t.waveform_min_indices_;
    shape_abs_peaks_ = t.shape_abs_peaks_;
    shape_max_indices_ = t.shape_max_indices_;
    shape_min_indices_ = t.shape_min_indices_;
    shape_energy_ = t.shape_energy_;
    mean_ipi_ = t.mean_ipi_;
    var_ipi_ = t.var_ipi_;
    // Both segment sets are emptied, so a kept copy records no segment history.
    shape_segments_.clear();
    ipi_segments_.clear();
    firing_count_ = t.firing_count_;
    hazard_disabled_ = t.hazard_disabled_;
}
