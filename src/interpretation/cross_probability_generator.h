// Cross probabilities of unit pairs: for an ordered pair, how strongly the
// second unit's template explains the first's at each relative shift. The
// tables live in the run context (`cross_probabilities_`, with the pairs'
// template lags in `template_lags_`); this class answers lookups into them.
//
// In: the run context's `cross_probabilities_` and `template_lags_`.
// Out: nothing; a lookup never adds an entry to either map.
#pragma once

#include <vector>

class KnowledgeBase;

class CrossProbabilityGenerator {
public:
    // For lookups alone: no correlation, the usual amplitude tolerance.
    explicit CrossProbabilityGenerator(KnowledgeBase* knowledge_base);
    virtual ~CrossProbabilityGenerator();

    // The value of unit_b's table against unit_a at the offset
    // time_b - lag - time_a, lag being template_lags_[unit_b][unit_a] (0 when
    // the pair has none), rounded to float; 0.0f when the table or the
    // offset is absent. Times are samples at 50 kHz. NullPointerEx without a
    // run context.
    float get_probability(int unit_a, int unit_b, int time_a, int time_b) const;

    // The table builder of the correlations step (`generate`, from a pair's
    // correlation vector and templates) belongs here, beside the lookup; it
    // is the one user of `correlation_` and `tolerance_`.

    KnowledgeBase* knowledge_base_;  // borrowed
    std::vector<double> correlation_;
    float tolerance_;
};
