// The run context: one per process, created by the run driver before the
// first stage and never destroyed before the process ends. Every container
// through which the stages hand data to each other lives here, in the order
// the stages fill them.
//
// It is the one header of app/ that the lower layers (signal/, processing/,
// interpretation/, umax/) may include: it is the blackboard every stage reads
// and writes, so it holds values of the higher layers' types. Everything else
// in app/ sits above every stage.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "interpretation/candidate_firing.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "processing/templates/motor_unit_template.h"

class AdaptiveSegmenter;
class CandidateTrain;
class CandidateUnit;
class ChainRecord;
class DataSegment;
class MotorUnitTrain;
class ParameterSet;
class RecordingData;
class Run;
class TemplateTrailMap;
class Track;

class KnowledgeBase {
public:
    KnowledgeBase();

    // The track of a unit, or null when it has none.
    Track* find_track(std::int32_t unit_id) const;

    std::map<std::int32_t, std::vector<DetectionHolder*>> segment_detections_;
    std::map<Detection*, DetectionHolder*> holder_index_;
    std::map<std::int32_t, MotorUnitTemplate> templates_;
    TemplateTrailMap* template_trails_ = nullptr;
    RecordingData* recording_ = nullptr;
    AdaptiveSegmenter* segmenter_ = nullptr;
    std::vector<DataSegment*> active_segments_;
    std::vector<DataSegment*> gap_segments_;
    Run* current_run_ = nullptr;
    std::vector<std::unique_ptr<DetectionHolder>> run_detection_holders_;
    std::int32_t run_tag_ = -1;
    std::map<std::int32_t, std::map<std::int32_t, Detection>> best_detections_;
    std::int32_t segment_cursor_ = 0;
    std::list<CandidateTrain*> candidate_trains_;
    ParameterSet* parameters_ = nullptr;
    std::map<std::int32_t, std::map<std::int32_t, std::int32_t>> template_lags_;
    std::map<std::int32_t, std::map<std::int32_t, double>> pair_similarity_;
    std::map<std::int32_t, std::map<std::int32_t, std::map<std::int32_t, double>>> cross_probabilities_;
    std::map<std::int32_t, Track*> tracks_;
    std::map<std::int32_t, ChainRecord*> chain_records_;
    std::map<std::int32_t, CandidateUnit*> candidate_units_;
    std::map<std::int32_t, MotorUnitTrain*> unit_trains_;
    std::string scan_file_name_;
    std::vector<std::set<std::int32_t>> surface_records_;
    std::map<std::int32_t, std::map<std::int32_t, CandidateFiring>> stored_candidates_;
};
