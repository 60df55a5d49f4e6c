// Start-up and stop of the agent in-process, with time and the back end injected.
#include "agent.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using std::chrono::milliseconds;

namespace {

// Runs a real Agent inside the test process, with its clock, pauses and back end replaced by
// callbacks that record what they are given. A test sets the ranks and the outcome fields first,
// then starts the agent through initialize_capturing_stderr(), then checks the recorded calls, the
// captured text and the files under root_.
class AgentTest : public ::testing::Test {
  protected:
    // CommandLine is static state shared by the tests, so it is cleared before it is filled. The
    // port keeps its leading zero so that a test can tell the text as given (0443) from the number
    // handed to set_info (443).
    void SetUp() override {
        descriptors_ = open_descriptor_count();
        posts_.clear();
        pauses_.clear();
        CommandLine::reset();
        CommandLine::ip = "back.end";
        CommandLine::port = "0443";
        CommandLine::task_name = "job";
        CommandLine::workload = {"/bin/true"};
        fs::create_symlink(fs::path(TEST_BINARY_DIR) / "fake_lldb_server", root_ / "lldb-server");
        fs::create_symlink("/lib/x86_64-linux-gnu/libm.so.6", root_ / "libostrel.so");
    }
    // The order matters: the agent goes first, then the log, and the descriptors are counted last,
    // since whatever either still held open would count as leaked. The FAKE_LLDB variables belong
    // to the whole process and would otherwise reach the next test.
    void TearDown() override {
        agent_.reset();
        agent_log::reset_logging();
        unsetenv("FAKE_LLDB_MODE");
        unsetenv("FAKE_LLDB_SERVING");
        CommandLine::reset();
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "descriptors leaked";
    }

    // The callbacks capture this, so the fixture has to outlive the agent that holds them. They
    // read failing_posts_, set_info_result_ and last_post_failure_ when called, not when this is
    // built.
    AgentDeps deps() {
        AgentDeps d;
        // Returns at once and moves the injected clock by the length asked for, so a wait of two
        // minutes costs no real time, yet a loop that compares now() with a deadline still ends.
        d.time.sleep = [this](milliseconds length) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(length);
            now_ += length;
        };
        d.time.now = [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
        d.time.start_timer = serving_probe_timer(root_);
        d.root_dir = root_.string();
        d.set_info = [this](const std::string& ip, int port, const std::string& dir) {
            set_info_calls_.push_back(ip + " " + std::to_string(port) + " " + dir);
            return set_info_result_;
        };
        // The post is recorded before the result is worked out, so the size already includes this
        // call. With failing_posts_ at 2, the first two calls see sizes 1 and 2 and fail, and the
        // third sees 3 and succeeds.
        d.https_post = [this](const std::string& url, const std::string& text) {
            std::lock_guard lock(mutex_);
            posts_.emplace_back(url, text);
            return posts_.size() > failing_posts_;
        };
        d.last_post_failure = [this] { return last_post_failure_; };
        d.handle_signals = false;
        return d;
    }

    // Only what initialize() writes is captured; construction happens before the capture opens.
    // The capture is closed before returning, so a test's own failure messages are not swallowed.
    // The result is returned rather than asserted, because several tests expect a failed start.
    bool initialize_capturing_stderr() {
        agent_ = std::make_unique<Agent>(deps());
        ::testing::internal::CaptureStderr();
        bool result = agent_->initialize();
        stderr_ = ::testing::internal::GetCapturedStderr();
        return result;
    }

    test_support::RankEnvironment rank_env_;  // first in, last out: cleared, then put back
    std::size_t descriptors_ = 0;
    // Declared before root_, which is initialized from it; members are built in the order of
    // declaration.
    test_support::TempDir dir_{"agent"};
    const fs::path root_ = dir_.path();
    // The mutex and the records below are declared later and so destroyed earlier than this.
    // TearDown() resets the agent explicitly, while everything its callbacks touch still exists.
    std::unique_ptr<Agent> agent_;
    // Held in the callbacks around posts_, pauses_ and now_, since the agent may call them from
    // threads of its own.
    std::mutex mutex_;
    std::vector<milliseconds> pauses_;
    std::chrono::steady_clock::time_point now_{};  // moves only by the pauses
    std::vector<std::pair<std::string, std::string>> posts_;
    std::vector<std::string> set_info_calls_;
    // When false, the settings count as refused: start-up fails without a single post.
    bool set_info_result_ = true;
    // How many posts fail, counted from the first one. Every post counts, not just the access
    // probes.
    std::size_t failing_posts_ = 0;
    std::string last_post_failure_ = "HTTP status 503";
    std::string stderr_;
};

// The fixed two lines, then where the agent looked and what happened.
const std::string kAccessFailure =
    std::string(74, '-') + "\nFailed to access the morvane server.\n" +
    "The morvane server at address back.end, port 0443 (-a, -p): HTTP status 503 (3 attempts)\n";

// One row of the access check: how many posts fail, whether the agent starts all the same, and how
// many pauses that costs.
struct AccessCheckCase {
    const char* what;
    std::size_t failing_posts;
    bool started;
    std::size_t pauses;
};

class AccessCheckTest : public AgentTest, public ::testing::WithParamInterface<AccessCheckCase> {};

// A global rank without a local rank is enough for the agent to act as a local master, which is
// the role that probes the back end.
TEST_P(AccessCheckTest, ProbesUpToThreeTimesWithAPauseAfterEachFailure) {
    const AccessCheckCase& c = GetParam();
    failing_posts_ = c.failing_posts;
    rank_env_.global_rank("0");
    EXPECT_EQ(initialize_capturing_stderr(), c.started);
    // Compares lengths as well as the count: each pause must be exactly 500 ms.
    EXPECT_EQ(pauses_, std::vector<milliseconds>(c.pauses, milliseconds(500)));
    // One probe more than the failures, capped at three: 0 failures give 1 probe, 2 give 3, and 3
    // give min(4, 3) = 3.
    const std::size_t probes = std::min<std::size_t>(c.failing_posts + 1, 3);
    // At least, not exactly, because a successful start may post more after the probes. It is an
    // ASSERT because the loop below indexes posts_.
    ASSERT_GE(posts_.size(), probes);
    for (std::size_t i = 0; i < probes; ++i) {
        EXPECT_EQ(posts_[i].second, R"({"task_name": "job", "group_info_list": ""})");
    }
    EXPECT_EQ(stderr_, c.started ? "" : kAccessFailure);
    // The work directory appears only once the check has passed.
    EXPECT_EQ(fs::exists(root_ / "rank0"), c.started);
}

// The last row expects three pauses, not two: the third failure is followed by a pause as well,
// although no fourth attempt comes.
INSTANTIATE_TEST_SUITE_P(Agent, AccessCheckTest,
                         ::testing::Values(AccessCheckCase{"no failure", 0, true, 0},
                                           AccessCheckCase{"two failures", 2, true, 2},
                                           AccessCheckCase{"three failures", 3, false, 3}),
                         name_of<AccessCheckCase>);

TEST_F(AgentTest, SetInfoGetsTheAddressThePortAsANumberAndTheVantrelDirectory) {
    rank_env_.global_rank("0");
    set_info_result_ = false;
    // This text is only the injected reason and has nothing to do with the port 0443 set in
    // SetUp(). The test checks that it is carried into the message word for word.
    last_post_failure_ = "the port 0 is not in 1..65535.";
    EXPECT_FALSE(initialize_capturing_stderr());
    EXPECT_EQ(set_info_calls_,
              std::vector<std::string>{"back.end 443 " + root_.string() + "/vantrel/"});
    // A refusal by set_info ends the check before the first probe, hence "not tried" instead of a
    // number of attempts.
    EXPECT_TRUE(posts_.empty());
    EXPECT_EQ(stderr_, std::string(74, '-') + "\nFailed to access the morvane server.\n" +
                           "The morvane server at address back.end, port 0443 (-a, -p): not "
                           "tried, its settings were refused: the port 0 is not in 1..65535.\n");
}

TEST_F(AgentTest, AFailedAccessCheckLeavesAnEarlierWorkDirectoryAlone) {
    rank_env_.global_rank("0");
    fs::create_directory(root_ / "rank0");
    // A successful start empties the directory, so this file survives only if the access check
    // comes before the directory is touched.
    std::ofstream(root_ / "rank0" / "agent.log") << "earlier\n";
    failing_posts_ = 3;
    EXPECT_FALSE(initialize_capturing_stderr());
    EXPECT_TRUE(fs::exists(root_ / "rank0" / "agent.log"));
}

TEST_F(AgentTest, LocalMasterWithoutGlobalRankReportsItAndMakesNoDirectory) {
    EXPECT_FALSE(initialize_capturing_stderr());
    // The first post is the access probe, which succeeds; the second is the report of the failed
    // rank.
    ASSERT_EQ(posts_.size(), 2U);
    EXPECT_NE(posts_[1].first.find("/rank_info/"), std::string::npos);
    auto entry = nlohmann::json::parse(posts_[1].second)["rank_info_list"][0];
    // With no rank known, port and rank are JSON null. An agent that knows its rank but has no
    // port sends an empty string for the port instead.
    EXPECT_TRUE(entry["port"].is_null());
    EXPECT_TRUE(entry["rank"].is_null());
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], "failed to get global rank");
    EXPECT_EQ(stderr_, "");
    EXPECT_FALSE(fs::exists(root_ / "rank0"));
}

// Start-up problems of the environment are named on standard error.
struct StartUpProblemCase {
    const char* what;
    // Names and values put into the environment before the start; what is not listed stays
    // cleared.
    std::vector<std::pair<const char*, const char*>> variables;
    // A part of the message, not the whole line.
    std::string expected;
};

class StartUpProblemTest : public AgentTest,
                           public ::testing::WithParamInterface<StartUpProblemCase> {};

TEST_P(StartUpProblemTest, IsNamedOnStandardError) {
    const StartUpProblemCase& c = GetParam();
    for (const auto& [name, value] : c.variables) {
        rank_env_.set(name, value);
    }
    EXPECT_FALSE(initialize_capturing_stderr());
    EXPECT_NE(stderr_.find(c.expected), std::string::npos) << stderr_;
    // Exactly one line is written, so the problem is neither repeated nor followed by a second
    // message.
    EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
    // An access probe may be among the posts, so they are searched for a rank report instead of
    // being expected empty.
    for (const auto& post : posts_) {
        EXPECT_EQ(post.first.find("/rank_info/"), std::string::npos);
    }
}

// The blank local rank must be refused, not treated as unset: with nothing set at all, start-up
// writes nothing to standard error, as the test without a global rank shows.
INSTANTIATE_TEST_SUITE_P(
    Agent, StartUpProblemTest,
    ::testing::Values(StartUpProblemCase{"local rank without a global rank",
                                         {{"OMPI_COMM_WORLD_LOCAL_RANK", "2"}},
                                         "failed to get global rank: local rank is 2"},
                      StartUpProblemCase{"global rank not a number",
                                         {{"OMPI_COMM_WORLD_RANK", "five"}},
                                         "OMPI_COMM_WORLD_RANK"},
                      StartUpProblemCase{"blank local rank",
                                         {{"OMPI_COMM_WORLD_LOCAL_RANK", " "}},
                                         "OMPI_COMM_WORLD_LOCAL_RANK"}),
    name_of<StartUpProblemCase>);

// A socket that listens where a local master's would.
UniqueFd listen_at(const fs::path& path) {
    // The socket listens only while the returned descriptor is held, so the caller must keep it. A
    // failure is recorded without stopping the test, and the descriptor then comes back empty.
    UniqueFd fd = test_support::unix_listener(path.string(), 8);
    EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
    return fd;
}

TEST_F(AgentTest, ALocalMasterRecordsItselfForItsHost) {
    rank_env_.global_rank("4");
    rank_env_.local_rank("0");
    ASSERT_TRUE(initialize_capturing_stderr());
    // The agent runs in this very process, so asking here gives the same process ids and start
    // times that it recorded.
    const auto node = placement::this_node();
    ASSERT_TRUE(node.agent);
    // Gives pid@started, such as 12@345, and an empty string for an absent id, so a node without a
    // launcher still has its "launcher=" line.
    const auto process = [](const std::optional<placement::ProcessId>& id) {
        return id ? std::to_string(id->pid) + "@" + std::to_string(id->started) : std::string();
    };
    const std::string record = "host=" + node.host + "\njob=" + node.job +
                               "\nrank=4\nstarted=" + process(node.agent) +
                               "\nlauncher=" + process(node.launcher) + "\n";
    // The same record is kept twice: in the master's own work directory, and under masters/ in a
    // file named after the host, where other agents can look it up without knowing the rank.
    std::ifstream own(root_ / "rank4" / "master");
    std::ifstream pointer(root_ / "masters" / node.host);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pointer), {}), record);
    EXPECT_EQ(agent_->master_rank(), 4);
    agent_->finish();
}

// A record that cannot be written at start (a full disk; here a file where the directory of host
// pointers belongs) is said on standard error, with the errno, and tried again until it is written.
TEST_F(AgentTest, AMasterWhoseRecordCannotBeWrittenSaysSoAndTriesAgain) {
    rank_env_.global_rank("4");
    rank_env_.local_rank("0");
    // A regular file at this path makes creating anything beneath it fail with ENOTDIR, which is
    // 20 on Linux. Start-up must still succeed.
    std::ofstream(root_ / "masters") << "in the way";
    ASSERT_TRUE(initialize_capturing_stderr());
    EXPECT_NE(stderr_.find("This local master is not recorded for its host (tried again every "
                           "second): cannot create " +
                           (root_ / "masters").string()),
              std::string::npos)
        << stderr_;
    EXPECT_NE(stderr_.find("Not a directory (errno 20)"), std::string::npos) << stderr_;
    // Clears the obstacle, so that a later try can create the directory and the pointer.
    fs::remove(root_ / "masters");
    const fs::path pointer = root_ / "masters" / placement::this_node().host;
    // Real time, not the injected clock, which moves only when the agent pauses. Both polling
    // loops below share this one limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pointer) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(fs::exists(pointer));
    const auto log_path = root_ / "rank4" / "agent.log";
    // Reads the whole log afresh on each call. The pointer file can be there before the log line
    // is, which is why this is polled separately.
    const auto told = [&log_path] {
        std::ifstream log(log_path);
        return std::string(std::istreambuf_iterator<char>(log), {})
                   .find("This local master is recorded for its host now, at try ") !=
               std::string::npos;
    };
    while (!told() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(told());
    agent_->finish();
}

TEST_F(AgentTest, AnAgentPlacedRoundRobinFindsItsHostsMaster) {
    // Rank 3, local rank 1: the arithmetic names rank 2, which is no master; this host's is 1.
    rank_env_.global_rank("3");
    rank_env_.local_rank("1");
    fs::create_directories(root_ / "rank1");
    // Has to stay open until the agent has started: the record made below names rank 1, and this
    // is the socket of that master.
    const UniqueFd master = listen_at(root_ / "rank1" / "server.sock");
    ASSERT_TRUE(placement::record_master(root_.string(), 1, placement::this_node()).ok());
    // The directory of the wrongly computed rank (3 - 1 = 2) exists but has no socket, so its mere
    // presence must not attract the agent.
    fs::create_directories(root_ / "rank2");

    ASSERT_TRUE(initialize_capturing_stderr());
    EXPECT_EQ(agent_->master_rank(), 1);
    // The workload is pointed at the master's directory, not at the agent's own rank3.
    const auto environment = agent_->build_workload_environment();
    EXPECT_NE(
        std::find(environment.begin(), environment.end(), "ROOT_DIR=" + (root_ / "rank1").string()),
        environment.end());
    // An agent that is not the master leaves the access check to the master, so nothing is sent.
    // No pause means that the master was found at the first look.
    EXPECT_TRUE(set_info_calls_.empty());
    EXPECT_TRUE(posts_.empty());
    EXPECT_TRUE(pauses_.empty());
}

TEST_F(AgentTest, AnAgentWithoutAMasterReportsItsRankFailedItselfAfterTheBound) {
    rank_env_.global_rank("3");
    rank_env_.local_rank("1");
    EXPECT_FALSE(initialize_capturing_stderr());
    // One pause for each second of the bound, all on the injected clock.
    EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(placement::MASTER_WAIT.count()));
    // Over HTTPS, as a master posts, since no master carries it.
    EXPECT_EQ(set_info_calls_,
              std::vector<std::string>{"back.end 443 " + root_.string() + "/vantrel/"});
    // The report is the only post: no access probe goes before it.
    ASSERT_EQ(posts_.size(), 1U);
    EXPECT_NE(posts_[0].first.find("/rank_info/"), std::string::npos);
    auto entry = nlohmann::json::parse(posts_[0].second)["rank_info_list"][0];
    EXPECT_EQ(entry["rank"], 3);
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    const std::string reason = entry["msg"];
    EXPECT_NE(reason.find("no local master of host " + placement::this_node().host +
                          " appeared within 120 s"),
              std::string::npos)
        << reason;
    // The same reason is in the agent's own log, so its work directory was made before it began to
    // wait for a master.
    std::ifstream log(root_ / "rank3" / "agent.log");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(log), {}).find(reason), std::string::npos);
}

TEST_F(AgentTest, WorkDirectoryIsMadeAnewOwnerOnlyWhateverTheUmask) {
    // The zeros in front are dropped and the value is read as a number: 007 becomes rank 7 and the
    // directory rank7.
    rank_env_.global_rank("007");
    fs::create_directories(root_ / "rank7" / "old" / "deeper");
    std::ofstream(root_ / "rank7" / "agent.log") << "earlier run\n";
    // The umask belongs to the whole process. It is put back before the first ASSERT, which would
    // otherwise leave the test with the mask still changed.
    const mode_t old_mask = umask(077);
    const bool started = initialize_capturing_stderr();
    umask(old_mask);
    ASSERT_TRUE(started) << stderr_;
    EXPECT_EQ(agent_->work_directory(), (root_ / "rank7").string());
    struct stat info {};
    ASSERT_EQ(stat((root_ / "rank7").c_str(), &info), 0);
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so none of
    // those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_FALSE(fs::exists(root_ / "rank7" / "old"));
    // The log starts empty, and the UDS server's creation is its first record.
    std::ifstream log(root_ / "rank7" / "agent.log");
    std::string first;
    std::getline(log, first);
    EXPECT_NE(first.find("[INFO] [processID:" + std::to_string(getpid()) +
                         "] [MainThread] [server:AgentServer:"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("] Create uds server"), std::string::npos);
}

TEST_F(AgentTest, SomethingThatIsNotADirectoryInThePlaceOfTheWorkDirectoryStopsStartUp) {
    rank_env_.global_rank("0");
    std::ofstream(root_ / "rank0") << "a file\n";
    EXPECT_FALSE(initialize_capturing_stderr());
    const std::string reason = "Cannot create the work directory " + (root_ / "rank0").string() +
                               ": a file stands at that path; remove it";
    EXPECT_EQ(stderr_, reason + "\n");
    EXPECT_TRUE(fs::is_regular_file(root_ / "rank0"));
    // The back end hears of it too: the rank failed, and why.
    ASSERT_FALSE(posts_.empty());
    EXPECT_NE(posts_.back().first.find("/rank_info/"), std::string::npos);
    auto entry = nlohmann::json::parse(posts_.back().second)["rank_info_list"][0];
    EXPECT_EQ(entry["rank"], 0);
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], reason);
}

TEST_F(AgentTest, AnAgentOtherThanTheMasterReportsAWorkDirectoryItCannotMakeStraightAway) {
    rank_env_.global_rank("3");
    rank_env_.local_rank("1");
    std::ofstream(root_ / "rank3") << "a file\n";
    EXPECT_FALSE(initialize_capturing_stderr());
    // No wait for the node's master: the report goes to the back end at once.
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(set_info_calls_,
              std::vector<std::string>{"back.end 443 " + root_.string() + "/vantrel/"});
    ASSERT_EQ(posts_.size(), 1U);
    auto entry = nlohmann::json::parse(posts_[0].second)["rank_info_list"][0];
    EXPECT_EQ(entry["rank"], 3);
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], "Cannot create the work directory " + (root_ / "rank3").string() +
                                ": a file stands at that path; remove it");
}

TEST_F(AgentTest, QuitKillsLldbServerOnceAndOnlyWarnsAfterwards) {
    rank_env_.global_rank("0");
    // Set before the launch, because a child process takes its environment from the moment it is
    // started.
    setenv("FAKE_LLDB_MODE", "serve", 1);
    ASSERT_TRUE(initialize_capturing_stderr());
    ASSERT_TRUE(agent_->launch_workload());
    // The first signal kills lldb-server, so run()'s wait returns; the second finds it collected.
    agent_->quit(15);
    agent_->wait_for_lldb_server();
    agent_->quit(2);
    std::ifstream log(root_ / "rank0" / "agent.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[WARNING] [processID:" + std::to_string(getpid()) +
                        "] [MainThread] [agent:quit:"),
              std::string::npos);
    // The spelling is that of the agent's log text and must match it letter for letter.
    EXPECT_NE(text.find("Recieved signal[15]"), std::string::npos);
    EXPECT_NE(text.find("Recieved signal[2]"), std::string::npos);
}

TEST_F(AgentTest, StopSequenceWaitsOutTheDelayAndTheNodesConnectionsThenRemovesTheSocket) {
    // agent_main ends the process: it runs in a forked child, which shares root_.
    rank_env_.global_rank("0");
    // Makes the launch fail, so agent_main goes on to its stop sequence without a workload to wait
    // for.
    setenv("FAKE_LLDB_MODE", "error", 1);
    const std::string socket_path = (root_ / "rank0" / "server.sock").string();
    // In the forked child these callbacks work on the child's copy of the fixture. The parent's
    // posts_ stays empty, so the parent can judge only by the exit code, the standard error text
    // and the files.
    AgentDeps d = deps();
    auto posted = [this](const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(posts_.begin(), posts_.end(), [&](const auto& post) {
            return post.second.find(text) != std::string::npos;
        });
    };
    // Replaces the recording sleep and picks out the exit delay by its length, five times
    // EXIT_TIMEOUT, or 300000 ms. Other pauses really sleep for 1 ms, and the injected clock no
    // longer moves.
    d.time.sleep = [socket_path, posted](milliseconds length) {
        if (length != Agent::EXIT_TIMEOUT * 5) {
            std::this_thread::sleep_for(milliseconds(1));  // the report loops' pauses
            return;
        }
        std::fprintf(stderr, "exit delay %lld ms\n", static_cast<long long>(length.count()));
        // Another agent of the node still connected when the delay ends: the agent waits for it.
        const int peer = test_support::unix_client(socket_path).release();
        if (peer < 0) {
            std::fprintf(stderr, "cannot connect\n");
            return;
        }
        // Accepted once its message has been posted by the status loop.
        const std::string status = R"({"task_name": "job", "rank_info_list": [{"rank": 1}]})";
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would end the child.
        send(peer, status.data(), status.size(), MSG_NOSIGNAL);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!posted(R"("rank": 1)") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(2));
        }
        // The callback returns while the peer is still connected. If the agent did not wait for
        // it, the process would end within the 100 ms and "peer closes" would never be printed.
        // The line is written before close(), since the exit may follow at once.
        std::thread([peer] {
            std::this_thread::sleep_for(milliseconds(100));
            std::fprintf(stderr, "peer closes\n");
            close(peer);
        }).detach();
    };
    std::vector<std::string> args = {"agent", "-a", "back.end", "-p",
                                     "443",   "-n", "job",      "/bin/true"};
    // The pointers lead into the strings of args, which must not change from here on. The closing
    // null is not counted: argc is 8 and argv has 9 entries.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The two lines must follow each other directly, so the agent writes nothing to standard error
    // between the end of the delay and the peer's closing.
    EXPECT_EXIT(agent_main(static_cast<int>(args.size()), argv.data(), d),
                ::testing::ExitedWithCode(0), "exit delay 300000 ms\npeer closes\n");
    EXPECT_FALSE(fs::exists(socket_path));
    std::ifstream log(root_ / "rank0" / "agent.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Failed to launch lldbserver: error: cannot launch '/bin/true'"),
              std::string::npos)
        << text;
}

}  // namespace
