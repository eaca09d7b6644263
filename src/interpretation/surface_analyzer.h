// Scores the candidate firings of the run's units over the whole recording:
// the unit groups are ordered by the peak amplitude of their templates, and
// the smallest id of every group is scanned once, in that order, by a
// probability generator. The whole analysis runs in the constructor.
//
// In:  the recording at 50 kHz, the run's templates (shape_ and id_), the
//      unit groups (surface_records_) and a copy of the template lags, which
//      the analysis does not need.
// Out: each scanned unit's kept candidates in the run context's
//      stored_candidates_ (the first store of a unit wins); nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_firing.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multi_channel_signal.h"

class OverlapEnergyCache;
struct ScanBuffers;

class SurfaceAnalyzer {
public:
    using Templates = std::map<std::int32_t, MotorUnitTemplate>;
    using Groups = std::vector<std::set<std::int32_t>>;
    using Lags = std::map<std::int32_t, std::map<std::int32_t, std::int32_t>>;

    // Runs the analysis. Throws NotFoundEx when a group names an id without a
    // template (before anything is scored), and whatever a scan throws
    // (LengthMismatchEx, ChannelMismatchEx); the units scored before keep
    // their stored candidates.
    SurfaceAnalyzer(KnowledgeBase* knowledge_base, const MultiChannelSignal& signal, const Templates& templates,
                    const Lags& lags, Groups groups);
    virtual ~SurfaceAnalyzer();

    // Sorts the groups by descending group_score; equal scores keep their
    // order.
    static void order_groups(Groups& groups, const Templates& templates);

    // The largest |x| of the members' template shapes; 0.0 for an empty
    // group. Throws NotFoundEx for an id without a template.
    static double group_score(const std::set<std::int32_t>& group, const Templates& templates);

    // Scans every member of the group, in ascending id, over the signal.
    std::vector<std::vector<CandidateFiring>> score_group(const MultiChannelSignal& signal, const Templates& templates,
                                                          const std::set<std::int32_t>& group, int scored_group,
                                                          int analyzed_group);

    // Scores the smallest id of group i with scored and analyzed group i,
    // then the smallest id of every later group j with scored group j and
    // analyzed group i.
    void grow_groups(const MultiChannelSignal& signal, int i, const Groups& groups, const Templates& templates);

    KnowledgeBase* knowledge_base_;  // borrowed: the run context

private:
    std::unique_ptr<OverlapEnergyCache> energy_cache_;  // during the analysis only
    std::unique_ptr<ScanBuffers> buffers_;              // the same: one room for every scan
};
