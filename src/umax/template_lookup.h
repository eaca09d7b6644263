// The template of a unit as utility maximization looks it up: a unit without
// a template gets the default template (no channels) inserted under its id,
// and the inserted entry stays. Later steps that walk every template see it
// (the default's empty shape counts as an amplitude of its own there), so the
// insertion is part of the results. Elsewhere the program never inserts a
// blank template; this is the one place that does.
#pragma once

#include <cstdint>

class KnowledgeBase;
class MotorUnitTemplate;

MotorUnitTemplate& template_inserting_default(KnowledgeBase& context, std::int32_t unit_id);
