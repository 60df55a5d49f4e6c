#include "collection/trace_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Each entry costs its length and a fixed overhead; a full buffer drops its oldest entries
// to make room and counts them until the count is taken.
TEST(NewestFirstBuffer, BoundedByBytesDroppingTheOldest) {
    constexpr std::size_t ENTRY = 100 + buffer_bound::ENTRY_OVERHEAD;
    NewestFirstBuffer buffer(3 * ENTRY);
    for (char c = 'a'; c <= 'e'; ++c) {
        buffer.append(std::string(100, c));
    }
    EXPECT_EQ(buffer.count(), 3u);
    EXPECT_EQ(buffer.bytes(), 3 * ENTRY);
    EXPECT_EQ(buffer.take_dropped(), 2u);
    EXPECT_EQ(buffer.take_dropped(), 0u);
    EXPECT_EQ(buffer.remove_newest(), std::string(100, 'e'));
    EXPECT_EQ(buffer.remove_newest(), std::string(100, 'd'));
    EXPECT_EQ(buffer.remove_newest(), std::string(100, 'c'));
    EXPECT_EQ(buffer.bytes(), 0u);
    buffer.append(std::string(3 * ENTRY, 'x'));  // larger than the whole bound
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_EQ(buffer.take_dropped(), 1u);
}

// A flood of empty records is bounded by its count too: each costs the overhead.
TEST(NewestFirstBuffer, TinyEntriesBoundedByOverhead) {
    NewestFirstBuffer buffer(1000 * buffer_bound::ENTRY_OVERHEAD);
    for (int i = 0; i < 100000; ++i) {
        buffer.append(";");
    }
    EXPECT_LE(buffer.count(), 1000u);
    EXPECT_EQ(buffer.count() + buffer.take_dropped(), 100000u);
}

// What a cycle removed (newest first) goes back to be removed next, in the same order, above
// what was left; within the bound the oldest give way.
TEST(NewestFirstBuffer, PutBackLeavesNextInTheSameOrder) {
    NewestFirstBuffer buffer(4 * (1 + buffer_bound::ENTRY_OVERHEAD));
    for (const char* entry : {"A", "B", "C", "D"}) {
        buffer.append(entry);
    }
    std::vector<std::string> taken{buffer.remove_newest(), buffer.remove_newest()};
    ASSERT_EQ(taken, (std::vector<std::string>{"D", "C"}));
    buffer.append("E");
    buffer.append("F");
    buffer.put_back(std::move(taken));
    EXPECT_EQ(buffer.take_dropped(), 2u);  // A and B
    EXPECT_EQ(buffer.remove_newest(), "D");
    EXPECT_EQ(buffer.remove_newest(), "C");
    EXPECT_EQ(buffer.remove_newest(), "F");
    EXPECT_EQ(buffer.remove_newest(), "E");
    EXPECT_EQ(buffer.count(), 0u);
}

TEST(TracePool, BoundedByBytesAsWellAsCount) {
    constexpr std::size_t ENTRY = 1000 + buffer_bound::ENTRY_OVERHEAD;
    TracePool pool(100, 5 * ENTRY);
    for (int i = 0; i < 8; ++i) {
        pool.append(std::string(1000, static_cast<char>('0' + i)));
    }
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool.bytes(), 5 * ENTRY);
    EXPECT_EQ(pool.take_dropped(), 3u);
    EXPECT_EQ(pool.pop(), std::string(1000, '3'));
    EXPECT_EQ(pool.bytes(), 4 * ENTRY);
}

}  // namespace
