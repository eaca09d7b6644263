#include "processing/states/results.h"

#include <iostream>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"

namespace {

// The classes that record a firing of the record's template.
bool is_filed_class(std::int32_t code) {
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

}  // namespace

Results::Results(KnowledgeBase* kb, bool make_trail) : knowledge_base_(kb) {
    if (!make_trail) return;
    TemplateTrailMap* old = knowledge_base_->template_trails_;
    knowledge_base_->template_trails_ = new TemplateTrailMap();
    if (old != nullptr) old->release();
}

void Results::store(const std::vector<DetectionRecord>& records) {
    for (const DetectionRecord& r : records) {
        records_.push_back(r);
        if (is_filed_class(r.class_code)) {
            file(r);
            template_ids_.insert(r.template_id);
        }
    }
}

void Results::file(const DetectionRecord& r) {
    // Only firings are filed; store never hands over anything else, so these
    // guard against other callers. The code is checked before the detection
    // is made so that a refused record leaves nothing behind.
    switch (r.class_code) {
        case 0:
        case 2:
        case 3:
        case 7:
        case 8:
            break;
        case 1:
        case 4:
        case 5:
        case 6:
            throw InvalidCaseEx();
        default:
            throw UnhandledCaseEx();
    }
    const std::int32_t id = r.template_id;
    auto [it, inserted] = track_entries_.try_emplace(id);
    TrackEntry& entry = it->second;
    if (inserted) {
        entry.id_ = id;
        entry.owner_ = this;
    }
    Detection* d = new Detection(r);
    d->owner = &entry;
    entry.track_.add(d);
    d->release();  // the track now holds the only reference
}

void Results::add_to_template_trail(const MotorUnitTemplate& t) {
    TemplateTrailMap* trails = knowledge_base_->template_trails_;
    if (trails == nullptr) {
        std::cerr << "\nFile: " << "Results" << " Line: " << 316 << std::endl;
        throw NullPointerEx();
    }
    trails->add(t);
}

TrackEntry& Results::find(std::int32_t id) {
    auto it = track_entries_.find(id);
    if (it == track_entries_.end()) throw OutOfRangeEx();
    return it->second;
}
