// Every sentence of the hang analysis, built from plain data: what a rank waits on, the cycles,
// the culprits, the mismatches, the summary. wait_for decides who waits on whom; this unit only
// words it, so that a change of wording is made (and pinned by the tests) here alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wait_for.h"

namespace wait_for {

std::string join(const std::vector<std::string>& items, const char* separator = ", ");

// "rank 3" or "ranks 2, 3".
std::string ranks_text(const std::vector<std::string>& ranks);

// A call as a rank is in it: "MPI_Wait for its MPI_Irecv" for a wait on a request.
std::string call_in_text(const std::string& call, const std::string& request_call);

// Where one blocked rank is, as its record says.
struct WaitPlace {
    std::string rank;
    std::string call;
    std::string request_call;
    std::string comm;
    bool polling = false;
};

// "rank 0 waits on rank 1 in MPI_Recv (rank 1 has reached MPI_Finalize)": `finalized`, those
// of `on` in MPI_Finalize.
std::string wait_on_text(const WaitPlace& place, const std::vector<std::string>& on, bool any_of,
                         const std::vector<std::string>& finalized);
std::string wait_on_unknown_peer_text(const WaitPlace& place);
std::string wait_on_any_source_text(const WaitPlace& place, bool members_known);
// A receive from any source that no member can satisfy: "... for a message from any rank: no
// pending send matches it (tag 1)".
std::string wait_on_no_sender_text(const WaitPlace& place, const std::string& tag);
// The cause of that: "no pending send matches rank 1's receive (tag 1)" (or "'s probe").
std::string unmatched_text(const std::string& rank, bool probe, const std::string& tag);

// The members a collective waits for and where they are.
struct CollectiveWait {
    std::vector<std::string> on;  // the members that are not in the same call
    // Members whose collective calls on the communicator are counted: how many calls further
    // (or, negative, behind) they are -> ranks.
    std::map<long long, std::vector<std::string>> further;
    std::vector<std::string> not_in_call;  // the others of `on`
    // Where blocked members of `on` are ("MPI_X on comm Y", see elsewhere_text) -> ranks.
    std::map<std::string, std::vector<std::string>> elsewhere;
};
std::string collective_wait_text(const WaitPlace& place, const CollectiveWait& wait);
std::string collective_members_unknown_text(const WaitPlace& place);
std::string collective_all_in_call_text(const WaitPlace& place);
// The place of a member that a collective waits for: "MPI_Bcast on comm 1".
std::string elsewhere_text(const std::string& call, const std::string& request_call,
                           const std::string& comm);

// What one side of a mismatch called: "MPI_Reduce (root 3, MPI_SUM, 4 bytes)"; `root` empty
// for a call without one.
std::string collective_call_text(const std::string& call, const std::string& root,
                                 const std::string& op, const std::string& bytes);
// What one side of a mismatch told by its totals did: "made 2 collective calls (sequence f)".
std::string made_calls_text(const std::string& count, const std::string& fingerprint);
std::string blocked_mismatch_text(const Mismatch& m);
// One side of members blocked at different places: "in MPI_Scan at its collective call 2".
std::string at_place_text(const std::string& call_text, const std::string& seq);
std::string places_mismatch_text(const Mismatch& m);
std::string completed_mismatch_text(const Mismatch& m, bool counts_differ);

// Why the waiters of a culprit wait for ever.
enum class Missed {
    BufferedMessage,  // a detach: the buffered messages were never received
    Call,             // a collective the culprits skipped
    Send,             // a message they never sent
    Receive,          // a message they never received
    Taken,  // a message they sent, which an earlier receive from any source may have taken
};
// The earlier receive from any source of a waiter that may have taken its message.
struct Taker {
    std::string rank;
    std::string call;
    std::string request_call;
    std::string tag;
};
// `in`: the waiters' call as they are in it (call_in_text); `taker` for Missed::Taken.
std::string culprit_text(const Culprit& c, const std::string& in, Missed missed,
                         const Taker& taker = {});

std::string not_blocked_text(const std::string& rank, const std::vector<std::string>& waiters);

// One hop of a cycle told rank by rank: the rank waits in its call for the next hop's rank.
struct Hop {
    std::string rank;
    std::string call;
    std::string request_call;
    std::vector<std::string> any_of{};  // a wait that any of these would end (the next among them)
};
// A cycle of at most this many ranks is told hop by hop; a longer one by its calls.
inline constexpr std::size_t CHAIN_RANKS = 4;
// "rank 1 waits in MPI_Recv for rank 0, which waits in MPI_Scan for rank 1".
std::string chain_text(const std::vector<Hop>& hops);
// A cycle: `ranks` all of it, `hops` the shortest way round, from the rank it is told from.
// Up to CHAIN_RANKS hops as chain_text; a longer one by its arrows (cut short beyond eight
// ranks) and the ranks in each call: "cycle of 12 ranks, each waiting for the next: 0 -> 1 ->
// 2 -> … -> 11 -> 0; ranks 0–10 in MPI_Recv; rank 11 in MPI_Send".
std::string cycle_text(const std::vector<std::string>& ranks, const std::vector<Hop>& hops);
// The cause for several cycles: each one named, up to `most`.
std::string cycles_cause_text(const std::vector<Cycle>& cycles, std::size_t most);

// Ranks still in the MPI's start: "ranks 0–2 have not finished MPI_Init after 12 s (the
// launcher's start-up exchange)".
std::string start_text(const std::vector<std::string>& ranks, const std::string& call,
                       const std::string& seconds);
// Ranks left in MPI_Finalize once every other rank ended: "rank 3 has not finished MPI_Finalize
// after 10 s, while ranks 0–2 have ended".
std::string finalize_left_text(const std::vector<std::string>& ranks, const std::string& seconds,
                               const std::vector<std::string>& ended);
// "Stuck ranks: 0, 1, 2  (in MPI_Init)"
std::string stuck_in_text(const std::vector<std::string>& ranks, const std::string& where);

// The one line of an analysis whose `stuck` ranks (or, none, its finalizing ones) are set.
std::string summary_text(const Analysis& a);
// The summary of a job without waits whose members disagreed on their collective calls.
std::string completed_summary_text(const std::string& cause);

}  // namespace wait_for
