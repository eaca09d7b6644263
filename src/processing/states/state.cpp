/*
 * Maps each state id to the one object of its state class with a switch, and ids without a case
 * throw. Every state shown here reaches its successor through the global pointer to the factory
 * rather than by naming a class. So the set of ids in this switch and the ids that the states pass
 * to create must agree, or a transition throws partway through a segment.
 */
#include "processing/states/state.h"

#include "model/exceptions.h"
#include "processing/states/classify_by_energy_state.h"
#include "processing/states/create_cct_state.h"
#include "processing/states/create_residual_segment_state.h"
#include "processing/states/double_strike_state.h"
#include "processing/states/end_state.h"
#include "processing/states/find_peak_state.h"
#include "processing/states/no_peaks_state.h"
#include "processing/states/resolve_superposition_state.h"
#include "processing/states/single_match_state.h"
#include "processing/states/start_state.h"
#include "processing/states/store_detection_state.h"
#include "processing/states/store_results_state.h"
#include "processing/states/subtract_ccti_and_energy_check_state.h"
#include "processing/states/update_cct_state.h"
#include "processing/states/update_cct_statistics_state.h"

namespace {
// Static storage, so the factory exists before any state asks for it and keeps no data of its own.
StateFactory FACTORY;
}  // namespace

// The pointer can be reassigned, and create is virtual, so a derived factory placed here takes
// over every transition made through it.
StateFactory* STATE_FACTORY = &FACTORY;

State* StateFactory::create(int id) {
    // Hands out the addresses of the singletons, which the caller must not delete.
    switch (id) {
        case CLASSIFY_BY_ENERGY_STATE:
            return &ClassifyByEnergyState::instance();
        case CREATE_CCT_STATE:
            return &CreateCCTState::instance();
        case CREATE_RESIDUAL_SEGMENT_STATE:
            return &CreateResidualSegmentState::instance();
        case DOUBLE_STRIKE_STATE:
            return &DoubleStrikeState::instance();
        case END_STATE:
            return &EndState::instance();
        case FIND_PEAK_STATE:
            return &FindPeakState::instance();
        case NO_PEAKS_STATE:
            return &NoPeaksState::instance();
        case RESOLVE_SUPERPOSITION_STATE:
            return &ResolveSuperpositionState::instance();
        case SINGLE_MATCH_STATE:
            return &SingleMatchState::instance();
        case START_STATE:
            return &StartState::instance();
        case STORE_DETECTION_STATE:
            return &StoreDetectionState::instance();
        case STORE_RESULTS_STATE:
            return &StoreResultsState::instance();
        case SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE:
            return &SubtractCCTIAndEnergyCheckState::instance();
        case UPDATE_CCT_STATE:
            return &UpdateCCTState::instance();
        case UPDATE_CCT_STATISTICS_STATE:
            return &UpdateCCTStatisticsState::instance();
        default:  // 6 and everything outside 0 to 15
            throw InvalidStateEx();
    }
}
