// The driver of the per-segment state machine and the operations on the
// context that several states share.
#pragma once

#include <vector>

#include "model/detection_record.h"
#include "signal/data_segment.h"

class MotorUnitTemplate;
class StateContext;

// Explains one segment: sets the context's segment, then runs the states
// from StartState on, each `process` followed by its `next`, until the end
// state is reached (whose `process` is never called). Throws NullPointerEx
// for a null segment; exceptions of the states pass through.
void run_state_machine(StateContext& context, DataSegment* segment);

// Keeps `records` ordered by time: a record later than the last one is
// appended; any other goes before the first record whose time is greater
// than or equal to its own, so among equal times the latest inserted comes
// first.
void insert_record_sorted(std::vector<DetectionRecord>& records, const DetectionRecord& record);

// Adds the envelope of a template subtracted with its peak on `channel` at
// buffer sample `position` to the context's `peak_bound_`. On every channel
// c the envelope is a triangle over the template's span: it rises by
// a_c / (p_c + 1) per sample from 0 at the template's first sample, and from
// the channel's peak sample p_c on (the peak takes the falling value) falls
// by a_c / (N - p_c) per sample to 0 at the last sample inside the buffer,
// where a_c = |shape_[c][p_c]| x envelope_fraction and N is the shape's
// length. The start is clipped at the buffer's first sample; the fall is
// measured from the clipped end, so a template running past the buffer's
// end gets a compressed triangle rather than a cut one.
// Throws OutOfRangeEx when channel is not one of the template's channels and
// ChannelMismatchEx when the template's channel count differs from the
// bound's.
void add_bound_ramps(StateContext& context, int position, int channel,
                     const MotorUnitTemplate& t);

// The context's residual as a segment with the current segment's start and
// number (ChannelMismatchEx when its channel count is not the run's). The
// segment reads the residual in place: it is for reading only, while the
// residual stays as it is (the states make one, read it and drop it before
// they change the residual).
DataSegment residual_segment(const StateContext& context);

// The run context's template of id, changed in place by the caller.
// NotFoundEx when there is none: a record naming a template that does not
// exist must not quietly create a blank one.
MotorUnitTemplate& known_template(StateContext& context, int id);

// True when some template has already been subtracted in this segment, that
// is, when the peak bound holds any energy.
bool bound_has_energy(const StateContext& context);

// The segment's last sample (start + length - 1).
int segment_last_sample(const DataSegment& segment);
