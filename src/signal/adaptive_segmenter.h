// Cuts the filtered 20 kHz recording into active stretches: runs of samples
// where some channel exceeds a threshold, closed once no channel has exceeded
// it for a while, widened by the padding and turned into DataSegments.
//
// The threshold is the parameter file's `scan_threshold`, or, when that is
// -1, the result of an automatic search: a noise estimate over the band
// where the recording is active, raised until only a small share of the
// segmented samples lies in over-long stretches, then refined. The threshold
// used goes back into the parameter set (`effective_scan_threshold`) and to
// the console. A segmentation that finds nothing writes a small error file
// next to the data file and ends the process with status 1.
//
// In: the run context's filtered recording and parameter set,
// LONG_NOISE_RMS_MAP, the data path. Out: the active segments (20 kHz,
// numbered from 0) through the MultiDataLoader interface, the run context's
// scan file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signal/multi_channel_signal.h"
#include "signal/multi_data_loader.h"

class DataSegment;

class AdaptiveSegmenter : public MultiDataLoader {
public:
    // The pipeline's segmenter: reads `padding` and `max_segment_length` from
    // the run context's parameter set, names the scan file and segments the
    // run context's filtered recording with `scan_threshold` (-1:
    // automatic). An automatic threshold is floored at 65 before the one
    // build. Then stores the threshold in `effective_scan_threshold`
    // and prints "Final Segmentation Thresold is <threshold>".
    //
    // NullPointerEx without run context, parameter set or recording;
    // InvalidCaseEx for a threshold (given or estimated) below 10;
    // LengthMismatchEx for ragged channels; ChannelMismatchEx when the
    // recording's channel count is not `channel_count`. Ends the process
    // (report_no_segments) when a build finds no segment.
    AdaptiveSegmenter(int channel_count, double scan_threshold);

    // Only the settings, nothing segmented and no run context read: for
    // running the steps below one at a time on a given signal.
    AdaptiveSegmenter(int channel_count, int padding, int max_segment_length);

    // Releases the segments of the last build.
    ~AdaptiveSegmenter() override;

    AdaptiveSegmenter(const AdaptiveSegmenter&) = delete;
    AdaptiveSegmenter& operator=(const AdaptiveSegmenter&) = delete;

    DataSegment* get_active_segment(int i) override;
    DataSegment* get_inactive_segment(int i) override;
    int active_segment_count() override { return static_cast<int>(segments_.size()); }
    int inactive_segment_count() override { return static_cast<int>(inactive_segments_.size()); }
    int channel_count() override { return channel_count_; }

    // Sets the threshold (exactly -1.0 selects the automatic search), runs
    // the search when automatic and builds the segments; ends the process
    // when there are none. InvalidCaseEx when the threshold is below 10.
    void segment(const MultiChannelSignal& x, double threshold);

    // One counting pass at the current threshold: sets over_length_count_,
    // adds to padded_total_ (neither is cleared here). Returns the index of
    // the last stretch, -1 when there is none.
    int scan(const MultiChannelSignal& x);

    // Replaces the segments with those at the current threshold. Returns the
    // number of the last segment, -1 when there is none.
    int build_segments(const MultiChannelSignal& x);

    // The noise estimate over the active band of LONG_NOISE_RMS_MAP; 0.0
    // when the band is empty.
    double estimate_threshold(const MultiChannelSignal& x) const;

    // The first and last keys of LONG_NOISE_RMS_MAP whose value exceeds 0.15
    // of the largest; both 0 when the map is empty.
    void find_band_edges(int& first, int& last) const;

    // Raises the threshold until few segmented samples lie in over-long
    // stretches, then refines it in five passes.
    void search_threshold(const MultiChannelSignal& x);

    // Writes "<data name up to its last '.'>threshold_errorN", says which
    // name it took ("Threshold error: see <name>" on the standard error
    // stream) and ends the process with status 1; when the file cannot be
    // written, its text and the reason go to the standard error stream.
    [[noreturn]] void report_no_segments() const;

    // Gives up the segments of the last build (its list is left empty):
    // once the segments are converted nothing reads them here again.
    void release_segments();

    double threshold_ = 0.0;
    std::int32_t half_padding_ = 0;  // `padding` / 2
    double over_length_fraction_ = 0.0025;
    std::int32_t over_length_count_ = 0;
    std::int32_t padded_total_ = 0;
    std::vector<DataSegment*> segments_;  // one counted reference each
    std::vector<DataSegment*> inactive_segments_;  // nothing fills it
    std::int32_t channel_count_ = 0;
    bool automatic_ = false;
    std::int32_t max_segment_length_ = 0;

private:
    // The same steps on the per-sample largest |x| over the channels, which
    // decides whether a sample is active; computed once per signal.
    int scan_levels(const std::vector<double>& levels);
    int build_from(const MultiChannelSignal& x, const std::vector<double>& levels);
    // What segment does before it builds: sets the threshold (searched when
    // automatic) and returns the levels.
    std::vector<double> prepare(const MultiChannelSignal& x, double threshold);
    // Whether a build at the current threshold would make any segment.
    bool has_stretch(const std::vector<double>& levels) const;
    void search_levels(const std::vector<double>& levels);
};

// The names of the scan file and of the no-segment error file: the data path
// up to and including the last '.' of its file name (nothing when the file
// name has none), then "scan" or "threshold_error" and the smallest N from 1
// under which nothing stands (platform::first_free_name: the names are only
// looked at, so a FIFO under one cannot hold the run up). The error file
// itself takes the first name free when it is written, never replacing
// anything (write_numbered_error_file): the name free now may be another
// run's by then.
std::string make_scan_file_name(const std::string& data_path);
std::string make_threshold_error_file_name(const std::string& data_path);

// The no-segment error file's name without its number.
std::string threshold_error_stem(const std::string& data_path);
