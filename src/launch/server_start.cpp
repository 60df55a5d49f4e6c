#define LOG_UNIT "agent"
#include "launch/server_start.h"

#include <poll.h>

#include <optional>

#include "core/log.h"
#include "launch/child_process.h"

namespace {

bool has_passed(const UniqueFd& timer) {
    pollfd fd{timer.get(), POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

}  // namespace

Result<ServerStart> watch_server_start(ChildProcess& child, int port,
                                       const std::function<bool()>& listens,
                                       const ServerStartTiming& timing, std::string& out,
                                       std::string& err) {
    using std::chrono::steady_clock;
    const auto started = timing.time.now();
    const auto probe_end = timing.time.start_timer(timing.probe);
    if (!probe_end) {
        return probe_end.error();
    }
    const auto limit = timing.time.start_timer(timing.limit);
    if (!limit) {
        return limit.error();
    }
    std::optional<steady_clock::duration> listened_after;
    bool still_starting = false;
    while (true) {
        // Between two looks the thread sleeps in poll() on the pipes, the child and this timer:
        // a busy node's CPU goes to the servers that are starting, not to watching them.
        const auto next_look = timing.time.start_timer(timing.check_interval);
        if (!next_look) {
            return next_look.error();
        }
        if (child.communicate(next_look->get(), out, err)) {
            return ServerStart{ServerStart::Outcome::ended, {}};
        }
        if (child.has_ended()) {
            // Something it started holds its pipes open. What it wrote before it ended is in
            // the pipes: one more interval reads it.
            const auto rest = timing.time.start_timer(timing.check_interval);
            if (!rest) {
                return rest.error();
            }
            child.communicate(rest->get(), out, err);
            return ServerStart{ServerStart::Outcome::ended, {}};
        }
        if (!listened_after && listens()) {
            listened_after = timing.time.now() - started;
        }
        if (!has_passed(*probe_end)) {
            continue;
        }
        if (listened_after) {
            return ServerStart{ServerStart::Outcome::listening, *listened_after};
        }
        if (has_passed(*limit)) {
            return ServerStart{ServerStart::Outcome::gave_up, {}};
        }
        if (!still_starting) {
            still_starting = true;
            LOG_INFO(
                "lldb-server (pid {}) does not listen on port {} yet at the end of the probe: "
                "still starting, waiting for it up to {} s after its start",
                child.pid(), port,
                std::chrono::duration_cast<std::chrono::seconds>(timing.limit).count());
        }
    }
}
