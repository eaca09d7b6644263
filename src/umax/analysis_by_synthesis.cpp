/*
 * Builds the run's resynthesis state: the constructor maps each template id to its peak absolute
 * amplitude and zeroes its placement counts; the two collect methods sort the kept firings into
 * sets ordered by segment, unit and time; run then analyses every segment, and report reads the
 * counts back per train. The collect methods must run before run, since analyse finds its units
 * only in those sets. Without them every residual is an unchanged copy and no placement is
 * counted.
 */
#include "umax/analysis_by_synthesis.h"

#include <algorithm>
#include <cstdint>

#include "app/knowledge_base.h"
#include "interpretation/probability_generator.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/track.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"

namespace {

// Whether `time` lies on one of the segment's samples, start .. start +
// length - 1, in 64 bits so that no sum overflows.
bool within(const DataSegment& segment, std::int32_t time) {
    const std::int64_t start = segment.start_;
    // A segment of length 0 gives start - 1, below start, so it holds no time.
    return start <= time && time <= start + segment.length() - 1;
}

// Whether `time` lies strictly inside the gap: start < time < start + length
// - 1.
bool strictly_inside(const DataSegment& gap, std::int32_t time) {
    const std::int64_t start = gap.start_;
    // A gap of length 2 starting at 10 needs 10 < time < 11, so gaps shorter than 3 samples hold
    // no firing.
    return start < time && time < start + gap.length() - 1;
}

// Called in the first initializer: context_ is declared first, so the null check throws before
// context is dereferenced for the segment lists.
KnowledgeBase* checked(KnowledgeBase* context) {
    if (context == nullptr) throw NullPointerEx();
    return context;
}

}  // namespace

AnalysisBySynthesis::AnalysisBySynthesis(KnowledgeBase* context)
    : context_(checked(context)),
      active_segments_(context->active_segments_),
      gap_segments_(context->gap_segments_) {
    // Keyed by amplitude: of two templates with the same amplitude the later
    // id replaces the earlier one.
    std::map<double, std::int32_t> by_amplitude;
    for (const auto& [id, unit_template] : context_->templates_) {
        // With ids 3 and 7 both of amplitude 0.5, only 7 keeps an entry; analyse later gives 3 the
        // amplitude 0.0.
        by_amplitude.insert_or_assign(max_abs(unit_template.shape_), id);
    }
    for (auto it = by_amplitude.rbegin(); it != by_amplitude.rend(); ++it) {
        amplitudes_[it->second] = it->first;
        placements_[it->second] = Placements{};
    }
}

void AnalysisBySynthesis::collect_segment_detections() {
    for (const auto& [key, train] : context_->unit_trains_) {
        if (train->removed_) continue;
        for (const Detection* d : train->track_.detections_) {
            // Negative or too large indexes are dropped before they can index the active list.
            if (d->segment < 0 || static_cast<std::size_t>(d->segment) >= active_segments_.size()) continue;
            if (within(*active_segments_[d->segment], d->time)) {
                segment_firings_.insert({d->segment, d->initial_unit_id, d->time});
            }
        }
    }
}

void AnalysisBySynthesis::collect_gap_detections() {
    for (const auto& [key, train] : context_->unit_trains_) {
        if (train->removed_) continue;
        for (const Detection* d : train->track_.detections_) {
            if (d->segment < 0 || static_cast<std::size_t>(d->segment) >= active_segments_.size()) continue;
            // Firings already collected for their active segment are not placed in a gap as well.
            if (within(*active_segments_[d->segment], d->time)) continue;
            for (std::size_t g = 0; g < gap_segments_.size(); ++g) {
                if (strictly_inside(*gap_segments_[g], d->time)) {
                    gap_firings_.insert({static_cast<std::int32_t>(g), d->initial_unit_id, d->time});
                    break;
                }
            }
        }
    }
}

void AnalysisBySynthesis::run() {
    for (std::size_t i = 0; i < active_segments_.size(); ++i) analyse_segment(i);
    for (std::size_t i = 0; i < gap_segments_.size(); ++i) analyse_gap_segment(i);
}

std::map<std::int32_t, AnalysisBySynthesis::Placements> AnalysisBySynthesis::report() const {
    std::map<std::int32_t, Placements> result;
    for (const auto& [key, train] : context_->unit_trains_) {
        // The emptiness test must come first: front() is read on the next line.
        if (train->removed_ || train->track_.detections_.empty()) continue;
        const auto found = placements_.find(train->track_.detections_.front()->initial_unit_id);
        result[train->number_] = found == placements_.end() ? Placements{} : found->second;
    }
    return result;
}

MultiChannelSignal AnalysisBySynthesis::analyse_segment(std::size_t index) {
    return analyse(*active_segments_.at(index), static_cast<std::int32_t>(index), false);
}

MultiChannelSignal AnalysisBySynthesis::analyse_gap_segment(std::size_t index) {
    return analyse(*gap_segments_.at(index), static_cast<std::int32_t>(index), true);
}

MultiChannelSignal AnalysisBySynthesis::analyse(const DataSegment& segment, std::int32_t index, bool gap) {
    MultiChannelSignal residual = segment.get_data();

    // The units that fire in this segment, largest template first.
    const std::set<SegmentFiring>& firings = gap ? gap_firings_ : segment_firings_;
    std::vector<std::pair<double, std::int32_t>> units;
    // INT32_MIN for unit and time makes this the smallest key of the segment, so lower_bound lands
    // on its first firing. The set's order keeps a unit's firings together, so comparing with
    // units.back() drops repeats.
    const SegmentFiring from{index, INT32_MIN, INT32_MIN};
    for (auto it = firings.lower_bound(from); it != firings.end() && it->segment == index; ++it) {
        if (!units.empty() && units.back().second == it->unit) continue;
        // A unit without an amplitude counts 0.0 from now on.
        const double amplitude = amplitudes_.try_emplace(it->unit, 0.0).first->second;
        units.emplace_back(amplitude, it->unit);
    }
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });

    const int n_s = sample_count(residual);
    for (const auto& [amplitude, unit] : units) {
        // Looked up without inserting: this step must leave the templates as
        // it found them. The default template has no channel and is passed
        // over like a missing one.
        const auto found = context_->templates_.find(unit);
        if (found == context_->templates_.end()) continue;
        const MultiChannelSignal& shape = found->second.shape_;
        if (shape.empty() || shape.size() != residual.size()) continue;
        const int n_t = sample_count(shape);
        if (n_t == 0 || n_s == 0) continue;

        ProbabilityGenerator generator(context_);
        double ratio = 0.0;
        const std::vector<double> scores = generator.generate(residual, shape, &ratio);
        if (scores.empty()) continue;
        // max_element returns the first of equal maxima.
        const std::int64_t best = std::max_element(scores.begin(), scores.end()) - scores.begin();
        const int peak = argmax_sample(shape);
        // Correlation index k lays the template's sample 0 on sample
        // k - n_t + 1; its peak sample falls `peak` samples later.
        const int position = static_cast<int>(best) - n_t + 1 + peak;

        Placements& count = placements_[unit];
        if (gap) {
            // Only gaps lose the template. In an active segment every unit is scored against the
            // same unchanged samples.
            subtract_scaled(residual, shape, position, peak, ratio);
            ++count.gaps;
        } else {
            ++count.segments;
        }
    }
    return residual;
}
