#include "processing/tracking/subsumer.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"

namespace {

// Coincidence windows: 9 of 10 consecutive firings, or 16 of 20, 21 of 30,
// 24 of 40.
constexpr std::size_t kWindow = 10;
constexpr std::int64_t kOneWindow = 9;
constexpr std::int64_t kTwoWindows = 16;
constexpr std::int64_t kThreeWindows = 21;
constexpr std::int64_t kFourWindows = 24;

// A missing firing is supplied by a detection within this many samples of
// its expected time; 7 of 11 consecutive expected firings must be supplied.
constexpr std::int64_t kSupplyTolerance = 5;
constexpr std::size_t kSupplyWindow = 10;
constexpr std::int32_t kSupplyCount = 7;

// Two firings of one unit are never closer than about 20 ms: the pruning
// floor of a merged track.
constexpr std::int32_t kMinPruneFloor = 999;

// Sample differences in 64 bits so that extreme times cannot overflow.
std::int64_t distance(std::int32_t a, std::int32_t b) {
    return std::llabs(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

}  // namespace

// ---------------------------------------------------------------------------
// SortedMotorUnits

SortedMotorUnits::SortedMotorUnits(KnowledgeBase* kb) : SortedMotorUnits(kb, kb->run_tag_, false) {}

SortedMotorUnits::SortedMotorUnits(KnowledgeBase* kb, std::int32_t run_tag, bool skip_subsumed)
    : knowledge_base_(kb) {
    // tracks_ is walked in ascending unit id and a multimap puts an equal key
    // after those already there: equal counts stay in ascending unit id.
    for (const auto& [id, track] : kb->tracks_) {
        if (track == nullptr || track->detections_.empty() || track->run_tag_ != run_tag) continue;
        if (skip_subsumed && track->subsumed_) continue;
        units_.emplace(static_cast<std::int32_t>(track->detections_.size()), track);
    }
}

SortedMotorUnits SortedMotorUnits::collect_unsubsumed_by_firing_count(KnowledgeBase* kb, std::int32_t run_tag) {
    return SortedMotorUnits(kb, run_tag, true);
}

// ---------------------------------------------------------------------------
// Subsumer: the step

Subsumer::Subsumer(std::int32_t tolerance) : tolerance_(tolerance) {}

void Subsumer::process() {
    KnowledgeBase* kb = RUN_CONTEXT;
    // Without a main pass there are no results to build full tracks from;
    // that only matters once a second track needs one.
    Results* results = kb != nullptr && kb->current_run_ != nullptr ? kb->current_run_->results_.get() : nullptr;
    subsume_tracks(kb, results);
    trace_process_end("Subsumer", "Subsumer::process");
}

void Subsumer::subsume_tracks(KnowledgeBase* kb, Results* results) {
    if (kb == nullptr) throw NullPointerEx();
    knowledge_base_ = kb;
    results_ = results;
    SortedMotorUnits first(kb);
    merge_tracks(first);
    SortedMotorUnits second = SortedMotorUnits::collect_unsubsumed_by_firing_count(kb, kb->run_tag_);
    subsume_all(second);
    results_ = nullptr;
}

void Subsumer::merge_tracks(SortedMotorUnits& units) {
    run_pass(units, [this](Track& a, SortedMotorUnits::Map& rest) {
        for (auto it = rest.begin(); it != rest.end(); ++it)
            if (subsumes(a, *it->second)) return it;
        return rest.end();
    });
}

void Subsumer::subsume_all(SortedMotorUnits& units) {
    run_pass(units, [this](Track& a, SortedMotorUnits::Map& rest) { return find_partner(a, rest); });
}

void Subsumer::run_pass(SortedMotorUnits& units, const PartnerFinder& find) {
    // The merged tracks serve only this pass; they are released with it.
    std::vector<std::unique_ptr<Track>> merged;
    SortedMotorUnits::Map& map = units.units_;
    while (!map.empty()) {
        Track* a = map.begin()->second;
        map.erase(map.begin());
        auto partner = find(*a, map);
        if (partner == map.end()) {
            a->template_ids_.insert(a->unit_id_);
            continue;
        }
        Track* b = partner->second;
        b->subsumed_ = true;
        std::unique_ptr<Track> m = merge_pair(*a, *b);
        map.emplace(SortedMotorUnits::kMergedKey, m.get());
        merged.push_back(std::move(m));
        map.erase(partner);  // still valid: a multimap insert moves no entry
        a->template_ids_.insert(a->unit_id_);
    }
}

// ---------------------------------------------------------------------------
// First pass: coinciding full tracks

bool Subsumer::subsumes(Track& a, Track& b) {
    const Track fa = build_track(a);
    const Track fb = build_track(b);
    Lags lags;
    Coincidence rec;
    // Either direction may show the coincidence; both leave their lags.
    bool ok = coincidence_test(fa, fb, lags, rec);
    if (!ok) ok = coincidence_test(fb, fa, lags, rec);
    if (!ok) return false;

    // Upper median of every lag met on the way, signed from the lower id to
    // the higher one.
    auto middle = lags.begin();
    std::advance(middle, static_cast<std::ptrdiff_t>(lags.size() / 2));
    std::int32_t lag = *middle;
    if (a.unit_id_ > b.unit_id_) lag = -lag;
    const std::set<std::int32_t> pair{a.unit_id_, b.unit_id_};
    a.pair_lags_[pair] = lag;
    b.pair_lags_[pair] = lag;
    a.coincidences_.push_back(rec);
    b.coincidences_.push_back(rec);
    return true;
}

bool Subsumer::coincidence_test(const Track& x, const Track& y, Lags& lags, Coincidence& rec) const {
    const std::size_t count = y.detections_.size();
    for (std::size_t offset = 0; offset < kWindow; ++offset) {
        // s0 .. s3: coincidences in the last one, two, three and four
        // windows, each updated from the values before this window.
        std::int64_t s0 = 0;
        std::int64_t s1 = 0;
        std::int64_t s2 = 0;
        std::int64_t s3 = 0;
        for (std::size_t w = offset; w < count; w += kWindow) {
            const std::int64_t c = count_coincidences(x, y, w, w + kWindow - 1, lags, rec);
            if (c >= kOneWindow) return true;
            s3 = s2 + c;
            if (s3 >= kFourWindows) return true;
            s2 = s1 + c;
            if (s2 >= kThreeWindows) return true;
            s1 = s0 + c;
            if (s1 >= kTwoWindows) return true;
            s0 = c;
        }
    }
    return false;
}

std::int32_t Subsumer::count_coincidences(const Track& x, const Track& y, std::size_t from, std::size_t to, Lags& lags,
                                          Coincidence& rec) const {
    const std::vector<Detection*>& xs = x.detections_;
    const std::vector<Detection*>& ys = y.detections_;
    if (ys.empty()) return 0;
    to = std::min(to, ys.size() - 1);
    std::int32_t count = 0;
    for (std::size_t i = from; i <= to; ++i) {
        const Detection* yd = ys[i];
        // The first firing of x in time order within the tolerance, not the
        // nearest one. x is in time order, so the firings within the
        // tolerance are one stretch and the first is where it begins: the
        // same firing a scan from x's start would find, in log time.
        const std::int64_t earliest = static_cast<std::int64_t>(yd->time) - tolerance_;
        auto it = std::lower_bound(xs.begin(), xs.end(), earliest,
                                   [](const Detection* d, std::int64_t t) { return d->time < t; });
        if (it == xs.end() || distance(yd->time, (*it)->time) > tolerance_) continue;
        const Detection* xd = *it;
        const std::int64_t lag = static_cast<std::int64_t>(yd->time) - static_cast<std::int64_t>(xd->time);
        lags.insert(static_cast<std::int32_t>(lag));
        if (yd->time < xd->time)
            rec = {yd->initial_unit_id, xd->initial_unit_id, static_cast<std::int32_t>(std::llabs(lag))};
        else
            rec = {xd->initial_unit_id, yd->initial_unit_id, static_cast<std::int32_t>(std::llabs(lag))};
        ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Second pass: tracks that supply the missing firings of a lagged pair

SortedMotorUnits::Map::iterator Subsumer::find_partner(Track& a, SortedMotorUnits::Map& units) {
    for (auto it = units.begin(); it != units.end(); ++it) {
        Track& b = *it->second;
        if (b.subsumed_) continue;
        if (a.pair_lags_.empty() && b.pair_lags_.empty()) continue;
        if (!a.pair_lags_.empty() && contains(a, b)) return it;
        if (!b.pair_lags_.empty() && contains(b, a)) return it;
    }
    return units.end();
}

bool Subsumer::contains(Track& x, Track& y) {
    const FiringMap m1 = firing_map(x);
    const FiringMap m2 = firing_map_other(x);
    const std::int32_t lag = mean_abs_lag(x);
    Coincidence rec;
    // The pair's partner may fire before or after it: try both shifts.
    for (const std::int32_t shift : {lag, -lag}) {
        if (count_matched_firings(collect_lags(m1, m2, shift), y, rec)) {
            x.coincidences_.push_back(rec);
            y.coincidences_.push_back(rec);
            return true;
        }
    }
    return false;
}

Subsumer::FiringMap Subsumer::firing_map(const Track& x) const { return firing_map_of(x, false); }

Subsumer::FiringMap Subsumer::firing_map_other(const Track& x) const { return firing_map_of(x, true); }

Subsumer::FiringMap Subsumer::firing_map_of(const Track& x, bool other) const {
    FiringMap map;
    for (const auto& [pair, lag] : x.pair_lags_) {
        const std::int32_t lower = *pair.begin();
        const std::int32_t higher = *pair.rbegin();
        std::int32_t id;
        if (other)
            id = lag >= 0 ? higher : lower;
        else
            id = lag < 1 ? higher : lower;
        // Of two firings at the same time the one met first stays.
        for (const Detection* d : entry_track(id).detections_) map.emplace(d->time, d->initial_unit_id);
    }
    return map;
}

std::int32_t Subsumer::mean_abs_lag(const Track& x) {
    if (x.pair_lags_.empty()) return 0;  // never asked for: only tracks with lags get here
    std::int64_t sum = 0;
    for (const auto& entry : x.pair_lags_) sum += std::llabs(static_cast<std::int64_t>(entry.second));
    // Non-negative, so integer division truncates toward zero.
    return static_cast<std::int32_t>(sum / static_cast<std::int64_t>(x.pair_lags_.size()));
}

Subsumer::ExpectedMap Subsumer::collect_lags(const FiringMap& m1, const FiringMap& m2, std::int32_t lag) {
    ExpectedMap expected;
    for (const auto& [time, id] : m1) {
        const std::int64_t shifted = static_cast<std::int64_t>(time) + lag;
        // The first firing of m2 later than 5 samples before the shifted
        // time; none, and no later firing of m1 can have one either.
        const std::int64_t bound = shifted - kSupplyTolerance;
        auto next = m2.end();
        if (bound < std::numeric_limits<std::int32_t>::min())
            next = m2.begin();
        else if (bound < std::numeric_limits<std::int32_t>::max())
            next = m2.upper_bound(static_cast<std::int32_t>(bound));
        if (next == m2.end()) break;
        if (next->first > shifted + kSupplyTolerance) expected.emplace(shifted, id);
    }
    return expected;
}

bool Subsumer::count_matched_firings(const ExpectedMap& expected, const Track& y, Coincidence& rec) {
    const std::vector<Detection*>& ys = y.detections_;
    std::deque<std::int32_t> window(kSupplyWindow, 0);
    std::int32_t sum = 0;
    std::size_t cursor = 0;
    for (const auto& [time, id] : expected) {
        while (cursor < ys.size() && ys[cursor]->time < time - kSupplyTolerance) ++cursor;
        const bool matched = cursor < ys.size() && ys[cursor]->time <= time + kSupplyTolerance;
        if (matched) {
            const Detection* d = ys[cursor];
            const auto lag = static_cast<std::int32_t>(std::llabs(static_cast<std::int64_t>(d->time) - time));
            if (d->time <= time)
                rec = {d->initial_unit_id, id, lag};
            else
                rec = {id, d->initial_unit_id, lag};
            // The current firing and the ten before it: 7 of 11.
            if (++sum >= kSupplyCount) return true;
        }
        window.push_back(matched ? 1 : 0);
        sum -= window.front();
        window.pop_front();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Merging a pair

std::unique_ptr<Track> Subsumer::merge_pair(const Track& a, const Track& b) const {
    auto m = std::make_unique<Track>(merge_detections(a, b));
    m->first_segment_ = a.first_segment_;
    m->last_segment_ = a.last_segment_;
    m->run_tag_ = a.run_tag_;
    m->coincidences_ = a.coincidences_;
    m->coincidences_.insert(m->coincidences_.end(), b.coincidences_.begin(), b.coincidences_.end());

    const std::int32_t floor =
        std::min(std::max(a.min_ipi_filtered(), kMinPruneFloor), std::max(b.min_ipi_filtered(), kMinPruneFloor));
    if (floor > m->min_ipi_filtered()) prune_close_firings(*m, floor);

    // A's own template ids are not carried over: a merged track that absorbs
    // again only remembers its own id and the last pair.
    m->unit_id_ = a.unit_id_;
    m->template_ids_ = {a.unit_id_, b.unit_id_};
    m->template_ids_.insert(b.template_ids_.begin(), b.template_ids_.end());
    return m;
}

Track Subsumer::merge_detections(const Track& a, const Track& b) {
    Track result(a);
    const std::vector<Detection*>& as = a.detections_;
    for (Detection* d : b.detections_) {
        const std::int64_t segment = d->segment;
        auto p = std::find_if(as.begin(), as.end(), [segment](const Detection* x) { return x->segment >= segment; });
        // A firing of b in the segment of a firing of a, or in the one just
        // before it, is the same firing seen by the other template.
        if (p != as.end() && ((*p)->segment == segment || (*p)->segment == segment + 1)) {
            (*p)->duplicates.push_back(d);
            continue;
        }
        // Without p, a's last firing is the predecessor.
        if (p != as.begin() && (*(p - 1))->segment == segment - 1) {
            (*(p - 1))->duplicates.push_back(d);
            continue;
        }
        // A firing a has nothing for: taken over by a's unit.
        if (!as.empty()) d->assigned_unit_id = as.front()->assigned_unit_id;
        d->merged = true;
        result.add(d);
    }
    return result;
}

void Subsumer::prune_close_firings(Track& m, std::int32_t threshold) {
    std::vector<Detection*>& ds = m.detections_;
    bool removed = true;
    while (removed) {
        removed = false;
        if (ds.empty()) return;
        std::int32_t previous = ds.front()->time;
        for (std::size_t i = 1; i < ds.size(); ++i) {
            if (distance(ds[i]->time, previous) < threshold) {
                // The worse fit goes; of two equal ones, the later.
                Detection* worse = ds[i]->acceptance >= ds[i - 1]->acceptance ? ds[i] : ds[i - 1];
                m.remove(worse);
                // Then the track's own minimum interval; -1 (no certain
                // interval left) ends the pruning.
                threshold = m.min_ipi_filtered();
                removed = true;
                break;
            }
            previous = ds[i]->time;
        }
    }
}

// ---------------------------------------------------------------------------
// Full tracks

const Track& Subsumer::entry_track(std::int32_t id) const {
    if (results_ == nullptr) throw NullPointerEx();
    return results_->find(id).track_;
}

Track Subsumer::build_track(const Track& x) const {
    Track full(entry_track(x.unit_id_));
    for (const std::int32_t id : x.template_ids_) full = Track::merge(full, entry_track(id));
    return full;
}
