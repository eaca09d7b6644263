// Freeing a run context after in-process runs of the pipeline's steps. The
// program never frees its run context (it lives until the process ends);
// tests and benchmarks that make one per run free what the steps from data
// loading to the detection promoter left in it. No test framework here: the
// benchmarks include this header too.
#pragma once

#include "app/knowledge_base.h"
#include "model/motor_unit_train.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/tracking/run.h"
#include "processing/templates/template_trail.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/recording_data.h"

// Frees the tracks and the motor-unit trains, releases the main pass's run, the template trails, the
// segments, the segmenter and the parameter set, deletes the recording and
// then the context itself. A null context is left alone.
inline void release_run_context(KnowledgeBase* context) {
    if (context == nullptr) return;
    for (auto& [id, track] : context->tracks_) delete track;
    context->tracks_.clear();
    for (auto& [id, train] : context->unit_trains_) delete train;
    context->unit_trains_.clear();
    if (context->current_run_ != nullptr) context->current_run_->release();
    if (context->template_trails_ != nullptr) context->template_trails_->release();
    for (DataSegment* s : context->active_segments_) s->release();
    for (DataSegment* s : context->gap_segments_) s->release();
    if (context->segmenter_ != nullptr) context->segmenter_->release();
    delete context->recording_;
    if (context->parameters_ != nullptr) context->parameters_->release();
    delete context;
}
