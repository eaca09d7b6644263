#include "processing/templates/template_updates.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"

namespace {

// Sample interval in seconds at 50 kHz.
constexpr double kSampleSeconds = 2e-5;
// Beyond this many mean intervals the mixture has run out of terms that
// matter; the hazard is then the plain rate.
constexpr double kHazardReach = 3.6;

}  // namespace

double approximate_erfc(double z) {
    const double u = 1.0 / (1.0 + 0.5 * std::fabs(z));
    const double y =
        u * std::exp(-z * z - 1.26551223 +
                     u * (1.00002368 +
                          u * (0.37409196 +
                               u * (0.09678418 +
                                    u * (-0.18628806 +
                                         u * (0.27886807 +
                                              u * (-1.13520398 +
                                                   u * (1.48851587 +
                                                        u * (-0.82215223 + u * 0.17087277)))))))));
    return z >= 0.0 ? y : 2.0 - y;
}

void MotorUnitTemplate::add_firing(const DataSegment& segment, int position, int channel) {
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    int k = 1;
    if (!shape_segments_.empty()) {
        if (channel < 0 || static_cast<std::size_t>(channel) >= waveform_abs_peaks_.size() ||
            static_cast<std::size_t>(channel) >= shape_abs_peaks_.size())
            throw OutOfRangeEx();
        MultiChannelSignal data = segment.get_data();
        if (data.size() != waveform_.size())
            throw ChannelMismatchEx(static_cast<int>(waveform_.size()), static_cast<int>(data.size()));

        // Line the data's peak up with the waveform's on the match channel,
        // delaying whichever of the two peaks earlier. When they already
        // line up the peak index is left where it was.
        const int p = waveform_abs_peaks_[channel];
        if (p > position) {
            data = delay_channels(data, p - position);
            peak_index_ = p;
        } else if (p < position) {
            waveform_ = delay_channels(waveform_, position - p);
            peak_index_ = position;
        }
        const int data_length = sample_count(data);
        const int waveform_length = sample_count(waveform_);
        if (data_length < waveform_length)
            resize_channels(data, waveform_length);
        else if (waveform_length < data_length)
            resize_channels(waveform_, data_length);

        // The peaks are searched only over the shape's span (one sample past
        // its end included).
        const int lo = peak_index_ - shape_abs_peaks_[channel];
        const int hi = lo + sample_count(shape_);

        k = std::min(static_cast<int>(shape_segments_.size()) + 1, tp.max_segs_shape);
        const double a = 1.0 / k;

        double best = -1.0;
        for (std::size_t c = 0; c < waveform_.size(); ++c) {
            std::vector<double>& wave = waveform_[c];
            const std::vector<double>& x = data[c];
            double channel_best = -1.0;
            for (int i = 0; i < static_cast<int>(wave.size()); ++i) {
                const double averaged = a * x[i] + (1.0 - a) * wave[i];
                wave[i] = averaged;
                if (i < lo || i > hi) continue;
                const double magnitude = std::fabs(averaged);
                if (magnitude > best) {
                    best = magnitude;
                    peak_value_ = magnitude;
                    peak_index_ = i;
                    peak_channel_ = static_cast<std::int32_t>(c);
                }
                if (magnitude > channel_best) {
                    channel_best = magnitude;
                    waveform_abs_peaks_[c] = i;
                }
            }
        }
    } else {
        shape_ = extract_active_interval(segment);
        peak_value_ = segment.peak_value_;
    }

    // Read in place: nothing below changes waveform_ while it is in use.
    const DataSegment averaged(DataSegment::borrow, SignalView(waveform_), segment.start_, segment.number_);
    const int old_length = sample_count(shape_);
    shape_ = extract_active_interval(averaged);
    shape_segments_.insert(segment.number_);
    updated_ = true;

    // The shape length moves by 1/k towards the new span, rounded half up.
    const double new_length = static_cast<double>(sample_count(shape_));
    const double kd = static_cast<double>(k);
    rebuild(static_cast<int>(new_length / kd + static_cast<double>(k - 1) * old_length / kd + 0.5));
}

void MotorUnitTemplate::update_ipi_statistics(int time, int segment) {
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    const std::int64_t since = std::llabs(static_cast<std::int64_t>(time) - last_firing_);
    const double d = static_cast<double>(since) * kSampleSeconds;
    ++firing_count_;
    last_firing_ = time;

    // An arithmetic mean over the first max_segs_ipi intervals, an
    // exponential one afterwards.
    const int m = std::min(firing_count_, tp.max_segs_ipi);
    const double a = 1.0 / m;
    const double mean = a * d + (1.0 - a) * mean_ipi_;
    // The new mean on purpose: the variance follows the estimate it will be
    // used with.
    const double deviation = d - mean;
    var_ipi_ = deviation * deviation / (m - 1) + (1.0 - a) * var_ipi_;
    mean_ipi_ = mean;
    ipi_segments_.insert(segment);
}

double MotorUnitTemplate::ipi_hazard(double t) const {
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    const double mu = mean_ipi_;
    const double var = var_ipi_;
    const double p = tp.p_miss;
    if (!(mu > 0.0)) return 1.0;
    if (t > kHazardReach * mu) return 1.0 / mu;

    const double pi = std::acos(-1.0);
    double density = 0.0;
    double survival = 0.0;
    for (int k = 1; k <= tp.max_segs_ipi; ++k) {
        // pow(0, 0) is 1: with p_miss 0 only the first term counts.
        const double weight = std::pow(p, k - 1) * (1.0 - p);
        const double k_var = k * var;
        const double offset = t - k * mu;
        const double z = offset / std::sqrt(k_var);
        const double f = std::exp(-(offset * offset) / (2.0 * k * var)) / std::sqrt(2.0 * pi * k_var);
        const double s = 0.5 * approximate_erfc(z);
        density += weight * f;
        survival += weight * s;
    }
    return density / survival;
}
