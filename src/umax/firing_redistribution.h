// Breaks up artificial synchronisation between pairs of motor-unit trains.
// For every ordered pair of trains the mutually nearest firings give a list of
// time offsets; a sharp peak of their histogram within +-10 ms means many
// firings of the two units sit at a fixed distance. For the most synchronised
// pairs the firings that form the peak, of the unit with the larger template,
// are spread evenly over +-6 to +-14 ms in 1-ms steps; this repeats until no
// pair shows a significant peak or 40 iterations have passed.
//
// In: copies of the kept trains' firings keyed by presentation number (each
//     non-empty, the numbers exactly 1..N) and the template amplitude of each
//     unit, both handed to the constructor.
// Out: the changed times in `firings_` (the firing vectors are not re-sorted);
//      one entry of REDISTRIBUTION_HISTORY per iteration. Under memory
//      exhaustion while the synchronisation matrix is built it prints
//      "FiringRedistribution::compute_sync_matrix()  " (or
//      "FiringRedistribution::compute_sync_matrix() sync_idx_matrix_  ") and
//      the reason on the standard output and ends the process with status 1.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "model/detection.h"

// A train's firing times in ascending order with their indices (the lower
// index first among equal times), and for each entry the position of the
// first entry with the same time.
struct SortedTimes {
    explicit SortedTimes(const std::vector<Detection>& firings);
    std::vector<std::pair<std::int32_t, std::size_t>> entries;
    std::vector<std::size_t> run_start;
};

class FiringRedistribution {
public:
    // The ordered pairs (a, b) of presentation numbers chosen in one
    // iteration, with their matrix value.
    using PairSelection = std::map<std::pair<std::int32_t, std::int32_t>, float>;

    // InvalidStateEx when a vector is empty or the numbers are not exactly
    // 1..N: a number's unit is read from its first firing, and row and column
    // i of the matrix belong to the i-th number.
    FiringRedistribution(std::map<std::int32_t, std::vector<Detection>> firings,
                         std::map<std::int32_t, double> amplitudes);
    virtual ~FiringRedistribution() = default;

    // The iterations; changes `firings_`.
    void process();

    // Empties the history shared by all objects and this object's firings,
    // selected pairs, matrix, pair data and mean intervals, so that the next
    // object starts with no recently selected pair.
    void reset();

    std::map<std::int32_t, std::vector<Detection>> firings_;
    bool significant_pair_ = false;
    float peak_range_low_ = -500.0f;  // samples: -10 ms at 50 kHz
    float peak_range_high_ = 500.0f;
    std::int32_t max_depth_ = 5;
    PairSelection selected_pairs_;
    std::vector<std::vector<double>> sync_idx_matrix_;
    std::map<std::int32_t, double> amplitudes_;  // unit id -> template amplitude
    std::map<std::int32_t, std::int32_t> unit_of_number_;
    std::map<std::int32_t, std::map<std::int32_t, std::vector<double>>> pair_offsets_;
    std::map<std::int32_t, std::map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>>> pair_matches_;
    std::map<std::int32_t, std::int32_t> mean_ipis_;  // samples; INT32_MIN for a single firing

    // One selection per completed iteration, oldest first, shared by every
    // object of the class. Only the pairs are read, not their values.
    static std::vector<PairSelection> REDISTRIBUTION_HISTORY;

private:
    friend struct FiringRedistributionPeer;  // the tests reach the single steps

    // The histogram peak of a pair's offsets: the first bin with the largest
    // count.
    struct Peak {
        int count = 0;
        float lo = 0.0f;
        float hi = 0.0f;
        float centre = 0.0f;
        int threshold = 0;  // the count a significant peak must reach
    };

    void compute_sync_matrix();
    float sync_index(std::int32_t a, std::int32_t b);
    void select_pairs();
    void redistribute_selected();
    void redistribute_pair(std::int32_t a, std::int32_t b, float low, float high, std::int32_t depth);
    // The peak of the pair's current offsets (of no offsets when the pair
    // has none).
    Peak peak_of(std::int32_t a, std::int32_t b) const;
    static Peak peak_of_offsets(const std::vector<double>& offsets);
    const SortedTimes& sorted_times(std::int32_t number);
    bool peak_below_threshold(const Peak& p) const;
    bool peak_outside_range(const Peak& p) const;
    bool was_recently_selected(std::int32_t a, std::int32_t b) const;
    std::int32_t window_ms(std::int32_t a, std::int32_t b) const;
    void compute_mean_ipi();
    void unit_key_map();

    // Matrix index -> presentation number, and back.
    std::vector<std::int32_t> numbers_;
    std::map<std::int32_t, std::size_t> index_of_;
    // The peak of each pair's offsets, kept with `pair_offsets_`.
    std::map<std::int32_t, std::map<std::int32_t, Peak>> pair_peaks_;
    // Each train's times sorted, made when first needed and dropped when the
    // train's times change.
    std::map<std::int32_t, SortedTimes> sorted_;
};

// For each firing time of `from`, the index of the nearest firing time of
// `to`: the smallest distance, the lowest index among equal distances. The
// times need not be sorted and may repeat; `to` must not be empty.
std::vector<std::size_t> nearest_firings(const std::vector<Detection>& from, const std::vector<Detection>& to);
// The same from sorted copies of both trains.
std::vector<std::size_t> nearest_firings(const SortedTimes& from, const SortedTimes& to);
