#include "collection/trace_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TracePool, FullPoolDropsItsOldestTrace) {
    TracePool pool(100);
    for (int i = 1; i <= 101; ++i) {
        pool.append("trace " + std::to_string(i));
    }
    EXPECT_EQ(pool.size(), 100u);
    EXPECT_EQ(pool.pop(), "trace 2");
    EXPECT_EQ(pool.size(), 99u);
    std::string last;
    while (pool.size() > 0) {
        last = pool.pop();
    }
    EXPECT_EQ(last, "trace 101");
}

TEST(TracePool, TracesLeaveInArrivalOrder) {
    TracePool pool(3);
    pool.append("a");
    pool.append("b");
    EXPECT_EQ(pool.pop(), "a");
    pool.append("c");
    EXPECT_EQ(pool.pop(), "b");
    EXPECT_EQ(pool.pop(), "c");
}

TEST(TracePool, PopOfEmptyPoolGivesEmptyText) {
    TracePool pool(100);
    EXPECT_EQ(pool.pop(), "");
    EXPECT_EQ(pool.size(), 0u);
    pool.append("x");
    pool.pop();
    EXPECT_EQ(pool.pop(), "");
    EXPECT_EQ(pool.size(), 0u);
}

TEST(TracePool, CapacityZeroKeepsNothing) {
    TracePool pool(0);
    pool.append("a");
    pool.append("b");
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.pop(), "");
}

TEST(NewestFirstBuffer, NewestEntryLeavesFirst) {
    NewestFirstBuffer buffer;
    buffer.append("A");
    buffer.append("B");
    EXPECT_EQ(buffer.count(), 2u);
    EXPECT_EQ(buffer.remove_newest(), "B");
    buffer.append("C");
    EXPECT_EQ(buffer.remove_newest(), "C");
    EXPECT_EQ(buffer.remove_newest(), "A");
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_EQ(buffer.remove_newest(), "");
}

}  // namespace
