// Finds final trains that describe one motor unit twice: their templates are
// almost identical (similarity above 0.95 in both directions) and more than
// 5 % of the near coincidences of their firings (within 2500 samples) are
// synchronous (within 500 samples, 10 ms). Of each such pair the train with
// the smaller key is named fake.
//
// In: copies of the kept trains' firings keyed by presentation number and of
//     the run context's `pair_similarity_`, both handed to the constructor.
// Out: `fakes_`, the keys of the trains judged fake, in the order found (a
//      key can appear more than once); nothing in the run context.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/detection.h"

class FakeMotorUnitDetector {
public:
    // A suspect pair, by unit id.
    struct UnitPair {
        std::int32_t a;
        std::int32_t b;
        bool operator==(const UnitPair&) const = default;
    };

    FakeMotorUnitDetector(std::map<int, std::vector<Detection>> trains,
                          std::map<std::int32_t, std::map<std::int32_t, double>> similarity);
    virtual ~FakeMotorUnitDetector() = default;

    // Fills `unit_to_train_` and `candidate_pairs_`: a train's unit is the
    // `initial_unit_id` of its first firing; every pair of trains (in key
    // order, each pair once) whose units differ and are similar both ways is
    // a candidate. Trains without firings take no part.
    void find_candidate_pairs();

    // Fills `fakes_` from the candidate pairs, in their order.
    void detect_fakes();

    std::vector<std::int32_t> fakes_;
    std::map<int, std::vector<Detection>> trains_;
    std::map<std::int32_t, std::map<std::int32_t, double>> similarity_;
    float sample_rate_ = 50000.0f;
    double similarity_threshold_ = 0.95;
    double sync_ratio_threshold_ = 0.05;
    std::int32_t near_window_ = 2500;  // samples
    std::vector<UnitPair> candidate_pairs_;
    std::map<std::int32_t, int> unit_to_train_;

private:
    // similarity_[u][v], 0.0 when either entry is missing (the copy is not
    // grown by the lookup).
    double similarity(std::int32_t u, std::int32_t v) const;
};
