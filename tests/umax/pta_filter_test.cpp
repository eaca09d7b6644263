/*
 * Tests that PTAFilter::apply sets each firing's expected_ipi to the curve value at the first key
 * not before its time, or to 0 past the last key or on an empty curve.
 */
#include "umax/pta_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

TEST(PTAFilterTest, ExpectedIntervalIsTheCurveAtTheFirstKeyNotBeforeTheTime) {
    struct Case {
        std::map<int, int> curve;
        std::vector<std::pair<int, int>> time_and_expected;
    };
    const std::vector<Case> cases = {
        {{{100, 7}, {200, 9}}, {{-4, 7}, {50, 7}, {100, 7}, {101, 9}, {200, 9}, {201, 0}, {5000, 0}}},
        {{}, {{0, 0}, {300, 0}}},
    };
    for (const Case& c : cases) {
        std::multimap<int, Detection> firings;
        for (const auto& [time, expected] : c.time_and_expected) {
            Detection d;
            d.time = time;
            firings.emplace(time, d);
        }
        PTAFilter filter(&firings, c.curve);
        filter.apply(firings);
        // Both the multimap and time_and_expected run in ascending time, so this iterator stays in
        // step with the expectations.
        auto it = firings.begin();
        for (const auto& [time, expected] : c.time_and_expected) {
            EXPECT_EQ(it->second.expected_ipi, expected) << "time " << time;
            ++it;
        }
    }
}

}  // namespace
