/*
 * Checks the filter that zeroes a unit's candidate certainty when a more certain candidate of the
 * same unit lies close by. The fixture fills kb_->best_detections_ through add_candidate, runs one
 * filter over every unit's time-keyed map as the stage driver does, and reads the certainties back
 * by time. Rows of the table test share unit 4, so each row clears the maps first.
 */
#include "umax/cross_iteration_clump_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "support/umax_context.h"

namespace {

using Certainties = std::map<std::int32_t, double>;  // time -> certainty

class ClumpFilterTest : public UMaxContextTest {
protected:
    // Every unit's map, as the stage driver hands them over.
    void filter_every_unit() {
        CrossIterationClumpFilter filter(kb_.get());
        for (auto& [unit, detections] : kb_->best_detections_) filter.process(detections);
    }
    Certainties certainties_of(std::int32_t unit) const {
        Certainties c;
        // Keyed by time, so the comparison with the expected map does not depend on insertion
        // order.
        for (const auto& [time, d] : kb_->best_detections_.at(unit)) c[time] = d.certainty;
        return c;
    }
};

struct ClumpCase {
    std::string name;
    Certainties before;
    Certainties after;
};

TEST_F(ClumpFilterTest, ACandidateWithAMoreCertainNeighbourWithin250SamplesIsZeroed) {
    // Rows pin the window edges, which are not symmetric: a later neighbour counts up to t + 251,
    // an earlier one only back to t - 250.
    const std::vector<ClumpCase> cases = {
        {"the middle one of three", {{0, 0.9}, {100, 0.8}, {200, 0.95}}, {{0, 0.9}, {100, 0.0}, {200, 0.95}}},
        {"a neighbour at t + 251 counts", {{0, 0.5}, {1000, 0.6}, {1251, 0.9}}, {{0, 0.5}, {1000, 0.0}, {1251, 0.9}}},
        {"a neighbour at t + 252 does not", {{0, 0.5}, {1000, 0.6}, {1252, 0.9}},
         {{0, 0.5}, {1000, 0.6}, {1252, 0.9}}},
        {"a neighbour at t - 250 counts", {{0, 0.5}, {1000, 0.9}, {1250, 0.6}}, {{0, 0.5}, {1000, 0.9}, {1250, 0.0}}},
        {"a neighbour at t - 251 does not", {{0, 0.5}, {1000, 0.9}, {1251, 0.6}},
         {{0, 0.5}, {1000, 0.9}, {1251, 0.6}}},
        {"an equally certain neighbour does not", {{0, 0.5}, {100, 0.7}, {200, 0.7}},
         {{0, 0.5}, {100, 0.7}, {200, 0.7}}},
        {"the earliest candidate is not examined", {{0, 0.5}, {100, 0.9}}, {{0, 0.5}, {100, 0.9}}},
        // 200 is zeroed by 0; at 400 the zeroed 200 no longer outranks 0.3.
        {"a zeroed candidate counts with its new value", {{0, 0.9}, {200, 0.5}, {400, 0.3}},
         {{0, 0.9}, {200, 0.0}, {400, 0.3}}},
        {"a single candidate", {{70, 0.1}}, {{70, 0.1}}},
    };
    for (const ClumpCase& c : cases) {
        // Without this, candidates from earlier rows would stay in unit 4 and act as neighbours.
        kb_->best_detections_.clear();
        for (const auto& [time, certainty] : c.before) add_candidate(4, time, certainty);
        filter_every_unit();
        EXPECT_EQ(certainties_of(4), c.after) << c.name;
    }
}

TEST_F(ClumpFilterTest, OnlyCandidatesOfTheSameUnitAreNeighbours) {
    add_candidate(1, 0, 0.3);
    add_candidate(1, 100, 0.4);
    add_candidate(2, 10, 0.1);
    // If units were mixed, this 0.9 at 50 would lie within 50 samples of unit 1's 0.4 at 100 and
    // zero it.
    add_candidate(2, 50, 0.9);
    filter_every_unit();
    EXPECT_EQ(certainties_of(1), (Certainties{{0, 0.3}, {100, 0.4}}));
    EXPECT_EQ(certainties_of(2), (Certainties{{10, 0.1}, {50, 0.9}}));
}

TEST_F(ClumpFilterTest, WithoutARunContextTheFilterThrows) {
    std::map<int, Detection> unit;
    EXPECT_THROW(CrossIterationClumpFilter(nullptr).process(unit), NullPointerEx);
}

}  // namespace
