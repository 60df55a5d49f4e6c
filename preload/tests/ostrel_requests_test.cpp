// The preload library's request table and its watch of polling runs, without MPI.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "format.h"
#include "requests.h"
#include "watch.h"

namespace ostrel {
namespace {

RequestInfo info_of(const char* call, std::uintptr_t comm, int peer, int tag,
                    bool persistent = false) {
    RequestInfo info;
    info.call = call;
    info.comm = comm;
    info.peer = peer;
    info.tag = tag;
    info.persistent = persistent;
    info.active = !persistent;
    return info;
}

// ---- the table ----

TEST(OstrelRequests, RequestsLeaveWhenTheyCompleteOrAreFreedPersistentOnesOnlyWhenFreed) {
    RequestTable table;
    ASSERT_TRUE(table.add(0x1000, info_of("MPI_Irecv", 0x44, 1, 5)));
    ASSERT_TRUE(table.add(0x2000, info_of("MPI_Send_init", 0x44, 2, 6, true)));
    ASSERT_TRUE(table.add(0x3000, info_of("MPI_Ibarrier", 0x45, PEER_ANY, TAG_NONE)));
    EXPECT_EQ(table.size(), 3U);

    const RequestInfo* recv = table.find(0x1000);
    ASSERT_NE(recv, nullptr);
    EXPECT_STREQ(recv->call, "MPI_Irecv");
    EXPECT_EQ(recv->comm, 0x44U);
    EXPECT_EQ(recv->peer, 1);
    EXPECT_EQ(recv->tag, 5);
    EXPECT_TRUE(recv->active);

    // A persistent request is inactive until started, and again once it completes.
    EXPECT_FALSE(table.find(0x2000)->active);
    table.start(0x2000);
    EXPECT_TRUE(table.find(0x2000)->active);
    const auto done = table.complete(0x2000);
    ASSERT_TRUE(done.has_value());
    EXPECT_STREQ(done->call, "MPI_Send_init");
    ASSERT_NE(table.find(0x2000), nullptr);
    EXPECT_FALSE(table.find(0x2000)->active);
    table.remove(0x2000);
    EXPECT_EQ(table.find(0x2000), nullptr);

    ASSERT_TRUE(table.complete(0x1000).has_value());
    EXPECT_EQ(table.find(0x1000), nullptr);
    EXPECT_FALSE(table.complete(0x1000).has_value());
    table.remove(0x3000);
    EXPECT_EQ(table.size(), 0U);

    // Unknown handles and handle 0 change nothing.
    table.start(0x9000);
    table.remove(0x9000);
    EXPECT_FALSE(table.add(0, info_of("MPI_Isend", 1, 1, 1)));
    EXPECT_EQ(table.find(0), nullptr);
    EXPECT_EQ(table.size(), 0U);
    EXPECT_EQ(table.overflow(), 0U);
}

TEST(OstrelRequests, AReusedHandleSaysWhatMadeItLast) {
    RequestTable table;
    ASSERT_TRUE(table.add(0x1000, info_of("MPI_Irecv", 0x44, 1, 5)));
    ASSERT_TRUE(table.add(0x1000, info_of("MPI_Isend", 0x45, 3, 9)));
    EXPECT_EQ(table.size(), 1U);
    EXPECT_STREQ(table.find(0x1000)->call, "MPI_Isend");
    EXPECT_EQ(table.find(0x1000)->peer, 3);
}

TEST(OstrelRequests, AFullTableCountsWhatItCannotTrackAndTakesMoreOnceRequestsLeave) {
    RequestTable table;
    for (std::uintptr_t i = 1; i <= RequestTable::LIMIT; ++i) {
        ASSERT_TRUE(table.add(i * 64, info_of("MPI_Isend", 1, 0, 0))) << i;
    }
    EXPECT_FALSE(table.add(0x7777000, info_of("MPI_Irecv", 1, 0, 0)));
    EXPECT_FALSE(table.add(0x7778000, info_of("MPI_Irecv", 1, 0, 0)));
    EXPECT_EQ(table.overflow(), 2U);
    EXPECT_EQ(table.find(0x7777000), nullptr);
    // A handle already tracked is still updated when full.
    EXPECT_TRUE(table.add(64, info_of("MPI_Issend", 1, 0, 0)));
    EXPECT_STREQ(table.find(64)->call, "MPI_Issend");
    ASSERT_TRUE(table.complete(128).has_value());
    EXPECT_TRUE(table.add(0x7777000, info_of("MPI_Irecv", 1, 0, 0)));
    EXPECT_EQ(table.overflow(), 2U);
    EXPECT_EQ(table.size(), RequestTable::LIMIT);
}

// Many adds and removals in a random order against a plain map: every removal, wherever it
// falls in a run of colliding entries, keeps the others findable.
TEST(OstrelRequests, AgreesWithAMapUnderRandomAddsAndRemovals) {
    std::mt19937_64 random(12345);
    for (const std::uintptr_t stride :
         {std::uintptr_t{8}, std::uintptr_t{4096}, std::uintptr_t{0x100000}, std::uintptr_t{1}}) {
        SCOPED_TRACE(stride);
        RequestTable table;
        std::unordered_map<std::uintptr_t, int> model;
        std::uniform_int_distribution<std::uintptr_t> pick(1, 2 * RequestTable::LIMIT);
        for (int step = 0; step < 50000; ++step) {
            const std::uintptr_t handle = pick(random) * stride + 0x7f0000000000ULL;
            const int peer = static_cast<int>(step);
            if (random() % 2 == 0) {
                const bool added = table.add(handle, info_of("MPI_Isend", 1, peer, 0));
                EXPECT_EQ(added, model.count(handle) != 0 || model.size() < RequestTable::LIMIT);
                if (added) {
                    model[handle] = peer;
                }
            } else {
                EXPECT_EQ(table.complete(handle).has_value(), model.erase(handle) == 1);
            }
            ASSERT_EQ(table.size(), model.size());
        }
        for (const auto& [handle, peer] : model) {
            const RequestInfo* found = table.find(handle);
            ASSERT_NE(found, nullptr) << handle;
            EXPECT_EQ(found->peer, peer);
        }
    }
}

// ---- polling runs ----

CallTarget test_target(const char* call, std::uintptr_t comm, int peer, int tag) {
    return CallTarget{call, comm, peer, tag, "MPI_Irecv", {}};
}

// Ticks the watchdog n times; returns what it reported.
std::vector<StuckCall> ticks(Watchdog& watchdog, int n) {
    std::vector<StuckCall> all;
    for (int i = 0; i < n; ++i) {
        for (const StuckCall& s : watchdog.tick()) {
            all.push_back(s);
        }
    }
    return all;
}

TEST(OstrelPolling, AnUnsuccessfulRunIsReportedOnceAfterTheIntervalAsPolling) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 3);
    int described = 0;
    auto describe = [&] {
        ++described;
        return test_target("MPI_Test", 0x44, 1, 3);
    };
    std::vector<StuckCall> reported;
    for (int tick = 0; tick < 10; ++tick) {
        for (int poll = 0; poll < 100; ++poll) {
            slot->poll_failed(42, describe);
        }
        for (const StuckCall& s : watchdog.tick()) {
            reported.push_back(s);
        }
        if (tick < 3) {
            EXPECT_TRUE(reported.empty()) << tick;
        }
    }
    // Described once, when the run began; not again for every poll.
    EXPECT_EQ(described, 1);
    ASSERT_EQ(reported.size(), 1U);
    const CallSnapshot& call = reported[0].call;
    EXPECT_STREQ(call.call, "MPI_Test");
    EXPECT_TRUE(call.polling);
    EXPECT_STREQ(call.request_call, "MPI_Irecv");
    EXPECT_EQ(call.comm, 0x44U);
    EXPECT_EQ(call.peer, 1);
    EXPECT_EQ(call.tag, 3);
    EXPECT_EQ(reported[0].waited_seconds, 3U);
}

TEST(OstrelPolling, RunsThatEndOrChangeBeforeTheIntervalAreNotReported) {
    struct Case {
        const char* name;
        // What the thread does between two ticks; `tick` counts from 0.
        void (*between_ticks)(Slot& slot, int tick);
    };
    static auto describe = [] { return test_target("MPI_Test", 0x44, 1, 3); };
    const std::vector<Case> cases = {
        // A loop that makes progress: each tick some polls fail, then one succeeds.
        {"progress",
         [](Slot& slot, int) {
             slot.poll_failed(42, describe);
             slot.poll_failed(42, describe);
             slot.poll_succeeded();
             slot.poll_failed(42, describe);
         }},
        // Each tick another request is polled (a new one each time the last one completed).
        {"new requests",
         [](Slot& slot, int tick) {
             slot.poll_failed(static_cast<std::uint64_t>(tick), describe);
         }},
        // One poll, then the thread goes on to other work and never polls again.
        {"polled once",
         [](Slot& slot, int tick) {
             if (tick == 0) {
                 slot.poll_failed(42, describe);
             }
         }},
        // Polls, then a blocking call that completes at once.
        {"blocking call",
         [](Slot& slot, int) {
             slot.poll_failed(42, describe);
             ASSERT_TRUE(slot.begin("MPI_Recv", 0x44, 1, 3));
             slot.end();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlotList slots;
        Slot* slot = slots.acquire();
        Watchdog watchdog(slots, 3);
        std::vector<StuckCall> reported;
        for (int tick = 0; tick < 40; ++tick) {
            c.between_ticks(*slot, tick);
            for (const StuckCall& s : watchdog.tick()) {
                reported.push_back(s);
            }
        }
        EXPECT_TRUE(reported.empty()) << reported.size();
    }
}

TEST(OstrelPolling, ARunCountsAnewWhenPollingResumesAfterAPause) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 3);
    auto describe = [] { return test_target("MPI_Testall", 0x44, 1, 3); };
    slot->poll_failed(7, describe);
    EXPECT_TRUE(ticks(watchdog, 10).empty());
    // Polling again on the same requests: a full interval of it before a record.
    for (int tick = 0; tick < 3; ++tick) {
        slot->poll_failed(7, describe);
        EXPECT_TRUE(watchdog.tick().empty()) << tick;
    }
    slot->poll_failed(7, describe);
    const auto reported = watchdog.tick();
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_TRUE(reported[0].call.polling);
}

TEST(OstrelPolling, ABlockingCallEndsTheRunAndAPollInsideOneIsIgnored) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 2);
    auto describe = [] { return test_target("MPI_Test", 0x44, 1, 3); };
    slot->poll_failed(42, describe);
    EXPECT_TRUE(slot->polling());
    ASSERT_TRUE(slot->begin("MPI_Wait", 0x44, 1, 3));
    EXPECT_FALSE(slot->polling());
    // The MPI library testing a request on its own inside the wait.
    slot->poll_failed(43, describe);
    slot->poll_succeeded();
    const auto reported = ticks(watchdog, 4);
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_STREQ(reported[0].call.call, "MPI_Wait");
    EXPECT_FALSE(reported[0].call.polling);
    slot->end();
    EXPECT_TRUE(ticks(watchdog, 4).empty());
}

TEST(OstrelPolling, AThreadThatEndsWhilePollingLeavesItsSlotIdle) {
    SlotList slots;
    Slot* slot = slots.acquire();
    slot->poll_failed(42, [] { return test_target("MPI_Iprobe", 0x44, 1, 3); });
    SlotList::release(slot);
    Slot* again = slots.acquire();
    ASSERT_EQ(again, slot);
    EXPECT_FALSE(again->polling());
    std::uint64_t seq = 0;
    CallSnapshot call;
    EXPECT_FALSE(again->read(seq, call));
}

TEST(OstrelPolling, SnapshotsCarryThePendingTargetsUpToTheLimitAndTheOverflow) {
    SlotList slots;
    Slot* slot = slots.acquire();
    std::vector<WaitTarget> pending;
    for (int i = 0; i < static_cast<int>(MAX_PENDING_TARGETS) + 5; ++i) {
        pending.push_back(WaitTarget{0x44U + static_cast<std::uintptr_t>(i % 2), i});
    }
    slot->set_overflow(9);
    ASSERT_TRUE(slot->begin(CallTarget{"MPI_Waitall", 0x44, 0, 1, "MPI_Irecv", pending}));
    std::uint64_t seq = 0;
    CallSnapshot call;
    ASSERT_TRUE(slot->read(seq, call));
    EXPECT_FALSE(call.polling);
    EXPECT_STREQ(call.request_call, "MPI_Irecv");
    ASSERT_EQ(call.pending_count, MAX_PENDING_TARGETS);
    for (std::size_t i = 0; i < call.pending_count; ++i) {
        EXPECT_EQ(call.pending[i].peer, static_cast<int>(i));
        EXPECT_EQ(call.pending[i].comm, 0x44U + i % 2);
    }
    EXPECT_EQ(call.overflow, 9U);
    slot->end();
    // The next call of the thread says nothing of the last one's requests.
    ASSERT_TRUE(slot->begin("MPI_Barrier", 0x44, PEER_ANY, TAG_NONE));
    ASSERT_TRUE(slot->read(seq, call));
    EXPECT_EQ(call.request_call, nullptr);
    EXPECT_EQ(call.pending_count, 0U);
}

}  // namespace
}  // namespace ostrel
