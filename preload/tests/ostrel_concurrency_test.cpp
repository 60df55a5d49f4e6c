// The watchdog reading slots while their threads run calls at full speed.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <span>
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

// Threads that wait on requests and poll at full speed, every pending target and field of one
// call or run carrying the same number: the watchdog never sees a mix of two.
TEST(OstrelWatchdogConcurrency, WaitsAndPollingRunsReadBackWhole) {
    SlotList slots;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            Slot* slot = slots.acquire();
            std::array<WaitTarget, MAX_PENDING_TARGETS> pending{};
            for (int i = 1; !stop.load(std::memory_order_relaxed); i = i % 1000000 + 1) {
                const auto n = static_cast<std::size_t>(i) % (MAX_PENDING_TARGETS + 1);
                for (std::size_t k = 0; k < n; ++k) {
                    pending[k] = WaitTarget{static_cast<std::uintptr_t>(i), i};
                }
                const CallTarget target{"MPI_Waitall", static_cast<std::uintptr_t>(i), i, i,
                                        "MPI_Irecv",   std::span(pending.data(), n)};
                if (i % 3 == 0) {
                    // A run of polls on the same thing, then one that succeeds.
                    for (int k = 0; k < 3; ++k) {
                        slot->poll_failed(static_cast<std::uint64_t>(i), [&] { return target; });
                    }
                    slot->poll_succeeded();
                } else if (slot->begin(target)) {
                    slot->end();
                }
            }
            SlotList::release(slot);
        });
    }
    Watchdog watchdog(slots, 1);
    int seen = 0;
    // On a loaded machine the writers may not have run yet after 2000 looks: go on until some
    // calls were read, within a bound that only a stuck writer reaches.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int tick = 0; tick < 2000 || (seen < 100 && std::chrono::steady_clock::now() < give_up);
         ++tick) {
        slots.for_each([&](const Slot& slot) {
            std::uint64_t seq = 0;
            CallSnapshot call;
            if (!slot.read(seq, call)) {
                return;
            }
            ++seen;
            EXPECT_EQ(call.comm, static_cast<std::uintptr_t>(call.peer));
            EXPECT_EQ(call.peer, call.tag);
            EXPECT_EQ(call.polling, call.peer % 3 == 0);
            EXPECT_EQ(call.pending_count,
                      static_cast<std::size_t>(call.peer) % (MAX_PENDING_TARGETS + 1));
            for (std::size_t k = 0; k < call.pending_count; ++k) {
                EXPECT_EQ(call.pending[k].peer, call.peer);
                EXPECT_EQ(call.pending[k].comm, call.comm);
            }
        });
        watchdog.tick();
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_GT(seen, 0);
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
