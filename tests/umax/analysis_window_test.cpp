#include "umax/analysis_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "signal/noise_maps.h"
#include "support/umax_context.h"

namespace {

constexpr std::int32_t kOpen = 2147483647;

const std::map<int, double> kLevels = {{0, 10.0}, {1000, 9.0}, {2000, 7.0}, {3000, 8.0}, {4000, 5.0}};

struct WindowCase {
    std::string name;
    std::vector<std::int32_t> first_firings;  // one train each
    bool with_empty_train;
    std::map<int, double> levels;
    std::int32_t start, end;
};

class AnalysisWindowTest : public UMaxContextTest {
protected:
    void trains(const WindowCase& c) {
        std::int32_t unit = 1;
        for (std::int32_t t : c.first_firings) {
            add_candidate(unit, t, 0.9);
            add_candidate(unit, t + 5000, 0.9);  // later firings do not matter
            MotorUnitTrain* train = seeded_train(unit, unit, t);
            train->track_.add(copy_detection(kb_->best_detections_.at(unit).at(t + 5000)).get());
            kb_->unit_trains_[unit] = train;
            ++unit;
        }
        if (c.with_empty_train) {
            // Emptied trains keep their place in unit_trains_; this one is skipped.
            empty_ = std::make_unique<MotorUnitTrain>(99);
            kb_->unit_trains_[99] = empty_.get();
        }
    }
    std::unique_ptr<MotorUnitTrain> empty_;
};

TEST_F(AnalysisWindowTest, FromTheLatestFirstFiringToTheLastLevelAboveThreeQuartersOfItsLevel) {
    const std::vector<WindowCase> cases = {
        // Reference 7.0 at 2000, threshold 5.25: 3000 is the last above it,
        // although 4000 lies later.
        {"the example", {1000, 1500, 700}, true, kLevels, 1500, 3000},
        {"a start on a window centre", {3000}, false, kLevels, 3000, 3000},
        // No train with a firing: start -1, the reference is the first
        // window (10.0, threshold 7.5).
        {"no trains", {}, false, kLevels, -1, 3000},
        {"only an emptied train", {}, true, kLevels, -1, 3000},
        {"an empty map", {1500}, false, {}, 1500, kOpen},
        {"no window at or after the start", {4001}, false, kLevels, 4001, kOpen},
        // A reference of 0.0: the whole map is walked, keys before the start
        // included.
        {"windows before the start count", {1500}, false, {{0, 10.0}, {1000, 5.0}, {2000, 0.0}, {3000, 0.0}}, 1500,
         1000},
        {"no level above the threshold", {1500}, false, {{0, 0.0}, {2000, 0.0}}, 1500, kOpen},
    };
    for (const WindowCase& c : cases) {
        kb_->best_detections_.clear();
        kb_->unit_trains_.clear();
        trains(c);
        NOISE_RMS_MAP = c.levels;
        ANALYSIS_WINDOW_START = 12345;
        ANALYSIS_WINDOW_END = 12345;
        compute_analysis_window(*kb_);
        EXPECT_EQ(ANALYSIS_WINDOW_START, c.start) << c.name;
        EXPECT_EQ(ANALYSIS_WINDOW_END, c.end) << c.name;
    }
}

}  // namespace
