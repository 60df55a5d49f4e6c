// The launch: the workload under lldb-server on the first usable port of the rank's range.
#define LOG_UNIT "agent"
#include <cstdio>
#include <cstring>
#include <optional>

#include "agent.h"
#include "backend/morvane_client.h"
#include "collection/trace_pool.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/utils.h"
#include "launch/child_process.h"
#include "launch/env_entry.h"
#include "launch/listen_check.h"
#include "launch/output_drain.h"
#include "launch/pmi_relay.h"
#include "launch/program_check.h"
#include "launch/program_guard.h"
#include "launch/server_start.h"
#include "launch/workload_env.h"

extern char** environ;

namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

}  // namespace

std::vector<std::string> Agent::build_workload_environment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return workload_environment(root_, environment, probe_runtime_library(), master_rank_);
}

void Agent::report_launch(std::optional<int> port, const std::string& msg, int status) {
    // The back end takes an empty text for a rank without a port.
    const nlohmann::ordered_json port_value =
        port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json("");
    const bool delivered = morvane_->update_rank_info(port_value, msg, status);
    if (status_buffer_ && (!delivered || own_report_queued_)) {
        // The local master's own report, lost while the back end is down or restarting, goes
        // the way of the node's other reports: the status loop tries it again until it lands.
        // Once one has gone that way, every later one follows it there even when delivered,
        // so that it replaces the older one still waiting instead of being overtaken by it.
        status_buffer_->append(morvane_->rank_info_text(port_value, msg, status));
        own_report_queued_ = true;
    }
    launch_reported_ = deps_.time.now();
}

void Agent::relay_process_manager(std::vector<std::string>& environment) {
    const auto fd = inherited_pmi_fd(environment);
    if (!fd) {
        return;
    }
    auto value = [&environment](std::string_view name) {
        return std::string(env_value(environment, name).value_or(""));
    };
    PmiRelay::Identity identity{value("PMI_SIZE"), value("PMI_RANK")};
    if (identity.size.empty() || identity.rank.empty()) {
        LOG_WARNING("PMI_FD {} is not relayed to the program: PMI_SIZE or PMI_RANK is not set",
                    *fd);
        return;
    }
    auto started = PmiRelay::start(UniqueFd(*fd), std::move(identity));
    if (!started) {
        LOG_WARNING("PMI_FD {} is not relayed to the program: {}", *fd, started.error().text);
        return;
    }
    pmi_relay_ = std::move(*started);
    environment = pmi_relay_->program_environment(environment);
    LOG_INFO("The program reaches PMI_FD {} through 127.0.0.1:{}", *fd, pmi_relay_->port());
}

ServerStartTiming Agent::server_start_timing() const {
    return {deps_.time, LLDB_SERVER_COMMUNICATE_TIMEOUT, LLDB_SERVER_LISTEN_LIMIT,
            LLDB_SERVER_LISTEN_CHECK_INTERVAL};
}

void Agent::end_attempt(ChildProcess& child) {
    std::lock_guard lock(process_mutex_);
    child.kill();
    child.wait_until_ended();
    child.try_collect();
    // The workload that this lldb-server may have started.
    kill_adopted_orphans(program_keeper());
}

pid_t Agent::program_keeper() const {
    return program_guard_ ? program_guard_->keeper_pid() : -1;
}

void Agent::guard_program(std::vector<std::string>& environment) {
    // Before lldb-server starts: the program is guarded from the moment it exists.
    auto started = ProgramGuard::start();
    if (!started) {
        LOG_WARNING("The program under lldb-server would outlive a killed agent: {}",
                    started.error().text);
        return;
    }
    program_guard_ = std::move(*started);
    environment = program_guard_->marked(std::move(environment));
}

void Agent::release_program_guard() {
    if (program_guard_) {
        program_guard_->release();
    }
}

bool Agent::launch_workload() {
    auto environment = build_workload_environment();
    relay_process_manager(environment);
    const auto local_rank = get_local_rank().value_or(0);

    adopt_orphaned_descendants();
    guard_program(environment);
    LaunchAttempt last;
    for (int count = 0; count < PORT_NUM_PER_RANK; ++count) {
        const auto port =
            static_cast<int>(LLDB_SERVER_PORT_BASE + local_rank * PORT_NUM_PER_RANK + count);
        last = attempt_launch(port, environment);
        if (last.outcome == LaunchAttempt::Outcome::listening) {
            LOG_INFO("Success to launch lldbserver, cmd: {}.", last.command);
            LOG_DEBUG("Port {} listened {:.1f} s after lldb-server's start", port,
                      std::chrono::duration<double>(last.listened_after).count());
            serve_on(port, last);
            return true;
        }
        if (last.outcome == LaunchAttempt::Outcome::give_up) {
            break;
        }
    }
    release_program_guard();
    report_launch(std::nullopt, last.agent_failed ? last.why : with_program_problem(last.why), 2);
    return false;
}

Agent::LaunchAttempt Agent::attempt_launch(int port, const std::vector<std::string>& environment) {
    LaunchAttempt attempt;
    const auto give_up = [&attempt](std::string why, bool agent_failed) {
        attempt.outcome = LaunchAttempt::Outcome::give_up;
        attempt.why = std::move(why);
        attempt.agent_failed = agent_failed;
        return std::move(attempt);
    };
    std::vector<std::string> command{root_.lldb_server(), "g", "0.0.0.0:" + std::to_string(port),
                                     "--"};
    command.insert(command.end(), CommandLine::workload.begin(), CommandLine::workload.end());

    auto started = ChildProcess::start(
        command, environment,
        descriptor_limit_ ? std::optional(descriptor_limit_->inherited) : std::nullopt);
    if (!started) {
        // A missing file and every other start failure end the search: no port would help.
        LOG_ERROR("Failed to launch lldbserver: {}.", started.error().text);
        return give_up(started.error().text, true);
    }
    ChildProcess* child = nullptr;
    {
        std::lock_guard lock(process_mutex_);
        lldb_server_process_ = std::move(*started);
        child = lldb_server_process_.get();
    }

    const auto listens = [this, child, port] {
        std::lock_guard lock(process_mutex_);
        // Once collected (after a signal) its pid may name another process.
        return !child->collected() && process_listens_on(child->pid(), port);
    };
    const auto watched =
        watch_server_start(*child, port, listens, server_start_timing(), attempt.out, attempt.err);
    if (!watched) {
        LOG_ERROR("Failed to launch lldbserver: {}.", watched.error().text);
        end_attempt(*child);
        return give_up(watched.error().text, true);
    }
    if (watched->outcome == ServerStart::Outcome::gave_up) {
        // Alive but never reachable: a debugger that attached on the report would be refused.
        std::string why = "lldb-server did not listen on port " + std::to_string(port) +
                          " within " + std::to_string(LLDB_SERVER_LISTEN_LIMIT.count()) + " s";
        LOG_ERROR("Failed to launch lldbserver: {}.", why);
        end_attempt(*child);
        return give_up(std::move(why), false);
    }
    if (watched->outcome == ServerStart::Outcome::listening) {
        attempt.outcome = LaunchAttempt::Outcome::listening;
        attempt.command = join(command, " ");
        attempt.listened_after = watched->listened_after;
        return attempt;
    }
    {
        std::lock_guard lock(process_mutex_);
        child->try_collect();
        // The workload that this lldb-server may have started before it failed.
        kill_adopted_orphans(program_keeper());
    }
    // Only a port already taken (or no word at all) is a reason to try the next one.
    if (!attempt.err.empty() && attempt.err.find("Address already in use") == std::string::npos) {
        LOG_ERROR("Failed to launch lldbserver: {}.", attempt.err);
        return give_up(std::move(attempt.err), false);
    }
    attempt.why = std::move(attempt.err);
    return attempt;
}

void Agent::serve_on(int port, LaunchAttempt& attempt) {
    ChildProcess& child = *lldb_server_process_;
    lldb_server_output_ = std::make_unique<OutputDrain>(
        child.take_stdout(), child.take_stderr(), std::move(attempt.out), std::move(attempt.err));
    report_launch(port, "", 1);
}

std::string Agent::with_program_problem(const std::string& server_output) const {
    const auto problem =
        program_start_problem(CommandLine::workload.empty() ? "" : CommandLine::workload.front());
    if (!problem) {
        return server_output;
    }
    LOG_ERROR("{}", *problem);
    // The log is the agent's own; the terminal is where the user who started the job looks.
    const auto rank = get_global_rank();
    std::fprintf(stderr, "agent: rank %s: %s\n", rank ? std::to_string(*rank).c_str() : "?",
                 problem->c_str());
    std::fflush(stderr);
    return server_output + (server_output.empty() || server_output.ends_with('\n') ? "" : "\n") +
           *problem;
}
