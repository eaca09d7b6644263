// Separates the two firings of a superposition found by the pair search.
//
// In: the pair in `superposition_` (templates A and B, their shifts and the
// window cut around the peak), the window's place `interval_` in the
// residual, and in `record_` A's class-7 record. B is fitted on the window
// minus A; when it fits it is stored (class 8) and A is refitted on the
// window minus B: stored as class 7 when that fits, else as a partial double
// strike (class 4) that closes the whole window to further peaks. When B
// does not fit, A alone is stored (class 7) if its last fit passes the
// acceptance region shrunk to 0.8.
//
// Out: the stored records in `records_`, the stored firings subtracted from
// the residual and their envelopes added to the peak bound, the fitted
// templates' scale, fit error, segment and interval statistics changed in
// place. Outcome 0 goes on with the next peak; when nothing could be stored,
// outcome 1 (something was already subtracted in the segment: unresolved)
// or 2 (a new template is made).
#pragma once

#include <cstdint>

#include "model/detection_record.h"
#include "processing/states/state.h"
#include "signal/multi_channel_signal.h"

class MotorUnitTemplate;

class DoubleStrikeState : public State {
public:
    static DoubleStrikeState& instance();

    void process(StateContext& context) override;
    // outcome 0: FindPeakState; 1: StoreDetectionState; 2: CreateCCTState
    State* next() override;
    int id() const override { return DOUBLE_STRIKE_STATE; }

    int outcome_ = 0;

private:
    // The window S with t taken out, placed at `position`.
    MultiChannelSignal window_without(const MotorUnitTemplate& t, int position) const;
    // Fits t on `rest` at the largest remaining sample moved by t's `shift`;
    // that place and channel go to `position` and `channel`.
    bool fit_on_rest(const MultiChannelSignal& rest, MotorUnitTemplate& t, int shift, std::int32_t& position,
                     std::int32_t& channel);
    bool fit_second_after_first(StateContext& context);
    void store_second(StateContext& context);
    bool refit_first_after_second(StateContext& context);
    bool fit_first_alone();
    void store_with_hazards(StateContext& context, DetectionRecord& record,
                            const MultiChannelSignal& w, MotorUnitTemplate& t, int position,
                            int channel);
    void store_partial(StateContext& context);
    // The reason codes and distances of a double-strike record for template
    // t at distance d.
    void judge(DetectionRecord& record, const MotorUnitTemplate& t, double d) const;

    // Kept for one visit. The templates are the run context's own, so the
    // fits change them in place.
    MotorUnitTemplate* a_ = nullptr;
    MotorUnitTemplate* b_ = nullptr;
    MultiChannelSignal window_;         // the window S cut around the peak
    MultiChannelSignal without_a_;      // S minus A
    MultiChannelSignal without_b_;      // S minus B
    Interval interval_;                 // S's place in the residual
    double t1_ = 0.0;
    double t2_ = 0.0;
    double t3_ = 0.0;
    double cert_k1_ = 0.0;
    double cert_k2s_ = 0.0;
    std::int32_t segment_start_ = 0;
    std::int32_t segment_last_ = 0;
    std::int32_t segment_number_ = 0;
    bool bound_had_energy_ = false;
    std::int32_t peak_channel_ = -1;
    std::int32_t shift_a_ = 0;
    std::int32_t shift_b_ = 0;
    std::int32_t pos_a_ = 0;
    std::int32_t pos_b_ = 0;
    std::int32_t channel_b_ = -1;
    // A's last fit alone must pass the acceptance region shrunk by this much.
    double factor_ = 0.8;
    DetectionRecord first_record_;  // A's class-7 record as the search made it
};
