/*
 * Checks the sentence that latent_hang::explain makes from a cycle of waits and the blocked calls
 * around it. Each Case holds the cycle's ranks, the waits and the exact text expected; the one
 * parameterised test passes the first two to explain and compares its answer with the third. An
 * empty text is expected where the ranks would hang whatever the MPI does.
 */
#include "latent_hang.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/param_names.h"

namespace {

using wait_for::Wait;

// Fields not set here keep the defaults of Wait. request_call is for a wait on a request: with
// MPI_Wait and MPI_Isend the expected text speaks of the MPI_Isend.
Wait wait(const std::string& rank, const std::string& call, std::vector<std::string> on,
          const std::string& request_call = "") {
    Wait w;
    w.rank = rank;
    w.call = call;
    w.request_call = request_call;
    w.on = std::move(on);
    return w;
}

struct Case {
    const char* what;
    std::vector<std::string> cycle;
    // May be in any order and may hold ranks outside the cycle. The isend case lists rank 3 first,
    // yet its text follows the cycle and starts with rank 2; the broadcast case has a wait of rank
    // 2 that its text leaves out.
    std::vector<Wait> waits;
    std::string text;
};

class LatentHang : public ::testing::TestWithParam<Case> {};

TEST_P(LatentHang, SaysWhatTheProgramReliesOn) {
    const Case& c = GetParam();
    EXPECT_EQ(latent_hang::explain(wait_for::Cycle{c.cycle, ""}, c.waits), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LatentHang,
    ::testing::Values(
        Case{"an exchange whose ranks both send first",
             {"0", "1"},
             {wait("0", "MPI_Send", {"1"}), wait("1", "MPI_Send", {"0"})},
             "a latent hang: the program relies on the MPI buffering its standard sends "
             "(MPI_Send), which the MPI standard does not promise: rank 0 calls MPI_Send to rank 1 "
             "before its receive from "
             "rank 1; rank 1 calls MPI_Send to rank 0 before its receive from rank 0"},
        Case{"a receive ordered against a broadcast",
             {"0", "1"},
             {wait("0", "MPI_Bcast", {"1"}), wait("1", "MPI_Recv", {"0"}),
              wait("2", "MPI_Bcast", {"1"})},
             "a latent hang: the program relies on MPI_Bcast not synchronising its members, "
             "which the MPI standard does not promise: rank 0 calls MPI_Bcast before its send to "
             "rank 1; rank 1 calls MPI_Recv from rank 0 before MPI_Bcast"},
        Case{"a wait on an isend, told by the call that made the request",
             {"2", "3"},
             {wait("3", "MPI_Send", {"2"}), wait("2", "MPI_Wait", {"3"}, "MPI_Isend")},
             "a latent hang: the program relies on the MPI buffering its standard sends "
             "(MPI_Isend, MPI_Send), which the MPI standard does not promise: rank 2 calls "
             "MPI_Isend to rank 3 before its receive from rank 3; rank 3 calls MPI_Send to rank 2 "
             "before its receive from rank 2"},
        Case{"receives that wait on each other hang whatever the MPI",
             {"0", "1"},
             {wait("0", "MPI_Recv", {"1"}), wait("1", "MPI_Recv", {"0"})},
             ""},
        Case{"synchronous sends are the program's own",
             {"0", "1"},
             {wait("0", "MPI_Ssend", {"1"}), wait("1", "MPI_Ssend", {"0"})},
             ""},
        Case{"a wait that any of several ranks would end",
             {"0", "1"},
             {[] {
                  // The helper cannot set any_of, so a lambda builds this one. Rank 2 alone could
                  // end the wait, so no explanation is expected although ranks 0 and 1 are given
                  // as a cycle.
                  Wait w = wait("0", "MPI_Recv", {"1", "2"});
                  w.any_of = true;
                  return w;
              }(),
              wait("1", "MPI_Send", {"0"})},
             ""}),
    name_of<Case>);

}  // namespace
