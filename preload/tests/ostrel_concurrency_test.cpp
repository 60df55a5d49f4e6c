// The watchdog reading slots while their threads run calls at full speed.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "watch.h"

namespace ostrel {
namespace {

TEST(OstrelWatchdogConcurrency, SnapshotsAreConsistentAndTheStuckCallIsFound) {
    SlotList slots;
    std::atomic<bool> stop{false};
    std::atomic<bool> stuck_started{false};
    static const char* const NAMES[] = {"MPI_Send", "MPI_Recv", "MPI_Barrier", "MPI_Wait"};

    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            Slot* slot = slots.acquire();
            for (int i = 1; !stop.load(std::memory_order_relaxed); i = i % 1000000 + 1) {
                // Every field of one call carries the same number, so a torn read shows.
                if (slot->begin(NAMES[i % 4], static_cast<std::uintptr_t>(i), i, i)) {
                    slot->end();
                }
            }
            SlotList::release(slot);
        });
    }
    std::thread stuck([&] {
        Slot* slot = slots.acquire();
        ASSERT_TRUE(slot->begin("MPI_Probe", 0x77, 5, 9));
        stuck_started = true;
        while (!stop.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
        slot->end();
        SlotList::release(slot);
    });
    while (!stuck_started) {
        std::this_thread::yield();
    }

    Watchdog watchdog(slots, 1);
    bool found = false;
    for (int tick = 0; tick < 500; ++tick) {
        for (const StuckCall& s : watchdog.tick()) {
            if (s.call.comm == 0x77) {
                EXPECT_FALSE(found) << "reported twice";
                found = true;
                EXPECT_STREQ(s.call.call, "MPI_Probe");
                EXPECT_EQ(s.call.peer, 5);
                EXPECT_EQ(s.call.tag, 9);
            } else {
                // A busy thread preempted in the middle of a call: still a consistent snapshot.
                EXPECT_EQ(s.call.comm, static_cast<std::uintptr_t>(s.call.peer));
                EXPECT_EQ(s.call.peer, s.call.tag);
                EXPECT_STREQ(s.call.call, NAMES[s.call.peer % 4]);
            }
        }
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : busy) {
        t.join();
    }
    stuck.join();
    EXPECT_TRUE(found);
}

TEST(OstrelWatchdogConcurrency, ThreadsGetSlotsOfTheirOwn) {
    SlotList slots;
    constexpr int THREADS = 8;
    std::vector<Slot*> got(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] { got[static_cast<std::size_t>(t)] = slots.acquire(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::set<Slot*>(got.begin(), got.end()).size(), static_cast<std::size_t>(THREADS));
    int listed = 0;
    slots.for_each([&](const Slot&) { ++listed; });
    EXPECT_EQ(listed, THREADS);
}

}  // namespace
}  // namespace ostrel
