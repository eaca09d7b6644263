/*
 * Maps each state id to that state class's single instance, so every transition of the machine
 * goes through StateFactory::create via the global STATE_FACTORY pointer.
 */
#include "processing/state.h"

#include "model/exceptions.h"
#include "processing/classify_by_energy_state.h"
#include "processing/create_cct_state.h"
#include "processing/create_residual_segment_state.h"
#include "processing/double_strike_state.h"
#include "processing/end_state.h"
#include "processing/find_peak_state.h"
#include "processing/no_peaks_state.h"
#include "processing/resolve_superposition_state.h"
#include "processing/single_match_state.h"
#include "processing/start_state.h"
#include "processing/store_detection_state.h"
#include "processing/store_results_state.h"
#include "processing/subtract_ccti_and_energy_check_state.h"
#include "processing/update_cct_state.h"
#include "processing/update_cct_statistics_state.h"

namespace {
// File-local object; other files reach it only through STATE_FACTORY.
StateFactory FACTORY;
}  // namespace

// The address of a namespace-scope object is a constant expression, so this pointer is
// constant-initialized and already holds its value before any dynamic initialization in other
// files runs.
StateFactory* STATE_FACTORY = &FACTORY;

// Returns a pointer to a function-local static, created on first request and shared by all later
// calls; callers must not delete it, and each state's fields persist from one visit to the next.
State* StateFactory::create(int id) {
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
