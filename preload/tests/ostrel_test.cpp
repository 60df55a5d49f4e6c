// The preload library's message forms, its watchdog and its non-blocking sender, without MPI.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "channel.h"
#include "comm_registry.h"
#include "format.h"
#include "support/temp_dir.h"
#include "watch.h"

namespace ostrel {
namespace {

// The receiving side's reading of a message: split at the word, then pairs at ";" and ":".
std::vector<std::string> split_at(const std::string& text, const std::string& word) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(word, start)) != std::string::npos;
         start = at + word.size()) {
        pieces.push_back(text.substr(start, at - start));
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::pair<std::string, std::string>> pairs_of(const std::string& record) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& piece : split_at(record, ";")) {
        auto parts = split_at(piece, ":");
        if (parts.size() == 2) {
            out.emplace_back(parts[0], parts[1]);
        }
    }
    return out;
}

bool only_safe_characters(const std::string& text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == ';' || c == ':') {
            return false;
        }
    }
    return text.find("operation") == std::string::npos &&
           text.find("deadlock") == std::string::npos;
}

TEST(OstrelFormat, EscapesForbiddenCharactersAndWords) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"MPI_Comm_split", "MPI_Comm_split"},
        {"0,1,2", "0,1,2"},
        {"a;b:c", "a%3Bb%3Ac"},
        {"100%", "100%25"},
        {"two words\n", "two%20words%0A"},
        {"operation", "%6Fperation"},
        {"deadlock", "%64eadlock"},
        {"xoperationdeadlocky", "x%6Fperation%64eadlocky"},
        {"ooperation", "o%6Fperation"},
        {"Operation Deadlock", "Operation%20Deadlock"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_text(c.in), c.out) << c.in;
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(only_safe_characters(escape_text(c.in + "operation:" + c.in))) << c.in;
    }
}

TEST(OstrelFormat, GroupTraceReadsBackAsOneTraceWithItsPairs) {
    CommInfo comm{make_comm_id(std::vector<int>{2, 3}, 0), 1, 3, {2, 3}, {}};
    const std::string trace = comm_create_trace(comm, "MPI_Comm_split");
    EXPECT_EQ(trace, "operation:comm_create;comm:" + comm.id +
                         ";rank:1;global_rank:3;size:2;call:MPI_Comm_split;members:2,3");
    EXPECT_EQ(comm_free_trace(comm),
              "operation:comm_free;comm:" + comm.id + ";rank:1;global_rank:3");

    // A hostile call name cannot add a trace or break a pair.
    const std::string odd = comm_create_trace(comm, "x;operation:deadlock");
    const auto pieces = split_at(odd, "operation");
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_TRUE(pieces[0].empty());
    const auto pairs = pairs_of("operation" + pieces[1]);
    ASSERT_EQ(pairs.size(), 7U);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"operation", "comm_create"}));
    EXPECT_EQ(pairs[5].first, "call");
    EXPECT_EQ(odd.find("deadlock"), std::string::npos);
}

TEST(OstrelFormat, MemberListOnlyUpToTheLimit) {
    for (std::size_t size : {MAX_LISTED_MEMBERS, MAX_LISTED_MEMBERS + 1}) {
        CommInfo comm;
        comm.members.resize(size);
        std::iota(comm.members.begin(), comm.members.end(), 1000000);
        comm.id = make_comm_id(comm.members, 0);
        const std::string trace = comm_create_trace(comm, "MPI_Init");
        EXPECT_EQ(trace.find("members:") != std::string::npos, size <= MAX_LISTED_MEMBERS) << size;
        EXPECT_NE(trace.find(";size:" + std::to_string(size)), std::string::npos);
        EXPECT_LE(trace.size(), MAX_MESSAGE_BYTES);
    }
}

TEST(OstrelFormat, MessagesStayWithinTheSizeLimitWithTheDropCount) {
    auto writer = MessageWriter::group("comm_create");
    EXPECT_TRUE(writer.add("comm", "c"));
    EXPECT_FALSE(writer.add("big", std::string(MAX_MESSAGE_BYTES, 'x')));
    // Escaping triples the size of a value: the limit counts the escaped text.
    EXPECT_FALSE(writer.add("big", std::string(MAX_MESSAGE_BYTES / 3, ';')));
    EXPECT_EQ(writer.text(), "operation:comm_create;comm:c");
    while (writer.add("k", std::string(1000, 'v'))) {
    }
    EXPECT_LE(writer.text().size() + DROP_SUFFIX_RESERVE, MAX_MESSAGE_BYTES);
    const std::string counted = with_drop_count(writer.text(), 18446744073709551615ULL);
    EXPECT_LE(counted.size(), MAX_MESSAGE_BYTES);
    EXPECT_TRUE(counted.ends_with(";dropped:18446744073709551615"));
    EXPECT_EQ(with_drop_count("operation:x", 0), "operation:x");
    EXPECT_EQ(with_drop_count(std::string(MAX_MESSAGE_BYTES - 3, 'x'), 5).size(),
              MAX_MESSAGE_BYTES - 3);
}

StuckReport stuck_report(const char* call, int global_rank, const CommInfo* comm, int peer, int tag,
                         std::uint64_t waited) {
    StuckReport report;
    report.call = call;
    report.global_rank = global_rank;
    if (comm != nullptr) {
        report.comm = *comm;
    }
    report.peer = peer;
    report.tag = tag;
    report.waited_seconds = waited;
    return report;
}

TEST(OstrelFormat, DeadlockRecords) {
    const CommInfo world{make_comm_id(std::vector<int>{0, 1, 2, 3}, 0), 2, 2, {0, 1, 2, 3}, {}};
    const CommInfo odd_ranks{make_comm_id(std::vector<int>{1, 3}, 0), 1, 3, {1, 3}, {}};
    struct Case {
        StuckReport report;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {stuck_report("MPI_Recv", 2, &world, 1, 7, 10),
         "deadlock call:MPI_Recv;global_rank:2;comm:" + world.id +
             ";rank:2;peer:1;tag:7;waited:10"},
        // The peer is turned from a rank in the communicator into a global rank.
        {stuck_report("MPI_Send", 3, &odd_ranks, 0, 0, 11),
         "deadlock call:MPI_Send;global_rank:3;comm:" + odd_ranks.id +
             ";rank:1;peer:1;tag:0;waited:11"},
        {stuck_report("MPI_Recv", 2, &world, PEER_ANY, TAG_ANY, 60),
         "deadlock call:MPI_Recv;global_rank:2;comm:" + world.id +
             ";rank:2;peer:any;tag:any;waited:60"},
        {stuck_report("MPI_Barrier", 2, &world, PEER_ANY, TAG_NONE, 12),
         "deadlock call:MPI_Barrier;global_rank:2;comm:" + world.id + ";rank:2;peer:any;waited:12"},
        {stuck_report("MPI_Wait", 2, nullptr, PEER_UNKNOWN, TAG_NONE, 10),
         "deadlock call:MPI_Wait;global_rank:2;comm:unknown;peer:unknown;waited:10"},
        {stuck_report("MPI_Recv", 2, nullptr, 5, 1, 10),
         "deadlock call:MPI_Recv;global_rank:2;comm:unknown;peer:unknown;peer_comm_rank:5;tag:1;"
         "waited:10"},
        {stuck_report("MPI_Recv", 2, &odd_ranks, 9, 1, 10),
         "deadlock call:MPI_Recv;global_rank:2;comm:" + odd_ranks.id +
             ";rank:1;peer:unknown;peer_comm_rank:9;tag:1;waited:10"},
    };
    for (const auto& c : cases) {
        const std::string record = deadlock_record(c.report);
        EXPECT_EQ(record, c.expected);
        EXPECT_EQ(record.find("operation"), std::string::npos);
        EXPECT_EQ(split_at(record, "deadlock").size(), 2U) << record;
    }
}

// Records of waits on requests and of polls: the keys of a blocked call stay as they are, what
// is new comes in keys of its own.
TEST(OstrelFormat, DeadlockRecordsOfRequestsAndPolls) {
    const CommInfo world{make_comm_id(std::vector<int>{0, 1, 2, 3}, 0), 0, 0, {0, 1, 2, 3}, {}};
    // The intercommunicator between {0, 2} and {1, 3} as global rank 2 sees it: the group of
    // rank 0 first, and peers named by their rank in the remote group.
    const CommInfo inter{make_comm_id(std::vector<int>{0, 2, 1, 3}, 0), 1, 2, {0, 2, 1, 3}, {1, 3}};
    auto with = [](StuckReport report, std::string_view request_call,
                   std::vector<std::string> pending, bool polling, std::uint64_t overflow) {
        report.request_call = request_call;
        report.pending_peers = std::move(pending);
        report.polling = polling;
        report.overflow = overflow;
        return report;
    };
    struct Case {
        StuckReport report;
        std::string expected;
    };
    const std::string head = "deadlock call:";
    const std::vector<Case> cases = {
        {with(stuck_report("MPI_Wait", 0, &world, 1, 5, 10), "MPI_Irecv", {}, false, 0),
         head + "MPI_Wait;global_rank:0;comm:" + world.id +
             ";rank:0;peer:1;tag:5;waited:10;request_call:MPI_Irecv"},
        // A wait on several: the first pending request, and every pending peer once.
        {with(stuck_report("MPI_Waitall", 0, &world, 1, 1, 10), "MPI_Irecv", {"1", "3", "1", "any"},
              false, 0),
         head + "MPI_Waitall;global_rank:0;comm:" + world.id +
             ";rank:0;peer:1;tag:1;waited:10;request_call:MPI_Irecv;pending_peers:1,3,any"},
        {with(stuck_report("MPI_Waitall", 0, &world, PEER_ANY, TAG_NONE, 10), "MPI_Ibarrier",
              {"any"}, false, 0),
         head + "MPI_Waitall;global_rank:0;comm:" + world.id +
             ";rank:0;peer:any;waited:10;request_call:MPI_Ibarrier;pending_peers:any"},
        {with(stuck_report("MPI_Test", 0, &world, 1, 3, 12), "MPI_Irecv", {}, true, 0),
         head + "MPI_Test;global_rank:0;comm:" + world.id +
             ";rank:0;peer:1;tag:3;waited:12;request_call:MPI_Irecv;polling:1"},
        {with(stuck_report("MPI_Iprobe", 0, &world, PEER_ANY, TAG_ANY, 12), "", {}, true, 0),
         head + "MPI_Iprobe;global_rank:0;comm:" + world.id +
             ";rank:0;peer:any;tag:any;waited:12;polling:1"},
        // An untracked request: nothing is known of it but the count of those left out.
        {with(stuck_report("MPI_Wait", 0, nullptr, PEER_UNKNOWN, TAG_NONE, 10), "", {}, false, 3),
         head + "MPI_Wait;global_rank:0;comm:unknown;peer:unknown;waited:10;overflow:3"},
        // Peer 1 on the intercommunicator is global rank 3, in the other group.
        {with(stuck_report("MPI_Wait", 2, &inter, 1, 0, 10), "MPI_Irecv", {}, false, 0),
         head + "MPI_Wait;global_rank:2;comm:" + inter.id +
             ";rank:1;peer:3;tag:0;waited:10;request_call:MPI_Irecv"},
    };
    for (const auto& c : cases) {
        const std::string record = deadlock_record(c.report);
        EXPECT_EQ(record, c.expected);
        EXPECT_EQ(split_at(record, "deadlock").size(), 2U) << record;
    }

    struct PeerCase {
        const CommInfo* comm;
        int peer;
        std::optional<std::string> text;
    };
    const std::vector<PeerCase> peers = {
        {&world, 3, "3"},           {&world, 4, std::nullopt},
        {&world, PEER_ANY, "any"},  {&world, PEER_UNKNOWN, std::nullopt},
        {nullptr, 1, std::nullopt}, {nullptr, PEER_ANY, "any"},
        {&inter, 0, "1"},           {&inter, 2, std::nullopt},
    };
    for (const auto& p : peers) {
        const std::optional<CommInfo> comm =
            p.comm != nullptr ? std::optional<CommInfo>(*p.comm) : std::nullopt;
        EXPECT_EQ(global_peer(comm, p.peer), p.text) << p.peer;
    }
}

TEST(OstrelFormat, CommIdsAgreeAcrossMembersAndTellTwinsApart) {
    const std::vector<int> world{0, 1, 2, 3};
    CommRegistry rank0;
    CommRegistry rank2;
    // Both processes make the world, an even/odd split (rank 2 joins {0,2}), then a dup of the
    // world.
    const CommInfo w0 = rank0.add(0x10, world, 0, 0);
    const CommInfo w2 = rank2.add(0x20, world, 2, 2);
    const CommInfo s0 = rank0.add(0x11, {0, 2}, 0, 0);
    const CommInfo s2 = rank2.add(0x21, {0, 2}, 1, 2);
    const CommInfo d0 = rank0.add(0x12, world, 0, 0);
    const CommInfo d2 = rank2.add(0x22, world, 2, 2);
    EXPECT_EQ(w0.id, w2.id);
    EXPECT_EQ(s0.id, s2.id);
    EXPECT_EQ(d0.id, d2.id);
    EXPECT_NE(w0.id, d0.id);
    EXPECT_NE(w0.id, s0.id);
    EXPECT_EQ(w0.id, make_comm_id(world, 0));
    EXPECT_EQ(d0.id, make_comm_id(world, 1));
    // The rank order is part of the identity: a reordered communicator is another one.
    EXPECT_NE(make_comm_id(std::vector<int>{2, 0}, 0), s0.id);
    for (const auto& id : {w0.id, s0.id, d0.id}) {
        EXPECT_TRUE(only_safe_characters(id)) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    }

    ASSERT_TRUE(rank2.find(0x21).has_value());
    EXPECT_EQ(rank2.find(0x21)->rank, 1);
    const auto freed = rank2.remove(0x21);
    ASSERT_TRUE(freed.has_value());
    EXPECT_EQ(freed->id, s2.id);
    EXPECT_FALSE(rank2.find(0x21).has_value());
    EXPECT_FALSE(rank2.remove(0x21).has_value());
    // A freed communicator's members still count: the next one with them is another id.
    EXPECT_NE(rank2.add(0x21, {0, 2}, 1, 2).id, s2.id);
}

TEST(OstrelFormat, DeadlockInterval) {
    struct Case {
        const char* text;
        int seconds;
    };
    const std::vector<Case> cases = {{nullptr, 60}, {"", 60},    {"10", 10},  {"60", 60},
                                     {"1", 1},      {"0", 60},   {"-5", 60},  {"abc", 60},
                                     {"10s", 60},   {" 10", 60}, {"1e2", 60}, {"99999999999", 60}};
    for (const auto& c : cases) {
        EXPECT_EQ(parse_deadlock_interval(c.text), c.seconds) << (c.text ? c.text : "(null)");
    }
}

TEST(OstrelFormat, Switches) {
    for (const char* on : {"1", "yes", "on", "true", "TRUE", "On"}) {
        EXPECT_TRUE(parse_switch(on)) << on;
    }
    for (const char* off : {"", "0", "no", "off", "false", " 1", "2", "yess"}) {
        EXPECT_FALSE(parse_switch(off)) << off;
    }
    EXPECT_FALSE(parse_switch(nullptr));
}

// A record of a process whose standard sends ran as synchronous ones says so, after the keys
// it had before.
TEST(OstrelFormat, DeadlockRecordInTheSynchronousSendMode) {
    const CommInfo world{make_comm_id(std::vector<int>{0, 1}, 0), 0, 0, {0, 1}, {}};
    StuckReport report = stuck_report("MPI_Send", 0, &world, 1, 0, 10);
    report.sync_sends = true;
    EXPECT_EQ(deadlock_record(report), "deadlock call:MPI_Send;global_rank:0;comm:" + world.id +
                                           ";rank:0;peer:1;tag:0;waited:10;sync_sends:1");
}

// The end of a reported wait: the record of the wait, its `waited` the whole wait, and "ended"
// after the pairs that a back end reads today.
TEST(OstrelFormat, RecordOfAnEndedWait) {
    const CommInfo world{make_comm_id(std::vector<int>{0, 1}, 0), 0, 0, {0, 1}, {}};
    StuckReport report = stuck_report("MPI_Send", 0, &world, 1, 3, 41);
    report.sync_sends = true;
    report.ended = true;
    const std::string record = deadlock_record(report);
    EXPECT_EQ(record, "deadlock call:MPI_Send;global_rank:0;comm:" + world.id +
                          ";rank:0;peer:1;tag:3;waited:41;sync_sends:1;ended:41");
    EXPECT_EQ(split_at(record, "deadlock").size(), 2U) << record;
}

// ---- watchdog ----

TEST(OstrelWatchdog, ReportsAStuckCallOnceAfterTheInterval) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 3);
    ASSERT_TRUE(slot->begin("MPI_Recv", 0x44, 1, 7));
    // First sight, then three more ticks: the call has been in progress for at least 3 seconds.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(watchdog.tick().empty()) << i;
    }
    auto stuck = watchdog.tick();
    ASSERT_EQ(stuck.size(), 1U);
    EXPECT_STREQ(stuck[0].call.call, "MPI_Recv");
    EXPECT_EQ(stuck[0].call.comm, 0x44U);
    EXPECT_EQ(stuck[0].call.peer, 1);
    EXPECT_EQ(stuck[0].call.tag, 7);
    EXPECT_EQ(stuck[0].waited_seconds, 3U);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(watchdog.tick().empty());
    }
    // The call ends; the next one that sticks gets its own record.
    slot->end();
    EXPECT_TRUE(watchdog.tick().empty());
    ASSERT_TRUE(slot->begin("MPI_Barrier", 0x44, PEER_ANY, TAG_NONE));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(watchdog.tick().empty());
    }
    stuck = watchdog.tick();
    ASSERT_EQ(stuck.size(), 1U);
    EXPECT_STREQ(stuck[0].call.call, "MPI_Barrier");
}

// A reported call that returns is handed over once as ended, with the seconds it waited in all;
// one that was never reported, or a run of polls that never stopped, is not.
TEST(OstrelWatchdog, AReportedCallThatReturnsIsTakenAsEndedOnce) {
    struct Case {
        const char* name;
        int ticks_after_report;  // ticks the call goes on after its record
        bool end_by_sweep;       // ended just before the library stops, not seen by a tick
        std::uint64_t waited;
    };
    const Case cases[] = {
        {"ends at the next tick", 0, false, 3},
        {"ends five seconds later", 5, false, 8},
        {"ends as the library stops", 2, true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotList slots;
        Slot* slot = slots.acquire();
        Watchdog watchdog(slots, 3);
        ASSERT_TRUE(slot->begin("MPI_Recv", 0x44, 1, 7));
        for (int i = 0; i < 4 + c.ticks_after_report; ++i) {
            watchdog.tick();
            EXPECT_TRUE(watchdog.take_ended().empty());
        }
        slot->end();
        if (c.end_by_sweep) {
            watchdog.sweep();
        } else {
            EXPECT_TRUE(watchdog.tick().empty());
        }
        const auto ended = watchdog.take_ended();
        ASSERT_EQ(ended.size(), 1U);
        EXPECT_STREQ(ended[0].call.call, "MPI_Recv");
        EXPECT_EQ(ended[0].call.peer, 1);
        EXPECT_EQ(ended[0].call.tag, 7);
        EXPECT_EQ(ended[0].waited_seconds, c.waited);
        watchdog.tick();
        watchdog.sweep();
        EXPECT_TRUE(watchdog.take_ended().empty());
    }
}

TEST(OstrelWatchdog, CallsNeverReportedEndWithoutARecord) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 3);
    ASSERT_TRUE(slot->begin("MPI_Recv", 0x44, 1, 7));
    watchdog.tick();
    watchdog.tick();
    slot->end();
    ASSERT_TRUE(slot->begin("MPI_Send", 0x44, 1, 7));
    watchdog.tick();
    slot->end();
    watchdog.tick();
    watchdog.sweep();
    EXPECT_TRUE(watchdog.take_ended().empty());
}

// A reported run of polls ends when the thread stops polling: the seconds it waited leave out
// those it spent on other work.
TEST(OstrelWatchdog, AReportedPollingRunEndsWhenThePollsStop) {
    SlotList slots;
    Slot* slot = slots.acquire();
    Watchdog watchdog(slots, 2);
    const auto describe = [] { return CallTarget{"MPI_Test", 0x44, 1, 7, "MPI_Irecv", {}}; };
    std::vector<StuckCall> stuck;
    for (int i = 0; i < 4; ++i) {
        slot->poll_failed(1, describe);
        for (const auto& s : watchdog.tick()) {
            stuck.push_back(s);
        }
    }
    ASSERT_EQ(stuck.size(), 1U);
    EXPECT_TRUE(watchdog.take_ended().empty());
    // The thread polled its last and works on.
    watchdog.tick();
    EXPECT_TRUE(watchdog.take_ended().empty());
    watchdog.tick();
    const auto ended = watchdog.take_ended();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_STREQ(ended[0].call.call, "MPI_Test");
    EXPECT_TRUE(ended[0].call.polling);
    EXPECT_EQ(ended[0].waited_seconds, 3U);
}

TEST(OstrelWatchdog, CallsThatKeepEndingAreNotStuck) {
    SlotList slots;
    Slot* busy = slots.acquire();
    Slot* stuck_slot = slots.acquire();
    ASSERT_NE(busy, stuck_slot);
    Watchdog watchdog(slots, 2);
    ASSERT_TRUE(stuck_slot->begin("MPI_Send", 0x1, 3, 0));
    ASSERT_TRUE(busy->begin("MPI_Recv", 0x1, 0, 0));
    std::vector<StuckCall> reported;
    for (int i = 0; i < 10; ++i) {
        // A new call between every two ticks, some of them still in progress at the tick.
        busy->end();
        ASSERT_TRUE(busy->begin("MPI_Recv", 0x1, 0, 0));
        for (const auto& s : watchdog.tick()) {
            reported.push_back(s);
        }
    }
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_STREQ(reported[0].call.call, "MPI_Send");
}

TEST(OstrelWatchdog, NestedCallsKeepTheOuterOne) {
    SlotList slots;
    Slot* slot = slots.acquire();
    ASSERT_TRUE(slot->begin("MPI_Comm_split", 0x2, PEER_ANY, TAG_NONE));
    EXPECT_FALSE(slot->begin("MPI_Allgather", 0x2, PEER_ANY, TAG_NONE));
    std::uint64_t seq = 0;
    CallSnapshot call;
    ASSERT_TRUE(slot->read(seq, call));
    EXPECT_STREQ(call.call, "MPI_Comm_split");
    slot->end();
    EXPECT_FALSE(slot->read(seq, call));
}

TEST(OstrelWatchdog, SlotsOfEndedThreadsAreReused) {
    SlotList slots;
    Slot* a = slots.acquire();
    Slot* b = slots.acquire();
    EXPECT_NE(a, b);
    SlotList::release(a);
    EXPECT_EQ(slots.acquire(), a);
    EXPECT_NE(slots.acquire(), b);
}

// ---- sender ----

class OstrelChannel : public ::testing::Test {
  protected:
    void listen_now(int backlog = 5) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener_.get(), backlog), 0);
    }

    UniqueFd accept_one() {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            return UniqueFd();
        }
        return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    bool pending_connection() {
        pollfd p{listener_.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    // Everything readable now, without waiting for more.
    static std::string read_available(int fd) {
        std::string data;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, data.empty() ? 5000 : 50) != 1) {
                return data;
            }
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return data;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
    }

    Channel make_channel() {
        return Channel(path_, [this] { return now_; });
    }

    test_support::TempDir dir_{"ostrel"};
    const std::string path_ = dir_ / "server.sock";
    UniqueFd listener_;
    std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

TEST_F(OstrelChannel, MissingSocketDropsAndRetriesAtMostOnceASecond) {
    Channel channel = make_channel();
    EXPECT_FALSE(channel.send("operation:a"));
    listen_now();
    now_ += std::chrono::milliseconds(999);
    EXPECT_FALSE(channel.send("operation:b"));
    EXPECT_FALSE(pending_connection());
    EXPECT_EQ(channel.dropped(), 2U);

    now_ += std::chrono::milliseconds(1);
    EXPECT_TRUE(channel.send("operation:c"));
    UniqueFd peer = accept_one();
    ASSERT_TRUE(peer);
    EXPECT_EQ(read_available(peer.get()), "operation:c;dropped:2");
    EXPECT_EQ(channel.dropped(), 0U);
    EXPECT_TRUE(channel.send("operation:d"));
    EXPECT_EQ(read_available(peer.get()), "operation:d");
}

TEST_F(OstrelChannel, ClosedReaderDropsWithoutSigpipeAndReconnectsLater) {
    listen_now();
    Channel channel = make_channel();
    ASSERT_TRUE(channel.send("deadlock call:x"));
    accept_one().reset();  // the reader goes away
    // The first write after the close may still be taken by the kernel; the next ones fail.
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i) {
        failed = !channel.send("deadlock call:y");
    }
    ASSERT_TRUE(failed);
    EXPECT_FALSE(channel.connected());
    const std::uint64_t dropped = channel.dropped();
    EXPECT_FALSE(channel.send("deadlock call:z"));  // no new attempt within the second
    EXPECT_FALSE(pending_connection());
    now_ += Channel::RECONNECT_PERIOD;
    ASSERT_TRUE(channel.send("deadlock call:w"));
    UniqueFd peer = accept_one();
    ASSERT_TRUE(peer);
    EXPECT_EQ(read_available(peer.get()), "deadlock call:w;dropped:" + std::to_string(dropped + 1));
}

// Non-blocking connects until the listener's queue refuses one; the queued ones are returned.
std::vector<UniqueFd> fill_listen_queue(const std::string& path) {
    std::vector<UniqueFd> queued;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    for (int i = 0; i < 64; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            return queued;
        }
        queued.push_back(std::move(fd));
    }
    ADD_FAILURE() << "the listen queue never filled";
    return queued;
}

TEST_F(OstrelChannel, QueuedMessagesWaitForARefusedConnectAndGoOutInOrder) {
    listen_now(0);
    std::vector<UniqueFd> others = fill_listen_queue(path_);
    Channel channel = make_channel();
    channel.queue("operation:a");
    channel.queue("operation:b");
    EXPECT_FALSE(channel.flush());
    EXPECT_FALSE(channel.connected());
    EXPECT_EQ(channel.held(), 2U);
    EXPECT_EQ(channel.dropped(), 0U);

    // The listener takes up its queue; the next attempt, a second later, connects.
    for (std::size_t i = 0; i < others.size(); ++i) {
        ASSERT_TRUE(accept_one());
    }
    channel.queue("operation:c");
    EXPECT_FALSE(channel.flush()) << "no new attempt within the second";
    now_ += Channel::RECONNECT_PERIOD;
    EXPECT_TRUE(channel.flush());
    EXPECT_EQ(channel.held(), 0U);
    UniqueFd peer = accept_one();
    ASSERT_TRUE(peer);
    EXPECT_EQ(read_available(peer.get()), "operation:aoperation:boperation:c");
}

TEST_F(OstrelChannel, HeldMessagesAreBoundedAndTheOverflowIsCounted) {
    Channel channel = make_channel();  // no socket yet
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < Channel::HOLD_LIMIT + extra; ++i) {
        channel.queue("operation:m" + std::to_string(i));
    }
    EXPECT_FALSE(channel.flush());
    EXPECT_EQ(channel.held(), Channel::HOLD_LIMIT);
    EXPECT_EQ(channel.dropped(), extra);

    // The oldest are kept; the first to go out carries the count of the newest, dropped.
    std::string expected = "operation:m0;dropped:5";
    for (std::size_t i = 1; i < Channel::HOLD_LIMIT; ++i) {
        expected += "operation:m" + std::to_string(i);
    }

    listen_now();
    now_ += Channel::RECONNECT_PERIOD;
    channel.flush();
    UniqueFd peer = accept_one();
    ASSERT_TRUE(peer);
    // The socket's buffer takes a few hundred at a time: what is held goes out as it drains.
    std::string stream;
    bool all_sent = false;
    for (int round = 0; round < 1000 && !all_sent; ++round) {
        stream += read_available(peer.get());
        all_sent = channel.flush();
    }
    EXPECT_TRUE(all_sent);
    for (std::string part;
         stream.size() < expected.size() && !(part = read_available(peer.get())).empty();) {
        stream += part;
    }
    EXPECT_TRUE(stream == expected) << stream.substr(0, 200);
}

TEST_F(OstrelChannel, StalledReaderNeverBlocksAndNeverGetsACutMessage) {
    listen_now();
    Channel channel = make_channel();
    for (std::size_t size : {std::size_t{200}, std::size_t{40000}, MAX_MESSAGE_BYTES - 100}) {
        SCOPED_TRACE(size);
        now_ += Channel::RECONNECT_PERIOD;
        ASSERT_TRUE(channel.send("operation:start"));
        UniqueFd peer = accept_one();
        ASSERT_TRUE(peer);
        // Nobody reads while the sender fills the socket: sends fail instead of waiting.
        std::vector<std::string> sent;
        int failures = 0;
        for (int i = 0; i < 2000 && failures < 3; ++i) {
            std::string message = "operation:m" + std::to_string(i) + ";pad:";
            message += std::string(size - message.size(), 'p');
            if (channel.send(message)) {
                sent.push_back(message);
            } else {
                ++failures;
            }
        }
        EXPECT_EQ(failures, 3);
        EXPECT_TRUE(channel.connected());
        // What arrived is exactly the messages that were reported sent, each whole.
        const std::string stream = read_available(peer.get());
        std::string expected = "operation:start";
        for (const auto& m : sent) {
            expected += m;
        }
        EXPECT_TRUE(stream == expected) << stream.size() << " vs " << expected.size();
        // With room again, the count of what was dropped goes out with the next message.
        ASSERT_TRUE(channel.send("operation:after"));
        EXPECT_EQ(read_available(peer.get()), "operation:after;dropped:3");
        channel.close();
    }
}

}  // namespace
}  // namespace ostrel
