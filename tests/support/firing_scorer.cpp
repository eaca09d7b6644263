/*
 * Scores found firing trains against the true ones. score_decomposition filters and sorts every
 * train, then asks best_lag for each true/found pair's best constant lag and hit count. Those
 * counts become the weights for max_weight_assignment. Each assigned pair with at least one hit
 * becomes a UnitScore. count_hits is the exact counter that best_lag runs on its candidate lags.
 * The UnitScore ratios return 0 instead of dividing by zero when their counts are all zero.
 */
#include "support/firing_scorer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

double UnitScore::sensitivity() const {
    const std::int64_t d = true_positives + false_negatives;
    return d == 0 ? 0.0 : static_cast<double>(true_positives) / static_cast<double>(d);
}

double UnitScore::precision() const {
    const std::int64_t d = true_positives + false_positives;
    return d == 0 ? 0.0 : static_cast<double>(true_positives) / static_cast<double>(d);
}

double UnitScore::rate_of_agreement() const {
    const std::int64_t d = true_positives + false_negatives + false_positives;
    return d == 0 ? 0.0 : static_cast<double>(true_positives) / static_cast<double>(d);
}

// t never moves backwards, so each true firing is used at most once and the walk is linear in both
// sizes. Example: truth {100, 200}, found {130}, lag 20, tolerance 25. The shifted time is 110,
// truth[0] = 100 is not below 85 and is at most 135, so there is one hit and t moves to 1.
std::int64_t count_hits(const std::vector<std::int64_t>& truth, const std::vector<std::int64_t>& found, std::int64_t lag,
                        std::int64_t tolerance) {
    std::int64_t hits = 0;
    std::size_t t = 0;
    for (std::int64_t f : found) {
        const std::int64_t shifted = f - lag;
        while (t < truth.size() && truth[t] < shifted - tolerance) ++t;
        // True firings skipped by the loop above can never match a later found firing, because
        // found is ascending and shifted only grows.
        if (t < truth.size() && truth[t] <= shifted + tolerance) {
            ++hits;
            ++t;
        }
    }
    return hits;
}

std::pair<std::int64_t, std::int64_t> best_lag(const std::vector<std::int64_t>& truth,
                                               const std::vector<std::int64_t>& found, const ScoringOptions& options) {
    // Every found - true difference within reach votes for the lags that
    // would make it a hit; only the lags with the most votes are counted
    // exactly.
    const std::int64_t reach = options.max_lag + options.tolerance;
    // One slot per lag from -max_lag to max_lag, indexed by lag + max_lag.
    std::vector<std::int64_t> votes(static_cast<std::size_t>(2 * options.max_lag + 1), 0);
    // diff_count[d + reach] counts the pairs whose difference found - truth equals d, for d in
    // [-reach, reach].
    std::vector<std::int64_t> diff_count(static_cast<std::size_t>(2 * reach + 2), 0);
    std::size_t lo = 0;
    // lo only moves forward because found is ascending, so each found firing visits only the true
    // firings within reach.
    for (std::int64_t f : found) {
        while (lo < truth.size() && truth[lo] < f - reach) ++lo;
        for (std::size_t t = lo; t < truth.size() && truth[t] <= f + reach; ++t)
            ++diff_count[static_cast<std::size_t>(f - truth[t] + reach)];
    }
    // prefix[i] sums diff_count[0..i-1], so the pairs in any range of differences are counted in
    // constant time.
    std::vector<std::int64_t> prefix(diff_count.size() + 1, 0);
    for (std::size_t i = 0; i < diff_count.size(); ++i) prefix[i + 1] = prefix[i] + diff_count[i];
    for (std::int64_t lag = -options.max_lag; lag <= options.max_lag; ++lag) {
        // A lag gathers the pairs whose difference lies in [lag - tolerance, lag + tolerance].
        // With tolerance 25 and max_lag 250 (reach 275), lag -250 spans indices 0 to 50 and lag
        // 250 spans 500 to 550.
        const std::int64_t a = lag - options.tolerance + reach;
        const std::int64_t b = lag + options.tolerance + reach;
        // Votes can exceed the real hit count, since one firing may pair with several others
        // inside the window. This is why the best candidates are recounted with count_hits.
        votes[static_cast<std::size_t>(lag + options.max_lag)] = prefix[b + 1] - prefix[a];
    }
    std::vector<std::int64_t> order;
    for (std::int64_t lag = -options.max_lag; lag <= options.max_lag; ++lag) order.push_back(lag);
    // stable_sort keeps lags with equal votes in ascending lag order, so the same candidates are
    // tried on every run.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        return votes[static_cast<std::size_t>(x + options.max_lag)] > votes[static_cast<std::size_t>(y + options.max_lag)];
    });
    // A starting hit count of -1 lets the first candidate win.
    std::pair<std::int64_t, std::int64_t> best{0, -1};
    // At most 25 of the best-voted lags are recounted exactly.
    const std::size_t tried = std::min<std::size_t>(order.size(), 25);
    for (std::size_t i = 0; i < tried; ++i) {
        const std::int64_t lag = order[i];
        const std::int64_t hits = count_hits(truth, found, lag, options.tolerance);
        // Ties go to the smaller magnitude, then to the lower lag: -3 beats 3, and 2 beats both.
        const bool better = hits > best.second ||
                            (hits == best.second && (std::llabs(lag) < std::llabs(best.first) ||
                                                     (std::llabs(lag) == std::llabs(best.first) && lag < best.first)));
        if (better) best = {lag, hits};
    }
    if (best.second < 0) best = {0, 0};
    return best;
}

std::vector<int> max_weight_assignment(const std::vector<std::vector<double>>& weight) {
    // The Hungarian method on a square cost matrix (cost = largest - weight),
    // padded with zero-weight rows or columns.
    const int rows = static_cast<int>(weight.size());
    // Rows may differ in length. The widest row sets the column count, and missing entries count
    // as weight 0.
    int cols = 0;
    for (const auto& r : weight) cols = std::max(cols, static_cast<int>(r.size()));
    const int n = std::max(rows, cols);
    if (n == 0) return {};
    // largest starts at 0, so with weights >= 0 every cost is >= 0, and maximising weight becomes
    // minimising cost.
    double largest = 0.0;
    for (const auto& r : weight)
        for (double w : r) largest = std::max(largest, w);
    auto cost = [&](int i, int j) {
        const double w = (i < rows && j < static_cast<int>(weight[i].size())) ? weight[i][j] : 0.0;
        return largest - w;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // u and v are the row and column potentials. p[j] is the 1-based row held by column j, or 0
    // for none. way[j] is the previous column on the augmenting path. Column 0 is a dummy.
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0);
    std::vector<int> p(n + 1, 0), way(n + 1, 0);
    // Each row in turn enters through column 0, and a path of least reduced cost is grown from it
    // to a free column.
    for (int i = 1; i <= n; ++i) {
        p[0] = i;
        int j0 = 0;
        std::vector<double> minv(n + 1, inf);
        std::vector<bool> used(n + 1, false);
        do {
            used[j0] = true;
            const int i0 = p[j0];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= n; ++j) {
                if (used[j]) continue;
                // This is the reduced cost of row i0 in column j. minv keeps the least such value
                // found so far for each unvisited column.
                const double cur = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta keeps the reduced costs on the visited path at zero
            // and brings column j1 onto it.
            for (int j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks way back to column 0, moving each row on the path to the next column.
        do {
            const int j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> result(rows, -1);
    // Padding rows and columns are dropped, so a row paired with a padding or missing column keeps
    // -1.
    for (int j = 1; j <= n; ++j) {
        const int i = p[j] - 1;
        if (i < rows && j - 1 < static_cast<int>(weight[i].size())) result[i] = j - 1;
    }
    return result;
}

DecompositionScore score_decomposition(const std::map<int, std::vector<std::int64_t>>& truth,
                                       const std::map<int, std::vector<std::int64_t>>& found,
                                       const ScoringOptions& options) {
    // Firings before ignore_before are dropped on both sides, and each train is sorted, because
    // count_hits and best_lag need ascending times.
    auto kept = [&](const std::vector<std::int64_t>& times) {
        std::vector<std::int64_t> out;
        for (std::int64_t t : times)
            if (t >= options.ignore_before) out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<int> true_ids, found_ids;
    std::vector<std::vector<std::int64_t>> true_times, found_times;
    // The map yields ids in ascending order, so matched comes out in ascending true unit.
    for (const auto& [id, times] : truth) {
        true_ids.push_back(id);
        true_times.push_back(kept(times));
    }
    for (const auto& [id, times] : found) {
        found_ids.push_back(id);
        found_times.push_back(kept(times));
    }
    std::vector<std::vector<double>> weight(true_ids.size(), std::vector<double>(found_ids.size(), 0.0));
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> lags(
        true_ids.size(), std::vector<std::pair<std::int64_t, std::int64_t>>(found_ids.size()));
    for (std::size_t i = 0; i < true_ids.size(); ++i)
        for (std::size_t j = 0; j < found_ids.size(); ++j) {
            // Every true/found pair is scored, so the work grows with the product of the two train
            // counts.
            lags[i][j] = best_lag(true_times[i], found_times[j], options);
            weight[i][j] = static_cast<double>(lags[i][j].second);
        }
    const std::vector<int> assignment = max_weight_assignment(weight);
    DecompositionScore score;
    std::vector<bool> found_used(found_ids.size(), false);
    for (std::size_t i = 0; i < true_ids.size(); ++i) {
        const int j = i < assignment.size() ? assignment[i] : -1;
        // An assignment with zero hits is no match. The true unit counts as missed, and the found
        // train stays free to be reported as false.
        if (j < 0 || lags[i][j].second == 0) {
            score.missed_units.push_back(true_ids[i]);
            continue;
        }
        found_used[j] = true;
        UnitScore s;
        s.true_unit = true_ids[i];
        s.found_train = found_ids[j];
        s.lag = lags[i][j].first;
        s.true_positives = lags[i][j].second;
        // Example: 100 true firings, 90 found and 85 hits give 15 false negatives and 5 false
        // positives.
        s.false_negatives = static_cast<std::int64_t>(true_times[i].size()) - s.true_positives;
        s.false_positives = static_cast<std::int64_t>(found_times[j].size()) - s.true_positives;
        score.matched.push_back(s);
    }
    for (std::size_t j = 0; j < found_ids.size(); ++j)
        if (!found_used[j]) score.false_trains.push_back(found_ids[j]);
    return score;
}
