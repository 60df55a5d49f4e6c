// The start of one lldb-server, watched until it listens on its port, ends, or is given up.
//
// lldb-server binds its port only after it has started the workload, and on a busy node that
// takes seconds of wall time for a fraction of a second of CPU: one that is alive at the end of
// the launch probe but does not listen yet is still starting, not failed. It is looked at once
// per check interval (through the caller's check, which never connects: lldb-server serves a
// single connection) while its pipes are drained, so that it never blocks on a full one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/time_source.h"

class ChildProcess;

struct ServerStartTiming {
    // Its timers bound the probe, the limit and each look; its clock measures the start.
    TimeSource time;
    // Nothing is judged running before the probe has passed, so that a server that fails soon
    // (its port taken) is seen to end.
    std::chrono::milliseconds probe;
    // From the start: a server still alive and not listening by then is given up.
    std::chrono::milliseconds limit;
    std::chrono::milliseconds check_interval;
};

struct ServerStart {
    enum class Outcome { ended, listening, gave_up };
    Outcome outcome = Outcome::ended;
    // For listening: how long after the start the port was first seen listening.
    std::chrono::steady_clock::duration listened_after{};
};

// Watches child from its start until one of the outcomes. listens() tells whether it listens
// on port yet; port is named in the log only. out and err receive what the child writes
// meanwhile. The error is that of a timer that cannot be made.
Result<ServerStart> watch_server_start(ChildProcess& child, int port,
                                       const std::function<bool()>& listens,
                                       const ServerStartTiming& timing, std::string& out,
                                       std::string& err);
