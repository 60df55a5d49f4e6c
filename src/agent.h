// The agent: one per process, alive until the process ends.
//
// Lifecycle: initialize() (start-up in the agent's role), run() (collection service on the local
// master, launch under lldb-server, wait, drain), then the exit delay in agent_main().
// SIGINT and SIGTERM are waited for on a thread of their own and call quit(), which logs and
// kills lldb-server; they never end the agent by themselves.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/post_outcome.h"
#include "base/result.h"
#include "base/time_source.h"
#include "base/unique_fd.h"
#include "core/descriptor_limit.h"
#include "core/root_layout.h"

class MorvaneClient;
class UDSClient;
class TracePool;
class NewestFirstBuffer;
class PendingRankInfo;
class AgentServer;
class ChildProcess;
class SignalWaiter;
class OutputDrain;
class PmiRelay;
class ProgramGuard;
class StoppableThread;
struct ServerStartTiming;

// What the agent does not own: time, the HTTPS component and where it lives. The shipped
// binary uses AgentDeps::real() (main.cpp); tests pass their own so that neither the 5 s launch
// probe, the 600 s limit of the wait for lldb-server to listen, the wait for the node's local
// master nor the 300 s exit delay takes real time.
struct AgentDeps {
    // Its timers are the end of the launch probe, the limit of the wait for lldb-server to
    // listen and each look in between, waited for together with lldb-server's pipes.
    TimeSource time;
    // The root directory; empty: the parent of the executable's directory.
    std::string root_dir;
    std::function<bool(const std::string& ip, int port, const std::string& work_dir)> set_info;
    // What the local master posts through: (URL path, JSON text) -> outcome (or success).
    PostFunction https_post;
    // Why the last set_info or post failed, for the user; empty: nothing known.
    std::function<std::string()> last_post_failure;
    // Whether the signal handling is installed by initialize() (off in in-process tests).
    bool handle_signals = true;

    static AgentDeps real();
};

class Agent {
  public:
    static constexpr std::size_t BUFFER_CAPACITY = 100;
    static constexpr int LLDB_SERVER_PORT_BASE = 10000;
    static constexpr std::chrono::seconds LLDB_SERVER_COMMUNICATE_TIMEOUT{5};
    // An lldb-server alive at the end of the probe but not yet listening is still starting (a
    // busy node takes seconds; 64 ranks started at once on two loaded cores took over 120 s):
    // it is looked at this often and given up this long after its start.
    static constexpr std::chrono::milliseconds LLDB_SERVER_LISTEN_CHECK_INTERVAL{250};
    static constexpr std::chrono::seconds LLDB_SERVER_LISTEN_LIMIT{600};
    static constexpr int PORT_NUM_PER_RANK = 40;
    static constexpr int MPI_ERROR_FLAG_NUM = 74;
    static constexpr int ATTEMPT_TIMES = 3;
    static constexpr std::chrono::milliseconds ATTEMPT_INTERVAL{500};
    static constexpr std::chrono::seconds EXIT_INTERVAL{3};
    static constexpr std::chrono::seconds EXIT_TIMEOUT{60};
    static constexpr std::size_t BATCH_LIMIT = 256;
    static constexpr std::chrono::seconds REPORT_INTERVAL{1};
    static constexpr std::chrono::seconds STATUS_REPORT_INTERVAL{5};

    explicit Agent(AgentDeps deps);
    ~Agent();  // runs clear_env
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    bool initialize();
    void run();
    void add_signal_handlers();
    void quit(int signal_number);
    void clear_env();
    bool try_to_connect_morvane();

    // The launch: the workload under lldb-server on the first usable port of the rank's range.
    bool launch_workload();
    // Until lldb-server has ended, by itself or killed; then it is collected, and so is what it
    // left behind. Returns why it ended, for the log and the rank's report.
    std::string wait_for_lldb_server();
    // Logs the reason and reports the rank as no longer running: status 2, the reason as message.
    void report_rank_end(const std::string& reason);

    // Collection service (local master only).
    void start_uds_server();
    void start_report();
    void check_trace_pool(std::chrono::seconds timeout);
    // At the end of the exit delay: until every open connection has been closed by its peer.
    void wait_for_open_connections();
    // The end of the process: the UDS server goes, and its socket file with it.
    void finish();

    // Report loops.
    [[noreturn]] void report();
    void report_group_info();
    void report_deadlock_info();
    [[noreturn]] void report_start_status();
    // One cycle of the status loop without its pause.
    void report_status_once();

    const std::string& work_directory() const { return work_directory_; }
    // The global rank of this node's local master, once start-up has found it.
    std::optional<std::int64_t> master_rank() const { return master_rank_; }

    // The environment that the workload is started with ("NAME=value" entries).
    std::vector<std::string> build_workload_environment() const;

  private:
    // What one lldb-server on one port came to.
    struct LaunchAttempt {
        enum class Outcome {
            listening,  // it listens on that port
            next_port,  // its port was taken (or it ended without a word): the next one is tried
            give_up,    // no other port would help: why says why
        };
        Outcome outcome = Outcome::next_port;
        // next_port and give_up: what lldb-server wrote on standard error, or why the agent
        // gave it up.
        std::string why;
        // give_up: lldb-server could not be started or watched (why is the agent's own error,
        // and the rank's program is not looked at).
        bool agent_failed = false;
        // listening: its command line, how long after its start it listened, and what it wrote
        // until then.
        std::string command;
        std::chrono::steady_clock::duration listened_after{};
        std::string out;
        std::string err;
    };
    // Starts lldb-server on port and watches it until it listens, ends or is given up; one that
    // does not listen is collected with what it left behind.
    LaunchAttempt attempt_launch(int port, const std::vector<std::string>& environment);
    // Once lldb-server listens: its output goes on into the log, and the rank is reported running.
    void serve_on(int port, LaunchAttempt& attempt);

    // The steps of initialize(), in their order; each logs (and, where the rank can be
    // reported, reports) its own failure.
    // The signal handling, the raised descriptor limit and the root.
    void prepare_process();
    // On an agent other than the master: whether it knows its global rank.
    bool has_own_rank() const;
    // On the local master: the back end's settings and the access check.
    bool reach_backend();
    // The global rank; reported failed when there is none.
    std::optional<std::int64_t> own_rank_or_report();
    // The rank's work directory, made anew, and its log there.
    bool make_work_directory(std::int64_t rank);
    bool start_log(std::int64_t rank);
    // The local master's collection service and its record; another agent's connection to it.
    bool start_as_master(std::int64_t rank);
    bool join_local_master();

    // The one maker of the back-end client: through connection to the local master, or, without
    // one, straight to the back end (the local master's, or an agent's that has no master).
    std::unique_ptr<MorvaneClient> backend_client(std::unique_ptr<UDSClient> connection) const;
    // A client straight to the back end, and the back end's settings given to the HTTPS
    // component; false when they were refused.
    bool open_direct_backend();

    bool set_up_collection_service(std::int64_t rank);
    // On an agent that is not the local master: finds its node's master and connects to its
    // socket, within placement::MASTER_WAIT. When none appears the rank is reported failed
    // (over HTTPS, there being no master to carry it) and start-up ends.
    bool connect_to_local_master();
    // Reports the rank failed (status 2, the reason as message) when start-up cannot go on: over
    // the agent's back-end client, or straight to the back end before it has one.
    void report_start_failure(const std::string& reason);
    // port: the lldb-server's port; absent when none could be started.
    void report_launch(std::optional<int> port, const std::string& msg, int status);
    // When the agent inherited its process manager's descriptor (PMI_FD), the program reaches it
    // through a relay instead: environment is changed to name the relay's address.
    void relay_process_manager(std::vector<std::string>& environment);
    ServerStartTiming server_start_timing() const;
    // A failed launch's message: lldb-server's output, followed by why the rank's program
    // cannot be started when the agent finds a reason (then also logged and on standard error).
    std::string with_program_problem(const std::string& server_output) const;
    // Kills an lldb-server that is given up, and collects it and what it left behind.
    void end_attempt(ChildProcess& child);
    // Starts the program's keeper and marks environment for it; a keeper that cannot be started
    // is logged and the launch goes on without one.
    void guard_program(std::vector<std::string>& environment);
    // The keeper's pid, which the collection of lldb-server's leftovers spares; -1 without one.
    pid_t program_keeper() const;
    // Lets the keeper go once lldb-server and what it left have been collected.
    void release_program_guard();

    // The line after "Failed to access the morvane server.": where, and what happened.
    // probed: the access probes ran (the back end's settings were taken).
    std::string access_failure(bool probed) const;
    // Logs the descriptor limit and, on the local master, how many connections it serves.
    void log_descriptor_limit() const;
    // The local master's record for its node's other agents; one that cannot be written is said
    // on standard error too (the log may lie on the same full disk) and tried again.
    void record_as_master(std::int64_t rank);

    AgentDeps deps_;
    // Raised at start; the inherited limit goes back to lldb-server and the workload.
    std::optional<DescriptorLimit> descriptor_limit_;
    std::mutex process_mutex_;  // guards lldb_server_process_ against quit() on another thread
    // Ends the program, and whatever else carries its mark, should the agent be killed; declared
    // before lldb-server's owner so that a destroyed agent kills lldb-server first.
    std::unique_ptr<ProgramGuard> program_guard_;
    std::unique_ptr<ChildProcess> lldb_server_process_;
    std::unique_ptr<OutputDrain> lldb_server_output_;
    std::unique_ptr<PmiRelay> pmi_relay_;
    // Tries the local master's record again until it is written.
    std::unique_ptr<StoppableThread> master_record_retry_;
    std::atomic<int> last_signal_{0};
    std::chrono::steady_clock::time_point launch_reported_{};
    // Whether one of the local master's own rank reports went into the status buffer.
    bool own_report_queued_ = false;
    RootLayout root_{std::string()};
    std::string work_directory_;
    std::optional<std::int64_t> master_rank_;
    std::unique_ptr<MorvaneClient> morvane_;
    std::unique_ptr<TracePool> buffer_;
    std::unique_ptr<NewestFirstBuffer> status_buffer_;
    std::unique_ptr<NewestFirstBuffer> deadlock_buffer_;
    // The status loop's rank entries not yet delivered (the status loop's alone).
    std::unique_ptr<PendingRankInfo> pending_rank_info_;
    std::unique_ptr<AgentServer> uds_server_;
    std::unique_ptr<SignalWaiter> signal_waiter_;
    // Taken at set-up, before any connection thread exists, so that the service threads are
    // numbered 1 to 3 in the log.
    std::string uds_server_thread_name_;
    std::string report_thread_name_;
    std::string status_thread_name_;
};

// The entry: parse, check, initialize, run, then the exit delay, the wait for the node's open
// connections and the removal of the socket. Ends the process with status 0.
[[noreturn]] void agent_main(int argc, char** argv, const AgentDeps& deps);
