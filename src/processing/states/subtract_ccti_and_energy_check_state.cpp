/*
 * Accounts for a matched firing so the peak search can go on. The template copy taken before this
 * firing's update is subtracted from the residual at the match position. The current template then
 * widens the peak bound. The record is filed, and control returns to FindPeakState for the next
 * peak.
 */
#include "processing/states/subtract_ccti_and_energy_check_state.h"

#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "signal/multichannel_routines.h"

SubtractCCTIAndEnergyCheckState& SubtractCCTIAndEnergyCheckState::instance() {
    static SubtractCCTIAndEnergyCheckState state;
    return state;
}

void SubtractCCTIAndEnergyCheckState::process(StateContext& context) {
    const DetectionRecord& r = context.record_;
    // With no template there is nothing to subtract, and the record is not filed here either.
    if (r.template_id == -1) return;
    const MotorUnitTemplate& t = known_template(context, r.template_id);
    const double scale = r.fit_kind == 0 ? 1.0 : r.scale;
    const MotorUnitTemplate& before = context.template_;
    const int channel = context.match_channel_;
    // The channel picks the shape_abs_peaks_ entry that aligns the copy's peak sample with
    // match_position_.
    if (channel < 0 || static_cast<std::size_t>(channel) >= before.shape_abs_peaks_.size())
        throw OutOfRangeEx();
    subtract_scaled(context.residual_, before.shape_, context.match_position_,
                    before.shape_abs_peaks_[static_cast<std::size_t>(channel)], scale);
    add_bound_ramps(context, context.match_position_, channel, t);
    insert_record_sorted(context.records_, r);
}

State* SubtractCCTIAndEnergyCheckState::next() { return STATE_FACTORY->create(FIND_PEAK_STATE); }
