// The present of a job's waits: which deadlock records still tell where a rank is, and the account
// of the waits that ended. A rank whose latest record says its wait ended, or whose program has
// ended, is no longer stuck; a stall that ended is history ("rank 2 held ranks 0, 1, 3 for 41 s;
// resolved at 05:40:12 UTC"), not a cause.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "wait_for.h"

namespace wait_history {

// A record as received: its fields, the seconds of the whole wait when it tells the wait's end
// (empty otherwise), and when the back end received it (seconds since the epoch).
struct Received {
    wait_for::Record record;
    std::string ended;
    double time = 0;
};

// Ranks that some ranks waited on until the waits ended.
struct Resolved {
    std::vector<std::string> ranks;      // the ranks that held the others; empty when none is named
    std::vector<std::string> waited_by;  // the ranks whose waits ended
    std::string call;                    // where they waited
    long long seconds = 0;               // the longest of those waits
    double resolved_at = 0;              // the latest end
    std::string text;
};

struct Present {
    // The records of the ranks that still wait, in the order they arrived (an end's record is
    // never among them, nor a rank in the MPI's start).
    std::vector<wait_for::Record> current;
    // Ranks still in the MPI's start (MPI_Init or MPI_Init_thread: `start_call`), and the
    // longest they have waited there.
    std::vector<std::string> starting;
    std::string start_call;
    std::string start_seconds;
    // Ranks whose program has ended though their latest record is a wait.
    std::vector<std::string> ended_while_waiting;
    std::vector<Resolved> resolved;
};

// `records` in the order they arrived; `ended_ranks`: the ranks whose program has ended.
Present split(const std::vector<Received>& records, const std::set<std::string>& ended_ranks,
              const std::vector<wait_for::Communicator>& comms);

// The account of the present: the analysis of the waits that go on, its cause the ranks in the
// MPI's start if any, else ranks left in MPI_Finalize when every other rank of the job
// (`all_ranks`) has ended; cycles of the synchronous-send mode told as latent.
struct Account {
    Present present;
    wait_for::Analysis analysis;
    std::vector<std::string> latent;  // the latent cycles' accounts
};
Account account(const std::vector<Received>& records, const std::set<std::string>& ended_ranks,
                const std::set<std::string>& all_ranks,
                const std::vector<wait_for::Communicator>& comms);

// "05:40:12 UTC"
std::string clock_text(double time);

}  // namespace wait_history
