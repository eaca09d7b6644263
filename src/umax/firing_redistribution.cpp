/*
 * Finds pairs of trains whose firings sit at a fixed offset, then moves those firings apart. Each
 * iteration rebuilds the pair matrix (compute_sync_matrix), picks disjoint pairs greedily
 * (select_pairs), and spreads the in-peak firings of each chosen pair (redistribute_selected).
 * Per-pair offsets, matches and peaks are rebuilt each iteration and kept in step with one
 * another. The sorted-time cache lasts across iterations and is dropped only for a train whose
 * times change. The shared history of selections steers later picks away from pairs chosen in the
 * last four iterations.
 */
#include "umax/firing_redistribution.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>
#include <set>

#include "model/exceptions.h"
#include "platform/process.h"
#include "umax/histogram_processor.h"

std::vector<FiringRedistribution::PairSelection> FiringRedistribution::REDISTRIBUTION_HISTORY;

namespace {

// window_ms takes the larger of two means, so this value never wins over the other train's mean.
// Two single-firing trains give INT32_MIN / 50, which is below 50, so the 6-ms window.
constexpr std::int32_t SINGLE_FIRING_MEAN_IPI = std::numeric_limits<std::int32_t>::min();

// Times may lie anywhere in the int32 range: their differences are taken in
// 64 bits.
std::int64_t difference(std::int32_t later, std::int32_t earlier) {
    return static_cast<std::int64_t>(later) - static_cast<std::int64_t>(earlier);
}

// A shifted time past either int32 end stops at that end instead of wrapping.
std::int32_t clamp_to_int32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

SortedTimes::SortedTimes(const std::vector<Detection>& firings) {
    entries.reserve(firings.size());
    // Each entry pairs a time with its index. Sorting the pairs puts the lower index first among
    // equal times, which is the tie rule of nearest_firings.
    for (std::size_t j = 0; j < firings.size(); ++j) entries.emplace_back(firings[j].time, j);
    std::sort(entries.begin(), entries.end());
    run_start.resize(entries.size());
    for (std::size_t k = 0; k < entries.size(); ++k)
        run_start[k] = (k > 0 && entries[k].first == entries[k - 1].first) ? run_start[k - 1] : k;
}

std::vector<std::size_t> nearest_firings(const SortedTimes& from, const SortedTimes& to) {
    // Gives what scanning `to` from its first firing gives, keeping the first
    // of equal distances: of the firings at the nearest time below and at the
    // nearest time at or above, each the lowest index of its time, the closer
    // one, and the lower index on a tie. The queries come in ascending time,
    // so the position in `to` only moves forward.
    const auto& sorted = to.entries;
    std::vector<std::size_t> nearest(from.entries.size());
    std::size_t k = 0;  // the first entry of `to` at or after the query's time
    for (const auto& [t, i] : from.entries) {
        while (k < sorted.size() && sorted[k].first < t) ++k;
        if (k == sorted.size()) {
            // Every firing of `to` lies below t; the nearest is the lowest index of the last time.
            // k - 1 exists because `to` is not empty.
            nearest[i] = sorted[to.run_start[k - 1]].second;
        } else if (k == 0) {
            // Every firing lies at or after t; entry 0 holds the lowest index of the smallest
            // time.
            nearest[i] = sorted[0].second;
        } else {
            // Entry k is the first at or above t, so it begins its time's run and holds that
            // time's lowest index.
            const auto& hi = sorted[k];
            const auto& lo = sorted[to.run_start[k - 1]];
            const std::int64_t d_hi = difference(hi.first, t);
            const std::int64_t d_lo = difference(t, lo.first);
            // Example: `to` times 10 (index 0) and 20 (index 1), query 15: both distances are 5,
            // so index 0 is chosen.
            nearest[i] = d_hi < d_lo ? hi.second : d_lo < d_hi ? lo.second : std::min(hi.second, lo.second);
        }
    }
    return nearest;
}

std::vector<std::size_t> nearest_firings(const std::vector<Detection>& from, const std::vector<Detection>& to) {
    return nearest_firings(SortedTimes(from), SortedTimes(to));
}

FiringRedistribution::FiringRedistribution(std::map<std::int32_t, std::vector<Detection>> firings,
                                           std::map<std::int32_t, double> amplitudes)
    : firings_(std::move(firings)) {
    // The driver erases emptied trains and numbers the kept ones 1..N; a
    // number without a firing has no unit and nothing to match.
    std::int32_t expected = 1;
    for (const auto& [number, times] : firings_) {
        // Example: keys {1, 2, 4} throw at 4, where 3 was expected.
        if (number != expected || times.empty()) throw InvalidStateEx();
        numbers_.push_back(number);
        index_of_[number] = numbers_.size() - 1;
        ++expected;
    }
    compute_mean_ipi();
    unit_key_map();
    amplitudes_ = std::move(amplitudes);
}

void FiringRedistribution::compute_mean_ipi() {
    for (const auto& [number, times] : firings_) {
        if (times.size() < 2) {
            // No interval: the value can never decide a window. Set outright,
            // since 0.0 / 0.0 converted to an integer is undefined.
            mean_ipis_[number] = SINGLE_FIRING_MEAN_IPI;
            continue;
        }
        double sum = 0.0;
        // Absolute differences make the mean independent of the direction of each step. Times 0,
        // 100, 300 give (100 + 200) / 2 = 150.
        for (std::size_t i = 0; i + 1 < times.size(); ++i)
            sum += static_cast<double>(std::llabs(difference(times[i + 1].time, times[i].time)));
        const double mean = sum / static_cast<double>(times.size() - 1);
        // Int32 times can be more than INT32_MAX apart; any mean from 4000
        // samples on gives the widest window, so the clamp changes nothing.
        mean_ipis_[number] = mean >= 2147483647.0 ? std::numeric_limits<std::int32_t>::max()
                                                  : static_cast<std::int32_t>(mean);
    }
}

void FiringRedistribution::unit_key_map() {
    // front() has an element because the constructor refused empty vectors before this call.
    for (const auto& [number, times] : firings_) unit_of_number_[number] = times.front().initial_unit_id;
}

void FiringRedistribution::process() {
    // The counter is raised before the test, so the loop ends after the fortieth iteration even if
    // a pair is still significant.
    std::int32_t iteration = 1;
    while (true) {
        significant_pair_ = false;
        selected_pairs_.clear();
        sync_idx_matrix_.clear();
        pair_offsets_.clear();
        pair_matches_.clear();
        pair_peaks_.clear();
        compute_sync_matrix();
        select_pairs();
        redistribute_selected();
        // History is pushed only after redistribution, so was_recently_selected during this
        // iteration sees only earlier ones.
        REDISTRIBUTION_HISTORY.push_back(selected_pairs_);
        ++iteration;
        if (!significant_pair_ || iteration == 41) break;
    }
}

void FiringRedistribution::compute_sync_matrix() {
    for (const std::int32_t a : numbers_) {
        std::vector<double> row;
        try {
            for (const std::int32_t b : numbers_) {
                if (b == a) {
                    // The diagonal is -1, below any sync index (these are counts over sizes, so
                    // never negative), so a row's maximum falls on another train.
                    row.push_back(-1.0);
                    continue;
                }
                row.push_back(static_cast<double>(sync_index(a, b)));
                // sync_index has just stored this pair's peak; reading it earlier would give a
                // default Peak.
                const Peak& p = pair_peaks_[a][b];
                if (!peak_below_threshold(p) && !peak_outside_range(p)) significant_pair_ = true;
            }
        } catch (const std::bad_alloc& e) {
            std::cout << "FiringRedistribution::compute_sync_matrix()  " << e.what() << std::endl;
            platform::exit_process(1);
        }
        try {
            sync_idx_matrix_.push_back(std::move(row));
        } catch (const std::bad_alloc& e) {
            std::cout << "FiringRedistribution::compute_sync_matrix() sync_idx_matrix_  " << e.what() << std::endl;
            platform::exit_process(1);
        }
    }
}

float FiringRedistribution::sync_index(std::int32_t a, std::int32_t b) {
    const std::vector<Detection>& fa = firings_.at(a);
    const std::vector<Detection>& fb = firings_.at(b);
    // Both directions are needed: firing i of `a` is matched only when its nearest firing j of `b`
    // has i as its own nearest firing in `a`.
    const std::vector<std::size_t> nearest_in_b = nearest_firings(sorted_times(a), sorted_times(b));
    const std::vector<std::size_t> nearest_in_a = nearest_firings(sorted_times(b), sorted_times(a));

    std::vector<double> offsets;
    std::vector<std::pair<std::int32_t, std::int32_t>> matches;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        const std::size_t j = nearest_in_b[i];
        if (nearest_in_a[j] != i) continue;  // not mutually nearest
        matches.emplace_back(static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
        // Offsets are a's time minus b's time, in samples, and the matches keep the same order, so
        // redistribute_pair can map each offset back to a firing pair.
        offsets.push_back(static_cast<double>(difference(fa[i].time, fb[j].time)));
    }
    const Peak peak = peak_of_offsets(offsets);
    pair_offsets_[a][b] = std::move(offsets);
    pair_matches_[a][b] = std::move(matches);
    pair_peaks_[a][b] = peak;
    // Divides by a's firing count, never zero after the constructor, so the matrix is not
    // symmetric: (a, b) and (b, a) can differ.
    return static_cast<float>(peak.count) / static_cast<float>(fa.size());
}

const SortedTimes& FiringRedistribution::sorted_times(std::int32_t number) {
    auto it = sorted_.find(number);
    // The first request sorts the train and caches it; later requests reuse it until
    // redistribute_pair erases the entry.
    if (it == sorted_.end()) it = sorted_.emplace(number, SortedTimes(firings_.at(number))).first;
    return it->second;
}

FiringRedistribution::Peak FiringRedistribution::peak_of(std::int32_t a, std::int32_t b) const {
    const auto row = pair_peaks_.find(a);
    if (row != pair_peaks_.end()) {
        const auto cell = row->second.find(b);
        if (cell != row->second.end()) return cell->second;
    }
    return peak_of_offsets({});
}

FiringRedistribution::Peak FiringRedistribution::peak_of_offsets(const std::vector<double>& offsets) {
    HistogramProcessor histogram(offsets);
    histogram.compute();
    const std::size_t bin = static_cast<std::size_t>(
        std::max_element(histogram.counts_.begin(), histogram.counts_.end()) - histogram.counts_.begin());
    Peak p;
    p.count = histogram.counts_[bin];
    p.lo = histogram.bins_[bin].lo;
    p.hi = histogram.bins_[bin].hi;
    p.centre = static_cast<float>((p.lo + p.hi) * 0.5);
    // Example: a std_dev_ of 1.2 and mean_ of 0.5 give 2 * 2 + 1 = 5 as the count the peak must
    // reach.
    p.threshold = static_cast<int>(std::ceil(histogram.std_dev_) * 2.0f + std::ceil(histogram.mean_));
    return p;
}

bool FiringRedistribution::peak_below_threshold(const Peak& p) const { return p.count < p.threshold; }

bool FiringRedistribution::peak_outside_range(const Peak& p) const {
    return p.centre < peak_range_low_ || p.centre > peak_range_high_;
}

void FiringRedistribution::select_pairs() {
    // Works on a copy, so zeroing rows and columns here leaves sync_idx_matrix_ as computed.
    std::vector<std::vector<double>> m = sync_idx_matrix_;
    for (const auto& row : m)
        if (row.size() != m.front().size()) throw LengthMismatchEx();
    const std::size_t n = m.size();
    // Each round pairs two trains: five trains give two pairs, and one train stays unpaired.
    const std::size_t pair_count = static_cast<std::size_t>(std::floor(static_cast<double>(n) * 0.5));

    std::set<std::size_t> used;
    for (std::size_t k = 0; k < pair_count; ++k) {
        double best = -DBL_MAX;
        std::size_t r = 0;
        std::size_t c = 0;
        std::map<double, std::size_t> candidates;  // value -> column; a later column replaces an earlier one
        for (std::size_t i = 0; i < n; ++i) {
            if (used.count(i) != 0) continue;
            const std::size_t j = static_cast<std::size_t>(std::max_element(m[i].begin(), m[i].end()) - m[i].begin());
            // The strict comparison keeps the earliest row among equal maxima.
            if (m[i][j] > best) {
                best = m[i][j];
                r = i;
                c = j;
                candidates.clear();
                // The candidate list is rebuilt only for the row that currently holds the best
                // value.
                for (std::size_t col = 0; col < m[r].size(); ++col) candidates[m[r][col]] = col;
            }
        }
        const std::int32_t a = numbers_[r];
        std::int32_t b = numbers_[c];
        if (was_recently_selected(a, b)) {
            // The best partner was chosen with this train lately: take the
            // next best free partner that was not, from the second-largest
            // value down; when none is left the last one tried stays.
            auto it = candidates.rbegin();
            // Starts below the largest value, which belongs to the partner that was just refused.
            if (it != candidates.rend()) ++it;
            for (; it != candidates.rend(); ++it) {
                const std::size_t d = it->second;
                if (used.count(d) != 0 || d == r) continue;
                b = numbers_[d];
                if (!was_recently_selected(a, b)) {
                    best = m[r][d];
                    break;
                }
            }
        }
        // The key is the ordered pair, so (a, b) and (b, a) are separate entries both here and in
        // the history.
        selected_pairs_[{a, b}] = static_cast<float>(best);

        const std::size_t ia = index_of_.at(a);
        const std::size_t ib = index_of_.at(b);
        used.insert(ia);
        used.insert(ib);
        std::fill(m[ia].begin(), m[ia].end(), 0.0);
        std::fill(m[ib].begin(), m[ib].end(), 0.0);
        for (auto& row : m) {
            row[ia] = 0.0;
            // Zeroing both trains' rows and columns, together with `used`, keeps them out of the
            // remaining rounds.
            row[ib] = 0.0;
        }
    }
}

void FiringRedistribution::redistribute_selected() {
    for (const auto& [pair, value] : selected_pairs_) {
        const Peak p = peak_of(pair.first, pair.second);
        // Uses the same two tests that set significant_pair_, so only pairs that count as
        // significant get redistributed.
        if (peak_outside_range(p) || peak_below_threshold(p)) continue;
        redistribute_pair(pair.first, pair.second, p.lo, p.hi, 1);
    }
}

void FiringRedistribution::redistribute_pair(std::int32_t a, std::int32_t b, float low, float high,
                                             std::int32_t depth) {
    const std::int32_t w = window_ms(a, b);

    // The unit with the larger template (b on ties) gives up its firings.
    const auto amplitude = [this](std::int32_t number) {
        const auto it = amplitudes_.find(unit_of_number_.at(number));
        // A unit without an amplitude counts as 0.0; with a tie, b moves.
        return it == amplitudes_.end() ? 0.0 : it->second;
    };
    const bool move_b = amplitude(b) >= amplitude(a);
    std::vector<Detection>& fa = firings_.at(a);
    std::vector<Detection>& fb = firings_.at(b);
    std::vector<Detection>& moved = move_b ? fb : fa;

    // In-peak firings keyed by (next interval - previous interval): a firing
    // whose next interval is short against its previous one moves earliest.
    // Of two firings with the same key only the first moves.
    std::map<std::int64_t, std::size_t> group;
    for (const auto& [i, j] : pair_matches_[a][b]) {
        const float d = static_cast<float>(difference(fa[static_cast<std::size_t>(i)].time,
                                                      fb[static_cast<std::size_t>(j)].time));
        // Both bounds are exclusive, so an offset exactly on a bin edge stays where it is.
        if (!(low < d && d < high)) continue;
        const std::size_t x = static_cast<std::size_t>(move_b ? j : i);
        // An end firing gets -1 for its missing interval; the first firing's key is therefore its
        // next interval plus 1.
        const std::int64_t prev = x == 0 ? -1 : std::llabs(difference(moved[x].time, moved[x - 1].time));
        const std::int64_t next =
            x + 1 == moved.size() ? -1 : std::llabs(difference(moved[x + 1].time, moved[x].time));
        group.emplace(next - prev, x);
    }

    // Spread over -w .. +w ms in 1-ms steps, `per` firings to a step.
    const std::int32_t per =
        static_cast<std::int32_t>(static_cast<double>(group.size()) / static_cast<double>(2 * w + 1)) + 1;
    // The window is in ms and the shift in samples at 50 per ms: a 6-ms window starts at -300, and
    // each step adds 50.
    std::int32_t shift = static_cast<std::int32_t>(-w * 0.001 * 50000.0);
    std::int32_t in_step = 0;
    for (const auto& [key, x] : group) {
        moved[x].time = clamp_to_int32(static_cast<std::int64_t>(moved[x].time) + shift);
        if (++in_step == per) {
            in_step = 0;
            shift = static_cast<std::int32_t>(shift + 50.0);
        }
    }
    // The moved train's cached sort is out of date; erasing it makes the next sync_index re-sort
    // that train.
    sorted_.erase(move_b ? b : a);

    const float s = sync_index(a, b);
    // Only the (a, b) cell is updated; (b, a) keeps its value from the start of the iteration.
    sync_idx_matrix_[index_of_.at(a)][index_of_.at(b)] = static_cast<double>(s);
    // Depth starts at 1 and the check comes after the recomputation, so one pair is spread at most
    // max_depth_ + 1 = 6 times per iteration.
    if (depth > max_depth_) return;
    const Peak p = peak_of(a, b);
    if (!peak_below_threshold(p) && !peak_outside_range(p)) redistribute_pair(a, b, p.lo, p.hi, depth + 1);
}

bool FiringRedistribution::was_recently_selected(std::int32_t a, std::int32_t b) const {
    const std::size_t n = REDISTRIBUTION_HISTORY.size();
    // Looks only at the last four selections, or at all of them when there are fewer.
    const std::size_t first = n > 4 ? n - 4 : 0;
    for (std::size_t k = first; k < n; ++k)
        if (REDISTRIBUTION_HISTORY[k].count({a, b}) != 0) return true;
    return false;
}

std::int32_t FiringRedistribution::window_ms(std::int32_t a, std::int32_t b) const {
    // Turns samples into ms at 50 per ms: a larger mean of 2800 samples gives 56, which selects an
    // 8-ms window.
    const std::int32_t m = std::max(mean_ipis_.at(a), mean_ipis_.at(b)) / 50;
    if (m < 50) return 6;
    if (m < 60) return 8;
    if (m < 70) return 10;
    if (m < 80) return 12;
    return 14;
}

void FiringRedistribution::reset() {
    REDISTRIBUTION_HISTORY.clear();
    firings_.clear();
    selected_pairs_.clear();
    sync_idx_matrix_.clear();
    pair_offsets_.clear();
    pair_matches_.clear();
    mean_ipis_.clear();
    pair_peaks_.clear();
    sorted_.clear();
}
