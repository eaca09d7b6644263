// Cross probabilities of unit pairs: for an ordered pair of templates, how
// strongly the second explains the first at each relative shift. A firing of
// one unit may show up as a detection of a look-alike unit, offset by that
// shift; the ghost hunter asks these tables how likely that is.
//
// The table of the pair (outer o, inner u) has one entry per index k of the
// pair's correlation (u's template laid over o's), keyed by the offset
// k - k*, k* being the first maximum: offset 0 is the best alignment. Each
// value is the correlation at k, scaled down when the amplitude of o's
// template laid onto u's at that shift leaves the band 1 +- tolerance.
//
// In: `generate` reads the pair's correlation and templates; `get_probability`
// reads the run context's `cross_probabilities_` and `template_lags_`.
// Out: `generate` replaces `cross_probabilities_`[outer][inner]; a lookup
// never adds an entry to either map.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "signal/multi_channel_signal.h"

class KnowledgeBase;

// Half-width of the accepted amplitude-ratio band around 1.0.
inline constexpr float TRAIL_TOLERANCE = 0.05f;

// For every correlation index k below count, the numerator of the amplitude
// ratio at k: inner_product(shift_template(k, a, n_b), b), n_b being b's
// sample count. Each channel's sum runs from 0.0 over the overlapping
// samples in ascending order and the channel sums are added in channel
// order, so every element has the bits of the literal form (the padding
// zeros of the shifted template add nothing to a sum that starts at +0.0).
// Throws LengthMismatchEx when a or b is ragged and ChannelMismatchEx when a
// has fewer channels than b (only when count > 0, as the literal form).
std::vector<double> shifted_inner_products(const MultiChannelSignal& a, const MultiChannelSignal& b,
                                           std::size_t count);

class CrossProbabilityGenerator {
public:
    // For lookups alone: no correlation, the usual tolerance. The run
    // context is borrowed; every operation throws NullPointerEx without one.
    explicit CrossProbabilityGenerator(KnowledgeBase* knowledge_base);

    // For building one pair's table: a copy of the pair's correlation
    // (Correlator::correlate(a, b, 0)) and the tolerance.
    CrossProbabilityGenerator(KnowledgeBase* knowledge_base, std::vector<double> correlation, float tolerance);

    virtual ~CrossProbabilityGenerator() = default;

    // Builds the table of the pair from `correlation_`, a (outer template)
    // and b (inner template) and assigns it to
    // `cross_probabilities_`[outer_id][inner_id], replacing any table there.
    // An empty correlation stores an empty table. Throws LengthMismatchEx
    // when a or b is ragged (ChannelMismatchEx when a has fewer channels);
    // the pair's table is then left as it was.
    void generate(const MultiChannelSignal& a, const MultiChannelSignal& b, int inner_id, int outer_id);

    // The same from the ratio numerators already computed for this pair
    // (shifted_inner_products(a, b, correlation_.size())), so that a caller
    // that needs one of them too computes them once. OutOfRangeEx when
    // numerators does not have one element per correlation index.
    void generate_from(const std::vector<double>& numerators, const MultiChannelSignal& b, int inner_id,
                       int outer_id);

    // The value of unit_b's table against unit_a at the offset
    // time_b - lag - time_a (int arithmetic), lag being
    // `template_lags_`[unit_b][unit_a] (0 when the pair has none), rounded
    // to float; 0.0f when the table or the offset is absent. Times are
    // samples at 50 kHz. Never inserts into the run context.
    float get_probability(int unit_a, int unit_b, int time_a, int time_b) const;

    KnowledgeBase* knowledge_base_;  // borrowed
    std::vector<double> correlation_;
    float tolerance_;
};
