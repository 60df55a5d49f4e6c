/*
 * Joins the server's end, the signal and the fate of the orphans into one message, leaving out the
 * server's ending when empty and the signal when 0.
 */
#include "launch/rank_end.h"

std::string rank_end_message(const std::string& server_ending,
                             const std::vector<AdoptedOrphan>& orphans, int signal_received) {
    std::string message = "lldb-server ended";
    if (!server_ending.empty()) {
        message += " with " + server_ending;
    }
    if (signal_received != 0) {
        message += " after the agent received signal " + std::to_string(signal_received);
    }
    if (orphans.empty()) {
        // lldb-server collected the program itself; only the debugger was told how it ended.
        return message + "; the program was no longer running";
    }
    // One clause per orphan, in the given order: pid 7 with the ending "exit status 5" adds "; the
    // program (pid 7) had ended with exit status 5".
    for (const auto& orphan : orphans) {
        message += "; the program (pid " + std::to_string(orphan.pid) + ")";
        message += orphan.ended_before ? " had ended with " + orphan.ending
                                       : " was still running and has been killed";
    }
    return message;
}
