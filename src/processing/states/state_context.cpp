/*
 * Builds a pass's context: both pointers are checked before the results are created, since that
 * creation reads keep_template_trail through parameters_ and may replace the run's trail map.
 */
#include "processing/states/state_context.h"

#include "model/process_values.h"
#include "model/exceptions.h"

StateContext::StateContext(ParameterSet* parameters, KnowledgeBase* knowledge_base)
    : peak_bound_(CHANNEL_COUNT > 0 ? static_cast<std::size_t>(CHANNEL_COUNT) : 0),
      parameters_(parameters),
      knowledge_base_(knowledge_base) {
    // Every state reads both; a pass without them cannot start.
    if (parameters == nullptr || knowledge_base == nullptr) throw NullPointerEx();
    results_ = RefPtr<Results>::adopt(new Results(knowledge_base_, parameters_->keep_template_trail));
}
