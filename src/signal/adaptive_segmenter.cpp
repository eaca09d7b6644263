#include "signal/adaptive_segmenter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>

#include "app/knowledge_base.h"
#include "model/console.h"
#include "model/process_values.h"
#include "model/error_file.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"

namespace {

// Samples added beyond the padding on each side of a stretch.
constexpr long long extra_widening = 12;

// The rate converter keeps trunc((n - 24) x 2.5) samples of an n-sample
// segment: every segment needs at least 25 to come out of it non-empty.
constexpr long long shortest_segment = 25;

// The automatic threshold never goes below this many units.
constexpr double automatic_floor = 65.0;

// A given or estimated threshold below this is refused.
constexpr double lowest_threshold = 10.0;

ParameterSet& context_parameters() {
    if (RUN_CONTEXT == nullptr || RUN_CONTEXT->parameters_ == nullptr) throw NullPointerEx();
    return *RUN_CONTEXT->parameters_;
}

const MultiChannelSignal& context_recording() {
    if (RUN_CONTEXT == nullptr || RUN_CONTEXT->recording_ == nullptr) throw NullPointerEx();
    return RUN_CONTEXT->recording_->filtered_;
}

// The data path of the command line.
std::string data_path() {
    if (!RUN_FILE_NAMES.data_path.empty()) return RUN_FILE_NAMES.data_path;
    return DATA_FILE_PATH != nullptr ? DATA_FILE_PATH : "";
}

// Per sample, the largest |x| over the channels (0.0 when all are 0): a
// sample is active exactly when this exceeds the threshold. Channel by
// channel, so that each pass over the data is sequential.
std::vector<double> sample_levels(const MultiChannelSignal& x) {
    const int n = sample_count(x);
    std::vector<double> levels;
    platform::reserve_advised(levels, static_cast<std::size_t>(n));
    levels.assign(static_cast<std::size_t>(n), 0.0);
    for (const std::vector<double>& channel : x)
        for (int i = 0; i < n; ++i) {
            const double v = std::fabs(channel[i]);
            if (v > levels[i]) levels[i] = v;
        }
    return levels;
}

// The stretch walk shared by the scan and the build. From position p the
// samples p, p + 1, ... are tested until the data end or the test passes
// p + 2P; an active sample opens a stretch (when none is open), becomes its
// end e and moves p to itself. When the testing stops with no stretch open,
// the walk goes on one sample after the stop, so that sample is never
// tested. When it stops with a stretch [s, e] open, `on_stretch` widens and
// records it and returns the widened end, after which the walk goes on.
// `on_tested` sees every tested sample with the current s and e (-1 before
// the first stretch). Positions are 64-bit so that no padding can overflow
// them.
template <typename OnTested, typename OnStretch>
void walk_stretches(const std::vector<double>& levels, double threshold, long long half_padding,
                    OnTested on_tested, OnStretch on_stretch) {
    const long long length = static_cast<long long>(levels.size());
    long long p = 0;
    long long s = -1;
    long long e = -1;
    bool open = false;
    while (p < length) {
        long long i = p;
        for (; i < length && i <= p + 2 * half_padding; ++i) {
            if (levels[static_cast<std::size_t>(i)] > threshold) {
                if (!open) {
                    open = true;
                    s = i;
                }
                e = i;
                p = i;
            }
            on_tested(i, s, e);
        }
        if (!open) {
            p = i + 1;
            continue;
        }
        p = on_stretch(s, e) + 1;
        open = false;
    }
}

}  // namespace

AdaptiveSegmenter::AdaptiveSegmenter(int channel_count, int padding, int max_segment_length)
    : half_padding_(padding / 2), channel_count_(channel_count), max_segment_length_(max_segment_length) {}

AdaptiveSegmenter::AdaptiveSegmenter(int channel_count, double scan_threshold)
    : AdaptiveSegmenter(channel_count, context_parameters().padding, context_parameters().max_segment_length) {
    ParameterSet& parameters = context_parameters();
    const MultiChannelSignal& x = context_recording();
    RUN_CONTEXT->scan_file_name_ = make_scan_file_name(data_path());

    // The segments are built once, at the final threshold. An automatic
    // threshold that finds nothing before the floor raises it ends the run
    // with that threshold; one that the floor leaves without segments ends
    // it with the floor.
    const std::vector<double> levels = prepare(x, scan_threshold);
    if (automatic_) {
        if (!has_stretch(levels)) report_no_segments();
        if (std::trunc(threshold_) < automatic_floor) threshold_ = automatic_floor;
    }
    if (build_from(x, levels) == -1) report_no_segments();

    parameters.effective_scan_threshold = threshold_;
    std::cout << "Final Segmentation Thresold is " << threshold_ << std::endl;
}

AdaptiveSegmenter::~AdaptiveSegmenter() { release_segments(); }

void AdaptiveSegmenter::release_segments() {
    for (DataSegment* s : segments_) s->release();
    segments_.clear();
}

DataSegment* AdaptiveSegmenter::get_active_segment(int i) {
    if (i < 0 || i >= active_segment_count()) throw OutOfRangeEx();
    DataSegment* s = segments_[static_cast<std::size_t>(i)];
    s->add_ref();
    return s;
}

DataSegment* AdaptiveSegmenter::get_inactive_segment(int i) {
    if (i < 0 || i >= inactive_segment_count()) throw OutOfRangeEx();
    DataSegment* s = inactive_segments_[static_cast<std::size_t>(i)];
    s->add_ref();
    return s;
}

void AdaptiveSegmenter::segment(const MultiChannelSignal& x, double threshold) {
    const std::vector<double> levels = prepare(x, threshold);
    if (build_from(x, levels) == -1) report_no_segments();
}

std::vector<double> AdaptiveSegmenter::prepare(const MultiChannelSignal& x, double threshold) {
    automatic_ = threshold == -1.0;
    threshold_ = automatic_ ? estimate_threshold(x) : threshold;
    if (threshold_ < lowest_threshold) throw InvalidCaseEx();
    std::vector<double> levels = sample_levels(x);
    if (automatic_) search_levels(levels);
    return levels;
}

bool AdaptiveSegmenter::has_stretch(const std::vector<double>& levels) const {
    // The first stretch opens at the first active sample the walk tests,
    // whatever the widening; the walk ends there.
    const long long length = static_cast<long long>(levels.size());
    bool found = false;
    walk_stretches(
        levels, threshold_, half_padding_, [](long long, long long, long long) {},
        [&](long long&, long long&) {
            found = true;
            return length;
        });
    return found;
}

int AdaptiveSegmenter::scan(const MultiChannelSignal& x) { return scan_levels(sample_levels(x)); }

int AdaptiveSegmenter::scan_levels(const std::vector<double>& levels) {
    const long long length = static_cast<long long>(levels.size());
    const long long widening = static_cast<long long>(half_padding_) + extra_widening;
    // A position tested twice (the walk can come back over the end of a
    // widened stretch) counts once.
    std::vector<unsigned char> marked(levels.size(), 0);
    std::int32_t marked_count = 0;
    int last = -1;
    walk_stretches(
        levels, threshold_, half_padding_,
        [&](long long i, long long s, long long e) {
            // Once a stretch has grown past the longest length, and after one
            // whose widened extent exceeds it, until the next one opens.
            if (std::llabs(e - s) > max_segment_length_ && !marked[static_cast<std::size_t>(i)]) {
                marked[static_cast<std::size_t>(i)] = 1;
                ++marked_count;
            }
        },
        [&](long long& s, long long& e) {
            const long long first = std::max(s - widening, 0LL);
            const long long end = std::min(e + widening, length);
            padded_total_ += static_cast<std::int32_t>(end - first);
            s = first;
            e = end;
            ++last;
            return end;
        });
    over_length_count_ = marked_count;
    return last;
}

int AdaptiveSegmenter::build_segments(const MultiChannelSignal& x) { return build_from(x, sample_levels(x)); }

int AdaptiveSegmenter::build_from(const MultiChannelSignal& x, const std::vector<double>& levels) {
    release_segments();
    const long long length = static_cast<long long>(levels.size());
    const long long widening = 2 * static_cast<long long>(half_padding_) + extra_widening;
    std::int32_t number = 0;
    walk_stretches(
        levels, threshold_, half_padding_, [](long long, long long, long long) {},
        [&](long long& s, long long& e) {
            const long long first = std::max(s - widening, 0LL);
            const long long end = std::min(e + widening, length);
            // A segment that reaches the end keeps one sample past the data
            // (0.0). One cut short at either end of a short recording is
            // lengthened at its end, with zeros past the data, so that the
            // rate conversion has something to keep; the walk itself goes on
            // after the end proper.
            const long long last = std::max(end, first + shortest_segment - 1);
            const Interval r{static_cast<std::int32_t>(first), static_cast<std::int32_t>(last), false};
            DataSegment* made = new DataSegment(extract_interval(x, r), static_cast<int>(first), number,
                                                threshold_, channel_count_);
            try {
                segments_.push_back(made);
            } catch (...) {
                made->release();
                throw;
            }
            ++number;
            return end;
        });
    return static_cast<int>(segments_.size()) - 1;
}

void AdaptiveSegmenter::find_band_edges(int& first, int& last) const {
    first = 0;
    last = 0;
    if (LONG_NOISE_RMS_MAP.empty()) return;
    double top = -1.0;
    for (const auto& [key, value] : LONG_NOISE_RMS_MAP)
        if (value > top) top = value;
    const double limit = 0.15 * top;
    bool found = false;
    for (const auto& [key, value] : LONG_NOISE_RMS_MAP) {
        if (!(value > limit)) continue;
        if (!found) first = key;
        found = true;
        last = key;
    }
}

double AdaptiveSegmenter::estimate_threshold(const MultiChannelSignal& x) const {
    int first = 0;
    int last = 0;
    find_band_edges(first, last);
    // The map's keys are 50 kHz sample indices; 0.4 brings them to 20 kHz.
    const int a = static_cast<int>(std::trunc(first * 0.4));
    const int b = std::min(static_cast<int>(std::trunc(last * 0.4)), sample_count(x));
    if (a >= b) return 0.0;
    double sum = 0.0;
    for (int i = a; i < b; ++i) {
        double m = 0.0;
        for (const std::vector<double>& channel : x) {
            const double v = std::fabs(channel[i]);
            if (v > m) m = v;
        }
        sum += std::trunc(m);
    }
    // The divisor counts one sample more than the sum; the factor is
    // 1 / 1.4907.
    return sum / static_cast<double>(b - a + 1) * 0.6708257865432348;
}

void AdaptiveSegmenter::search_threshold(const MultiChannelSignal& x) { search_levels(sample_levels(x)); }

void AdaptiveSegmenter::search_levels(const std::vector<double>& levels) {
    const double f = over_length_fraction_;

    // Growth. A scan without any stretch also ends it: with a negative
    // longest length every tested sample would count as over-long and the
    // threshold would grow for ever. With a usable length such a scan counts
    // nothing and ends the growth anyway.
    over_length_count_ = 0;
    padded_total_ = 0;
    for (;;) {
        const int last_stretch = scan_levels(levels);
        if (!(over_length_count_ > padded_total_ * f) || last_stretch == -1) break;
        threshold_ = threshold_ * 1.1;
        over_length_count_ = 0;
        padded_total_ = 0;
    }

    // Refinement: five passes of halving steps around the grown threshold.
    // The first pass's total still holds the last growth scan's.
    const double step = threshold_ * 0.1;
    threshold_ = threshold_ - step * 0.5;
    std::int32_t previous = 0;
    double remembered = -1.0;
    for (int k = 0; k < 5; ++k) {
        scan_levels(levels);
        if (k > 0) {
            if (over_length_count_ == previous && over_length_count_ > 1000)
                over_length_count_ = static_cast<std::int32_t>(std::trunc(over_length_count_ * 0.3333333333333333));
            if (std::abs(previous - over_length_count_) < 10) over_length_count_ = previous + 200;
        }
        previous = over_length_count_;
        const double d = step * std::pow(0.5, k + 2);
        if (static_cast<double>(over_length_count_) > padded_total_ * f * 0.93)
            threshold_ = threshold_ + d;
        else
            threshold_ = threshold_ - d;
        over_length_count_ = 0;
        padded_total_ = 0;
        if (k == 1) remembered = threshold_;
    }

    // Below 800 the value after the second pass is used instead.
    if (threshold_ < 800.0) {
        threshold_ = remembered;
        if (remembered > 395.0) threshold_ = remembered - 0.4;
    }
}

void AdaptiveSegmenter::report_no_segments() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << " Errror .. no Segments found..exiting...Scan_threshold too high .. " << threshold_ << "\n";
    // The name is known only once the file has taken it: another run may
    // have taken the first free one meanwhile.
    const std::string written = write_numbered_error_file(threshold_error_stem(data_path()), text.str());
    if (!written.empty()) print_error_line("Threshold error: see " + written);
    platform::exit_process(1);
}

std::string make_scan_file_name(const std::string& data_path) {
    return platform::first_free_name(platform::up_to_last_dot(data_path) + "scan");
}

std::string threshold_error_stem(const std::string& data_path) {
    return platform::up_to_last_dot(data_path) + "threshold_error";
}

std::string make_threshold_error_file_name(const std::string& data_path) {
    return platform::first_free_name(threshold_error_stem(data_path));
}
