#include "processing/templates/template_shape.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

// Longest `long_template_` and longest averaged `core_template_`.
constexpr int kLongTemplateLimit = 1025;
constexpr int kCoreTemplateLimit = 257;

// Settings of the wide scan (`long_template_`) and of the core scan.
constexpr double kWideThreshold = 0.01;
constexpr double kCoreThreshold = 0.2;
constexpr int kNarrowMaxSub = 8;
constexpr int kNarrowExtra = 7;

// Sum over the channels of x[c][i]^2, in channel order.
double column_energy(const MultiChannelSignal& x, int i) {
    double sum = 0.0;
    for (const std::vector<double>& channel : x) sum += channel[i] * channel[i];
    return sum;
}

// The range [lo, hi] left when a signal of `length` samples is cut down to
// `limit` samples one column at a time: the end column with the smaller
// energy goes, and on equal energies the first column goes.
std::pair<int, int> kept_range(const MultiChannelSignal& x, int length, int limit) {
    // A negative limit (from a negative semi-width) would walk lo past hi and
    // off the signal; nothing is shorter than empty.
    limit = std::max(limit, 0);
    int lo = 0;
    int hi = length - 1;
    while (hi - lo + 1 > limit) {
        if (column_energy(x, lo) > column_energy(x, hi))
            --hi;
        else
            ++lo;
    }
    return {lo, hi};
}

// Keeps samples lo .. hi of every channel of x (none when hi < lo): the
// samples extract_interval would give for that range inside x, copied once
// into a vector of exactly that size (a cut signal is kept for the run, so
// it should not hold the room of the uncut one).
void keep_columns(MultiChannelSignal& x, int lo, int hi) {
    const std::ptrdiff_t end = hi >= lo ? static_cast<std::ptrdiff_t>(hi) + 1 : lo;
    for (std::vector<double>& channel : x) std::vector<double>(channel.begin() + lo, channel.begin() + end).swap(channel);
}

// Cuts x down to `limit` samples (see kept_range) when it is longer, and
// moves the span [first, last] it stands for along with the cut.
void trim_to_limit(MultiChannelSignal& x, std::int32_t& first, std::int32_t& last, int limit) {
    const int length = sample_count(x);
    if (length > limit) {
        const auto [lo, hi] = kept_range(x, length, limit);
        keep_columns(x, lo, hi);
        const int old_first = first;
        first = old_first + lo;
        last = old_first + hi;
    }
}

// y = slice_vector(v, a, b), written into y's own storage: samples a .. b
// of v, 0.0 past v's end, none when b < a. Throws NegativeIndexEx for a < 0
// before y is touched.
void slice_into(std::vector<double>& y, const std::vector<double>& v, int a, int b) {
    if (a < 0) throw NegativeIndexEx();
    const long long length = static_cast<long long>(b) - a + 1;
    if (length <= 0) {
        y.clear();
        return;
    }
    const long long available = static_cast<long long>(v.size()) - a;
    const long long copied = std::min(length, available);
    if (copied > 0)
        y.assign(v.begin() + a, v.begin() + a + copied);
    else
        y.clear();
    y.resize(static_cast<std::size_t>(length), 0.0);
}

// y = extract_interval(x, r), written into y's own storage (y must not be
// x). Throws EmptyIntervalEx for an empty r (when x has channels) before y
// is touched.
void extract_into(MultiChannelSignal& y, const MultiChannelSignal& x, const Interval& r) {
    if (!x.empty() && r.empty) throw EmptyIntervalEx();
    if (!x.empty() && r.first < 0) throw NegativeIndexEx();
    y.resize(x.size());
    for (std::size_t c = 0; c < x.size(); ++c) slice_into(y[c], x[c], r.first, r.last);
}

void require_run_channel_count(const MultiChannelSignal& x) {
    const int channels = static_cast<int>(x.size());
    if (channels != CHANNEL_COUNT) throw ChannelMismatchEx(CHANNEL_COUNT, channels);
}

}  // namespace

// Each finder reads a view; the forms that take a signal read the whole of
// it through one. Making that view throws LengthMismatchEx for a ragged
// signal before anything else is read, as the signal's own sample count did.

double peak_slope(int p, const SignalView& x) {
    const int n = sample_count(x);
    const int begin = std::max(p - 30, 0);
    const int end = p + 29 < n ? p + 29 : n - 1;
    // Kept in float on purpose: later thresholds were tuned against this
    // rounding.
    float best = -1.0f;
    for (const std::span<const double> channel : x) {
        for (int i = begin; i < end; ++i) {
            const double difference = std::fabs(channel[i] - channel[i + 1]);
            if (difference > best) best = static_cast<float>(difference);
        }
    }
    return best;
}

double peak_slope(int p, const MultiChannelSignal& x) { return peak_slope(p, SignalView(x)); }

Interval scan_active_span(const SignalView& x, int p, double peak_value, double slope_reference, double mag,
                          double slope, int max_sub, int extra) {
    const int n = sample_count(x);
    if (p < 0 || p >= n) throw OutOfRangeEx();
    Interval span{0, n - 1, false};
    const double mag_limit = std::fabs(peak_value) * mag;
    const double slope_limit = std::fabs(slope_reference) * slope;
    const std::size_t channels = x.size();

    std::vector<double> reference(channels);
    const auto reset_reference = [&](int i) {
        for (std::size_t c = 0; c < channels; ++c) reference[c] = x[c][i];
    };
    const auto active = [&](int i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double v = x[c][i];
            if (std::fabs(v) >= mag_limit || std::fabs(v - reference[c]) >= slope_limit) return true;
        }
        return false;
    };

    reset_reference(p);
    int quiet = 0;
    for (int i = p - 1; i >= 1; --i) {
        if (active(i)) {
            reset_reference(i);
            quiet = 0;
        } else if (++quiet == max_sub) {
            if (i > extra) span.first = i - extra;
            break;
        }
    }

    reset_reference(p);
    quiet = 0;
    for (int i = p + 1; i < n; ++i) {
        if (active(i)) {
            reset_reference(i);
            quiet = 0;
        } else if (++quiet == max_sub) {
            if (n - i > extra) span.last = i + extra;
            break;
        }
    }
    return span;
}

Interval scan_active_span(const MultiChannelSignal& x, int p, double peak_value,
                          double slope_reference, double mag, double slope, int max_sub, int extra) {
    return scan_active_span(SignalView(x), p, peak_value, slope_reference, mag, slope, max_sub, extra);
}

Interval find_interval(const SignalView& x, int p, double peak_value, double mag, double slope, int max_sub,
                       int extra) {
    Interval span = scan_active_span(x, p, peak_value, peak_slope(p, x), mag, slope, max_sub, extra);
    const int w = TEMPLATE_PARAMETERS.max_long_template_semi_width;
    if (span.last - span.first + 1 > 2 * w + 1) {
        span.first = std::max(span.first, p - w);
        span.last = std::min(span.last, p + w);
    }
    return span;
}

Interval find_interval(const MultiChannelSignal& x, int p, double peak_value, double mag,
                       double slope, int max_sub, int extra) {
    return find_interval(SignalView(x), p, peak_value, mag, slope, max_sub, extra);
}

Interval find_interval(const DataSegment& segment, int p, double peak_value, double mag,
                       double slope, int max_sub, int extra) {
    return find_interval(segment.samples(), p, peak_value, mag, slope, max_sub, extra);
}

Interval find_wide_interval(const SignalView& x, int p, double peak_value) {
    return scan_active_span(x, p, peak_value, peak_slope(p, x), kWideThreshold, kWideThreshold,
                            kNarrowMaxSub, kNarrowExtra);
}

Interval find_wide_interval(const MultiChannelSignal& x, int p, double peak_value) {
    return find_wide_interval(SignalView(x), p, peak_value);
}

Interval find_wide_interval(const DataSegment& segment, int p, double peak_value) {
    return find_wide_interval(segment.samples(), p, peak_value);
}

std::vector<Interval> find_support_intervals(const MultiChannelSignal& x, double fraction,
                                             int tail_length) {
    const double threshold = fraction * max_abs(x);
    std::vector<Interval> intervals;
    intervals.reserve(x.size());
    for (const std::vector<double>& v : x) {
        const int n = static_cast<int>(v.size());
        int p = 0;
        for (int i = 1; i < n; ++i)
            if (std::fabs(v[i]) > std::fabs(v[p])) p = i;
        const int lo = std::max(p - tail_length - 1, 0);
        const int hi = std::min(p + tail_length + 1, n - 1);

        int first = lo + 1;
        for (int i = 0; i <= lo && i < n; ++i) {
            if (std::fabs(v[i]) > threshold) {
                first = i;
                break;
            }
        }
        // The downward scan stops at sample 0 even when hi - 1 lies before it
        // (a one-sample channel).
        int last = hi - 2;
        for (int j = n - 1; j >= std::max(hi - 1, 0); --j) {
            if (std::fabs(v[j]) > threshold) {
                last = j;
                break;
            }
        }
        // A quiet channel whose largest |x| sits on an edge would otherwise
        // end before it starts; it gets an interval of no samples instead.
        if (last < first - 1) last = first - 1;
        intervals.push_back(Interval{first, last, false});
    }
    return intervals;
}

MultiChannelSignal build_short_template(const MultiChannelSignal& x,
                                        std::vector<Interval>& intervals) {
    intervals = find_support_intervals(x, TEMPLATE_PARAMETERS.rec_mag_thresh,
                                       TEMPLATE_PARAMETERS.rec_min_tail_length);
    MultiChannelSignal cut;
    cut.reserve(x.size());
    for (std::size_t c = 0; c < x.size(); ++c)
        cut.push_back(slice_vector(x[c], intervals[c].first, intervals[c].last));
    return cut;
}

void find_channel_extremes(const MultiChannelSignal& x, std::vector<std::int32_t>& abs_peaks,
                           std::vector<std::int32_t>& max_indices,
                           std::vector<std::int32_t>& min_indices) {
    abs_peaks.resize(x.size());
    max_indices.resize(x.size());
    min_indices.resize(x.size());
    for (std::size_t c = 0; c < x.size(); ++c) {
        const std::vector<double>& v = x[c];
        int abs_i = 0;
        int max_i = 0;
        int min_i = 0;
        for (int i = 1; i < static_cast<int>(v.size()); ++i) {
            if (std::fabs(v[i]) > std::fabs(v[abs_i])) abs_i = i;
            if (v[i] > v[max_i]) max_i = i;
            if (v[i] < v[min_i]) min_i = i;
        }
        abs_peaks[c] = abs_i;
        max_indices[c] = max_i;
        min_indices[c] = min_i;
    }
}

// --- MotorUnitTemplate: shape derivation ---

double MotorUnitTemplate::peak_slope() const { return ::peak_slope(peak_index_, waveform_); }

Interval MotorUnitTemplate::find_active_interval(const DataSegment& segment, double mag,
                                                 double slope, int max_sub, int extra) {
    const Interval span = scan_active_span(segment.samples(), peak_index_, peak_value_,
                                           peak_slope(), mag, slope, max_sub, extra);
    shape_first_ = span.first;
    shape_last_ = span.last;
    return span;
}

MultiChannelSignal MotorUnitTemplate::extract_active_interval(const DataSegment& segment) {
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    const Interval span = find_active_interval(segment, tp.int_mag_thresh, tp.int_slope_thresh,
                                               tp.int_max_sub_thresh, tp.int_extra);
    return extract_interval(segment.samples(), span);
}

void MotorUnitTemplate::update_channel_extremes() {
    find_channel_extremes(shape_, shape_abs_peaks_, shape_max_indices_, shape_min_indices_);
}

bool MotorUnitTemplate::compare_window_energy(int lo, int hi) const {
    return column_energy(shape_, lo) > column_energy(shape_, hi);
}

void MotorUnitTemplate::rebuild(int max_length) {
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    // Both signals must have the run's channel count. Checked before anything
    // is written, so that no per-channel vector is sized from a wrong count.
    require_run_channel_count(waveform_);
    require_run_channel_count(shape_);
    const int old_core_length = core_template_.empty() ? 0 : static_cast<int>(core_template_[0].size());

    // The shape, trimmed by column energy to the length limit.
    const int limit = std::min(2 * tp.max_long_template_semi_width + 1, max_length);
    trim_to_limit(shape_, shape_first_, shape_last_, limit);

    update_channel_extremes();
    // As build_short_template, into the storage the short template holds.
    support_intervals_ = find_support_intervals(shape_, tp.rec_mag_thresh, tp.rec_min_tail_length);
    short_template_.resize(shape_.size());
    for (std::size_t c = 0; c < shape_.size(); ++c)
        slice_into(short_template_[c], shape_[c], support_intervals_[c].first, support_intervals_[c].last);
    short_energy_ = energy(short_template_);
    shape_energy_ = energy(shape_);

    const int k = std::min(static_cast<int>(shape_segments_.size()), tp.max_segs_shape);

    // The long form: a wide span of the averaged waveform.
    const Interval wide = find_wide_interval(waveform_, peak_index_, peak_value_);
    extract_into(long_template_, waveform_, wide);
    long_first_ = wide.first;
    long_last_ = wide.last;
    trim_to_limit(long_template_, long_first_, long_last_, kLongTemplateLimit);

    // The core form: a narrow span of the shape around its strongest sample.
    int channel = 0;
    int q = 0;
    double b = 0.0;
    max_abs_location(shape_, channel, q, b);
    const Interval core = find_interval(shape_, q, b, kCoreThreshold, kCoreThreshold, kNarrowMaxSub,
                                        kNarrowExtra);
    extract_into(core_template_, shape_, core);

    // Averaged over firings, the core length moves by 1/k towards the new
    // length, rounded half up. Written in double and divided by k in this
    // order: an exact .5 must round the same way every time.
    if (k > 1) {
        const int new_core_length = sample_count(core_template_);
        int target = static_cast<int>(static_cast<double>(new_core_length) / static_cast<double>(k) +
                                      static_cast<double>(k - 1) * static_cast<double>(old_core_length) /
                                          static_cast<double>(k) +
                                      0.5);
        target = std::min(target, kCoreTemplateLimit);
        if (target < new_core_length) {
            const auto [lo, hi] = kept_range(core_template_, new_core_length, target);
            keep_columns(core_template_, lo, hi);
        }
    }
}
