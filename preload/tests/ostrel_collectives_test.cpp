// The collective counts and fingerprints, the records and traces that carry them, and the slot
// that hands them to the watchdog; without MPI.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "collectives.h"
#include "format.h"
#include "watch.h"

namespace ostrel {
namespace {

struct Call {
    Collective call;
    int root;
    std::uint8_t op;
    std::int64_t bytes;
};

// What two members that made these calls on one communicator end with.
CollectiveTotals run(const std::vector<Call>& calls, bool inter = false) {
    CollectiveCounts counts;
    if (inter) {
        counts.mark_inter(0x10);
    }
    for (const Call& c : calls) {
        counts.count(0x10, c.call, c.root, c.op, c.bytes);
    }
    return *counts.totals(0x10);
}

const Call ALLREDUCE_SUM_4{Collective::allreduce, NO_ROOT, 1, 4};
const Call BARRIER{Collective::barrier, NO_ROOT, NO_OP, NO_BYTES};
const Call IBARRIER{Collective::ibarrier, NO_ROOT, NO_OP, NO_BYTES};

struct FingerprintCase {
    const char* name;
    std::vector<Call> a;
    std::vector<Call> b;
    bool same;
    bool inter = false;
};

class Fingerprints : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprints, TellMembersThatMadeOtherCallsApart) {
    const auto& c = GetParam();
    const CollectiveTotals a = run(c.a, c.inter);
    const CollectiveTotals b = run(c.b, c.inter);
    EXPECT_EQ(a.count, c.a.size());
    EXPECT_EQ(b.count, c.b.size());
    EXPECT_EQ(a.combined == b.combined, c.same);
}

const FingerprintCase FINGERPRINT_CASES[] = {
    {"the_same_calls", {BARRIER, ALLREDUCE_SUM_4}, {BARRIER, ALLREDUCE_SUM_4}, true},
    {"another_root", {{Collective::bcast, 0, NO_OP, 8}}, {{Collective::bcast, 1, NO_OP, 8}}, false},
    {"another_operation", {ALLREDUCE_SUM_4}, {{Collective::allreduce, NO_ROOT, 2, 4}}, false},
    {"another_size", {ALLREDUCE_SUM_4}, {{Collective::allreduce, NO_ROOT, 1, 8}}, false},
    {"another_call", {BARRIER}, {{Collective::allreduce, NO_ROOT, NO_OP, NO_BYTES}}, false},
    {"another_order", {BARRIER, ALLREDUCE_SUM_4}, {ALLREDUCE_SUM_4, BARRIER}, false},
    {"one_call_more", {BARRIER}, {BARRIER, BARRIER}, false},
    // Nonblocking collectives take their place in the same sequence and never match a blocking
    // one, whatever else they agree on.
    {"a_nonblocking_call_against_its_blocking_twin", {BARRIER}, {IBARRIER}, false},
    {"the_same_nonblocking_calls", {IBARRIER, ALLREDUCE_SUM_4}, {IBARRIER, ALLREDUCE_SUM_4}, true},
    {"a_nonblocking_call_in_another_place", {IBARRIER, BARRIER}, {BARRIER, IBARRIER}, false},
    {"a_nonblocking_call_more", {BARRIER}, {BARRIER, IBARRIER}, false},
    {"iscatter_against_scan",
     {{Collective::iscatter, 0, NO_OP, 4}},
     {{Collective::scan, NO_ROOT, 1, 4}},
     false},
    {"ireduce_against_alltoall",
     {{Collective::ireduce, 0, 1, 4}},
     {{Collective::alltoall, NO_ROOT, NO_OP, 4}},
     false},
    {"a_nonblocking_reduction_with_another_operation",
     {{Collective::iallreduce, NO_ROOT, 1, 4}},
     {{Collective::iallreduce, NO_ROOT, 2, 4}},
     false},
    // The groups of an intercommunicator name the root differently (MPI_ROOT, MPI_PROC_NULL,
    // the root's rank) and may send and receive different sizes.
    {"an_intercommunicator_compares_the_calls_only",
     {{Collective::bcast, -4, NO_OP, 8}},
     {{Collective::bcast, 0, NO_OP, 0}},
     true,
     true},
};

INSTANTIATE_TEST_SUITE_P(Collectives, Fingerprints, ::testing::ValuesIn(FINGERPRINT_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CollectiveCounts, NumbersEachCommunicatorsCallsAndStartsAgainWhenFreed) {
    CollectiveCounts counts;
    EXPECT_EQ(counts.count(0x10, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES).seq, 1U);
    EXPECT_EQ(counts.count(0x20, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES).seq, 1U);
    const CollectiveMark second = counts.count(0x10, Collective::bcast, 0, NO_OP, 4);
    EXPECT_EQ(second.seq, 2U);
    EXPECT_EQ(second.fingerprint, call_fingerprint(Collective::bcast, 0, NO_OP, 4));
    EXPECT_FALSE(counts.totals(0x30).has_value());

    const auto freed = counts.reset(0x10);
    ASSERT_TRUE(freed.has_value());
    EXPECT_EQ(freed->count, 2U);
    // The handle may come back for another communicator, which starts from nothing.
    EXPECT_EQ(counts.totals(0x10)->count, 0U);
    EXPECT_EQ(counts.totals(0x10)->combined, EMPTY_SEQUENCE);
    EXPECT_EQ(counts.count(0x10, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES).seq, 1U);
    EXPECT_FALSE(counts.reset(0x30).has_value());

    std::size_t seen = 0;
    counts.for_each([&](std::uintptr_t, const CollectiveTotals& t) { seen += t.count; });
    EXPECT_EQ(seen, 2U);
}

TEST(CollectiveCounts, CommunicatorsBeyondTheTableAreCountedAsUntracked) {
    CollectiveCounts counts;
    for (std::uintptr_t comm = 1; comm <= CollectiveCounts::LIMIT; ++comm) {
        ASSERT_EQ(counts.count(comm, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES).seq, 1U);
    }
    const CollectiveMark beyond =
        counts.count(CollectiveCounts::LIMIT + 1, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES);
    EXPECT_EQ(beyond.seq, 0U);
    EXPECT_EQ(counts.untracked(), 1U);
    // Those already in the table go on being counted.
    EXPECT_EQ(counts.count(1, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES).seq, 2U);
}

// A thread that keeps its last communicator counts exactly as one that looks it up every time:
// when it moves between communicators, after its communicator was freed and its handle came back,
// and on a communicator the full table could not take (looked up again on each call).
TEST(CollectiveCounts, ACursorCountsAsTheLookupDoes) {
    CollectiveCounts looked_up;
    CollectiveCounts cursored;
    CollectiveCounts::Cursor cursor;
    // The table full but for three entries: 0x10, 0x20 and 0x30 take them, `beyond` finds none.
    for (std::uintptr_t comm = 100; comm < 100 + CollectiveCounts::LIMIT - 3; ++comm) {
        looked_up.count(comm, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES);
        cursored.count(comm, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES);
    }
    const std::uintptr_t beyond = 0x99999;
    const std::vector<std::uintptr_t> comms = {0x10, 0x10, 0x20, 0x10, 0,      0x20,   0x20,
                                               0x10, 0,    0x10, 0x30, beyond, beyond, 0x10};
    int step = 0;
    for (const std::uintptr_t comm : comms) {
        SCOPED_TRACE(step++);
        if (comm == 0) {  // 0x10 freed; its handle comes back for the next communicator
            EXPECT_EQ(looked_up.reset(0x10)->count, cursored.reset(0x10)->count);
            continue;
        }
        const CollectiveMark a = looked_up.count(comm, Collective::bcast, 1, NO_OP, 8);
        const CollectiveMark b = cursored.count(cursor, comm, Collective::bcast, 1, NO_OP, 8);
        EXPECT_EQ(a.seq, b.seq);
        EXPECT_EQ(a.fingerprint, b.fingerprint);
    }
    EXPECT_EQ(cursored.totals(beyond), std::nullopt);
    EXPECT_EQ(looked_up.untracked(), 2U);
    EXPECT_EQ(cursored.untracked(), 2U);
    for (const std::uintptr_t comm : {0x10, 0x20, 0x30}) {
        EXPECT_EQ(looked_up.totals(comm)->count, cursored.totals(comm)->count);
        EXPECT_EQ(looked_up.totals(comm)->combined, cursored.totals(comm)->combined);
    }
}

// Threads that make their first calls on different communicators at once each get an entry of
// their own.
TEST(CollectiveCounts, ThreadsOnDifferentCommunicators) {
    CollectiveCounts counts;
    std::vector<std::thread> threads;
    for (std::uintptr_t comm = 1; comm <= 8; ++comm) {
        threads.emplace_back([&counts, comm] {
            for (int i = 0; i < 1000; ++i) {
                counts.count(comm, Collective::barrier, NO_ROOT, NO_OP, NO_BYTES);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::uintptr_t comm = 1; comm <= 8; ++comm) {
        EXPECT_EQ(counts.totals(comm)->count, 1000U) << comm;
    }
}

TEST(CollectiveFormat, RecordsAndTracesCarryTheSequenceAndFingerprint) {
    const CommInfo world{make_comm_id(std::vector<int>{0, 1}, 0), 1, 1, {0, 1}, {}};
    StuckReport report;
    report.call = "MPI_Reduce";
    report.global_rank = 1;
    report.comm = world;
    report.peer = 0;
    report.waited_seconds = 10;
    report.coll_seq = 3;
    report.coll_fp = 0xabcdef0123456789ULL;
    report.coll_op = "MPI_SUM";
    report.coll_bytes = 4;
    EXPECT_EQ(deadlock_record(report), "deadlock call:MPI_Reduce;global_rank:1;comm:" + world.id +
                                           ";rank:1;peer:0;waited:10;coll_seq:3;coll_fp:"
                                           "abcdef0123456789;coll_op:MPI_SUM;coll_bytes:4");
    // A barrier has neither operation nor size.
    report.call = "MPI_Barrier";
    report.peer = PEER_ANY;
    report.coll_op = {};
    report.coll_bytes = NO_BYTES;
    EXPECT_EQ(deadlock_record(report), "deadlock call:MPI_Barrier;global_rank:1;comm:" + world.id +
                                           ";rank:1;peer:any;waited:10;coll_seq:3;coll_fp:"
                                           "abcdef0123456789");

    const CollectiveTotals totals{5, 0x1ULL};
    EXPECT_EQ(collective_totals_trace(world, totals),
              "operation:coll_totals;comm:" + world.id +
                  ";rank:1;global_rank:1;coll_count:5;coll_fp:0000000000000001");
    EXPECT_EQ(comm_free_trace(world, totals),
              "operation:comm_free;comm:" + world.id +
                  ";rank:1;global_rank:1;coll_count:5;coll_fp:0000000000000001");
    // Without totals the trace is what it always was.
    EXPECT_EQ(comm_free_trace(world),
              "operation:comm_free;comm:" + world.id + ";rank:1;global_rank:1");
}

TEST(CollectiveWatch, TheSlotHandsTheCollectiveToTheWatchdogAndForgetsItAfter) {
    Slot slot;
    CallTarget target;
    target.call = "MPI_Allreduce";
    target.comm = 0x10;
    target.peer = PEER_ANY;
    target.tag = TAG_NONE;
    target.coll_seq = 7;
    target.coll_fp = 42;
    target.coll_op = "MPI_MAX";
    target.coll_bytes = 8;
    ASSERT_TRUE(slot.begin(target));
    std::uint64_t seq = 0;
    CallSnapshot snapshot;
    ASSERT_TRUE(slot.read(seq, snapshot));
    EXPECT_EQ(snapshot.coll_seq, 7U);
    EXPECT_EQ(snapshot.coll_fp, 42U);
    EXPECT_STREQ(snapshot.coll_op, "MPI_MAX");
    EXPECT_EQ(snapshot.coll_bytes, 8);
    slot.end();
    // A point-to-point call after it carries none of it.
    ASSERT_TRUE(slot.begin("MPI_Recv", 0x10, 1, 0));
    CallSnapshot next;
    ASSERT_TRUE(slot.read(seq, next));
    EXPECT_EQ(next.coll_seq, 0U);
    EXPECT_EQ(next.coll_op, nullptr);
    slot.end();
}

}  // namespace
}  // namespace ostrel
