/*
 * Exercises the intrusive count of RefCount and the RefPtr handle over it. A new object starts at
 * 1, add_ref and release move the count, and the last release deletes. Copying a counted object
 * carries over the source's count value. RefPtr copies add a reference and the end of their scope
 * drops it, while adopt takes over the creator's reference without adding one.
 */
#include "model/ref_count.h"

#include <gtest/gtest.h>

namespace {

// Counted destructors bump this, so a test can see whether a release deleted; each test resets it
// to 0.
int destroyed = 0;

struct Counted : RefCount {
    explicit Counted(int v) : value(v) {}
    ~Counted() override { ++destroyed; }
    int value;
};

TEST(RefCount, StartsAtOneAndDeletesOnceOnLastRelease) {
    destroyed = 0;
    Counted* c = new Counted(1);
    EXPECT_EQ(c->count_, 1u);
    c->add_ref();
    EXPECT_EQ(c->count_, 2u);
    c->release();
    EXPECT_EQ(destroyed, 0);
    c->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, CopyKeepsTheSourceCount) {
    destroyed = 0;
    Counted a(5);
    a.add_ref();
    a.add_ref();
    Counted b(a);
    // The copy carries the count 3 over instead of starting at 1; the assignment below does the
    // same.
    EXPECT_EQ(b.count_, 3u);
    EXPECT_EQ(b.value, 5);
    Counted c(9);
    c = a;
    EXPECT_EQ(c.count_, 3u);
}

TEST(RefPtr, CopiesTakeAndReleaseReferences) {
    destroyed = 0;
    Counted* c = new Counted(2);
    {
        RefPtr<Counted> p(c);
        EXPECT_EQ(c->count_, 2u);
        {
            RefPtr<Counted> q(p);
            EXPECT_EQ(c->count_, 3u);
            RefPtr<Counted> r;
            r = q;
            EXPECT_EQ(c->count_, 4u);
            // Self-assignment must neither add nor drop a reference, so the count stays 4.
            r = r;
            EXPECT_EQ(c->count_, 4u);
        }
        EXPECT_EQ(c->count_, 2u);
    }
    EXPECT_EQ(c->count_, 1u);
    EXPECT_EQ(destroyed, 0);
    c->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefPtr, AdoptTakesOverTheCreatorsReference) {
    destroyed = 0;
    {
        // adopt leaves the count at 1, so the single release when p's scope ends deletes the
        // object with no manual release.
        RefPtr<Counted> p = RefPtr<Counted>::adopt(new Counted(3));
        EXPECT_EQ(p->count_, 1u);
        RefPtr<Counted> moved(std::move(p));
        EXPECT_FALSE(p);
        EXPECT_EQ(moved->value, 3);
    }
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
