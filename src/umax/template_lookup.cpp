/*
 * Returns the unit's template, inserting a default one if absent.
 */
#include "umax/template_lookup.h"

#include "app/knowledge_base.h"

MotorUnitTemplate& template_inserting_default(KnowledgeBase& context, std::int32_t unit_id) {
    return context.templates_.try_emplace(unit_id).first->second;
}
