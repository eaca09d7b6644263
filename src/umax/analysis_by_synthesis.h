// Resynthesis of the recording from the final trains: for every active
// segment and every gap segment, the templates of the units whose kept
// firings lie in it are placed where they fit the segment best, and (in the
// gaps) taken off a copy of its samples to leave the residual. Nothing reads
// the residuals: the step works on copies and changes no state of the run.
//
// In: the run context's `active_segments_`, `gap_segments_` (the samples,
//     start and length of each segment), `templates_` (each unit's `shape_`)
//     and `unit_trains_` (the firings of the trains not marked removed).
// Out: nothing in the run context, no file, no console line. A unit without
//      a template, or whose template has no samples or another channel count
//      than the segment (the default template of a unit loaded from
//      "IDSes__.dat" has no channel at all), is passed over.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "signal/multi_channel_signal.h"

class DataSegment;
class KnowledgeBase;

class AnalysisBySynthesis {
public:
    // A firing placed in a segment: the segment's index in its list (active
    // or gap), the unit (template id) and the firing's time.
    struct SegmentFiring {
        std::int32_t segment;
        std::int32_t unit;
        std::int32_t time;
        auto operator<=>(const SegmentFiring&) const = default;
    };

    // How often a unit's template was placed in active segments and in gaps.
    struct Placements {
        std::int32_t segments = 0;
        std::int32_t gaps = 0;
        bool operator==(const Placements&) const = default;
    };

    // Takes the two segment lists (the segments are shared, not copied) and
    // the peak amplitude of every template: of two templates with exactly
    // the same amplitude only the later id keeps an entry. Both placement
    // counts start at 0 for every unit with an entry. NullPointerEx without a
    // run context.
    explicit AnalysisBySynthesis(KnowledgeBase* context);
    virtual ~AnalysisBySynthesis() = default;

    // The firings of the trains not marked removed whose segment index names
    // an active segment and whose time lies within that segment's samples.
    void collect_segment_detections();
    // The other firings with a valid segment index, each in the first gap
    // segment that holds it strictly inside (start < time < start + length
    // - 1); a firing that no gap holds is left out.
    void collect_gap_detections();
    // Every active segment, then every gap segment; the residuals are
    // dropped.
    void run();
    // For each train not marked removed, by presentation number, the
    // placements of its unit (the unit of its first firing).
    std::map<std::int32_t, Placements> report() const;

    // The residual of one segment: a copy of its samples with each unit that
    // fires in it placed, largest template amplitude first (a unit without
    // an amplitude counts 0.0 and gets that entry; equal amplitudes go by
    // ascending unit id). A template is placed at the correlation index of
    // its largest probability (the first on ties) with its peak sample; the
    // gap variant subtracts it there, scaled by its amplitude ratio. Throws
    // std::out_of_range for an index outside the list.
    MultiChannelSignal analyse_segment(std::size_t index);
    MultiChannelSignal analyse_gap_segment(std::size_t index);

    KnowledgeBase* context_;                   // borrowed: the run context
    std::vector<DataSegment*> active_segments_;  // borrowed from the run context
    std::vector<DataSegment*> gap_segments_;     // borrowed from the run context
    std::set<SegmentFiring> segment_firings_;
    std::set<SegmentFiring> gap_firings_;
    std::map<std::int32_t, double> amplitudes_;
    std::map<std::int32_t, Placements> placements_;

private:
    // The residual of `segment`, index `index` of the active list or, when
    // `gap`, of the gap list.
    MultiChannelSignal analyse(const DataSegment& segment, std::int32_t index, bool gap);
};
