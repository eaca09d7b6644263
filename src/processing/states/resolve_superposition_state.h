// Searches the pair of known templates that best explains a peak too strong
// for any one of them: the overlap of two firings.
//
// In: the context's residual, its current peak and peak bound, and the run
// context's templates. The window around the peak (`find_interval` with the
// int_* settings) is cut from the residual; every ordered pair (A, B) of
// eligible templates is tried at shifts -half_span .. +half_span of each, and
// the pair of lowest cost (`fit_pair`) is kept, the first one found on equal
// costs (lower id of A, then shift of A, then id of B, then shift of B).
// A is then fitted on the window minus B.
//
// Out: `superposition_` and `interval_` describe the pair and the window; when
// A fits, `record_` becomes A's class-7 record and the double strike
// separates the two firings (outcome 2). Otherwise the peak makes a new
// template (outcome 0) or, when something was already subtracted in the
// segment, is given up as unresolved (outcome 1).
#pragma once

#include <cfloat>
#include <cstdint>
#include <vector>

#include "processing/states/state.h"
#include "signal/multi_channel_signal.h"

class MotorUnitTemplate;

class ResolveSuperpositionState : public State {
public:
    static ResolveSuperpositionState& instance();

    void process(StateContext& context) override;
    // outcome 0: CreateCCTState; 1: StoreDetectionState; 2: DoubleStrikeState
    State* next() override;
    int id() const override { return RESOLVE_SUPERPOSITION_STATE; }

    // Cost of explaining the window s by A at shift shift_a and B at shift
    // shift_b, r being s minus A (placed with its peak sample at the peak's
    // index plus shift_a), and (channel, sample) where r has its largest |x|.
    // The squared difference between r and B is summed over every second
    // sample of A's support intervals, taken relative to A's short energy,
    // and the IPI hazard of A at the peak's absolute sample `position` moved
    // by shift_a is subtracted as a log-likelihood weighted by `noise`.
    // Samples outside r or outside B's shape count as 0.0. A hazard that is
    // not above 0 (or not a number) counts as 0.001: an unlikely interval
    // penalises the pair, it does not end the run. Throws EmptyIntervalEx for
    // an empty support interval of A, ChannelMismatchEx when a template has
    // fewer channels than r and OutOfRangeEx for a channel outside them.
    static double fit_pair(const MultiChannelSignal& s, const MultiChannelSignal& r,
                           const MotorUnitTemplate& a, const MotorUnitTemplate& b, int shift_a,
                           int shift_b, int channel, int sample, int position);

    // fit_pair for every shift of B at once: costs[u] is the cost for shift_b
    // = u - half_span, u = 0 .. 2 half_span (no entry when half_span < 0).
    // Each cost is summed in the same order as fit_pair sums it, so the two
    // agree bit for bit; this is the form the search uses.
    static void fit_pair_shifts(const MultiChannelSignal& s, const MultiChannelSignal& r,
                                const MotorUnitTemplate& a, const MotorUnitTemplate& b, int shift_a,
                                int half_span, int channel, int sample, int position,
                                std::vector<double>& costs);

    // The best pair of a search: the first pair found of lowest cost (lower
    // id of A, then shift of A, then id of B, then shift of B on equal
    // costs), `found` only when some pair's cost was below the largest
    // double. groups_given_up counts the groups of shifts of B that the
    // search left unfinished because none of them could win any more.
    struct PairChoice {
        bool found = false;
        double cost = DBL_MAX;
        std::int32_t a = -1;
        std::int32_t b = -1;
        std::int32_t shift_a = 0;
        std::int32_t shift_b = 0;
        std::int32_t channel = -1;
        std::int32_t sample = -1;
        std::int64_t groups_given_up = 0;
    };

    // The pair search of `process` over the window (the peak at peak_index,
    // at absolute sample `position`) and the eligible templates in ascending
    // id: every ordered pair (A, B), A != B, at shifts -half_span ..
    // +half_span of each, costed as fit_pair costs it. Pairs that provably
    // cannot beat the best so far are not finished; the choice is the one
    // that costing every pair would give.
    static PairChoice search_pairs(const MultiChannelSignal& window, int peak_index, int position,
                                   const std::vector<const MotorUnitTemplate*>& candidates, int half_span);

    int outcome_ = 0;

    // Kept for one visit: the time window within which a template's last
    // firing must lie to be eligible, and the best pair found.
    double window_seconds_ = 5.0;
    bool found_ = false;
    double best_cost_ = 0.0;
    std::int32_t best_a_ = -1;
    std::int32_t best_b_ = -1;
    std::int32_t best_shift_a_ = 0;
    std::int32_t best_shift_b_ = 0;
    std::int32_t best_channel_ = -1;
    std::int32_t best_sample_ = -1;
};
