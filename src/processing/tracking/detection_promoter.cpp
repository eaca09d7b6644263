#include "processing/tracking/detection_promoter.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "model/track.h"
#include "processing/states/results.h"

DetectionPromoter::DetectionPromoter(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
}

void DetectionPromoter::process() {
    record_min_intervals();
    promote_detections();
    check_min_intervals();
    trace_process_end("DetectionPromoter", "DetectionPromoter::process");
}

void DetectionPromoter::record_min_intervals() {
    const KnowledgeBase& kb = *knowledge_base_;
    for (const auto& [u, t] : kb.tracks_) {
        if (t->run_tag_ != kb.run_tag_) continue;
        if (t->detections_.empty()) {
            std::cout << " it->second->size() = 0!";
            continue;
        }
        // A track of one detection records 2147483647: every detection
        // promoted into it will be closer than that to its neighbour and
        // is taken out again, so the unit keeps its single certain firing.
        min_ipi_[u] = t->min_ipi();
    }
}

void DetectionPromoter::promote_detections() {
    const KnowledgeBase& kb = *knowledge_base_;
    for (const std::unique_ptr<DetectionHolder>& holder : kb.run_detection_holders_) {
        Detection* d = holder->detection_;
        if (d->unit_id == -1 || d->is_certain()) continue;
        const std::int32_t owner_id = d->owner != nullptr ? d->owner->id_ : -1;
        Track* t = kb.find_track(owner_id);
        if (t == nullptr || t->subsumed_) continue;
        d->assigned_unit_id = t->unit_id_;
        d->promoted = 1;
        t->add(d);
    }
}

void DetectionPromoter::check_min_intervals() {
    const KnowledgeBase& kb = *knowledge_base_;
    for (const auto& [u, t] : kb.tracks_) {
        if (t->subsumed_ || t->run_tag_ != kb.run_tag_) continue;
        const std::int32_t m = t->min_ipi();
        // A unit without a recorded interval had an empty track; it
        // counts as 0, which nothing can undercut.
        const std::int32_t old = min_ipi_[u];
        if (m < old) remove_close_uncertain(*t, old);
    }
}

void DetectionPromoter::remove_close_uncertain(Track& t, std::int32_t interval) {
    const std::vector<Detection*>& ds = t.detections_;
    if (ds.size() < 2) return;

    // A detection between two close neighbours belongs to two pairs; it is
    // taken out once (a second removal would find it gone). The list keeps
    // the time order so that the removals run in a fixed order.
    std::vector<Detection*> removal;
    std::set<Detection*> chosen;
    auto choose = [&](Detection* d) {
        if (!d->is_certain() && chosen.insert(d).second) removal.push_back(d);
    };
    for (std::size_t i = 1; i < ds.size(); ++i) {
        Detection* a = ds[i - 1];
        Detection* b = ds[i];
        // In 64 bits: the difference of two extreme sample indices does not
        // fit in 32.
        const std::int64_t gap = static_cast<std::int64_t>(b->time) - static_cast<std::int64_t>(a->time);
        if (gap < interval) {
            choose(a);
            choose(b);
        }
    }
    for (Detection* d : removal) t.remove(d);
}
