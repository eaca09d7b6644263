#include "interpretation/cross_probability_generator.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

// One table value, all in float. Above the band the correlation is scaled by
// hi / r, written as (hi * p) / r; below it by r / lo, written as
// (r * p) / lo; the rounding of each step is part of the value. A negative
// ratio, and one that is not a number (b without energy), gives 0.
float banded_value(float p, float r, float lo, float hi) {
    if (r >= lo && r <= hi) return p;
    if (r > hi) return (hi * p) / r;
    if (r >= 0.0f) return (r * p) / lo;
    return 0.0f;
}

KnowledgeBase& checked(KnowledgeBase* knowledge_base) {
    if (knowledge_base == nullptr) throw NullPointerEx();
    return *knowledge_base;
}

}  // namespace

std::vector<double> shifted_inner_products(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                           std::size_t count) {
    const long long n_b = sample_count(b);
    std::vector<double> sums(count, 0.0);
    if (count == 0) return sums;
    const long long n_a = sample_count(a);
    if (a.size() < b.size()) throw ChannelMismatchEx(static_cast<int>(b.size()), static_cast<int>(a.size()));
    const long long n = static_cast<long long>(count);
    std::vector<double> dot(count);
    for (std::size_t c = 0; c < b.size(); ++c) {
        // Index k lays b's sample j on a's sample j + k - (n_b - 1). Walking
        // j outwards and k inwards adds each k's terms in ascending j, the
        // order of the dot product over the shifted template, while the
        // inner loop runs over independent sums.
        dot.assign(count, 0.0);
        const double* x = a[c].data();
        const double* y = b[c].data();
        for (long long j = 0; j < n_b; ++j) {
            const long long k_first = n_b - 1 - j;  // lays b's sample j on a's sample 0
            const long long k_end = std::min(n, k_first + n_a);
            const double yj = y[j];
            for (long long k = k_first; k < k_end; ++k) dot[k] += x[k - k_first] * yj;
        }
        for (std::size_t k = 0; k < count; ++k) sums[k] += dot[k];
    }
    return sums;
}

CrossProbabilityGenerator::CrossProbabilityGenerator(KnowledgeBase* knowledge_base)
    : knowledge_base_(knowledge_base), tolerance_(TRAIL_TOLERANCE) {}

CrossProbabilityGenerator::CrossProbabilityGenerator(KnowledgeBase* knowledge_base, std::vector<double> correlation,
                                                     float tolerance)
    : knowledge_base_(knowledge_base), correlation_(std::move(correlation)), tolerance_(tolerance) {}

void CrossProbabilityGenerator::generate(const MultiChannelSignal& a, const MultiChannelSignal& b, int inner_id,
                                         int outer_id) {
    checked(knowledge_base_);
    sample_count(b);
    generate_from(shifted_inner_products(a, b, correlation_.size()), b, inner_id, outer_id);
}

void CrossProbabilityGenerator::generate_from(const std::vector<double>& numerators, const MultiChannelSignal& b,
                                              int inner_id, int outer_id) {
    KnowledgeBase& kb = checked(knowledge_base_);
    if (numerators.size() != correlation_.size()) throw OutOfRangeEx();
    sample_count(b);
    const int k_best = first_max_index(correlation_);
    const float lo = 1.0f - tolerance_;
    const float hi = tolerance_ + 1.0f;
    const double b_energy = inner_product(b, b);
    std::map<std::int32_t, double> table;
    for (std::size_t k = 0; k < correlation_.size(); ++k) {
        const float p = static_cast<float>(correlation_[k]);
        const float r = static_cast<float>(numerators[k] / b_energy);
        table.emplace_hint(table.end(), static_cast<int>(k) - k_best, static_cast<double>(banded_value(p, r, lo, hi)));
    }
    kb.cross_probabilities_[outer_id][inner_id] = std::move(table);
}

float CrossProbabilityGenerator::get_probability(int unit_a, int unit_b, int time_a, int time_b) const {
    const KnowledgeBase& kb = checked(knowledge_base_);
    const auto& tables = kb.cross_probabilities_;
    const auto outer = tables.find(unit_b);
    if (outer == tables.end()) return 0.0f;
    const auto pair = outer->second.find(unit_a);
    if (pair == outer->second.end()) return 0.0f;

    long long lag = 0;
    const auto& lags = kb.template_lags_;
    if (const auto lag_row = lags.find(unit_b); lag_row != lags.end()) {
        if (const auto entry = lag_row->second.find(unit_a); entry != lag_row->second.end()) lag = entry->second;
    }
    // Offsets that no int key can hold are simply absent.
    const long long offset = static_cast<long long>(time_b) - lag - time_a;
    if (offset < INT_MIN || offset > INT_MAX) return 0.0f;
    const auto value = pair->second.find(static_cast<int>(offset));
    if (value == pair->second.end()) return 0.0f;
    return static_cast<float>(value->second);
}
