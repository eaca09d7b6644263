/*
 * Checks CrossProbabilityGenerator::get_probability against a small knowledge base. The value
 * comes from unit_b's table for unit_a, looked up at time_b - time_a - lag[unit_b][unit_a]; the
 * result is 0 when the pair has no table or the exact key is absent. Each test builds its own
 * KnowledgeBase from two_way_tables and hands the generator a pointer to it. The remaining tests
 * check three things: the result is the table value rounded to float, lookups leave both maps
 * unchanged, and a generator built on nullptr throws on its first lookup.
 */
#include "interpretation/cross_probability_generator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/exceptions.h"

namespace {

// These limits are used together as time_a and time_b, so time_b - time_a, about 2^32, cannot be
// held in an int; the expected result is 0, not some wrapped key.
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// Two units whose tables and lags differ by direction, so that swapped units,
// swapped times or the wrong lag each land on another value; and a pair with
// a table but no lag.
KnowledgeBase two_way_tables() {
    KnowledgeBase kb;
    kb.template_lags_[2][1] = 7;
    kb.template_lags_[1][2] = -7;
    kb.cross_probabilities_[2][1] = {{-3, 0.25}, {0, 0.9}, {5, 0.4}};
    kb.cross_probabilities_[1][2] = {{0, 0.6}, {10, 0.7}};
    // Pair 4,3 has a table but no template_lags_ entry, so the reverse case reads key 120 - 100 -
    // 0 = 20.
    kb.cross_probabilities_[4][3] = {{20, 0.3}};
    return kb;
}

TEST(CrossProbabilityGenerator, LooksUpUnitBsTableAtTheOffsetLessTheLag) {
    struct Case {
        std::string name;
        int unit_a, unit_b, time_a, time_b;
        float expected;
    };
    const std::vector<Case> cases = {
        // table[2][1] at 1007 - 7 - 1000 = 0, and so on.
        {"best alignment", 1, 2, 1000, 1007, static_cast<float>(0.9)},
        {"positive offset", 1, 2, 1000, 1012, static_cast<float>(0.4)},
        {"negative offset", 1, 2, 1000, 1004, static_cast<float>(0.25)},
        {"offset between keys", 1, 2, 1000, 1008, 0.0f},
        {"offset past the last key", 1, 2, 1000, 1013, 0.0f},
        // The other direction: table[1][2] with lag[1][2] = -7.
        {"reverse pair", 2, 1, 1000, 993, static_cast<float>(0.6)},
        {"reverse pair, offset 10", 2, 1, 1000, 1003, static_cast<float>(0.7)},
        {"a table without a lag uses lag 0", 3, 4, 100, 120, static_cast<float>(0.3)},
        {"no table for the pair", 3, 1, 100, 100, 0.0f},
        {"no table for the outer unit", 1, 9, 100, 100, 0.0f},
        {"an offset beyond the int range finds nothing", 1, 2, kIntMin, kIntMax, 0.0f},
        {"an offset below the int range finds nothing", 1, 2, kIntMax, kIntMin, 0.0f},
    };
    KnowledgeBase kb = two_way_tables();
    const CrossProbabilityGenerator generator(&kb);
    for (const Case& c : cases) {
        // The case name is streamed into the failure message, so a failing row can be identified
        // among the others.
        EXPECT_EQ(generator.get_probability(c.unit_a, c.unit_b, c.time_a, c.time_b), c.expected) << c.name;
    }
}

TEST(CrossProbabilityGenerator, TheValueIsRoundedToFloat) {
    KnowledgeBase kb = two_way_tables();
    const CrossProbabilityGenerator generator(&kb);
    const float p = generator.get_probability(1, 2, 1000, 1012);
    // 0.4f widened to double differs from the double 0.4; the equality here and the inequality
    // below together show the result is the float-rounded table value.
    EXPECT_EQ(static_cast<double>(p), static_cast<double>(0.4f));
    EXPECT_NE(static_cast<double>(p), 0.4);  // the round trip is visible in double
}

TEST(CrossProbabilityGenerator, LookupsNeverAddEntries) {
    KnowledgeBase kb = two_way_tables();
    // Snapshots are taken before the lookups, so that any lookup that inserted entries, for
    // example for units 5 and 6, which have no tables, would show as a difference.
    const auto lags = kb.template_lags_;
    const auto tables = kb.cross_probabilities_;
    const CrossProbabilityGenerator generator(&kb);
    for (int a : {1, 2, 3, 4, 5})
        for (int b : {1, 2, 3, 4, 6}) generator.get_probability(a, b, 0, 17);
    EXPECT_EQ(kb.template_lags_, lags);
    EXPECT_EQ(kb.cross_probabilities_, tables);
}

TEST(CrossProbabilityGenerator, ALookupWithoutARunContextThrows) {
    // Constructing with nullptr does not throw; the NullPointerEx is expected from the lookup
    // itself.
    const CrossProbabilityGenerator generator(nullptr);
    EXPECT_THROW(generator.get_probability(1, 2, 0, 0), NullPointerEx);
}

}  // namespace
