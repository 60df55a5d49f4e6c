// The launch against fake lldb-servers: the port search, its failures and the child's set-up.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent.h"
#include "core/command_line.h"
#include "core/log.h"
#include "core/placement.h"
#include "support/descriptors.h"
#include "support/own_network.h"
#include "support/param_names.h"
#include "support/probe_timer.h"
#include "support/rank_environment.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptors_ = open_descriptor_count();
        record_ = root_ / "starts.txt";
        posts_.clear();
        // Any loadable library stands in for the preload library, which these tests don't need.
        fs::create_symlink("/lib/x86_64-linux-gnu/libm.so.6", root_ / "libostrel.so");
        rank_env_.global_rank("0");
        setenv("FAKE_LLDB_RECORD", record_.c_str(), 1);
        setenv("FAKE_LLDB_ENV", "ROOT_DIR,DEADLOCK_INTERVAL", 1);
        CommandLine::reset();
        CommandLine::ip = "127.0.0.1";
        CommandLine::port = "443";
        CommandLine::task_name = "job";
        CommandLine::debug = true;
        CommandLine::workload = {"/bin/true", "arg one"};
    }
    void TearDown() override {
        agent_.reset();
        agent_log::reset_logging();
        for (const char* name : {"FAKE_LLDB_RECORD", "FAKE_LLDB_ENV", "FAKE_LLDB_MODE",
                                 "FAKE_LLDB_SERVING", "FAKE_LLDB_GATE"}) {
            unsetenv(name);
        }
        CommandLine::reset();
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "descriptors leaked";
    }

    void use_server(const fs::path& target) { fs::create_symlink(target, root_ / "lldb-server"); }
    void use_fake_server(const std::string& mode) {
        setenv("FAKE_LLDB_MODE", mode.c_str(), 1);
        use_server(fs::path(TEST_BINARY_DIR) / "fake_lldb_server");
    }

    // Starts the agent as local master with a back end that always answers.
    void start_agent(ListenLimit limit = ListenLimit::never) {
        AgentDeps deps;
        // Time moves only by the pauses, so that no wait is spent in real time.
        deps.time.sleep = [this](std::chrono::milliseconds pause) { paused_ms_ += pause.count(); };
        deps.time.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(paused_ms_));
        };
        deps.time.start_timer = serving_probe_timer(root_, limit);
        deps.root_dir = root_.string();
        deps.set_info = [](const std::string&, int, const std::string&) { return true; };
        deps.https_post = [this](const std::string& url, const std::string& text) {
            std::lock_guard lock(posts_mutex_);
            posts_.emplace_back(url, text);
            return !fail_rank_posts_ || url.find("/rank_info/") == std::string::npos;
        };
        deps.handle_signals = false;
        agent_ = std::make_unique<Agent>(std::move(deps));
        ASSERT_TRUE(agent_->initialize());
    }

    // The one rank report that a launch sends.
    nlohmann::json rank_report() {
        std::lock_guard lock(posts_mutex_);
        std::vector<nlohmann::json> reports;
        for (const auto& [url, text] : posts_) {
            if (url.find("/rank_info/") != std::string::npos) {
                reports.push_back(nlohmann::json::parse(text));
            }
        }
        EXPECT_EQ(reports.size(), 1U);
        return reports.empty() ? nlohmann::json() : reports.front()["rank_info_list"][0];
    }

    std::vector<std::string> ports_tried() {
        std::vector<std::string> ports;
        for (const auto& line : lines_of(read_file(record_))) {
            ports.push_back(line.substr(0, line.find(' ')));
        }
        return ports;
    }

    std::string log_text() { return read_file(fs::path(agent_->work_directory()) / "agent.log"); }

    test_support::RankEnvironment rank_env_;  // first in, last out: cleared, then put back
    std::size_t descriptors_ = 0;
    test_support::TempDir dir_{"launch"};
    const fs::path root_ = dir_.path();
    fs::path record_;
    std::unique_ptr<Agent> agent_;
    std::mutex posts_mutex_;
    std::atomic<std::int64_t> paused_ms_{0};
    std::vector<std::pair<std::string, std::string>> posts_;
    std::atomic<bool> fail_rank_posts_{false};
};

// Processes whose command line is the given one, from /proc.
int count_processes(const std::string& cmdline) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string text = read_file(entry.path() / "cmdline");
        std::replace(text.begin(), text.end(), '\0', ' ');
        std::string status = read_file(entry.path() / "status");
        if (text == cmdline + " " && status.find("State:\tZ") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

TEST_F(LaunchTest, TakenPortsAreSkippedUntilOneServes) {
    use_fake_server("busy-below:3");
    // Each lldb-server that finds its port taken has started the workload already.
    const std::string workload = (fs::path(TEST_BINARY_DIR) / "workload").string();
    CommandLine::workload = {workload, "sleep", "4321"};
    start_agent();
    ASSERT_TRUE(agent_->launch_workload());
    EXPECT_EQ(ports_tried(), (std::vector<std::string>{"10000", "10001", "10002", "10003"}));
    auto report = rank_report();
    EXPECT_EQ(report["port"], 10003);
    EXPECT_EQ(report["status"], 1);
    EXPECT_EQ(report["msg"], "");
    EXPECT_EQ(report["pid"], getpid());
    EXPECT_NE(
        log_text().find("Success to launch lldbserver, cmd: " + (root_ / "lldb-server").string() +
                        " g 0.0.0.0:10003 -- " + workload + " sleep 4321."),
        std::string::npos);
    // None of the three is left running undebugged.
    EXPECT_EQ(count_processes(workload + " sleep 4321"), 0);
    // What the workload is given for the preload library.
    EXPECT_NE(read_file(record_).find("ROOT_DIR=[" + (root_ / "rank0").string() +
                                      "] DEADLOCK_INTERVAL=[]"),
              std::string::npos);
    agent_->clear_env();
}

// A server that fails on every port ends the search at once or exhausts the range.
struct FailedSearchCase {
    const char* what;
    std::string mode;
    std::size_t attempts;
    std::string message;  // the report's "msg"
    bool error_logged;
};

class FailedSearchTest : public LaunchTest,
                         public ::testing::WithParamInterface<FailedSearchCase> {};

TEST_P(FailedSearchTest, EndsTheSearchOrExhaustsTheRange) {
    const FailedSearchCase& c = GetParam();
    use_fake_server(c.mode);
    start_agent();
    EXPECT_FALSE(agent_->launch_workload());
    auto ports = ports_tried();
    ASSERT_EQ(ports.size(), c.attempts);
    EXPECT_EQ(ports.front(), "10000");
    EXPECT_EQ(ports.back(), std::to_string(10000 + c.attempts - 1));
    auto report = rank_report();
    EXPECT_EQ(report["port"], "");
    EXPECT_EQ(report["status"], 2);
    EXPECT_EQ(report["msg"], c.message);
    EXPECT_EQ(log_text().find("Failed to launch lldbserver: ") != std::string::npos,
              c.error_logged);
}

INSTANTIATE_TEST_SUITE_P(
    Launch, FailedSearchTest,
    ::testing::Values(
        FailedSearchCase{"error", "error", 1, "error: cannot launch '/bin/true'\n", true},
        FailedSearchCase{"silent exit", "silent-exit", 40, "", false},
        FailedSearchCase{"busy all", "busy-all", 40, "error: Address already in use\n", false}),
    name_of<FailedSearchCase>);

// lldb-server's word on a program that it could not start may lack the reason: the agent adds
// it, in the report, the log and on standard error.
TEST_F(LaunchTest, AProgramThatCannotBeStartedIsNamedWithTheReason) {
    use_fake_server("error");
    const std::string program = (root_ / "no-such-program").string();
    CommandLine::workload = {program, "arg"};
    start_agent();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(agent_->launch_workload());
    const std::string terminal = ::testing::internal::GetCapturedStderr();
    const std::string problem =
        "the program '" + program + "' could not be started: No such file or directory";
    EXPECT_EQ(terminal, "agent: rank 0: " + problem + "\n");
    auto report = rank_report();
    EXPECT_EQ(report["msg"], "error: cannot launch '" + program + "'\n" + problem);
    EXPECT_EQ(report["status"], 2);
    EXPECT_NE(log_text().find("] " + problem + "\n"), std::string::npos) << log_text();
}

// The running children of this process, from /proc: the lldb-server that a launch left running.
// Children of this process; with a program path, only those that run it (not the keeper of a
// launched lldb-server, a copy of this process).
std::vector<pid_t> children_of_this_process(const fs::path& program = {}) {
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream list(read_file(task.path() / "children"));
        for (pid_t pid = 0; list >> pid;) {
            std::error_code error;
            const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
            if (program.empty() || (!error && fs::equivalent(exe, program, error))) {
                children.push_back(pid);
            }
        }
    }
    return children;
}

// Waits (a bounded poll) until every child of the process has ended and waits to be collected:
// the program that a fake lldb-server started and left uncollected.
bool children_have_ended(pid_t parent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        bool all_ended = true;
        std::istringstream list(read_file(fs::path("/proc") / std::to_string(parent) / "task" /
                                          std::to_string(parent) / "children"));
        for (pid_t pid = 0; list >> pid;) {
            const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
            const auto state = stat.rfind(')');
            all_ended = all_ended && state != std::string::npos && state + 2 < stat.size() &&
                        stat[state + 2] == 'Z';
        }
        if (all_ended) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// An lldb-server that has ended is reported as no longer running, with what it left.
struct EndedServerCase {
    const char* what;
    std::string mode;
    std::vector<std::string> workload_args;
    bool agent_signal;     // the agent's SIGTERM ends lldb-server, else its own SIGTERM
    std::string expected;  // the message, "PID" standing for the program's process id
};

class EndedServerTest : public LaunchTest, public ::testing::WithParamInterface<EndedServerCase> {};

TEST_P(EndedServerTest, IsReportedAsNoLongerRunningWithWhatItLeft) {
    const EndedServerCase& c = GetParam();
    const std::string workload = (fs::path(TEST_BINARY_DIR) / "workload").string();
    use_fake_server(c.mode);
    CommandLine::workload = {workload};
    CommandLine::workload.insert(CommandLine::workload.end(), c.workload_args.begin(),
                                 c.workload_args.end());
    start_agent();
    ASSERT_TRUE(agent_->launch_workload());
    auto servers = children_of_this_process(fs::path(TEST_BINARY_DIR) / "fake_lldb_server");
    ASSERT_EQ(servers.size(), 1U);
    if (c.workload_args.front() == "exit") {
        // The probe ends as soon as the server serves: let the program end first.
        ASSERT_TRUE(children_have_ended(servers.front()));
    }
    if (c.agent_signal) {
        agent_->quit(15);
    } else {
        kill(servers.front(), SIGTERM);
    }
    const std::string reason = agent_->wait_for_lldb_server();
    agent_->report_rank_end(reason);

    std::string expected = c.expected;
    if (auto at = expected.find("PID"); at != std::string::npos) {
        const auto open = reason.find("(pid ");
        ASSERT_NE(open, std::string::npos) << reason;
        expected.replace(at, 3, reason.substr(open + 5, reason.find(')', open) - open - 5));
    }
    EXPECT_EQ(reason, expected);
    EXPECT_TRUE(children_of_this_process().empty());
    EXPECT_NE(log_text().find("[WARNING]"), std::string::npos);
    EXPECT_NE(log_text().find(expected), std::string::npos);
    std::lock_guard lock(posts_mutex_);
    ASSERT_EQ(posts_.size(), 3U);  // the access probe, the launch, the end
    const auto end = nlohmann::json::parse(posts_.back().second)["rank_info_list"][0];
    EXPECT_EQ(end["status"], 2);
    EXPECT_EQ(end["port"], "");
    EXPECT_EQ(end["msg"], expected);
    EXPECT_EQ(end["rank"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Launch, EndedServerTest,
    ::testing::ValuesIn(std::vector<EndedServerCase>{
        {"program still running",
         "program",
         {"sleep", "600"},
         true,
         "lldb-server ended with signal 9 (SIGKILL) after the agent received signal 15; the "
         "program (pid PID) was still running and has been killed"},
        {"program ended first",
         "program",
         {"exit", "5"},
         false,
         "lldb-server ended with exit status 3; the program (pid PID) had ended with exit "
         "status 5"},
        {"no program left",
         "serve",
         {"sleep", "600"},
         false,
         "lldb-server ended with signal 15 (SIGTERM); the program was no longer running"},
    }),
    name_of<EndedServerCase>);

// The local master's own "running" is lost while the back end is down and waits for the status
// loop; its "ended" gets through at once. The back end keeps the last report of a rank, so the
// waiting "running" must not follow it: it is replaced.
TEST_F(LaunchTest, TheMastersOwnReportLostInAnOutageIsReplacedByItsNewerOne) {
    use_fake_server("serve");
    CommandLine::workload = {(fs::path(TEST_BINARY_DIR) / "workload").string(), "sleep", "600"};
    start_agent();
    fail_rank_posts_ = true;
    ASSERT_TRUE(agent_->launch_workload());
    fail_rank_posts_ = false;
    auto servers = children_of_this_process(fs::path(TEST_BINARY_DIR) / "fake_lldb_server");
    ASSERT_EQ(servers.size(), 1U);
    kill(servers.front(), SIGTERM);
    agent_->report_rank_end(agent_->wait_for_lldb_server());
    agent_->report_status_once();
    std::lock_guard lock(posts_mutex_);
    std::vector<int> statuses;  // of every rank report, in the order posted
    for (const auto& [url, text] : posts_) {
        if (url.find("/rank_info/") != std::string::npos) {
            const auto body = nlohmann::json::parse(text);
            for (const auto& entry : body["rank_info_list"]) {
                statuses.push_back(entry["status"].get<int>());
            }
        }
    }
    EXPECT_EQ(statuses, (std::vector<int>{1, 2, 2}));  // lost, delivered, repeated
}

// A server alive at the end of the probe but not listening yet is still starting: the launch
// waits for it, and only its end or the limit of the wait decides otherwise.
struct StillStartingCase {
    const char* what;
    std::string mode;
    bool gated;  // the server starts slowly: it waits for the gate before its mode's behaviour
    ListenLimit limit;
    bool signal;  // once the wait has begun, the agent receives SIGTERM; else the gate opens
    std::vector<std::string> ports;  // tried
    nlohmann::json port;             // the report's
    int status;
    std::string message;
    std::string log;  // a record that stands in the log
};

class StillStartingTest : public LaunchTest,
                          public ::testing::WithParamInterface<StillStartingCase> {};

TEST_P(StillStartingTest, IsWaitedForUntilItListensOrEnds) {
    const auto& c = GetParam();
    use_fake_server(c.mode);
    const auto gate = launch_gate(root_);
    if (c.gated) {
        setenv("FAKE_LLDB_GATE", gate.c_str(), 1);
    }
    start_agent(c.limit);
    std::thread meanwhile([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log_text().find("still starting") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.signal) {
            agent_->quit(SIGTERM);
        } else {
            std::ofstream{gate};
        }
    });
    const bool launched = agent_->launch_workload();
    meanwhile.join();

    EXPECT_EQ(launched, c.status == 1);
    std::vector<std::string> ports = ports_tried();
    EXPECT_EQ(ports, c.ports);
    auto report = rank_report();
    EXPECT_EQ(report["port"], c.port);
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["msg"], c.message);
    const std::string log = log_text();
    EXPECT_NE(log.find("does not listen on port 10000 yet at the end of the probe: still "
                       "starting, waiting for it up to 600 s after its start"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (launched) {
        EXPECT_NE(log.find("Success to launch lldbserver, cmd: "), std::string::npos);
        EXPECT_NE(log.find("Port " + c.port.dump() + " listened "), std::string::npos);
        agent_->clear_env();
    } else {
        EXPECT_EQ(log.find("Success to launch lldbserver"), std::string::npos);
        // The server that was given up is gone, and nothing runs without it.
        EXPECT_TRUE(children_of_this_process().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Launch, StillStartingTest,
    ::testing::Values(
        StillStartingCase{"listens late",
                          "serve",
                          true,
                          ListenLimit::never,
                          false,
                          {"10000"},
                          10000,
                          1,
                          "",
                          "s after lldb-server's start"},
        StillStartingCase{"ends with its port taken and the next serves",
                          "busy-below:1",
                          true,
                          ListenLimit::never,
                          false,
                          {"10000", "10001"},
                          10001,
                          1,
                          "",
                          "g 0.0.0.0:10001 -- /bin/true arg one."},
        StillStartingCase{"ends with an error",
                          "error",
                          true,
                          ListenLimit::never,
                          false,
                          {"10000"},
                          "",
                          2,
                          "error: cannot launch '/bin/true'\n",
                          "Failed to launch lldbserver: error: cannot launch '/bin/true'"},
        StillStartingCase{"ends silently on every port", "silent-exit", true, ListenLimit::never,
                          false,
                          [] {
                              std::vector<std::string> all;
                              for (int port = 10000; port < 10040; ++port) {
                                  all.push_back(std::to_string(port));
                              }
                              return all;
                          }(),
                          "", 2, "", ""},
        StillStartingCase{"never listens",
                          "no-listen",
                          false,
                          ListenLimit::at_gate,
                          false,
                          {"10000"},
                          "",
                          2,
                          "lldb-server did not listen on port 10000 within 600 s",
                          "Failed to launch lldbserver: lldb-server did not listen on "
                          "port 10000 within 600 s."},
        // The signal kills the server, and the attempt is judged like any ended one: its error
        // output (no "Address already in use" in it) ends the search.
        StillStartingCase{"is killed on a signal",
                          "no-listen",
                          false,
                          ListenLimit::never,
                          true,
                          {"10000"},
                          "",
                          2,
                          "serving on 10000\n",
                          "Recieved signal[15]"}),
    name_of<StillStartingCase>);

TEST_F(LaunchTest, ErrorOutputThatIsNotUtf8IsReportedWithReplacementCharacters) {
    use_fake_server("bad-utf8");
    start_agent();
    EXPECT_FALSE(agent_->launch_workload());
    std::lock_guard lock(posts_mutex_);
    ASSERT_FALSE(posts_.empty());
    EXPECT_NE(posts_.back().second.find("\"msg\": \"bad \\ufffd\\ufffd bytes\\n\""),
              std::string::npos)
        << posts_.back().second;
}

// An lldb-server that cannot be started is reported once.
struct CannotStartCase {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string description;
};

class CannotStartTest : public LaunchTest, public ::testing::WithParamInterface<CannotStartCase> {};

TEST_P(CannotStartTest, IsReportedOnce) {
    const CannotStartCase& c = GetParam();
    c.make(root_ / "lldb-server");
    start_agent();
    EXPECT_FALSE(agent_->launch_workload());
    const std::string expected = c.description + ": '" + (root_ / "lldb-server").string() + "'";
    auto report = rank_report();
    EXPECT_EQ(report["msg"], expected);
    EXPECT_EQ(report["port"], "");
    EXPECT_EQ(report["status"], 2);
    EXPECT_NE(log_text().find("Failed to launch lldbserver: " + expected + "."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Launch, CannotStartTest,
    ::testing::ValuesIn(std::vector<CannotStartCase>{
        {"missing", [](const fs::path&) {}, "[Errno 2] No such file or directory"},
        {"not executable",
         [](const fs::path& path) {
             std::ofstream(path) << "#!/bin/sh\n";
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
         },
         "[Errno 13] Permission denied"},
    }),
    name_of<CannotStartCase>);

TEST_F(LaunchTest, LocalRankChoosesTheRange) {
    // Local rank 3 of global rank 3: its local master is rank 0, recorded, whose socket must
    // exist.
    rank_env_.global_rank("3");
    rank_env_.local_rank("3");
    fs::create_directory(root_ / "rank0");
    const std::string socket_path = (root_ / "rank0" / "server.sock").string();
    const UniqueFd listener = test_support::unix_listener(socket_path, 5);
    ASSERT_TRUE(listener) << std::strerror(errno);
    ASSERT_TRUE(placement::record_master(root_.string(), 0, placement::this_node()).ok());

    use_fake_server("busy-below:121");
    start_agent();
    ASSERT_TRUE(agent_->launch_workload());
    EXPECT_EQ(ports_tried(), (std::vector<std::string>{"10120", "10121"}));
    agent_->clear_env();
}

// The agent raises its own descriptor limit for the node's connections; lldb-server and the
// program under it get the one the agent was started with. lldb-server dies with the agent.
TEST_F(LaunchTest, TheServerGetsOnlyItsStandardDescriptorsAndNoBlockedSignals) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit inherited = before;
    inherited.rlim_cur = std::min<rlim_t>(before.rlim_max, 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);
    use_fake_server("report");
    start_agent();
    rlimit raised{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, before.rlim_max);
    ASSERT_TRUE(agent_->launch_workload());
    // What the server prints after the probe is drained into the log at debug level.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log_text().find("fds=") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log_text().find("fds=0,1,2 blocked=0 sigpipe=default nofile=" +
                              std::to_string(inherited.rlim_cur) + " pdeathsig=9"),
              std::string::npos)
        << log_text();
    agent_->clear_env();
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(LaunchTest, OutputBeyondThePipesCapacityNeverBlocksTheServer) {
    use_fake_server("chatty");
    start_agent();
    ASSERT_TRUE(agent_->launch_workload());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log_text().find("1999 xxx") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log_text().find("1999 xxx"), std::string::npos);
    agent_->clear_env();
}

}  // namespace
