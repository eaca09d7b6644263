/*
 * Drives one segment through the states and provides helpers that act on the context: time-ordered
 * insertion of decision records, raising the peak bound by a template's triangular envelope, a
 * view of the residual, lookup of a known template, and a segment's last sample.
 */
#include "processing/states/state_machine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/start_state.h"
#include "processing/states/state.h"
#include "processing/states/state_context.h"
#include "signal/multichannel_routines.h"

void run_state_machine(StateContext& context, DataSegment* segment) {
    if (segment == nullptr) throw NullPointerEx();
    context.segment_ = segment;
    State* state = STATE_FACTORY->create(START_STATE);
    for (;;) {
        state->process(context);
        // The end test follows next, so the end state's process never runs; an exception from
        // either call leaves the context as the last process left it.
        state = state->next();
        if (state->is_end()) break;
    }
}

void insert_record_sorted(std::vector<DetectionRecord>& records, const DetectionRecord& record) {
    // Fast path for records that arrive in time order; an empty vector also takes it.
    if (records.empty() || record.time > records.back().time) {
        records.push_back(record);
        return;
    }
    // Example: inserting time 5 into times 3, 5, 7 misses the fast path and lands at index 1,
    // ahead of the existing 5.
    auto at = std::find_if(records.begin(), records.end(),
                           [&](const DetectionRecord& r) { return r.time >= record.time; });
    records.insert(at, record);
}

void add_bound_ramps(StateContext& context, int position, int channel, const MotorUnitTemplate& t) {
    MultiChannelSignal& bound = context.peak_bound_;
    const std::size_t channels = bound.size();
    if (t.shape_.size() != channels || t.shape_abs_peaks_.size() != channels)
        throw ChannelMismatchEx(static_cast<int>(channels), static_cast<int>(t.shape_.size()));
    if (channel < 0 || static_cast<std::size_t>(channel) >= channels) throw OutOfRangeEx();

    const long long length = sample_count(bound);
    const long long n = sample_count(t.shape_);
    const long long pos = position;
    const long long p = t.shape_abs_peaks_[static_cast<std::size_t>(channel)];
    // The template's sample j lies at buffer sample j - p + pos.
    const long long start = pos > p ? pos - p : 0;
    long long end = pos + n - p;
    if (end >= length) end = length;
    const double fraction = context.parameters_->envelope_fraction;

    for (std::size_t c = 0; c < channels; ++c) {
        const long long pc = t.shape_abs_peaks_[c];
        const double a = std::fabs(t.shape_[c][static_cast<std::size_t>(pc)]) * fraction;
        // Example, unclipped: a 6, pc 2 and n 5 give rise 2 and fall 2, so the samples get 0, 2,
        // 4, 2, 0; the top stays below a.
        const double rise = a / static_cast<double>(pc + 1);
        const double fall = a / static_cast<double>(n - pc);
        double* bc = bound[c].data();
        for (long long i = start; i < end; ++i) {
            // The test compares the template index i + p - pos with this channel's peak pc, while
            // the placement uses channel `channel`'s peak p.
            if (i < pos + pc - p) {
                bc[i] += static_cast<double>(i + p - pos) * rise;
            } else {
                bc[i] += static_cast<double>(end - 1 - i) * fall;
            }
        }
    }
}

DataSegment residual_segment(const StateContext& context) {
    // segment_ is dereferenced here, so this helper is for use only after run_state_machine has
    // set it.
    return DataSegment(DataSegment::borrow, SignalView(context.residual_), context.segment_->start_,
                       context.segment_->number_);
}

MotorUnitTemplate& known_template(StateContext& context, int id) {
    auto& templates = context.knowledge_base_->templates_;
    auto it = templates.find(id);
    if (it == templates.end()) throw NotFoundEx();
    return it->second;
}

bool bound_has_energy(const StateContext& context) { return energy(context.peak_bound_) > 0.0; }

// Example: start 100 and length 50 give 149; an empty segment gives start - 1.
int segment_last_sample(const DataSegment& segment) { return segment.start_ + segment.length() - 1; }
