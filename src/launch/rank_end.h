// Why a rank's lldb-server is gone, in one line for the log and the rank's report: a rank that is
// no longer debuggable must not stay "running" for whoever reads the reports.
#pragma once

#include <string>
#include <vector>

#include "launch/child_process.h"

// server_ending: lldb-server's end (describe_ending()). orphans: what it left behind, ended since.
// signal_received: the last SIGINT or SIGTERM that the agent took before the end, 0 when none.
std::string rank_end_message(const std::string& server_ending,
                             const std::vector<AdoptedOrphan>& orphans, int signal_received);
