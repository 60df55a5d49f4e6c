// Who waits on whom in a hung MPI job: built from the deadlock records and the communicators
// of one task, and the one account of a hang that the back end gives (its JSON state, the live
// page and the demo's report all show this result).
//
// Three units: this one holds the rules of MPI waits (who waits on whom, the culprits, the
// mismatches, which cycle is the cause); wait_graph the graph algorithms over index graphs;
// wait_sentences every sentence. A new kind of wait (one that ended, one in MPI_Init) is a
// rule here and its wording there; a new graph question is a function of wait_graph.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wait_for {

// A deadlock record's text fields; keys that a record lacks stay empty.
struct Record {
    std::string global_rank;
    std::string call;
    std::string comm;
    std::string peer;
    std::string peer_comm_rank;
    std::string tag;
    std::string request_call;   // the call that made the pending request of a wait or test
    std::string pending_peers;  // comma-separated, every pending request of a multi-wait
    bool polling = false;       // from a loop of tests or probes that never succeed
    // A collective: its number in the communicator's sequence of collectives, its fingerprint
    // (what all members must agree on), its reduction operation and size in bytes.
    std::string coll_seq{};
    std::string coll_fp{};
    std::string coll_op{};
    std::string coll_bytes{};
    std::string waited{};     // seconds the call had waited when the record was written
    bool sync_sends = false;  // made in the synchronous-send mode
};

// What one member reported of its collective calls on a communicator when it freed it or
// reached MPI_Finalize: how many it made and the fingerprint of their sequence.
struct Totals {
    std::string count;
    std::string fingerprint;
};

struct Communicator {
    std::string id;
    std::vector<std::string> members;        // global ranks, in the order of their ranks in it
    std::map<std::string, Totals> totals{};  // global rank -> its totals, once reported
};

// What one blocked rank waits on.
struct Wait {
    std::string rank;
    std::string call;          // where it is blocked or polls
    std::string request_call;  // for a wait or test: the call that made its request
    std::string comm;
    std::string tag;
    std::vector<std::string> on;  // the ranks it waits on; empty when nobody can be named
    bool any_of = false;          // one of `on` would do (a receive from any source, MPI_Waitany)
    bool polling = false;
    bool finalizing = false;  // in MPI_Finalize: waits there because of others, no hang of its own
    std::string text;         // e.g. "rank 0 waits on rank 1 in MPI_Recv"
};

// Ranks that wait on one another, so that none of them can go on.
struct Cycle {
    std::vector<std::string> ranks;
    std::string text;
};

// A rank that blocked ranks wait on but that has no record: running, or finished.
struct NotBlocked {
    std::string rank;
    std::vector<std::string> waited_by;
    std::string text;
};

// A rank that reached MPI_Finalize while others still wait on it in a call: it skipped that
// call, or never sent or received what they wait for. The cause of their hang.
struct Culprit {
    std::vector<std::string> ranks;  // one, or several that skipped the same call
    std::vector<std::string> waited_by;
    std::string call;  // where they wait (for a wait on a request, the call that made it)
    std::string comm;
    std::string text;  // "rank 5 has reached MPI_Finalize; ranks 0–4 wait for it in MPI_Barrier
                       // (it skipped that call)"
};

// Members of one communicator that made different collective calls at the same place of its
// sequence: blocked there, or told by their totals once the calls completed.
struct Mismatch {
    struct Side {
        std::vector<std::string> ranks;
        std::string what;  // "in MPI_Reduce (root 3, MPI_SUM, 4 bytes)", "in MPI_Scan (MPI_SUM,
                           // 4 bytes) at its collective call 2", or "made 2 collective calls
                           // (sequence ...)"
    };
    std::string comm;
    std::string seq;         // the place in the sequence; empty for one told by totals, or for
                             // members blocked at different places (each side says its own)
    bool completed = false;  // told by the totals at the end
    std::vector<Side> sides;
    std::string text;
};

// A receive that no blocked send can satisfy: every member that could still send is blocked in
// another call, or in a send with another tag, communicator or destination.
struct Unmatched {
    std::string rank;
    std::string call;  // where it waits (for a wait on a request, the call that made it)
    std::string comm;
    std::string tag;
    std::string text;  // "no pending send matches rank 1's receive (tag 1)"
};

struct Analysis {
    std::string cause;  // the one line that names the cause; empty without records
    std::vector<Mismatch> mismatches;
    std::vector<Unmatched> unmatched;
    std::vector<Culprit> culprits;
    std::vector<std::string> finalizing;  // ranks whose latest record is in MPI_Finalize
    std::vector<Wait> waits;              // one per blocked rank, in rank order
    std::vector<Cycle> cycles;
    std::vector<std::string> cycle_ranks;
    std::vector<std::string> waiting_on_cycles;  // not in a cycle, held up by one
    std::vector<NotBlocked> not_blocked;
    std::vector<std::string> polling;  // ranks that poll without end
    std::vector<std::string> stuck;    // the ranks the summary names
    std::string summary;               // one line, empty without records: the stuck ranks, why
};

// A record's whole decimal number ("12", "-1"); nothing for any other text.
std::optional<long long> integer(const std::string& s);

// Ranks sort as numbers, anything else after them as text.
bool rank_less(const std::string& a, const std::string& b);

// "rank 3", "ranks 2, 3" or, for runs of three or more, "ranks 0–4, 7".
std::string ranks_span_text(const std::vector<std::string>& ranks);

// The items of a comma-separated list such as "0,1,2", without blanks and empty items.
std::vector<std::string> split_list(const std::string& list);

// `records` in the order they arrived: a rank's latest record says where it is now. A
// communicator id given twice (ids of freed communicators come back, disjoint groups of one
// split share one) is looked up as the latest entry that holds the waiting rank.
Analysis analyse(const std::vector<Record>& records, const std::vector<Communicator>& comms);

}  // namespace wait_for
