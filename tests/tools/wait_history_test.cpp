/*
 * Checks how wait_history::split divides a sequence of wait records into those still current, the
 * ranks whose program ended while they waited, and texts about stalls that are over. Two builders
 * make the records, each Case pairs them with the three expected lists, and one parameterised test
 * compares them as ordered vectors, so the order of the results counts too. A separate test pins
 * the time-of-day text.
 */
#include "wait_history.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/param_names.h"

namespace {

using wait_history::Received;
using Ranks = std::vector<std::string>;

// The expected texts depend on this member list: with barrier records from ranks 0, 1 and 3, the
// one left to be named as holding them is rank 2.
const std::vector<wait_for::Communicator> WORLD = {{"W", {"0", "1", "2", "3"}}};

// A record of a rank in the world's barrier (the second collective call), `ended` its end.
Received barrier(const std::string& rank, const std::string& ended = "", double time = 0) {
    wait_for::Record r;
    r.global_rank = rank;
    r.call = "MPI_Barrier";
    r.comm = "W";
    r.peer = "any";
    // Sequence and fingerprint are the same in each barrier record, so only rank, end and time
    // tell two of them apart.
    r.coll_seq = "2";
    r.coll_fp = "f";
    return Received{r, ended, time};
}

Received call(const std::string& rank, const std::string& name, const std::string& ended = "",
              double time = 0) {
    wait_for::Record r;
    r.global_rank = rank;
    r.call = name;
    // WORLD has no communicator of this name, so there is no member list to find holders in; the
    // MPI_Init case accordingly expects a text that names none.
    r.comm = "unknown";
    r.peer = "any";
    return Received{r, ended, time};
}

struct Case {
    const char* what;
    // A wait appears first with an empty end and, once over, again with its length in seconds.
    std::vector<Received> records;
    std::set<std::string> ended_ranks;
    Ranks current;  // the ranks whose records stay current
    Ranks ended_while_waiting;
    // One text covers a whole stall: ends of 40, 41 and 39 s at times 990, 1000 and 995 give "41
    // s" and 00:16:40, the longest wait and the latest end.
    std::vector<std::string> resolved;  // the texts
};

class WaitHistory : public ::testing::TestWithParam<Case> {};

TEST_P(WaitHistory, SplitsThePresentFromWhatEnded) {
    const Case& c = GetParam();
    const wait_history::Present present = wait_history::split(c.records, c.ended_ranks, WORLD);
    Ranks current;
    for (const auto& r : present.current) {
        current.push_back(r.global_rank);
    }
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(present.ended_while_waiting, c.ended_while_waiting);
    std::vector<std::string> resolved;
    for (const auto& r : present.resolved) {
        resolved.push_back(r.text);
    }
    EXPECT_EQ(resolved, c.resolved);
}

// 1000 s after the epoch: 00:16:40 UTC.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitHistory,
    ::testing::Values(
        Case{"a stall in progress is the present",
             {barrier("0"), barrier("1"), barrier("3")},
             {},
             {"0", "1", "3"},
             {},
             {}},
        Case{"a stall that ended is history: who held whom, how long, when it ended",
             {barrier("0"), barrier("1"), barrier("3"), barrier("1", "40", 990),
              barrier("0", "41", 1000), barrier("3", "39", 995)},
             {},
             {},
             {},
             {"rank 2 held ranks 0, 1, 3 for 41 s; resolved at 00:16:40 UTC"}},
        Case{"a rank whose wait ended and that waits again is the present, its end history",
             {barrier("0"), barrier("1"), barrier("1", "12", 1000), call("1", "MPI_Recv")},
             {},
             {"0", "1"},
             {},
             {"ranks 2, 3 held rank 1 for 12 s; resolved at 00:16:40 UTC"}},
        Case{"ranks whose program ended are not stuck, whatever their last record",
             {barrier("0"), barrier("1"), barrier("3")},
             {"0", "1", "2", "3"},
             {},
             {"0", "1", "3"},
             {}},
        Case{"a start that ended is history; a wait in MPI_Finalize that ended is not",
             {call("0", "MPI_Init"), call("1", "MPI_Init"), call("0", "MPI_Init", "12", 1000),
              call("1", "MPI_Init", "11", 999), call("2", "MPI_Finalize"),
              call("2", "MPI_Finalize", "30", 1000)},
             {},
             {},
             {},
             {"ranks 0, 1 waited in MPI_Init for 12 s; resolved at 00:16:40 UTC"}}),
    name_of<Case>);

TEST(WaitHistoryClock, TellsTheTimeOfDayInUtc) {
    EXPECT_EQ(wait_history::clock_text(0), "00:00:00 UTC");
    // The fraction must be cut off, not rounded: rounding would give 86400, which is already the
    // next midnight.
    EXPECT_EQ(wait_history::clock_text(86399.9), "23:59:59 UTC");
    EXPECT_EQ(wait_history::clock_text(1000), "00:16:40 UTC");
}

}  // namespace
