// The model of one motor unit while the state machine explains the
// recording: the running average of its aligned data (`waveform_`), the
// forms cut from it for matching (`shape_`, `short_template_`,
// `long_template_`, `core_template_`), its peak, its inter-pulse-interval
// statistics and the segments that formed it. Templates are plain values:
// copies are deep and never touch the template id counter.
//
// The members are defined by topic: construction, copying and the template
// parameters in motor_unit_template.cpp; the derivation of the waveform
// forms (rebuild and the interval finders) in template_shape.cpp.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "signal/multi_channel_signal.h"

class DataSegment;
class ParameterSet;

// Process-wide copies of the seventeen template parameters. Every template
// operation reads these, never the parameter set; set_template_parameters
// refreshes them before each pass over the segments.
struct TemplateParameters {
    double length_bias = 0.0;
    double noise = 0.0;
    double p_miss = 0.0;
    double default_mean_ipi = 0.0;
    double default_var_ipi = 0.0;
    int max_segs_ipi = 0;
    int max_segs_shape = 0;
    int max_long_template_semi_width = 0;
    double rec_mag_thresh = 0.0;
    int rec_min_tail_length = 0;
    double int_mag_thresh = 0.0;
    double int_slope_thresh = 0.0;
    int int_max_sub_thresh = 0;
    int int_extra = 0;
    // Kept with the others but read by no template operation.
    int max_twenty_twenty_semi_width = 0;
    double twenty_twenty_mag_thresh = 0.0;
    double twenty_twenty_slope_thresh = 0.0;
};

extern TemplateParameters TEMPLATE_PARAMETERS;

// Copies the seventeen template parameters of `parameters` into
// TEMPLATE_PARAMETERS. Called at the start of each pass, before any template
// is built.
void set_template_parameters(const ParameterSet& parameters);

class MotorUnitTemplate {
public:
    // The default template (a placeholder): id -1, no data, hazard disabled,
    // energies -1.0.
    MotorUnitTemplate();

    // A new template from the segment's data around its peak; takes the next
    // template id. Throws ChannelMismatchEx when the segment's channel count
    // is not the run's.
    explicit MotorUnitTemplate(const DataSegment& segment);

    // Makes this template a kept copy of t: every member of t except the
    // forms that a kept copy is never read for, which are left empty:
    // `short_template_`, `long_template_`, `core_template_`, the two
    // segment sets and, unless with_waveform, `waveform_`. The state
    // machine's copy of the matched template is read for its shape and its
    // values, a trail version also for its waveform; leaving the rest out
    // keeps each copy from growing with the unit's history. Storage this
    // template already holds is reused.
    void assign_kept_copy(const MotorUnitTemplate& t, bool with_waveform);

    // --- Shape derivation ---

    // Recomputes every derived form after `shape_` or `waveform_` changed;
    // `shape_` is first trimmed to at most min(2W + 1, max_length) samples.
    void rebuild(int max_length);

    // The segment's samples over find_active_interval with the int_*
    // template parameters.
    MultiChannelSignal extract_active_interval(const DataSegment& segment);

    // The active span of the segment around `peak_index_`; also stored in
    // `shape_first_` and `shape_last_`.
    Interval find_active_interval(const DataSegment& segment, double mag, double slope, int max_sub,
                                  int extra);

    // Per channel of `shape_`: index of its largest |x|, largest x and
    // smallest x (the first index wins ties).
    void update_channel_extremes();

    // True when the column energy of `shape_` at lo is greater than at hi.
    bool compare_window_energy(int lo, int hi) const;

    // peak_slope of `waveform_` at `peak_index_`.
    double peak_slope() const;

    // --- Fitting and matching (template_fitting.cpp) ---

    // Best score of the template over the shifts position - span ..
    // position + span of the segment; min_energy gets the smallest normalised
    // residual energy and best_position the winning shift (-1 and the largest
    // double when no shift is tried).
    double best_match(const DataSegment& segment, int position, int channel, double& min_energy,
                      int& best_position, int span);

    // Least-squares fit of the short template at position: always writes
    // scale and error; true (and `scale_`, `fit_error_` set) when the fit lies
    // strictly inside the acceptance region (k1, k2, k3). Throws NumericalEx
    // when the squared error is -0.5 or below, or not a number.
    bool fit(const DataSegment& segment, int position, int channel, double k1, double k2, double k3,
             double& scale, double& error);

    // Residual energy of the data against scale x `shape_` at position,
    // relative to scale^2 x `shape_energy_`.
    double residual_distance(const DataSegment& segment, int position, int channel,
                             double scale) const;

    // The same against scale x `core_template_`, aligned at the core's own
    // strongest sample; still relative to scale^2 x `shape_energy_`.
    double residual_distance_scaled(const DataSegment& segment, int position, double scale) const;

    // `shape_abs_peaks_` entry of the channel whose |`shape_`| at that entry
    // is largest (single-precision comparison, first channel on ties).
    int peak_sample() const;

    // --- Updates, IPI statistics and hazard (template_updates.cpp) ---

    // Averages the segment's data, aligned at position on the channel's peak,
    // into `waveform_` and rebuilds every derived form.
    void add_firing(const DataSegment& segment, int position, int channel);

    // Running IPI mean and variance with the firing at absolute sample time
    // in segment number segment.
    void update_ipi_statistics(int time, int segment);

    // Firing rate expected t seconds after the last firing.
    double ipi_hazard(double t) const;

    std::int32_t peak_number_ = 0;
    bool updated_ = false;
    std::int32_t id_ = -1;
    double scale_ = 0.0;
    double fit_error_ = 0.0;
    std::int32_t last_firing_ = -1;
    std::int32_t segment_ = 0;
    MultiChannelSignal short_template_;
    std::vector<Interval> support_intervals_;
    double short_energy_ = -1.0;
    MultiChannelSignal shape_;
    MultiChannelSignal long_template_;
    std::int32_t skipped_updates_ = 0;
    MultiChannelSignal core_template_;
    std::int32_t shape_first_ = 0;
    std::int32_t shape_last_ = 0;
    std::int32_t long_first_ = 0;
    std::int32_t long_last_ = 0;
    MultiChannelSignal waveform_;
    std::int32_t peak_index_ = 0;
    double peak_value_ = 0.0;
    std::int32_t peak_channel_ = 0;
    std::vector<std::int32_t> waveform_abs_peaks_;
    std::vector<std::int32_t> waveform_max_indices_;
    std::vector<std::int32_t> waveform_min_indices_;
    std::vector<std::int32_t> shape_abs_peaks_;
    std::vector<std::int32_t> shape_max_indices_;
    std::vector<std::int32_t> shape_min_indices_;
    double shape_energy_ = -1.0;
    double mean_ipi_ = 0.0;
    double var_ipi_ = 0.0;
    std::set<int> shape_segments_;
    std::set<int> ipi_segments_;
    std::int32_t firing_count_ = 0;
    bool hazard_disabled_ = true;
};
