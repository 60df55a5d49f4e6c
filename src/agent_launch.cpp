// The launch: the workload under lldb-server on the first usable port of the rank's range.
#define LOG_UNIT "agent"
#include <cstring>
#include <optional>

#include "agent.h"
#include "backend/morvane_client.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/utils.h"
#include "launch/child_process.h"
#include "launch/output_drain.h"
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
    return workload_environment(under_root(""), environment, probe_runtime_library());
}

void Agent::report_launch(std::optional<int> port, const std::string& msg, int status) {
    // The back end takes an empty text for a rank without a port.
    morvane_->update_rank_info(port ? nlohmann::ordered_json(*port) : nlohmann::ordered_json(""),
                               msg, status);
}

bool Agent::launch_workload() {
    const auto environment = build_workload_environment();
    const auto local_rank = get_local_rank().value_or(0);
    const std::string server_path =
        work_directory_.substr(0, work_directory_.rfind('/')) + "/lldb-server";

    adopt_orphaned_descendants();
    std::string last_error;
    for (int count = 0; count < PORT_NUM_PER_RANK; ++count) {
        const auto port = LLDB_SERVER_PORT_BASE + local_rank * PORT_NUM_PER_RANK + count;
        std::vector<std::string> command{server_path, "g", "0.0.0.0:" + std::to_string(port), "--"};
        command.insert(command.end(), CommandLine::workload.begin(), CommandLine::workload.end());

        auto started = ChildProcess::start(command, environment);
        if (auto* error = std::get_if<ChildProcess::StartError>(&started)) {
            // A missing file and every other start failure end the search: no port would help.
            LOG_ERROR("Failed to launch lldbserver: {}.", error->text);
            report_launch(std::nullopt, error->text, 2);
            return false;
        }
        ChildProcess* child = nullptr;
        {
            std::lock_guard lock(process_mutex_);
            lldb_server_process_ = std::move(std::get<0>(started));
            child = lldb_server_process_.get();
        }

        std::string out;
        std::string err;
        const auto deadline = std::chrono::steady_clock::now() + LLDB_SERVER_COMMUNICATE_TIMEOUT;
        if (!child->communicate(deadline, out, err)) {
            LOG_INFO("Success to launch lldbserver, cmd: {}.", join(command, " "));
            lldb_server_output_ = std::make_unique<OutputDrain>(
                child->take_stdout(), child->take_stderr(), std::move(out), std::move(err));
            report_launch(port, "", 1);
            return true;
        }
        {
            std::lock_guard lock(process_mutex_);
            child->try_collect();
            // The workload that this lldb-server may have started before it failed.
            kill_adopted_orphans();
        }
        last_error = std::move(err);
        if (!last_error.empty() && last_error.find("Address already in use") == std::string::npos) {
            LOG_ERROR("Failed to launch lldbserver: {}.", last_error);
            break;
        }
    }
    report_launch(std::nullopt, last_error, 2);
    return false;
}
