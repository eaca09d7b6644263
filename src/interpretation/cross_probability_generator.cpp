#include "interpretation/cross_probability_generator.h"

#include <cstdint>
#include <limits>

#include "app/knowledge_base.h"
#include "model/exceptions.h"

CrossProbabilityGenerator::CrossProbabilityGenerator(KnowledgeBase* knowledge_base)
    : knowledge_base_(knowledge_base), tolerance_(0.05f) {}

CrossProbabilityGenerator::~CrossProbabilityGenerator() = default;

float CrossProbabilityGenerator::get_probability(int unit_a, int unit_b, int time_a, int time_b) const {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    const KnowledgeBase& kb = *knowledge_base_;

    // find, never operator[]: an absent pair reads as lag 0 and an empty
    // table without adding either.
    std::int64_t lag = 0;
    if (const auto outer = kb.template_lags_.find(unit_b); outer != kb.template_lags_.end()) {
        if (const auto inner = outer->second.find(unit_a); inner != outer->second.end()) lag = inner->second;
    }
    const auto outer = kb.cross_probabilities_.find(unit_b);
    if (outer == kb.cross_probabilities_.end()) return 0.0f;
    const auto table = outer->second.find(unit_a);
    if (table == outer->second.end()) return 0.0f;

    // Candidate times may come from a text file: the difference is taken
    // wide, and one beyond every int key finds nothing instead of wrapping.
    const std::int64_t offset = static_cast<std::int64_t>(time_b) - lag - time_a;
    if (offset < std::numeric_limits<int>::min() || offset > std::numeric_limits<int>::max()) return 0.0f;
    const auto entry = table->second.find(static_cast<int>(offset));
    if (entry == table->second.end()) return 0.0f;
    return static_cast<float>(entry->second);
}
