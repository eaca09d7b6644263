#include "processing/states/double_strike_state.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"

namespace {

// Bound that closes a window to the peak search: no residual sample gets
// above it.
constexpr double kClosedBound = 1.7014117331926443e38;

// Channel and sample of the largest |x| (first channel, then first sample,
// on ties).
void largest_sample(const MultiChannelSignal& x, int& channel, int& sample) {
    double value = 0.0;
    max_abs_location(x, channel, sample, value);
}

}  // namespace

DoubleStrikeState& DoubleStrikeState::instance() {
    static DoubleStrikeState state;
    return state;
}

void DoubleStrikeState::process(StateContext& context) {
    first_record_ = context.record_;
    context.record_.reason_codes.clear();

    const ParameterSet& parameters = *context.parameters_;
    const DataSegment& segment = *context.segment_;
    const SuperpositionFit& fit = context.superposition_;
    a_ = &known_template(context, fit.template_a);
    b_ = &known_template(context, fit.template_b);
    window_ = fit.signal;
    shift_a_ = fit.shift_a;
    shift_b_ = fit.shift_b;
    t1_ = parameters.k1 * parameters.super_thresh;
    t2_ = parameters.k2 * parameters.super_thresh;
    t3_ = parameters.k3 * parameters.super_thresh;
    cert_k1_ = parameters.cert_k1;
    cert_k2s_ = parameters.cert_k2s;
    segment_start_ = segment.start_;
    segment_last_ = segment_last_sample(segment);
    segment_number_ = segment.number_;
    bound_had_energy_ = bound_has_energy(context);
    peak_channel_ = context.peak_.channel;
    if (context.interval_.empty) throw EmptyIntervalEx();
    interval_ = context.interval_;

    pos_a_ = shift_a_ + context.peak_.sample - interval_.first;  // A's position in the window
    outcome_ = 0;

    const bool second_fits = fit_second_after_first(context);
    bool first_fits = false;
    if (second_fits) {
        store_second(context);
        if (parameters.keep_template_trail) context.results_->add_to_template_trail(*b_);
        first_fits = refit_first_after_second(context);
    } else {
        first_fits = fit_first_alone();
    }

    if (first_fits) {
        store_with_hazards(context, first_record_, without_b_, *a_, pos_a_, peak_channel_);
        if (parameters.keep_template_trail) context.results_->add_to_template_trail(*a_);
    } else if (!second_fits) {
        // Nothing stored; `record_` is still A's record.
        outcome_ = bound_had_energy_ ? 1 : 2;
    } else {
        store_partial(context);
    }
}

bool DoubleStrikeState::fit_second_after_first(StateContext&) {
    without_a_ = window_without(*a_, pos_a_);
    return fit_on_rest(without_a_, *b_, shift_b_, pos_b_, channel_b_);
}

MultiChannelSignal DoubleStrikeState::window_without(const MotorUnitTemplate& t, int position) const {
    // t comes out at the scale of its last accepted fit, placed with its
    // peak sample at its position in the window.
    MultiChannelSignal rest = window_;
    subtract_scaled(rest, t.shape_, position, t.peak_sample(), t.scale_);
    return rest;
}

bool DoubleStrikeState::fit_on_rest(const MultiChannelSignal& rest, MotorUnitTemplate& t, int shift,
                                    std::int32_t& position, std::int32_t& channel) {
    int largest_channel = -1;
    int sample = 0;
    largest_sample(rest, largest_channel, sample);
    channel = largest_channel;
    position = sample + shift;

    // Read in place: the fit only reads the rest.
    const DataSegment segment(DataSegment::borrow, SignalView(rest), segment_start_, segment_number_);
    double scale = 0.0;
    double error = 0.0;
    return t.fit(segment, position, channel, t1_, t2_, t3_, scale, error);
}

void DoubleStrikeState::store_second(StateContext& context) {
    DetectionRecord& record = context.record_;
    record.scale = b_->scale_;
    record.error = b_->fit_error_;
    record.channel = static_cast<std::int16_t>(channel_b_);
    record.fit_kind = 2;
    record.class_code = 8;
    record.template_id = b_->id_;
    record.time = segment_start_ + interval_.first + pos_b_;
    // B's envelope goes onto the bound here and once more when it is stored
    // below: the second template of a double strike raises the bound twice.
    add_bound_ramps(context, interval_.first + pos_b_, channel_b_, *b_);
    store_with_hazards(context, record, without_a_, *b_, pos_b_, channel_b_);
}

bool DoubleStrikeState::refit_first_after_second(StateContext&) {
    without_b_ = window_without(*b_, pos_b_);
    std::int32_t channel = -1;
    return fit_on_rest(without_b_, *a_, shift_a_, pos_a_, channel);
}

bool DoubleStrikeState::fit_first_alone() {
    without_b_ = window_without(*b_, pos_b_);
    // A's last accepted fit (the one the pair search made) must lie well
    // inside the acceptance region. The scale test is one-sided: any scale
    // below 1 passes it.
    const double s = a_->scale_;
    const double e = a_->fit_error_;
    return s - 1.0 < factor_ * t1_ && e < factor_ * t2_ &&
           std::sqrt((s - 1.0) * (s - 1.0) + e * e) < factor_ * t3_;
}

void DoubleStrikeState::judge(DetectionRecord& record, const MotorUnitTemplate& t, double d) const {
    const double deviation = t.scale_ - 1.0;
    const double acceptance =
        d / (cert_k2s_ * cert_k2s_) + deviation * deviation / (cert_k1_ * cert_k1_);
    if (d > 0.0) record.reason_codes.insert(0);
    record.reason_codes.insert(4);
    if (std::fabs(deviation) > 0.0) record.reason_codes.insert(1);
    if (acceptance < 1.0) record.reason_codes.insert(6);
    record.residual_distance = d;
    record.scale_deviation = std::fabs(deviation);
    record.acceptance = acceptance;
    record.distance = d;
}

void DoubleStrikeState::store_with_hazards(StateContext& context, DetectionRecord& record,
                                           const MultiChannelSignal& w, MotorUnitTemplate& t,
                                           int position, int channel) {
    record.scale = t.scale_;
    t.segment_ = segment_number_;
    // The record keeps its own time; the interval statistics take the firing
    // inside the segment.
    int time = record.time;
    if (time < segment_start_) time = segment_start_;
    if (time > segment_last_) time = segment_last_;
    t.update_ipi_statistics(time, segment_number_);

    const DataSegment rest(DataSegment::borrow, SignalView(w), segment_start_, segment_number_);
    const double d = t.residual_distance(rest, position, channel, t.scale_);
    judge(record, t, d);
    insert_record_sorted(context.records_, record);

    const int at = interval_.first + position;
    subtract_scaled(context.residual_, t.shape_, at, t.shape_abs_peaks_[static_cast<std::size_t>(channel)],
                    t.scale_);
    add_bound_ramps(context, at, channel, t);
}

void DoubleStrikeState::store_partial(StateContext& context) {
    DetectionRecord& record = first_record_;
    MotorUnitTemplate& a = *a_;
    record.class_code = 4;
    record.scale = a.scale_;
    const DataSegment rest(DataSegment::borrow, SignalView(without_b_), segment_start_, segment_number_);
    const double d = a.residual_distance(rest, pos_a_, peak_channel_, a.scale_);
    judge(record, a, d);
    insert_record_sorted(context.records_, record);
    subtract_scaled(context.residual_, a.shape_, interval_.first + pos_a_,
                    a.shape_abs_peaks_[static_cast<std::size_t>(peak_channel_)], a.scale_);

    // A's refit failed, so what is left in the window cannot be trusted to
    // be a firing of its own: no further peak is taken inside it.
    for (std::vector<double>& channel : context.peak_bound_) {
        const int last = std::min<int>(interval_.last, static_cast<int>(channel.size()) - 1);
        for (int i = std::max(interval_.first, 0); i <= last; ++i)
            channel[static_cast<std::size_t>(i)] = kClosedBound;
    }
}

State* DoubleStrikeState::next() {
    switch (outcome_) {
        case 0:
            return STATE_FACTORY->create(FIND_PEAK_STATE);
        case 1:
            return STATE_FACTORY->create(STORE_DETECTION_STATE);
        case 2:
            return STATE_FACTORY->create(CREATE_CCT_STATE);
        default:
            throw InvalidStateEx();
    }
}
