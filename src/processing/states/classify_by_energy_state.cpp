/*
 * Picks the next step for an unmatched peak by comparing the energy of the residual's active span
 * at the peak with the reference energy from matching, as a percentage.
 */
#include "processing/states/classify_by_energy_state.h"

#include "model/exceptions.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "processing/templates/template_shape.h"
#include "signal/multichannel_routines.h"

ClassifyByEnergyState& ClassifyByEnergyState::instance() {
    static ClassifyByEnergyState state;
    return state;
}

void ClassifyByEnergyState::process(StateContext& context) {
    if (context.record_.fit_kind != 0) throw InvalidStateEx();
    const ParameterSet& parameters = *context.parameters_;
    const bool bound_energy = bound_has_energy(context);

    // -1.0 stands for "no reference energy yet".
    if (!(context.reference_energy_ < -0.5)) {
        const DataSegment data = residual_segment(context);
        const Interval span =
            find_interval(data, context.peak_.sample, max_abs(context.residual_),
                          parameters.int_mag_thresh, parameters.int_slope_thresh,
                          parameters.int_max_sub_thresh, parameters.int_extra);
        const double span_energy = energy(extract_interval(context.residual_, span));
        // Percent of reference: a span energy of 12 against a reference of 20 gives 60, which is
        // high whenever high_energy_floor is below 60.
        if (span_energy * 100.0 / context.reference_energy_ > parameters.high_energy_floor) {
            if (context.several_candidates_) {
                outcome_ = 3;
            } else {
                // High energy with fewer than two candidates: unresolved when the bound already
                // carries energy, otherwise a new template via outcome 4.
                outcome_ = bound_energy ? 1 : 4;
            }
            return;
        }
    }
    // Reached with no reference or with a low-energy span.
    outcome_ = bound_energy ? 1 : 2;
}

State* ClassifyByEnergyState::next() {
    switch (outcome_) {
        case 1:
            return STATE_FACTORY->create(STORE_DETECTION_STATE);
        case 2:
        case 4:
            return STATE_FACTORY->create(CREATE_CCT_STATE);
        case 3:
            return STATE_FACTORY->create(RESOLVE_SUPERPOSITION_STATE);
        default:
            throw InvalidStateEx();
    }
}
