// The reason given when a rank's lldb-server is gone.
#include "launch/rank_end.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

// A signal is given by number and name; CLD_DUMPED differs from CLD_KILLED only in the added "core
// dumped".
TEST(DescribeEnding, ExitStatusOrSignalByName) {
    EXPECT_EQ(describe_ending(CLD_EXITED, 0), "exit status 0");
    EXPECT_EQ(describe_ending(CLD_EXITED, 255), "exit status 255");
    EXPECT_EQ(describe_ending(CLD_KILLED, SIGKILL), "signal 9 (SIGKILL)");
    EXPECT_EQ(describe_ending(CLD_DUMPED, SIGSEGV), "signal 11 (SIGSEGV), core dumped");
}

TEST(RankEndMessage, NamesTheServersEndTheSignalAndEachProgramLeft) {
    struct Case {
        // Worded as describe_ending does; when empty, the "with ..." part is left out.
        std::string server;
        // Pid, ending, and whether it had already ended. With false the ending is not quoted: pid
        // 42 is reported as still running and killed, without its "signal 9".
        std::vector<AdoptedOrphan> orphans;
        // 0 means none and drops the "after the agent received signal" clause; 15 adds it.
        int signal_received;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"exit status 0",
         {},
         0,
         "lldb-server ended with exit status 0; the program was no longer running"},
        {"", {}, 0, "lldb-server ended; the program was no longer running"},
        {"signal 9 (SIGKILL)",
         {{41, "signal 9 (SIGKILL)", true}},
         15,
         "lldb-server ended with signal 9 (SIGKILL) after the agent received signal 15; the "
         "program (pid 41) had ended with signal 9 (SIGKILL)"},
        {"exit status 1",
         {{41, "exit status 3", true}, {42, "signal 9 (SIGKILL)", false}},
         0,
         "lldb-server ended with exit status 1; the program (pid 41) had ended with exit status "
         "3; the program (pid 42) was still running and has been killed"},
    };
    for (const auto& c : cases) {
        // The whole sentence is compared, so the order of the orphans counts too.
        EXPECT_EQ(rank_end_message(c.server, c.orphans, c.signal_received), c.expected);
    }
}

}  // namespace
