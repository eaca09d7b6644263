// All parameters of the run: the values of the XML parameter file plus a few
// built-in values that no key sets. Created once by the run driver (which
// must have started the XML library), held by the run context, read by every
// step.
//
// The file must carry a DTD (inside it or in a local file) and validate
// against it; every key that the program reads must be present. A file that
// cannot be opened or read throws FileNotFoundEx; one that is not well
// formed, does not validate, misses a key or holds an unusable value prints
// its diagnostic on the standard error stream and throws BadParameterFileEx;
// the remaining library failures throw FileIOEx or BadParameterFileEx.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "model/ref_count.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMNode;
XERCES_CPP_NAMESPACE_END

class ParameterSet : public RefCount {
public:
    // Reads the file at PARAM_FILE_PATH.
    ParameterSet();
    // Reads the file at `path`.
    explicit ParameterSet(const char* path);
    ~ParameterSet() override = default;

    // Reads the file once and parses those bytes (file_bytes()).
    void parse(const char* path);
    void walk(xercesc::DOMNode* node);
    // Stores `text` under the current element name. A key that a later step
    // reads takes only a text that is one number all through, blanks around
    // it aside, and an int or bool key only one that is a whole number in
    // the int range (atof reads it as atoi does); any other text is named on
    // the standard error stream and fails the parse once the file is walked.
    void set_value(const std::string& text);

    // The value of key channel_<index>, index 0..31 (OutOfRangeEx otherwise).
    std::int32_t channel(int index) const;

    // Fields set by the keys of the same name, in the file's key order.
    std::int32_t start_segment = 0;
    std::int32_t end_segment = 0;
    std::int32_t padding = 0;
    std::int32_t no_channels = 0;
    std::int32_t channel_0 = 0;
    std::int32_t channel_1 = 0;
    std::int32_t channel_2 = 0;
    std::int32_t channel_3 = 0;
    std::int32_t channel_4 = 0;
    std::int32_t channel_5 = 0;
    std::int32_t channel_6 = 0;
    std::int32_t channel_7 = 0;
    std::int32_t channel_8 = 0;
    std::int32_t channel_9 = 0;
    std::int32_t channel_10 = 0;
    std::int32_t channel_11 = 0;
    std::int32_t channel_12 = 0;
    std::int32_t channel_13 = 0;
    std::int32_t channel_14 = 0;
    std::int32_t channel_15 = 0;
    // channel_16 .. channel_31 are read and kept but select nothing.
    std::int32_t channel_16 = 0;
    std::int32_t channel_17 = 0;
    std::int32_t channel_18 = 0;
    std::int32_t channel_19 = 0;
    std::int32_t channel_20 = 0;
    std::int32_t channel_21 = 0;
    std::int32_t channel_22 = 0;
    std::int32_t channel_23 = 0;
    std::int32_t channel_24 = 0;
    std::int32_t channel_25 = 0;
    std::int32_t channel_26 = 0;
    std::int32_t channel_27 = 0;
    std::int32_t channel_28 = 0;
    std::int32_t channel_29 = 0;
    std::int32_t channel_30 = 0;
    std::int32_t channel_31 = 0;
    double scan_threshold = 0.0;
    std::int32_t bandpass_low_cutoff = 0;
    std::int32_t bandpass_high_cutoff = 0;
    std::int32_t dynamic_range_bins = 0;
    double threshold_percentage = 1.0;
    std::int32_t max_segment_length = 0;
    std::int32_t min_points_over_threshold = 0;
    bool highpass_filter = false;
    double envelope_fraction = 0.0;
    std::int32_t half_span = 0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double frontend_error_rate = 0.0;
    double length_bias = 0.0;
    std::int32_t max_twenty_twenty_semi_width = 0;
    double twenty_twenty_mag_thresh = 0.0;
    double twenty_twenty_slope_thresh = 0.0;
    double rec_mag_thresh = 0.0;
    std::int32_t rec_min_tail_length = 0;
    double high_energy_floor = 0.0;
    double p_miss = 0.0;
    double noise = 0.0;
    double default_mean_ipi = 0.0;
    double default_var_ipi = 0.0;
    double update_ceiling = 0.0;
    std::int32_t max_segs_shape = 0;
    std::int32_t max_segs_ipi = 0;
    std::int32_t max_long_template_semi_width = 0;
    double int_mag_thresh = 0.0;
    double int_slope_thresh = 0.0;
    std::int32_t int_max_sub_thresh = 0;
    std::int32_t int_extra = 0;
    double super_thresh = 0.0;
    double cert_k1 = 0.0;
    double cert_k2 = 0.0;
    double cert_k2s = 0.0;
    std::int32_t skip = 0;
    std::int32_t map_starting_seg_idx = 0;
    double map_segment_fraction = 0.0;
    std::int32_t umax_search_distance = 0;
    double umax_ipi_contraction = 0.0;
    std::int32_t umax_ipi_span = 0;
    double umax_min_prob = 0.0;
    double umax_anchor_cutoff = 0.0;
    std::int32_t umax_min_ipi = 0;
    std::int32_t umax_co_recruitment_window = 0;
    std::int32_t coincidence_filter_search_distance = 0;
    double duration_ramp_up = 0.0;

    // Fields that no key sets.
    double effective_scan_threshold = 0.0;  // written by the segmenter
    double relaxed_scale_factor = 1.2;
    double relaxed_error_factor = 1.2;
    std::int32_t calibration_segment_limit = 1000;
    bool keep_template_trail = true;
    std::int32_t min_valid_per_track = 2;
    std::int32_t min_valid_per_unit = 4;
    std::int32_t close_pair_window = 0;
    double match_window_seconds = 5.0;
    double merge_threshold = 0.75;

    // Number of keys the file may hold (MVC, MVC_Offset and MVC_Channel
    // included).
    static constexpr std::size_t KEY_COUNT = 88;

    // The smallest `max_long_template_semi_width` that makes a usable
    // template (see check_values); smaller values are refused at load time.
    static constexpr std::int32_t MIN_LONG_TEMPLATE_SEMI_WIDTH = 1;

    // The longest segment a run can hold, in samples at 50 kHz: the readers
    // refuse a recording of more than 576000000 samples at 20 kHz over its
    // channels, so one channel of that length, made one segment and brought
    // to 50 kHz (trunc((n - 24) x 2.5)), is the longest there can be.
    static constexpr std::int32_t LONGEST_SEGMENT_SAMPLES = 1439999940;
    // The longest span of samples a key may give on one side of a position
    // in a segment (a template's semi-width, a support tail, the samples
    // kept beyond an active span): a position in the longest segment plus
    // this span still fits 32 bits, and a shape of 2 x span + 1 samples
    // still fits that segment.
    static constexpr std::int32_t LONGEST_SAMPLE_SPAN = 2147483647 - LONGEST_SEGMENT_SAMPLES;
    // The most active segments a run processes: the bound on a count of
    // intervals or firings that a key sets.
    static constexpr std::int32_t MOST_ACTIVE_SEGMENTS = 50000;

    // The parameter file's bytes as the parse read them: the run's record of
    // its parameters is written from these. Empty when the file could not be
    // read.
    const std::string& file_bytes() const { return file_bytes_; }

private:
    // The text an element held (all of it, or up to a child element) goes
    // to set_value; see walk. Clears `text`.
    void end_text(std::string& text, bool whole_element);

    // After the parse: every key the program reads was given, every double is
    // finite, and values the later stages cannot work with are refused.
    void check_values() const;

    std::string element_name_;
    std::bitset<KEY_COUNT> seen_;
    // A key that the later steps use held a text that is no number (or no
    // whole number, for a whole-number key).
    bool not_a_number_ = false;
    std::string file_bytes_;
};
