#include "processing/templates/template_fitting.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

// Sample interval in seconds at 50 kHz.
constexpr double kSampleSeconds = 2e-5;
// Hazard used when the hazard function gives nothing positive: a firing is
// then unlikely, never impossible.
constexpr double kHazardFloor = 0.001;
// A squared fit error this far below zero is rounding; below it the fit is
// broken.
constexpr double kRoundingLimit = -0.5;

// Running sum of the squares of v, added onto sum in sample order.
void add_squares(const std::vector<double>& v, double& sum) {
    for (double x : v) sum += x * x;
}

// The channel argument picks an entry of a per-channel vector.
void require_channel(int channel, std::size_t channels) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels) throw OutOfRangeEx();
}

// The segment must supply a window for every template channel.
void require_segment_channels(const DataSegment& segment, std::size_t channels) {
    if (segment.samples_.size() < channels)
        throw ChannelMismatchEx(static_cast<int>(channels), static_cast<int>(segment.samples_.size()));
}

// The energy left when `reference` (every channel the segment must supply),
// scaled by `scale`, is taken from the segment's window over `whole` with
// reference sample `template_peak` at `position`; summed channel by channel
// in sample order and divided by scale^2 * energy.
double scaled_residual(const DataSegment& segment, const MultiChannelSignal& reference, int template_peak,
                       int position, const Interval& whole, double scale, double energy) {
    double sum = 0.0;
    for (std::size_t c = 0; c < reference.size(); ++c) {
        const std::vector<double> w = window_around_peak(segment.samples_[c], template_peak, position, whole);
        add_squares(subtract_vectors(w, scale_vector(scale, reference[c])), sum);
    }
    return sum / (scale * scale * energy);
}

}  // namespace

std::vector<double> window_around_peak(const std::vector<double>& x, int template_peak, int position,
                                       const Interval& interval) {
    if (interval.empty) throw EmptyIntervalEx();
    const std::int64_t length = static_cast<std::int64_t>(interval.last) - interval.first + 1;
    if (length <= 0) return {};
    std::vector<double> w(static_cast<std::size_t>(length), 0.0);
    // Wide arithmetic: a far-off position must read as "outside x", not wrap.
    const std::int64_t offset = static_cast<std::int64_t>(interval.first) + position - template_peak;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t j = offset + i;
        if (j >= 0 && j < n) w[static_cast<std::size_t>(i)] = x[static_cast<std::size_t>(j)];
    }
    return w;
}

bool MotorUnitTemplate::fit(const DataSegment& segment, int position, int channel, double k1,
                            double k2, double k3, double& scale, double& error) {
    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = short_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];

    double data_energy = 0.0;
    double residual_energy = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        const std::vector<double> w =
            window_around_peak(segment.samples_[c], template_peak, position, support_intervals_[c]);
        add_squares(w, data_energy);
        add_squares(subtract_vectors(short_template_[c], w), residual_energy);
    }

    // <t, w> / T written through the two energies: |t - w|^2 = T + Ed - 2<t, w>.
    const double t_energy = short_energy_;
    const double a = (t_energy + data_energy - residual_energy) / (2.0 * t_energy);
    double e2 = data_energy / t_energy - a * a;
    // Exact arithmetic cannot make e2 negative; a little below zero is
    // rounding, more (or NaN, e.g. from a zero template energy) is a fault.
    if (std::isnan(e2)) throw NumericalEx();
    if (e2 < 0.0) {
        if (e2 > kRoundingLimit)
            e2 = 0.0;
        else
            throw NumericalEx();
    }
    const double e = std::sqrt(e2);

    scale = a;
    error = e;
    const double da = a - 1.0;
    const bool accepted = std::fabs(da) < k1 && e < k2 && std::sqrt(da * da + e * e) < k3;
    if (accepted) {
        scale_ = a;
        fit_error_ = e;
    }
    return accepted;
}

double MotorUnitTemplate::best_match(const DataSegment& segment, int position, int channel,
                                     double& min_energy, int& best_position, int span) {
    min_energy = DBL_MAX;
    best_position = -1;
    double best_score = DBL_MAX;

    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(position) - span, 0);
    const std::int64_t hi = static_cast<std::int64_t>(position) + span;
    if (lo > hi) return best_score;

    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = short_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;

    for (std::int64_t shift = lo; shift <= hi && shift < segment.length_; ++shift) {
        const int p = static_cast<int>(shift);
        double residual_energy = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::vector<double> w =
                window_around_peak(segment.samples_[c], template_peak, p, support_intervals_[c]);
            add_squares(subtract_vectors(short_template_[c], w), residual_energy);
        }

        double h = 1.0;
        if (!hazard_disabled_) {
            const std::int64_t since =
                std::llabs(static_cast<std::int64_t>(segment.start_) + p - last_firing_);
            double t = static_cast<double>(since) * kSampleSeconds;
            // A firing on the last one is one sample after it, not at zero.
            if (t == 0.0) t = kSampleSeconds;
            h = ipi_hazard(t);
            if (!(h > 0.0)) h = kHazardFloor;
        }

        // Longer templates explain more of the data by chance; the length
        // term gives them the matching allowance.
        const int length = sample_count(shape_);
        const double normalised = residual_energy / short_energy_;
        const double score =
            normalised - (tp.length_bias * std::log(0.01 * length) + tp.noise * std::log(h));

        if (score < best_score) {
            best_score = score;
            best_position = p;
        }
        if (normalised < min_energy) min_energy = normalised;
    }
    return best_score;
}

double MotorUnitTemplate::residual_distance(const DataSegment& segment, int position, int channel,
                                            double scale) const {
    require_channel(channel, shape_abs_peaks_.size());
    const std::size_t channels = shape_.size();
    require_segment_channels(segment, channels);
    const int template_peak = shape_abs_peaks_[channel];
    const int length = channels == 0 ? 0 : static_cast<int>(shape_[0].size());
    const Interval whole{0, length - 1, false};
    return scaled_residual(segment, shape_, template_peak, position, whole, scale, shape_energy_);
}

double MotorUnitTemplate::residual_distance_scaled(const DataSegment& segment, int position,
                                                   double scale) const {
    const std::size_t channels = core_template_.size();
    require_segment_channels(segment, channels);
    const int template_peak = argmax_abs_sample(core_template_);
    const Interval whole{0, sample_count(core_template_) - 1, false};
    return scaled_residual(segment, core_template_, template_peak, position, whole, scale, shape_energy_);
}

int MotorUnitTemplate::peak_sample() const {
    // Compared in single precision: channels whose peaks differ only beyond
    // float resolution count as equal, and the first of them wins.
    float best = -1.0f;
    int sample = 0;
    const std::size_t channels = std::min(shape_.size(), shape_abs_peaks_.size());
    for (std::size_t c = 0; c < channels; ++c) {
        const int i = shape_abs_peaks_[c];
        if (i < 0 || static_cast<std::size_t>(i) >= shape_[c].size()) throw OutOfRangeEx();
        const float magnitude = static_cast<float>(std::fabs(shape_[c][i]));
        if (magnitude > best) {
            best = magnitude;
            sample = i;
        }
    }
    return sample;
}
