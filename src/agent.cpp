#include "agent.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "backend/morvane_client.h"
#include "backend/uds_client.h"
#include "base/stoppable_thread.h"
#include "collection/pending_rank_info.h"
#include "collection/server.h"
#include "collection/trace_pool.h"
#include "core/command_line.h"
#include "core/descriptor_limit.h"
#include "core/log.h"
#include "core/placement.h"
#include "core/signal_waiter.h"
#include "core/utils.h"
#include "core/work_directory.h"
#include "launch/child_process.h"
#include "launch/output_drain.h"
#include "launch/pmi_relay.h"
#include "launch/program_guard.h"
#include "launch/rank_end.h"

Agent::Agent(AgentDeps deps) : deps_(std::move(deps)) {}

Agent::~Agent() {
    signal_waiter_.reset();
    clear_env();
    lldb_server_output_.reset();
}

bool Agent::initialize() {
    try {
        prepare_process();
        const bool local_master = is_local_master();
        if (!local_master && !has_own_rank()) {
            return false;
        }
        if (local_master && !reach_backend()) {
            return false;
        }
        const auto global_rank = own_rank_or_report();
        // An agent other than the master makes its directory and log before it looks for its
        // master, so that the wait and its end are in its log.
        if (!global_rank || !make_work_directory(*global_rank) || !start_log(*global_rank)) {
            return false;
        }
        return local_master ? start_as_master(*global_rank) : join_local_master();
    } catch (const std::exception& error) {
        // A rank variable that is not a number, an executable that is gone, and the like.
        LOG_ERROR("{}", error.what());
        return false;
    }
}

void Agent::prepare_process() {
    if (deps_.handle_signals) {
        add_signal_handlers();
    }
    descriptor_limit_ = raise_descriptor_limit();
    root_ = RootLayout(deps_.root_dir.empty() ? get_work_directory() : deps_.root_dir);
}

bool Agent::has_own_rank() const {
    if (get_global_rank()) {
        return true;
    }
    // Without a global rank the local master's rank, and so its socket, is unknown.
    LOG_ERROR(
        "failed to get global rank: local rank is {}, so this agent is not its "
        "node's local master and cannot find the local master's socket without its "
        "own global rank",
        *get_local_rank());
    return false;
}

bool Agent::reach_backend() {
    const bool set = open_direct_backend();
    if (set && try_to_connect_morvane()) {
        return true;
    }
    LOG_ERROR("{}", std::string(MPI_ERROR_FLAG_NUM, '-'));
    LOG_ERROR("Failed to access the morvane server.");
    LOG_ERROR("{}", access_failure(set));
    return false;
}

std::optional<std::int64_t> Agent::own_rank_or_report() {
    const auto global_rank = get_global_rank();
    if (!global_rank) {
        morvane_->update_rank_info(nullptr, "failed to get global rank", 2);
    }
    return global_rank;
}

bool Agent::start_log(std::int64_t rank) {
    const auto logging = agent_log::config_logging(root_.log_file(rank), CommandLine::debug);
    if (!logging) {
        LOG_ERROR("{}", logging.error().text);
        report_start_failure(logging.error().text);
    }
    return logging.ok();
}

bool Agent::join_local_master() {
    const bool connected = connect_to_local_master();
    log_descriptor_limit();
    return connected;
}

bool Agent::start_as_master(std::int64_t rank) {
    if (!set_up_collection_service(rank)) {
        return false;
    }
    log_descriptor_limit();
    master_rank_ = rank;
    record_as_master(rank);
    return true;
}

std::unique_ptr<MorvaneClient> Agent::backend_client(std::unique_ptr<UDSClient> connection) const {
    return std::make_unique<MorvaneClient>(CommandLine::ip.value_or(""),
                                           CommandLine::port.value_or(""), std::move(connection),
                                           CommandLine::task_name.value_or(""), deps_.https_post);
}

bool Agent::open_direct_backend() {
    morvane_ = backend_client(nullptr);
    const int port = std::stoi(CommandLine::port.value_or("0"));
    return deps_.set_info(CommandLine::ip.value_or(""), port, root_.tls_directory());
}

void Agent::log_descriptor_limit() const {
    if (!descriptor_limit_) {
        return;
    }
    const auto& limit = *descriptor_limit_;
    if (!limit.raised) {
        LOG_WARNING("Cannot raise the descriptor limit from {} to its hard limit {}: {}",
                    limit.inherited.rlim_cur, limit.inherited.rlim_max, limit.raised.error().text);
    } else if (limit.now.rlim_cur != limit.inherited.rlim_cur) {
        LOG_INFO("Raised the descriptor limit from {} to {}", limit.inherited.rlim_cur,
                 limit.now.rlim_cur);
    }
    if (uds_server_) {
        const std::size_t connections = uds_server_->max_connections();
        LOG_INFO("The uds server takes up to {} connections at once: about {} ranks of this node",
                 connections, connections / AgentServer::CONNECTIONS_PER_RANK);
    }
}

void Agent::record_as_master(std::int64_t rank) {
    // Where the node's other agents look for it when the placement is not block.
    const auto node = placement::this_node();
    auto record = [root = root_.root(), rank, node] {
        return placement::record_master(root, rank, node);
    };
    const auto recorded = record();
    if (recorded) {
        return;
    }
    const auto tell = [](const std::string& text) {
        LOG_WARNING("{}", text);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };
    const int error = recorded.error().code;
    tell("This local master is not recorded for its host" +
         std::string(error != 0 ? " (tried again every second)" : "") + ": " +
         recorded.error().text);
    if (error == 0) {
        return;  // a host name or job id that no try can mend
    }
    try {
        master_record_retry_ = std::make_unique<StoppableThread>(
            "master record",
            [record, tell, failure = recorded.error().text](int stop_fd) {
                placement::record_until_written(record, failure, tell, [stop_fd] {
                    pollfd stop{stop_fd, POLLIN, 0};
                    const int pause = static_cast<int>(
                        std::chrono::milliseconds(placement::MASTER_RETRY_PAUSE).count());
                    int ready = 0;
                    while ((ready = ::poll(&stop, 1, pause)) < 0 && errno == EINTR) {
                    }
                    return ready == 0;
                });
            },
            [](const Error& failure) { LOG_ERROR("{}", failure.text); });
    } catch (const std::system_error& failure) {
        LOG_ERROR("The local master's record is not tried again: {}", failure.what());
    }
}

bool Agent::connect_to_local_master() {
    const auto node = placement::this_node();
    const auto computed = placement::computed_master();
    std::unique_ptr<UDSClient> connection;
    const auto found = placement::wait_for_master(
        root_.root(), node, computed, placement::MASTER_WAIT, deps_.time.now, deps_.time.sleep,
        [&connection](const std::string& socket_path) {
            try {
                connection = std::make_unique<UDSClient>(socket_path);
                return true;
            } catch (const std::system_error&) {
                return false;
            }
        });
    if (found) {
        const placement::Found* master = &*found;
        master_rank_ = master->rank;
        LOG_INFO("The local master of host {} is rank {}{}", node.host, master->rank,
                 computed && *computed == master->rank ? "" : " (found by its host's record)");
        morvane_ = backend_client(std::move(connection));
        return true;
    }
    // No master carries this rank's report: it goes to the back end directly, as a master's
    // would, and the rank is not started (its program would wait in MPI_Init for peers that a
    // debugger cannot see).
    const std::string& reason = found.error().text;
    LOG_ERROR("{}", reason);
    report_start_failure(reason);
    return false;
}

std::string Agent::access_failure(bool probed) const {
    const std::string reason = deps_.last_post_failure ? deps_.last_post_failure() : std::string();
    std::string what;
    if (probed) {
        what = (reason.empty() ? std::string("no answer") : reason) + " (" +
               std::to_string(ATTEMPT_TIMES) + " attempts)";
    } else {
        what = "not tried, its settings were refused" + (reason.empty() ? "" : ": " + reason);
    }
    return "The morvane server at address " + CommandLine::ip.value_or("") + ", port " +
           CommandLine::port.value_or("") + " (-a, -p): " + what;
}

bool Agent::try_to_connect_morvane() {
    int counter = ATTEMPT_TIMES;
    while (counter > 0 && !morvane_->update_group_info()) {
        --counter;
        deps_.time.sleep(ATTEMPT_INTERVAL);
    }
    return counter > 0;
}

bool Agent::make_work_directory(std::int64_t rank) {
    work_directory_ = root_.rank_directory(rank);
    if (const auto made = make_work_directory_at(work_directory_); !made) {
        LOG_ERROR("{}", made.error().text);
        report_start_failure(made.error().text);
        return false;
    }
    return true;
}

void Agent::report_start_failure(const std::string& reason) {
    // Nothing carries this rank's report yet (an agent other than the master connects to its
    // master later): it goes to the back end directly, as a master's would.
    if (!morvane_ && !open_direct_backend()) {
        LOG_ERROR("The rank's failure cannot be reported: the back end's settings were refused");
        return;
    }
    morvane_->update_rank_info("", reason, 2);
}

void Agent::run() {
    if (uds_server_) {
        start_uds_server();
        start_report();
    }
    if (!launch_workload()) {
        return;
    }
    const std::string reason = wait_for_lldb_server();
    clear_env();
    report_rank_end(reason);
    check_trace_pool(EXIT_TIMEOUT);
}

std::string Agent::wait_for_lldb_server() {
    ChildProcess* child = nullptr;
    {
        std::lock_guard lock(process_mutex_);
        child = lldb_server_process_.get();
    }
    if (child == nullptr) {
        return {};
    }
    // Watch without collecting, then collect under the lock that clear_env takes, so that a
    // signal never meets a collected process.
    child->wait_until_ended();
    std::lock_guard lock(process_mutex_);
    child->try_collect();
    // A killed lldb-server leaves its workload behind, running undebugged.
    const auto orphans = kill_adopted_orphans(program_keeper());
    // All that the keeper guarded has been collected.
    release_program_guard();
    return rank_end_message(child->ending(), orphans, last_signal_.load());
}

void Agent::report_rank_end(const std::string& reason) {
    LOG_WARNING("{}", reason);
    if (!is_local_master()) {
        // This rank's reports reach the back end in its local master's batches, which hold the
        // newest message first: were the launch and the end in one batch, the launch would be
        // read last and the rank would seem to run on.
        const auto apart = launch_reported_ + 2 * STATUS_REPORT_INTERVAL;
        const auto now = deps_.time.now();
        if (now < apart) {
            deps_.time.sleep(std::chrono::ceil<std::chrono::milliseconds>(apart - now));
        }
    }
    report_launch(std::nullopt, reason, 2);
}

void Agent::add_signal_handlers() {
    signal_waiter_ = std::make_unique<SignalWaiter>([this](int signal_number) {
        if (signal_number == SIGUSR1) {
            // The launcher's notice that a process of the job failed: the rank's program and
            // this node's collection go on, as the job does.
            LOG_WARNING(
                "SIGUSR1: the launcher reports a failed process of the job; the agent "
                "goes on");
            return;
        }
        quit(signal_number);
    });
}

void Agent::quit(int signal_number) {
    LOG_WARNING("Recieved signal[{}]", signal_number);
    last_signal_ = signal_number;
    clear_env();
}

void Agent::clear_env() {
    std::lock_guard lock(process_mutex_);
    if (lldb_server_process_ && !lldb_server_process_->try_collect()) {
        lldb_server_process_->kill();
    }
}

void Agent::finish() {
    uds_server_.reset();
}

void agent_main(int argc, char** argv, const AgentDeps& deps) {
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<Agent> agent;
    if (process_command_line("agent", argc, argv) && pre_check_for_agent_input()) {
        agent = std::make_unique<Agent>(deps);
        if (agent->initialize()) {
            agent->run();
        }
    }
    deps.time.sleep(Agent::EXIT_TIMEOUT * 5);
    if (agent) {
        agent->wait_for_open_connections();
        agent->finish();
    }
    agent_log::LOGGER()->flush();
    std::fflush(nullptr);
    // The service threads never end by themselves; the process ends without waiting for them.
    std::_Exit(0);
}
