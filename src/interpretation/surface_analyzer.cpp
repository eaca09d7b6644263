/*
 * Scans the recording for one unit per group, the group's smallest id, through
 * generate_nonsegmental, whose lasting effect is each unit's stored candidates. Groups are first
 * reordered by their templates' largest peak amplitude, highest first. Each scan gets its sorted
 * position as the scored group, with group 0 as the analysed group. All scans share one
 * overlap-energy cache, told every scan's template length beforehand, and one set of buffers.
 */
#include "interpretation/surface_analyzer.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "interpretation/probability_generator.h"
#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

namespace {

const MotorUnitTemplate& known_template(const SurfaceAnalyzer::Templates& templates, std::int32_t id) {
    auto it = templates.find(id);
    if (it == templates.end()) throw NotFoundEx();
    return it->second;
}

// A copy of the group reduced to its smallest id (empty stays empty).
std::set<std::int32_t> smallest_member(const std::set<std::int32_t>& group) {
    if (group.empty()) return {};
    return {*group.begin()};
}

}  // namespace

SurfaceAnalyzer::SurfaceAnalyzer(KnowledgeBase* knowledge_base, const MultiChannelSignal& signal,
                                 const Templates& templates, const Lags& /*lags*/, Groups groups)
    : knowledge_base_(knowledge_base) {
    order_groups(groups, templates);
    // grow_groups reads groups[0], so an empty list must stop here.
    if (groups.empty()) return;
    // Scans of templates of one length share the recording's overlap energy.
    // A ragged shape is left to its own scan, which throws when its turn
    // comes.
    std::vector<int> lengths;
    // Only non-empty groups get a length, matching the scans grow_groups makes. An empty group
    // yields no scan, and counting it would leave the cache awaiting a scan that never comes.
    for (const auto& group : groups) {
        if (group.empty()) continue;
        const MultiChannelSignal& shape = known_template(templates, *group.begin()).shape_;
        lengths.push_back(shape.empty() ? 0 : static_cast<int>(shape[0].size()));
    }
    energy_cache_ = std::make_unique<OverlapEnergyCache>(signal, lengths);
    buffers_ = std::make_unique<ScanBuffers>();
    grow_groups(signal, 0, groups, templates);
    // Both hold vectors as long as the recording, so they are released as soon as the scans end.
    buffers_.reset();
    energy_cache_.reset();
}

SurfaceAnalyzer::~SurfaceAnalyzer() = default;

void SurfaceAnalyzer::order_groups(Groups& groups, const Templates& templates) {
    std::vector<double> scores;
    scores.reserve(groups.size());
    for (const auto& group : groups) scores.push_back(group_score(group, templates));
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The sort is stable, so equal scores keep their input order; peaks 0.4, 0.9, 0.4 give the
    // order 1, 0, 2. An empty group scores 0.0.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    Groups sorted;
    sorted.reserve(groups.size());
    for (std::size_t i : order) sorted.push_back(std::move(groups[i]));
    groups = std::move(sorted);
}

double SurfaceAnalyzer::group_score(const std::set<std::int32_t>& group, const Templates& templates) {
    double best = 0.0;
    for (std::int32_t id : group) {
        // Every member is looked up, not only the scanned one, so any unknown id throws NotFoundEx
        // before a scan starts.
        const double peak = max_abs(known_template(templates, id).shape_);
        if (peak > best) best = peak;
    }
    return best;
}

std::vector<std::vector<CandidateFiring>> SurfaceAnalyzer::score_group(const MultiChannelSignal& signal,
                                                                       const Templates& templates,
                                                                       const std::set<std::int32_t>& group,
                                                                       int scored_group, int analyzed_group) {
    std::vector<std::vector<CandidateFiring>> records;
    for (std::int32_t id : group) {
        ProbabilityGenerator generator(knowledge_base_, energy_cache_.get(), buffers_.get());
        records.push_back(
            generator.generate_nonsegmental(signal, known_template(templates, id), scored_group, analyzed_group));
    }
    return records;
}

void SurfaceAnalyzer::grow_groups(const MultiChannelSignal& signal, int i, const Groups& groups,
                                  const Templates& templates) {
    score_group(signal, templates, smallest_member(groups[static_cast<std::size_t>(i)]), i, i);
    for (std::size_t j = static_cast<std::size_t>(i) + 1; j < groups.size(); ++j)
        score_group(signal, templates, smallest_member(groups[j]), static_cast<int>(j), i);
}
