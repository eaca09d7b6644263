// Freeing a run context after in-process runs of the pipeline's steps. The
// program never frees its run context (it lives until the process ends);
// tests and benchmarks that make one per run free what the steps left in it.
// No test framework here: the benchmarks include this header too.
#pragma once

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "model/candidate_unit.h"
#include "model/motor_unit_train.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/tracking/run.h"
#include "processing/templates/template_trail.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/recording_data.h"

// Frees what the steps from the tracks on left in the context and empties
// their containers: releases the reference that `candidate_trains_` holds on
// each train, deletes the motor-unit trains, the candidate units, the chain
// records and the tracks. The chains, units and trains give up their
// detections' references as they go.
inline void release_tracks_and_later(KnowledgeBase& context) {
    for (CandidateTrain* train : context.candidate_trains_) train->release();
    context.candidate_trains_.clear();
    for (auto& [id, train] : context.unit_trains_) delete train;
    context.unit_trains_.clear();
    for (auto& [id, unit] : context.candidate_units_) delete unit;
    context.candidate_units_.clear();
    for (auto& [id, chain] : context.chain_records_) delete chain;
    context.chain_records_.clear();
    for (auto& [id, track] : context.tracks_) delete track;
    context.tracks_.clear();
}

// Frees what the steps from the tracks on left (release_tracks_and_later),
// releases the main pass's run, the template trails, the segments, the
// segmenter and the parameter set, deletes the recording and then the
// context itself. A null context is left alone.
inline void release_run_context(KnowledgeBase* context) {
    if (context == nullptr) return;
    release_tracks_and_later(*context);
    if (context->current_run_ != nullptr) context->current_run_->release();
    if (context->template_trails_ != nullptr) context->template_trails_->release();
    // The segments read the recording in place: released before it goes.
    for (DataSegment* s : context->active_segments_) s->release();
    for (DataSegment* s : context->gap_segments_) s->release();
    if (context->segmenter_ != nullptr) context->segmenter_->release();
    delete context->recording_;
    if (context->parameters_ != nullptr) context->parameters_->release();
    delete context;
}
