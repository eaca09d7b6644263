// What one pass of the state machine decided: every decision record in the
// order stored, and the firings among them filed as detections under their
// template id. The pass's results are also the gateway through which the
// states add template versions to the run's template trails; a new results
// object starts the run context on a fresh trail map.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "model/ref_count.h"
#include "model/track.h"
#include "model/detection_record.h"

class KnowledgeBase;
class MotorUnitTemplate;
class Results;

// The firings of one unit in a pass. The track holds the only reference on
// each detection, and each detection's `owner` points back to its entry.
struct TrackEntry {
    std::int32_t id_ = -1;
    Track track_;
    Results* owner_ = nullptr;  // borrowed: the results that filed the entry
};

class Results : public RefCount {
public:
    // An empty results object with run id -1. With make_trail it installs a
    // new, empty TemplateTrailMap as the run context's `template_trails_`
    // and releases the one that was there; without it the map is untouched.
    Results(KnowledgeBase* kb, bool make_trail);
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;

    // Appends every record, in order; records of classes 0, 2, 3, 7 and 8
    // are also filed as detections under their template id. All other codes
    // (no firing, partial or unresolved decisions) stay in the records only.
    void store(const std::vector<DetectionRecord>& records);

    // Adds t to the run context's trail map. Without a map: reports the
    // place on the standard error stream and throws NullPointerEx.
    void add_to_template_trail(const MotorUnitTemplate& t);

    // The entry of a template id; OutOfRangeEx when there is none.
    TrackEntry& find(std::int32_t id);

    std::set<std::int32_t> template_ids() const { return template_ids_; }

    std::vector<DetectionRecord> records_;
    std::map<std::int32_t, TrackEntry> track_entries_;
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
    std::set<std::int32_t> template_ids_;
    std::int32_t run_id_ = -1;  // set by the pass that owns these results

private:
    void file(const DetectionRecord& r);
};
