/*
 * Looks up a unit's track by its id with find, so a missing unit adds no entry.
 */
#include "app/knowledge_base.h"

KnowledgeBase::KnowledgeBase() = default;

Track* KnowledgeBase::find_track(std::int32_t unit_id) const {
    auto it = tracks_.find(unit_id);
    return it == tracks_.end() ? nullptr : it->second;
}
