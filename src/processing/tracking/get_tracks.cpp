#include "processing/tracking/get_tracks.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/states/results.h"
#include "signal/data_segment.h"

namespace {

// What decides whether a unit deserves a track: the size of its whole train
// in the pass and how many of those firings are certain.
struct UnitCounts {
    std::size_t all = 0;
    std::int32_t certain = 0;
};

UnitCounts count_unit(const Track& track) {
    UnitCounts c;
    c.all = track.detections_.size();
    for (const Detection* d : track.detections_)
        if (d->is_certain()) ++c.certain;
    return c;
}

}  // namespace

GetTracks::GetTracks(KnowledgeBase* knowledge_base)
    : min_valid_(0), knowledge_base_(knowledge_base), min_valid_per_unit_(0) {
    if (knowledge_base_ == nullptr || knowledge_base_->parameters_ == nullptr) throw NullPointerEx();
    min_valid_ = knowledge_base_->parameters_->min_valid_per_track;
    min_valid_per_unit_ = knowledge_base_->parameters_->min_valid_per_unit;
}

GetTracks::GetTracks(KnowledgeBase* knowledge_base, std::int32_t min_valid_per_track,
                     std::int32_t min_valid_per_unit)
    : min_valid_(min_valid_per_track), knowledge_base_(knowledge_base), min_valid_per_unit_(min_valid_per_unit) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
}

void GetTracks::action() {
    KnowledgeBase& kb = *knowledge_base_;

    // Without active segments there is no range and no detection to take.
    if (!kb.active_segments_.empty()) {
        const std::int32_t first = kb.active_segments_.front()->number_;
        const std::int32_t last = kb.active_segments_.back()->number_;

        // The owner's train does not change while the tracks are built, so
        // each unit is counted once.
        std::map<const TrackEntry*, UnitCounts> counted;

        for (auto s = kb.segment_detections_.lower_bound(first); s != kb.segment_detections_.end() && s->first <= last;
             ++s) {
            for (DetectionHolder* holder : s->second) {
                Detection* d = holder->detection_;
                const TrackEntry* owner = d->owner;
                // A detection without owner belongs to no unit: no train
                // to count, so nothing certain and nothing big.
                std::int32_t u = -1;
                UnitCounts counts;
                if (owner != nullptr) {
                    u = owner->id_;
                    auto it = counted.find(owner);
                    if (it == counted.end()) it = counted.emplace(owner, count_unit(owner->track_)).first;
                    counts = it->second;
                }
                const bool big = owner != nullptr && static_cast<std::int64_t>(counts.all) > min_valid_per_unit_;

                if (!d->is_certain()) continue;
                if (counts.certain < min_valid_ && !big) continue;

                Track* t = kb.find_track(u);
                if (t == nullptr) {
                    auto made = std::make_unique<Track>();
                    made->unit_id_ = u;
                    made->first_segment_ = first;
                    made->last_segment_ = last;
                    made->run_tag_ = kb.run_tag_;
                    t = made.get();
                    kb.tracks_[u] = t;
                    made.release();  // the run context keeps it from here on
                }
                t->add(d);
            }
        }
    }

    trace_action_end("GetTracks", "GetTracks::action");
}
