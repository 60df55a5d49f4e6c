/*
 * Feeds written-out blocked MPI calls to wait_for::analyse and checks the cycles of waits, the
 * ranks held up behind them, the ranks that are not blocked, and the sentences that tell all this
 * to a reader. record() turns a line of keys into a Record; a row of CASES joins such lines with
 * the communicators and the expected results, and one parameterised test runs the rows. Separate
 * tests cover empty input, waits among 10000 ranks built with receive(), and the helpers that
 * print and order ranks. The tests change no shared state, so their order does not matter.
 */
#include "wait_for.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/param_names.h"

namespace {

using wait_for::Analysis;
using wait_for::Communicator;
using wait_for::Record;
using Ranks = std::vector<std::string>;

// A record written as its keys, "rank=0 call=MPI_Recv comm=W peer=1"; `polling` alone sets
// the polling flag.
Record record(const std::string& text) {
    // A field whose key is absent keeps the default of Record; that is how a row leaves out a tag
    // or a collective's place. A key given twice keeps the later value, since each one is simply
    // assigned.
    Record r;
    std::istringstream in(text);
    std::string item;
    // Extraction splits on white space, so no value can hold a space; several peers are written
    // with commas, as in pending_peers=1,2. Where a row breaks a record over two string literals,
    // the space between the keys has to stand inside the quotes, or two keys run together.
    while (in >> item) {
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        // Without the test for npos a bare key would get itself as its value: npos + 1 wraps to 0,
        // and substr(0) is the whole item. The key needs no such test, because substr(0, npos) is
        // already the whole item. So "tag=7" gives "tag" and "7", and "polling" gives "polling"
        // and an empty value.
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // Pointers to members let one assignment serve every text field. Most keys equal the
        // field's name, but "rank" fills global_rank. The map is static because the tests with
        // many ranks come through here once per key of 10000 records, and building it each time
        // would be wasted work. A new text field of Record needs an entry here before a row can
        // use it.
        static const std::map<std::string, std::string Record::*> FIELDS{
            {"rank", &Record::global_rank},
            {"call", &Record::call},
            {"comm", &Record::comm},
            {"peer", &Record::peer},
            {"peer_comm_rank", &Record::peer_comm_rank},
            {"tag", &Record::tag},
            {"request_call", &Record::request_call},
            {"pending_peers", &Record::pending_peers},
            {"coll_seq", &Record::coll_seq},
            {"coll_fp", &Record::coll_fp},
            {"coll_op", &Record::coll_op},
            {"coll_bytes", &Record::coll_bytes}};
        if (key == "polling") {
            // Handled apart from the map because the flag is a bool and the map holds string
            // members only. A value after "polling=" would be ignored: even "polling=0" sets the
            // flag.
            r.polling = true;
        } else if (const auto field = FIELDS.find(key); field != FIELDS.end()) {
            // The text goes in unchecked and unconverted, so "any", "unknown" and numbers alike
            // reach the analysis as they are written in the row.
            r.*(field->second) = value;
        } else {
            // A misspelt key fails the test instead of dropping a field without a word, which
            // could leave a row passing for the wrong reason. The failure is not fatal, so the
            // rest of the record is still read and further wrong keys are reported too.
            ADD_FAILURE() << "unknown key in a test record: " << key;
        }
    }
    return r;
}

// One row of the table: the input first (comms, records), then what the analysis must say. Rows
// are written as aggregates, so the order of the fields is part of the format, and a field added
// in the middle shifts the values of every row. All the expected fields are compared in full
// except texts, where only the presence of each sentence is checked.
struct Case {
    const char* what;
    // Each holds an id and its members as global ranks, listed by their rank in the communicator:
    // with S = {4, 6}, peer_comm_rank=1 means rank 6. Two entries may share an id when a split
    // made disjoint groups; the calling rank then tells which one is meant. With S = {0, 2} and S
    // = {1, 3}, a collective of rank 1 waits on rank 3 and never on ranks 0 or 2.
    std::vector<Communicator> comms;
    // The order matters for records of the same rank: the last one is the call it is blocked in,
    // and the earlier ones are its history. A rank that received from any source with tag 1 and
    // now waits for rank 1 with tag 1 may have lost its message to the first call. Had the earlier
    // tag been 2, the expected text says that the message was never sent.
    std::vector<const char*> records;
    // The ranks of each cycle in the order printed, starting with the lowest. A wait for all and a
    // wait for any differ here. With rank 1 waiting on rank 0, a waitall of rank 0 on ranks 1 and
    // 2 closes the cycle {0, 1}, because rank 1 must act whatever rank 2 does. A waitany on the
    // same two ranks makes no cycle, because rank 2 alone could still complete it.
    std::vector<Ranks> cycles;
    // Ranks that are in no cycle themselves but cannot go on until one is broken. With ranks 0 and
    // 1 receiving from each other and rank 2 in a barrier, this is {2}. Rank 3 in MPI_Finalize is
    // not listed in that row, although the others hold it up as well.
    Ranks waiting_on_cycles;
    // A rank gets here by having no record while another rank waits on it, so a missing record
    // counts as running outside MPI. A rank in MPI_Finalize does have a record and so is never
    // expected here; the summary names it as the one waited for instead.
    std::map<std::string, Ranks> not_blocked;  // rank -> the ranks that wait on it
    // Ranks whose latest record carries the polling flag. They are not blocked in the strict
    // sense, yet they count as stuck and can be part of a cycle, as in the row where rank 0 loops
    // on MPI_Iprobe for a rank that is receiving from it.
    Ranks polling;
    // Compared as a whole, so a change of punctuation or spacing in the analysis shows up here. It
    // is empty when there is nothing to tell, as for members whose totals agree.
    std::string summary;
    // Each must equal a whole sentence, not a part of one. Sentences that the analysis gives
    // beyond these do not fail a row, so an empty list leaves the wording to the summary alone.
    // The "cause: " prefix ties a sentence to the cause; see texts_of.
    std::vector<std::string> texts;  // among the waits', the cycles' and the not-blocked ones
};

// Defined above CASES on purpose: objects at namespace scope in one source file are initialised
// from top to bottom, and the rows copy this one.
const Communicator WORLD4{"W", {"0", "1", "2", "3"}};

// The world of four ranks with the collective totals each rank reported at the end.
Communicator world_with_totals(const std::map<std::string, wait_for::Totals>& totals) {
    // Works on a copy, so the shared WORLD4 keeps no totals and the other rows see a plain
    // communicator. Each total is the number of collective calls and a fingerprint of their
    // sequence: {"2", "bb"} for rank 3 is told as "rank 3 made 2 collective calls (sequence bb)".
    // A member may be left out, as rank 3 is in the row with one call fewer.
    Communicator c = WORLD4;
    c.totals = totals;
    return c;
}

// Collectives are matched by communicator and coll_seq, the place of the call in that
// communicator's sequence; coll_fp tells whether calls at one place agree. At place 5 a broadcast
// with aa against reductions with bb is a mismatch. An allreduce at place 5 and a broadcast at
// place 7 are 7 - 5 = 2 collectives apart: rank 0 is told that the others are 2 further, and they
// are told that it is 2 behind. A member whose record has no coll_seq is only said to be "not in
// that call".
const Case CASES[] = {
    {"two ranks in a cycle and the others in a barrier",
     {WORLD4},
     {"rank=0 call=MPI_Recv comm=W peer=1 tag=7", "rank=1 call=MPI_Recv comm=W peer=0 tag=7",
      "rank=2 call=MPI_Barrier comm=W peer=any", "rank=3 call=MPI_Barrier comm=W peer=any"},
     {{"0", "1"}},
     {"2", "3"},
     {},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)",
     {"rank 0 waits on rank 1 in MPI_Recv",
      "rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0",
      "rank 2 waits in MPI_Barrier on comm W for ranks 0, 1, not in that call (ranks 0, 1 are "
      "in MPI_Recv on comm W)"}},
    // Each cycle is a hang of its own: the cause names both.
    {"two pairs that send to each other",
     {WORLD4},
     {"rank=0 call=MPI_Send comm=W peer=1 tag=0", "rank=1 call=MPI_Send comm=W peer=0 tag=0",
      "rank=2 call=MPI_Send comm=W peer=3 tag=0", "rank=3 call=MPI_Send comm=W peer=2 tag=0"},
     {{"0", "1"}, {"2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)",
     {"cause: 2 cycles of waits: rank 0 waits in MPI_Send for rank 1, which waits in MPI_Send for "
      "rank 0; rank 2 waits in MPI_Send for rank 3, which waits in MPI_Send for rank 2"}},
    {"a ring of waits across four ranks",
     {WORLD4},
     {"rank=2 call=MPI_Ssend comm=W peer=3", "rank=0 call=MPI_Ssend comm=W peer=1",
      "rank=3 call=MPI_Ssend comm=W peer=0", "rank=1 call=MPI_Ssend comm=W peer=2"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)",
     {"rank 0 waits in MPI_Ssend for rank 1, which waits in MPI_Ssend for rank 2, which waits in "
      "MPI_Ssend for rank 3, which waits in MPI_Ssend for rank 0"}},
    {"a collective that one rank never joins",
     {WORLD4},
     {"rank=0 call=MPI_Barrier comm=W peer=any", "rank=1 call=MPI_Barrier comm=W peer=any",
      "rank=2 call=MPI_Barrier comm=W peer=any"},
     {},
     {},
     {{"3", {"0", "1", "2"}}},
     {},
     "Stuck ranks: 0, 1, 2  (ranks 0, 1, 2 wait on rank 3, which is not blocked in MPI)",
     {"rank 1 waits in MPI_Barrier on comm W for rank 3, not in that call"}},
    {"a wait on a nonblocking receive whose sender finished",
     {{"W", {"0", "1"}}},
     {"rank=1 call=MPI_Wait request_call=MPI_Irecv comm=W peer=0 tag=3"},
     {},
     {},
     {{"0", {"1"}}},
     {},
     "Stuck rank: 1  (rank 1 waits on rank 0, which is not blocked in MPI)",
     {"rank 1 waits on rank 0 in MPI_Wait for its MPI_Irecv"}},
    // The ranks in MPI_Finalize are no hang of their own: the one that the waiting rank waits
    // on is the cause.
    {"a wait on a nonblocking receive whose sender reached MPI_Finalize",
     {WORLD4},
     {"rank=0 call=MPI_Wait request_call=MPI_Irecv comm=W peer=1 tag=5",
      "rank=1 call=MPI_Finalize comm=W peer=any", "rank=2 call=MPI_Finalize comm=W peer=any",
      "rank=3 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)",
     {"cause: rank 1 has reached MPI_Finalize; rank 0 waits for it in MPI_Wait for its "
      "MPI_Irecv (it never sent the message)",
      "rank 0 waits on rank 1 in MPI_Wait for its MPI_Irecv (rank 1 has reached MPI_Finalize)",
      "rank 1 waits in MPI_Finalize on comm W for rank 0, not in that call (rank 0 is in "
      "MPI_Wait for its MPI_Irecv on comm W)"}},
    {"a rank that skipped a barrier and reached MPI_Finalize",
     {{"W", {"0", "1", "2", "3", "4", "5"}}},
     {"rank=0 call=MPI_Barrier comm=W peer=any", "rank=1 call=MPI_Barrier comm=W peer=any",
      "rank=2 call=MPI_Barrier comm=W peer=any", "rank=3 call=MPI_Barrier comm=W peer=any",
      "rank=4 call=MPI_Barrier comm=W peer=any", "rank=5 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3, 4  (waiting for rank 5, which has reached MPI_Finalize)",
     {"cause: rank 5 has reached MPI_Finalize; ranks 0\u20134 wait for it in MPI_Barrier (it "
      "skipped that call)"}},
    {"two ranks that skipped a collective",
     {WORLD4},
     {"rank=0 call=MPI_Allreduce comm=W peer=any", "rank=1 call=MPI_Allreduce comm=W peer=any",
      "rank=2 call=MPI_Finalize comm=W peer=any", "rank=3 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck ranks: 0, 1  (waiting for ranks 2, 3, which have reached MPI_Finalize)",
     {"cause: ranks 2, 3 have reached MPI_Finalize; ranks 0, 1 wait for them in MPI_Allreduce "
      "(they skipped that call)"}},
    {"a send that its receiver never matched before MPI_Finalize",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Ssend comm=W peer=1 tag=0", "rank=1 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)",
     {"cause: rank 1 has reached MPI_Finalize; rank 0 waits for it in MPI_Ssend (it never "
      "received the message)"}},
    {"only ranks in MPI_Finalize, waiting for one outside MPI",
     {{"W", {"0", "1"}}},
     {"rank=1 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {{"0", {"1"}}},
     {},
     "No rank is stuck in a call of its own; rank 1 waits in MPI_Finalize  (rank 1 waits on "
     "rank 0, which is not blocked in MPI)",
     {"cause: rank 1 waits on rank 0, which is not blocked in MPI"}},
    {"a cycle beside a rank that skipped a barrier",
     {WORLD4},
     {"rank=0 call=MPI_Recv comm=W peer=1", "rank=1 call=MPI_Recv comm=W peer=0",
      "rank=2 call=MPI_Barrier comm=W peer=any", "rank=3 call=MPI_Finalize comm=W peer=any"},
     {{"0", "1"}},
     {"2"},
     {},
     {},
     "Stuck ranks: 0, 1, 2  (waiting for rank 3, which has reached MPI_Finalize; in a cycle of "
     "waits; rank 2 waits for them)",
     {"cause: rank 3 has reached MPI_Finalize; rank 2 waits for it in MPI_Barrier (it skipped "
      "that call)"}},
    {"mismatched collectives on two communicators",
     {WORLD4, {"D", {"0", "1", "2", "3"}}},
     {"rank=0 call=MPI_Bcast comm=W peer=0", "rank=1 call=MPI_Bcast comm=W peer=0",
      "rank=2 call=MPI_Bcast comm=D peer=0", "rank=3 call=MPI_Bcast comm=D peer=0"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)",
     {"rank 0 waits in MPI_Bcast on comm W for ranks 2, 3, not in that call (ranks 2, 3 are in "
      "MPI_Bcast on comm D)",
      "rank 3 waits in MPI_Bcast on comm D for ranks 0, 1, not in that call (ranks 0, 1 are in "
      "MPI_Bcast on comm W)",
      "rank 0 waits in MPI_Bcast for rank 2, which waits in MPI_Bcast for rank 0 (one cycle "
      "among ranks 0\u20133)"}},
    {"an any source receive nobody sends to",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Recv comm=W peer=any tag=any"},
     {},
     {},
     {{"1", {"0"}}, {"2", {"0"}}},
     {},
     "Stuck rank: 0  (rank 0 waits on rank 1, which is not blocked in MPI; rank 0 waits on rank "
     "2, which is not blocked in MPI)",
     {"rank 0 waits in MPI_Recv on comm W for a message from any rank"}},
    {"an any source receive while the others wait in a barrier",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Recv comm=W peer=any tag=any", "rank=1 call=MPI_Barrier comm=W peer=any",
      "rank=2 call=MPI_Barrier comm=W peer=any"},
     {},
     {},
     {},
     {},
     // Ranks blocked in a barrier send nothing: no member can satisfy the receive.
     "Stuck ranks: 0, 1, 2  (no pending send matches rank 0's receive)",
     {"cause: no pending send matches rank 0's receive (any tag)",
      "rank 0 waits in MPI_Recv on comm W for a message from any rank: no pending send matches "
      "it (any tag)",
      "rank 1 waits in MPI_Barrier on comm W for rank 0, not in that call (rank 0 is in MPI_Recv "
      "on comm W)"}},
    // Where the records carry tags, a receive from any source waits only on members whose
    // blocked sends could match it.
    {"an any source receive and a send with another tag",
     {{"W", {"0", "1", "2"}}},
     {"rank=1 call=MPI_Recv comm=W peer=any tag=1", "rank=2 call=MPI_Send comm=W peer=1 tag=2",
      "rank=0 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck ranks: 1, 2  (no pending send matches rank 1's receive)",
     {"cause: no pending send matches rank 1's receive (tag 1)",
      "rank 2 waits on rank 1 in MPI_Send"}},
    {"an any source receive and sends to another rank or on another communicator",
     {{"W", {"0", "1", "2"}}, {"D", {"0", "1", "2"}}},
     {"rank=1 call=MPI_Probe comm=W peer=any tag=4", "rank=2 call=MPI_Send comm=D peer=1 tag=4",
      "rank=0 call=MPI_Wait request_call=MPI_Isend comm=W peer=2 tag=4"},
     {},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2  (no pending send matches rank 1's probe)",
     {"cause: no pending send matches rank 1's probe (tag 4)"}},
    {"an any source receive and a matching send of a rank in a cycle",
     {{"W", {"0", "1", "2"}}},
     {"rank=1 call=MPI_Recv comm=W peer=any tag=1", "rank=2 call=MPI_Send comm=W peer=1 tag=2",
      "rank=0 call=MPI_Ssend comm=W peer=1 tag=1"},
     // Rank 0's send could match: the receive waits on rank 0 only.
     {{"0", "1"}},
     {"2"},
     {},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits; rank 2 waits for them)",
     {"rank 0 waits in MPI_Ssend for rank 1, which waits in MPI_Recv for rank 0"}},
    {"a receive with any tag from any source and a send of a rank in a wait on several",
     {{"W", {"0", "1", "2"}}},
     {"rank=1 call=MPI_Recv comm=W peer=any tag=any", "rank=2 call=MPI_Recv comm=W peer=1 tag=3",
      "rank=0 call=MPI_Waitall request_call=MPI_Irecv comm=W peer=1 tag=5 pending_peers=1,2"},
     {{"0", "1", "2"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2  (in a cycle of waits)",
     {"rank 0 waits in MPI_Waitall for its MPI_Irecv for rank 1, which waits in MPI_Recv for "
      "rank 0 (one cycle among ranks 0\u20132)"}},
    {"a polling loop",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Test request_call=MPI_Irecv comm=W peer=1 tag=5 polling"},
     {},
     {},
     {{"1", {"0"}}},
     {"0"},
     "Stuck rank: 0  (rank 0 waits on rank 1, which is not blocked in MPI; rank 0 polls without "
     "end)",
     {"rank 0 polls without end on rank 1 in MPI_Test for its MPI_Irecv"}},
    {"a polling rank in a cycle",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Iprobe comm=W peer=1 tag=5 polling", "rank=1 call=MPI_Recv comm=W peer=0"},
     {{"0", "1"}},
     {},
     {},
     {"0"},
     "Stuck ranks: 0, 1  (in a cycle of waits; rank 0 polls without end)",
     {"rank 0 polls without end on rank 1 in MPI_Iprobe"}},
    {"a cycle through a waitall that also waits on a rank not blocked",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Waitall request_call=MPI_Irecv comm=W peer=1 pending_peers=1,2",
      "rank=1 call=MPI_Waitall request_call=MPI_Irecv comm=W peer=0 pending_peers=0"},
     {{"0", "1"}},
     {},
     {{"2", {"0"}}},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits; rank 0 waits on rank 2, which is not blocked in "
     "MPI)",
     {"rank 0 waits on ranks 1, 2 in MPI_Waitall for its MPI_Irecv"}},
    {"a waitany that one rank not blocked can complete",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Waitany request_call=MPI_Irecv comm=W peer=1 pending_peers=1,2",
      "rank=1 call=MPI_Recv comm=W peer=0"},
     {},
     {},
     {{"2", {"0"}}},
     {},
     "Stuck ranks: 0, 1  (rank 0 waits on rank 2, which is not blocked in MPI)",
     {"rank 0 waits on one of ranks 1, 2 in MPI_Waitany for its MPI_Irecv"}},
    {"a record that names no peer",
     {WORLD4},
     {"rank=3 call=MPI_Wait comm=unknown peer=unknown"},
     {},
     {},
     {},
     {},
     "Stuck rank: 3  (with a blocked call)",
     {"rank 3 waits in MPI_Wait on a peer that is not known"}},
    {"a peer named by its rank in the communicator",
     {WORLD4, {"S", {"4", "6"}}},
     {"rank=4 call=MPI_Recv comm=S peer=unknown peer_comm_rank=1"},
     {},
     {},
     {{"6", {"4"}}},
     {},
     "Stuck rank: 4  (rank 4 waits on rank 6, which is not blocked in MPI)",
     {"rank 4 waits on rank 6 in MPI_Recv"}},
    {"a rank's latest record counts",
     {WORLD4},
     {"rank=0 call=MPI_Recv comm=W peer=1", "rank=1 call=MPI_Recv comm=W peer=0",
      "rank=0 call=MPI_Recv comm=W peer=2"},
     {},
     {},
     {{"2", {"0"}}},
     {},
     "Stuck ranks: 0, 1  (rank 0 waits on rank 2, which is not blocked in MPI)",
     {}},
    {"disjoint groups of one split share an id",
     {WORLD4, {"S", {"0", "2"}}, {"S", {"1", "3"}}},
     {"rank=1 call=MPI_Allreduce comm=S peer=any", "rank=0 call=MPI_Allreduce comm=S peer=any",
      "rank=2 call=MPI_Allreduce comm=S peer=any"},
     {},
     {},
     {{"3", {"1"}}},
     {},
     "Stuck ranks: 0, 1, 2  (rank 1 waits on rank 3, which is not blocked in MPI)",
     {"rank 0 waits in MPI_Allreduce on comm S, with every member in that call"}},
    // Both would-be roots of a reduction wait for contributions that went to the other; the
    // ranks that gave theirs wait in the barrier after it.
    {"members that disagree on a reduction's root",
     {WORLD4},
     {"rank=0 call=MPI_Reduce comm=W peer=0 coll_seq=2 coll_fp=aa coll_op=MPI_SUM coll_bytes=4",
      "rank=1 call=MPI_Barrier comm=W peer=any coll_seq=3 coll_fp=bb",
      "rank=2 call=MPI_Barrier comm=W peer=any coll_seq=3 coll_fp=bb",
      "rank=3 call=MPI_Reduce comm=W peer=3 coll_seq=2 coll_fp=cc coll_op=MPI_SUM coll_bytes=4"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W at its collective call 2: rank 0 in MPI_Reduce (root "
      "0, MPI_SUM, 4 bytes); rank 3 in MPI_Reduce (root 3, MPI_SUM, 4 bytes)",
      // The ranks in the barrier have made the reduction: their count of calls tells.
      "rank 0 waits in MPI_Reduce on comm W for ranks 1, 2, which made that call and are one "
      "collective further (ranks 1, 2 are in MPI_Barrier on comm W)",
      "rank 1 waits in MPI_Barrier on comm W for ranks 0, 3, which have not reached that call "
      "yet (one collective behind) (ranks 0, 3 are in MPI_Reduce on comm W)"}},
    {"members of a collective at several places of its sequence",
     {WORLD4},
     {"rank=0 call=MPI_Allreduce comm=W peer=any coll_seq=5 coll_fp=aa",
      "rank=1 call=MPI_Bcast comm=W peer=1 coll_seq=7 coll_fp=bb",
      "rank=2 call=MPI_Bcast comm=W peer=1 coll_seq=7 coll_fp=bb"},
     {{"0", "1", "2"}},
     {},
     {{"3", {"0", "1", "2"}}},
     {},
     "Stuck ranks: 0, 1, 2  (in a cycle of waits; ranks 0, 1, 2 wait on rank 3, which is not "
     "blocked in MPI)",
     {"rank 0 waits in MPI_Allreduce on comm W for ranks 1, 2, 3: ranks 1, 2 made that call and "
      "are 2 collectives further; rank 3 is not in that call (ranks 1, 2 are in MPI_Bcast on "
      "comm W)",
      "rank 1 waits in MPI_Bcast on comm W for ranks 0, 3: rank 0 has not reached that call yet "
      "(2 collectives behind); rank 3 is not in that call (rank 0 is in MPI_Allreduce on comm "
      "W)"}},
    {"members that called different collectives at the same place",
     {WORLD4},
     {"rank=0 call=MPI_Bcast comm=W peer=0 coll_seq=5 coll_fp=aa coll_bytes=8",
      "rank=1 call=MPI_Allreduce comm=W peer=any coll_seq=5 coll_fp=bb coll_op=MPI_MAX "
      "coll_bytes=8",
      "rank=2 call=MPI_Allreduce comm=W peer=any coll_seq=5 coll_fp=bb coll_op=MPI_MAX "
      "coll_bytes=8",
      "rank=3 call=MPI_Allreduce comm=W peer=any coll_seq=5 coll_fp=bb coll_op=MPI_MAX "
      "coll_bytes=8"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W at its collective call 5: rank 0 in MPI_Bcast (root 0, "
      "8 bytes); ranks 1\u20133 in MPI_Allreduce (MPI_MAX, 8 bytes)"}},
    // Groups of one split share an id and count their calls apart.
    {"disjoint groups of a split at different places of their sequences",
     {WORLD4, {"S", {"0", "2"}}, {"S", {"1", "3"}}},
     {"rank=0 call=MPI_Barrier comm=S peer=any coll_seq=1 coll_fp=aa",
      "rank=1 call=MPI_Bcast comm=S peer=1 coll_seq=1 coll_fp=bb"},
     {},
     {},
     {{"2", {"0"}}, {"3", {"1"}}},
     {},
     "Stuck ranks: 0, 1  (rank 0 waits on rank 2, which is not blocked in MPI; rank 1 waits on "
     "rank 3, which is not blocked in MPI)",
     {}},
    {"a reduction whose operation differed and that completed",
     {world_with_totals(
         {{"0", {"2", "aa"}}, {"1", {"2", "aa"}}, {"2", {"2", "aa"}}, {"3", {"2", "bb"}}})},
     {},
     {},
     {},
     {},
     {},
     "Completed with a collective mismatch: collective mismatch that completed on comm W: the "
     "members made as many calls but not the same calls, roots, operations or sizes: ranks "
     "0\u20132 made 2 collective calls (sequence aa); rank 3 made 2 collective calls (sequence bb)",
     {}},
    {"a rank that made one collective call fewer",
     {world_with_totals({{"0", {"3", "aa"}}, {"1", {"3", "aa"}}, {"2", {"1", "bb"}}})},
     {},
     {},
     {},
     {},
     {},
     "Completed with a collective mismatch: collective calls on comm W differ in number at the "
     "end: ranks 0, 1 made 3 collective calls (sequence aa); rank 2 made 1 collective call "
     "(sequence bb)",
     {}},
    {"members whose totals agree",
     {world_with_totals(
         {{"0", {"3", "aa"}}, {"1", {"3", "aa"}}, {"2", {"3", "aa"}}, {"3", {"3", "aa"}}})},
     {},
     {},
     {},
     {},
     {},
     "",
     {}},
    // A collective that synchronises (as the synchronous-send mode makes every one that an MPI
    // may leave early) against a point-to-point call made before it on one side, after it on
    // the other.
    {"a receive ordered against a broadcast",
     {WORLD4},
     {"rank=0 call=MPI_Bcast comm=W peer=0 coll_seq=1 coll_fp=aa coll_bytes=4",
      "rank=1 call=MPI_Recv comm=W peer=0 tag=0",
      "rank=2 call=MPI_Bcast comm=W peer=0 coll_seq=1 coll_fp=aa coll_bytes=4",
      "rank=3 call=MPI_Bcast comm=W peer=0 coll_seq=1 coll_fp=aa coll_bytes=4"},
     {{"0", "1"}},
     {"2", "3"},
     {},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)",
     {"cause: rank 1 waits in MPI_Recv for rank 0, which waits in MPI_Bcast for rank 1"}},
    {"a wait on a receive ordered against a scan",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Scan comm=W peer=any coll_seq=3 coll_fp=aa coll_op=MPI_SUM",
      "rank=1 call=MPI_Wait request_call=MPI_Irecv comm=W peer=0 tag=2"},
     {{"0", "1"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits)",
     {"cause: rank 1 waits in MPI_Wait for its MPI_Irecv for rank 0, which waits in MPI_Scan "
      "for rank 1"}},
    {"a ring of three through a reduction",
     {WORLD4},
     {"rank=0 call=MPI_Send comm=W peer=2", "rank=1 call=MPI_Reduce comm=W peer=1 coll_seq=1",
      "rank=2 call=MPI_Recv comm=W peer=1", "rank=3 call=MPI_Reduce comm=W peer=1 coll_seq=1"},
     {{"0", "1", "2"}},
     {"3"},
     {},
     {},
     "Stuck ranks: 0, 1, 2  (in a cycle of waits; rank 3 waits for them)",
     {"rank 0 waits in MPI_Send for rank 2, which waits in MPI_Recv for rank 1, which waits in "
      "MPI_Reduce for rank 0"}},
    // A detach of the buffer waits until every buffered message has been received.
    {"a detach whose buffered message nobody receives",
     {WORLD4},
     {"rank=1 call=MPI_Finalize comm=W peer=any",
      "rank=0 call=MPI_Buffer_detach request_call=MPI_Bsend comm=W peer=1 pending_peers=1",
      "rank=2 call=MPI_Finalize comm=W peer=any", "rank=3 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)",
     {"cause: rank 1 has reached MPI_Finalize; rank 0 waits for it in MPI_Buffer_detach for its "
      "MPI_Bsend (it never received the buffered message)",
      "rank 0 waits on rank 1 in MPI_Buffer_detach for its MPI_Bsend (rank 1 has reached "
      "MPI_Finalize)"}},
    {"a detach whose buffered messages to two ranks nobody receives",
     {WORLD4},
     {"rank=0 call=MPI_Buffer_detach request_call=MPI_Ibsend comm=W peer=2 pending_peers=2,1",
      "rank=1 call=MPI_Finalize comm=W peer=any", "rank=2 call=MPI_Finalize comm=W peer=any",
      "rank=3 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for ranks 1, 2, which have reached MPI_Finalize)",
     {"cause: ranks 1, 2 have reached MPI_Finalize; rank 0 waits for them in MPI_Buffer_detach "
      "for its MPI_Ibsend (they never received the buffered messages)"}},
    {"a detach against a barrier",
     {WORLD4},
     {"rank=0 call=MPI_Buffer_detach request_call=MPI_Bsend comm=W peer=1 pending_peers=1",
      "rank=1 call=MPI_Barrier comm=W peer=any coll_seq=1",
      "rank=2 call=MPI_Barrier comm=W peer=any coll_seq=1",
      "rank=3 call=MPI_Barrier comm=W peer=any coll_seq=1"},
     {{"0", "1"}},
     {"2", "3"},
     {},
     {},
     "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)",
     {"cause: rank 0 waits in MPI_Buffer_detach for its MPI_Bsend for rank 1, which waits in "
      "MPI_Barrier for rank 0"}},
    // Nonblocking collectives take their place in the sequence at their start; a wait on one
    // is compared at that place.
    {"a nonblocking barrier against a blocking reduction",
     {WORLD4},
     {"rank=0 call=MPI_Wait request_call=MPI_Ibarrier comm=W peer=any coll_seq=1 coll_fp=aa",
      "rank=1 call=MPI_Wait request_call=MPI_Ibarrier comm=W peer=any coll_seq=1 coll_fp=aa",
      "rank=2 call=MPI_Wait request_call=MPI_Ibarrier comm=W peer=any coll_seq=1 coll_fp=aa",
      "rank=3 call=MPI_Allreduce comm=W peer=any coll_seq=1 coll_fp=bb coll_op=MPI_SUM "
      "coll_bytes=4"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W at its collective call 1: ranks 0\u20132 in MPI_Wait "
      "for its MPI_Ibarrier; rank 3 in MPI_Allreduce (MPI_SUM, 4 bytes)"}},
    {"a nonblocking broadcast against a blocking one",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Wait request_call=MPI_Ibcast comm=W peer=0 coll_seq=2 coll_fp=aa "
      "coll_bytes=8",
      "rank=1 call=MPI_Bcast comm=W peer=0 coll_seq=2 coll_fp=bb coll_bytes=8"},
     {{"0", "1"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W at its collective call 2: rank 0 in MPI_Wait for its "
      "MPI_Ibcast (root 0, 8 bytes); rank 1 in MPI_Bcast (root 0, 8 bytes)"}},
    // Every member blocked in a collective of one communicator, at different places of its
    // sequence: the calls before differed.
    {"members blocked at different places of a communicator's sequence",
     {{"W", {"0", "1"}}},
     {"rank=0 call=MPI_Scan comm=W peer=any coll_seq=2 coll_fp=aa coll_op=MPI_SUM coll_bytes=4",
      "rank=1 call=MPI_Scan comm=W peer=any coll_seq=1 coll_fp=bb coll_op=MPI_SUM coll_bytes=4"},
     {{"0", "1"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W: its members wait at different places of its "
      "collective sequence: rank 0 in MPI_Scan (MPI_SUM, 4 bytes) at its collective call 2; rank "
      "1 in MPI_Scan (MPI_SUM, 4 bytes) at its collective call 1",
      "rank 0 waits in MPI_Scan on comm W for rank 1, which has not reached that call yet (one "
      "collective behind) (rank 1 is in MPI_Scan on comm W)",
      "rank 0 waits in MPI_Scan for rank 1, which waits in MPI_Scan for rank 0"}},
    {"members blocked at different places, one in a wait on a nonblocking collective",
     {WORLD4},
     {"rank=0 call=MPI_Wait request_call=MPI_Iscan comm=W peer=any coll_seq=3 coll_fp=aa",
      "rank=1 call=MPI_Scan comm=W peer=any coll_seq=2 coll_fp=bb",
      "rank=2 call=MPI_Scan comm=W peer=any coll_seq=2 coll_fp=bb",
      "rank=3 call=MPI_Scan comm=W peer=any coll_seq=2 coll_fp=bb"},
     {{"0", "1", "2", "3"}},
     {},
     {},
     {},
     "Stuck ranks: 0, 1, 2, 3  (collective mismatch on comm W; in a cycle of waits)",
     {"cause: collective mismatch on comm W: its members wait at different places of its "
      "collective sequence: rank 0 in MPI_Wait for its MPI_Iscan at its collective call 3; ranks "
      "1\u20133 in MPI_Scan at its collective call 2"}},
    // A receive from any source earlier on the same communicator and tag may have taken the
    // message that a later receive waits for: the sender did send it.
    {"a receive whose message an earlier receive from any source may have taken",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Recv comm=W peer=any tag=1", "rank=0 call=MPI_Recv comm=W peer=1 tag=1",
      "rank=1 call=MPI_Finalize comm=W peer=any", "rank=2 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)",
     {"cause: rank 1 has reached MPI_Finalize; rank 0 waits for it in MPI_Recv (its message may "
      "have been taken by rank 0's earlier MPI_Recv from any rank with tag 1: a message race)"}},
    {"a wait on a receive after a receive from any source with any tag",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Wait request_call=MPI_Irecv comm=W peer=any tag=any",
      "rank=0 call=MPI_Wait request_call=MPI_Irecv comm=W peer=2 tag=7",
      "rank=1 call=MPI_Finalize comm=W peer=any", "rank=2 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 2, which has reached MPI_Finalize)",
     {"cause: rank 2 has reached MPI_Finalize; rank 0 waits for it in MPI_Wait for its MPI_Irecv "
      "(its message may have been taken by rank 0's earlier MPI_Wait for its MPI_Irecv from any "
      "rank with any tag: a message race)"}},
    {"an earlier receive from any source with another tag took nothing of this one",
     {{"W", {"0", "1", "2"}}},
     {"rank=0 call=MPI_Recv comm=W peer=any tag=2", "rank=0 call=MPI_Recv comm=W peer=1 tag=1",
      "rank=1 call=MPI_Finalize comm=W peer=any", "rank=2 call=MPI_Finalize comm=W peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)",
     {"cause: rank 1 has reached MPI_Finalize; rank 0 waits for it in MPI_Recv (it never sent the "
      "message)"}},
    {"a collective on a communicator without a trace",
     {WORLD4},
     {"rank=2 call=MPI_Barrier comm=X peer=any"},
     {},
     {},
     {},
     {},
     "Stuck rank: 2  (with a blocked call)",
     {"rank 2 waits in MPI_Barrier on comm X, whose members are not known"}},
};

// Needs no set-up of its own: a row carries all of its input, and the analysis is made afresh for
// each.
class WaitForTable : public ::testing::TestWithParam<Case> {};

// Turns the list into a map from rank to the ranks that wait on it, so a row need not follow the
// order in which the analysis lists them. The order inside each list of waiting ranks is still
// compared: a barrier that only rank 3 misses must give {0, 1, 2}, not another order of the same
// ranks.
std::map<std::string, Ranks> not_blocked_of(const Analysis& a) {
    std::map<std::string, Ranks> out;
    for (const auto& n : a.not_blocked) {
        out[n.rank] = n.waited_by;
    }
    return out;
}

std::vector<std::string> texts_of(const Analysis& a) {
    // The cause comes with a prefix, so a row that expects "cause: rank 1 waits ..." is met by the
    // cause alone and not by a cycle or a wait that happens to read the same. The entry is there
    // even when the cause is empty, so the list always has at least one element.
    std::vector<std::string> out{"cause: " + a.cause};
    // From here on the sentences go in without a prefix. A row therefore checks that a sentence is
    // given, but not whether it came from a culprit, a wait, a cycle or a rank that is not
    // blocked.
    for (const auto& c : a.culprits) {
        out.push_back(c.text);
    }
    for (const auto& w : a.waits) {
        out.push_back(w.text);
    }
    for (const auto& c : a.cycles) {
        out.push_back(c.text);
    }
    for (const auto& n : a.not_blocked) {
        out.push_back(n.text);
    }
    return out;
}

// Runs one row: parses its records, analyses them together and compares the results. The checks do
// not stop at the first failure, so a broken row shows at once which of the cycles, lists and
// sentences are off.
TEST_P(WaitForTable, NamesTheStuckRanksAndWhatTheyWaitFor) {
    const Case& c = GetParam();
    std::vector<Record> records;
    for (const char* text : c.records) {
        // Keeps the order of the row, which the analysis relies on to tell a rank's latest call
        // from its earlier ones.
        records.push_back(record(text));
    }
    // The records come first and the communicators second. Rows about completed runs have no
    // records at all, and there the totals inside the communicators are the only input.
    const Analysis a = wait_for::analyse(records, c.comms);

    std::vector<Ranks> cycles;
    for (const auto& cycle : a.cycles) {
        cycles.push_back(cycle.ranks);
    }
    // Both the order of the cycles and the order of ranks inside each are fixed. The row with the
    // ring gives its records as 2, 0, 3, 1 and still expects {0, 1, 2, 3}, so the answer may not
    // depend on the order in which reports came in.
    EXPECT_EQ(cycles, c.cycles);
    EXPECT_EQ(a.waiting_on_cycles, c.waiting_on_cycles);
    EXPECT_EQ(not_blocked_of(a), c.not_blocked);
    EXPECT_EQ(a.polling, c.polling);
    EXPECT_EQ(a.summary, c.summary);
    // Gathered once, so that every expected sentence is looked up in the same list and a failure
    // can print that list whole; a near miss in the wording is then easy to spot.
    const auto texts = texts_of(a);
    for (const auto& expected : c.texts) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end())
            << "missing: " << expected << "\nin:\n"
            << ::testing::PrintToString(texts);
    }
    Ranks waiting;
    for (const auto& w : a.waits) {
        waiting.push_back(w.rank);
    }
    // The waits must come out by rank whatever the order of the records. Plain string order would
    // put "10" before "2", so the check uses the same comparison that RanksSortAsNumbersThenText
    // covers.
    EXPECT_TRUE(std::is_sorted(waiting.begin(), waiting.end(), wait_for::rank_less));
}

INSTANTIATE_TEST_SUITE_P(Hangs, WaitForTable, ::testing::ValuesIn(CASES), name_of<Case>);

TEST(WaitFor, NoRecordsSayNothing) {
    // Four members are known and none has a record. A rank without a record matters only when
    // another one waits on it, so nothing may be reported. WORLD4 carries no totals either, so
    // there is no mismatch to find.
    const Analysis a = wait_for::analyse({}, {WORLD4});
    EXPECT_TRUE(a.waits.empty());
    EXPECT_TRUE(a.stuck.empty());
    EXPECT_EQ(a.summary, "");
}

// Hangs as long as a large job: the search for cycles must not go deep, and no step may look
// at every rank once per rank (each of these took minutes that way).
Record receive(int rank, int from) {
    // Goes through the same text form as the table. The peer is given by its global rank, so the
    // wait is clear even though the callers pass no communicators and "W" stays unknown to the
    // analysis.
    return record("rank=" + std::to_string(rank) +
                  " call=MPI_Recv comm=W peer=" + std::to_string(from));
}

// Has to be even for ManyPairsAreACycleEach: with an odd number the last rank would be paired with
// one that has no record. It must also exceed 16, since that test expects the first eight pairs by
// name and a count of the others after them.
constexpr int MANY = 10000;

TEST(WaitFor, ARingOfManyRanksIsOneCycle) {
    std::vector<Record> records;
    for (int r = 0; r < MANY; ++r) {
        // The remainder closes the ring: rank 9999 waits on (9999 + 1) % 10000 = 0. Without it the
        // records would form the open chain of the next test.
        records.push_back(receive(r, (r + 1) % MANY));
    }
    const Analysis a = wait_for::analyse(records, {});
    // Stops the test here when the count is wrong, because the checks below read cycles[0].
    ASSERT_EQ(a.cycles.size(), 1U);
    // The expected ranks are 0 to 9999 in number order, which in this ring is also the order of
    // the waits. String order would put "10" right after "1" and fail both comparisons.
    Ranks all;
    for (int r = 0; r < MANY; ++r) {
        all.push_back(std::to_string(r));
    }
    EXPECT_EQ(a.cycles[0].ranks, all);
    // cycle_ranks is a list of its own beside the cycles; with one cycle that holds every rank,
    // the two must agree.
    EXPECT_EQ(a.cycle_ranks, all);
    // A long cycle is told by its calls, its arrows cut short.
    EXPECT_EQ(a.cycles[0].text, "cycle of " + std::to_string(MANY) +
                                    " ranks, each waiting for the next: 0 -> 1 -> 2 -> \u2026 -> " +
                                    std::to_string(MANY - 1) + " -> 0; ranks 0\u2013" +
                                    std::to_string(MANY - 1) + " in MPI_Recv");
    // Every rank is in the cycle, so none can be left waiting behind it.
    EXPECT_TRUE(a.waiting_on_cycles.empty());
}

// The counterpart of the ring: just as many waits one after another, but with an open end, so a
// long path alone must not be taken for a cycle.
TEST(WaitFor, AChainOfManyRanksOnARunningRankIsNoCycle) {
    std::vector<Record> records;
    for (int r = 0; r < MANY; ++r) {
        // There is no remainder here, so rank 9999 waits on rank 10000, for which no record is
        // made. That rank counts as not blocked and ends the chain.
        records.push_back(receive(r, r + 1));
    }
    const Analysis a = wait_for::analyse(records, {});
    EXPECT_TRUE(a.cycles.empty());
    // Ranks 1 to 9999 are waited on too, but each has a record of its own, so only rank 10000 is
    // left as not blocked. The assertion guards the access to not_blocked[0] below.
    ASSERT_EQ(a.not_blocked.size(), 1U);
    EXPECT_EQ(a.not_blocked[0].rank, std::to_string(MANY));
    // All 10000 ranks with a record are stuck; rank 10000 is waited on but is not stuck itself.
    EXPECT_EQ(a.stuck.size(), static_cast<std::size_t>(MANY));
}

// Many small cycles instead of one large one. The number of cycles grows with the number of ranks
// here, so this covers the work done per cycle and a cause that would otherwise name thousands of
// them.
TEST(WaitFor, ManyPairsAreACycleEach) {
    std::vector<Record> records;
    for (int r = 0; r < MANY; ++r) {
        // Flipping the lowest bit pairs each even rank with the odd one above it: 0 ^ 1 = 1 and 1
        // ^ 1 = 0, up to 9998 and 9999. Each pair receives from each other, which makes 10000 / 2
        // = 5000 cycles.
        records.push_back(receive(r, r ^ 1));
    }
    const Analysis a = wait_for::analyse(records, {});
    ASSERT_EQ(a.cycles.size(), static_cast<std::size_t>(MANY / 2));
    // The last cycle is the pair of the two highest ranks, 9998 and 9999, so the cycles are
    // ordered by rank as numbers and the lower rank opens each one.
    EXPECT_EQ(a.cycles.back().ranks, (Ranks{std::to_string(MANY - 2), std::to_string(MANY - 1)}));
    const std::string last = std::to_string(MANY - 1);
    const std::string before = std::to_string(MANY - 2);
    // A pair is short enough to be told link by link, unlike the ring above, whose sentence gives
    // a count and shortened arrows.
    EXPECT_EQ(a.cycles.back().text, "rank " + before + " waits in MPI_Recv for rank " + last +
                                        ", which waits in MPI_Recv for rank " + before);
    // The cause names the first few and counts the rest.
    EXPECT_EQ(a.cause.rfind(std::to_string(MANY / 2) +
                                " cycles of waits: rank 0 waits in MPI_Recv for rank 1, which "
                                "waits in MPI_Recv for rank 0; rank 2 waits in MPI_Recv for rank "
                                "3, which waits in MPI_Recv for rank 2; ",
                            0),
              0U)
        << a.cause.substr(0, 200);
    // The eight cycles named are the pairs 0 and 1 up to 14 and 15, so the last one told is that
    // of rank 14. The rest is only counted: 5000 - 8 = 4992 more. Changing how many are named
    // means changing both the pair and the 8 here.
    EXPECT_TRUE(
        a.cause.ends_with("; rank 14 waits in MPI_Recv for rank 15, which waits in "
                          "MPI_Recv for rank 14; and " +
                          std::to_string(MANY / 2 - 8) + " more"))
        << a.cause.substr(a.cause.size() - 200);
}

// Two neighbours stay a list, since a dash between them would save nothing. In the last input 0,
// 1, 2 and 7, 8, 9 become spans, 5 stands alone, and "x", which is no number, is printed as it is
// at the end. A single rank takes the singular "rank".
TEST(WaitFor, RunsOfThreeOrMoreRanksAreSpans) {
    EXPECT_EQ(wait_for::ranks_span_text({"3"}), "rank 3");
    EXPECT_EQ(wait_for::ranks_span_text({"0", "1"}), "ranks 0, 1");
    EXPECT_EQ(wait_for::ranks_span_text({"0", "1", "2", "5", "7", "8", "9", "x"}),
              "ranks 0\u20132, 5, 7\u20139, x");
}

// Ranks are kept as text, so the comparison has to read them as numbers where it can: 2 comes
// before 10, and -1 before 0. What is no number goes after all the numbers, in the order of its
// characters, so "?" comes before "x". The lists of ranks that the analysis gives rest on one such
// fixed order.
TEST(WaitFor, RanksSortAsNumbersThenText) {
    std::vector<std::string> ranks{"10", "x", "2", "?", "-1", "0"};
    std::sort(ranks.begin(), ranks.end(), wait_for::rank_less);
    EXPECT_EQ(ranks, (Ranks{"-1", "0", "2", "10", "?", "x"}));
}

}  // namespace
