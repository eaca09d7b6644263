/*
 * Checks that a new knowledge base starts with no parameters, trails, tracks or templates and its
 * segment cursor at 0, and that the global counters and sample rate start at their initial values.
 */
#include "app/knowledge_base.h"

#include <gtest/gtest.h>

#include "model/process_values.h"

namespace {

TEST(KnowledgeBase, StartsEmpty) {
    KnowledgeBase kb;
    // Looking up a track id, here 3, in an empty knowledge base gives nullptr.
    EXPECT_EQ(kb.find_track(3), nullptr);
    EXPECT_EQ(kb.parameters_, nullptr);
    EXPECT_EQ(kb.template_trails_, nullptr);
    EXPECT_EQ(kb.segment_cursor_, 0);
    EXPECT_TRUE(kb.templates_.empty());
}

TEST(ProcessValues, CountersStartWhereTheRunExpectsThem) {
    EXPECT_EQ(NEXT_RUN_ID, 0);
    EXPECT_EQ(NEXT_TEMPLATE_ID, 0);
    EXPECT_EQ(NEXT_UNIT_ID, 1);
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, 1);
    EXPECT_EQ(SAMPLE_RATE, 50000.0);
}

}  // namespace
