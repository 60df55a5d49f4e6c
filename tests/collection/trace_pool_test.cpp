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
    constexpr std::size_t ENTRY = 100 + NewestFirstBuffer::ENTRY_OVERHEAD;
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
    NewestFirstBuffer buffer(1000 * NewestFirstBuffer::ENTRY_OVERHEAD);
    for (int i = 0; i < 100000; ++i) {
        buffer.append(";");
    }
    EXPECT_LE(buffer.count(), 1000u);
    EXPECT_EQ(buffer.count() + buffer.take_dropped(), 100000u);
}

// What a cycle removed (newest first) goes back to be removed next, in the same order, above
// what was left; within the bound the oldest give way.
TEST(NewestFirstBuffer, PutBackLeavesNextInTheSameOrder) {
    NewestFirstBuffer buffer(4 * (1 + NewestFirstBuffer::ENTRY_OVERHEAD));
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

// One peer's volume pushes out its own entries, not the few small reports of the others: a full
// buffer takes room from the owner that holds the most, whoever appends.
TEST(NewestFirstBuffer, TheLargestOwnerGivesWay) {
    NewestFirstBuffer buffer(64 * 1024);
    for (NewestFirstBuffer::Owner peer = 1; peer <= 16; ++peer) {
        buffer.append("report " + std::to_string(peer), peer);
    }
    const std::string junk(1000, 'j');
    for (int i = 0; i < 9 * 1024; ++i) {  // 9 MiB from one connection
        buffer.append(junk, 99);
    }
    // And a late report of a peer with little in the buffer still finds room.
    buffer.append("report 17", 17);
    const std::size_t dropped = buffer.take_dropped();
    EXPECT_GT(dropped, 0u);
    std::vector<std::string> reports;
    std::size_t junk_left = 0;
    while (buffer.count() > 0) {
        const std::string entry = buffer.remove_newest();
        if (entry == junk) {
            ++junk_left;
        } else {
            reports.push_back(entry);
        }
    }
    EXPECT_EQ(reports.size(), 17u);
    EXPECT_EQ(reports.front(), "report 17");
    EXPECT_EQ(junk_left + dropped, 9u * 1024);
    EXPECT_EQ(buffer.bytes(), 0u);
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
