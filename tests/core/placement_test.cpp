// The lookup of a node's local master on a temporary root, for the placements that launchers
// offer, and the bounded wait for it on an injected clock.
#include "core/placement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/param_names.h"
#include "support/rank_environment.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

namespace {

class PlacementTest : public ::testing::Test {
  protected:
    // The rank variables and those that name a job or a step, cleared for each test.
    test_support::RankEnvironment env_{"SLURM_GTIDS",  "PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid",
                                       "SLURM_JOB_ID", "SLURM_STEP_ID",  "PMI_PORT"};

    // The agent of `global` rank with `local` rank; gtids: SLURM_GTIDS, when not empty.
    static void be_rank(std::int64_t global, std::int64_t local, const std::string& gtids = "") {
        ::setenv("OMPI_COMM_WORLD_RANK", std::to_string(global).c_str(), 1);
        ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", std::to_string(local).c_str(), 1);
        if (gtids.empty()) {
            ::unsetenv("SLURM_GTIDS");
        } else {
            ::setenv("SLURM_GTIDS", gtids.c_str(), 1);
        }
    }

    // What a master does at start: its directory anew, then its record.
    void start_master(std::int64_t rank, const placement::Node& node) {
        const fs::path dir = fs::path(root_) / ("rank" + std::to_string(rank));
        fs::remove_all(dir);
        fs::create_directories(dir);
        EXPECT_TRUE(placement::record_master(root_, rank, node).ok());
    }

    test_support::TempDir dir_{"placement"};
    const std::string root_ = dir_.path().string();
};

// A placement: each node's host name and its global ranks in local rank order.
struct PlacementCase {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> nodes;
    bool slurm_gtids;  // the launcher lists each node's ranks (Slurm)
};

class PlacementLookupTest : public PlacementTest,
                            public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementLookupTest, EveryAgentFindsItsOwnNodesMaster) {
    const auto& nodes = GetParam().nodes;
    for (const auto& [host, ranks] : nodes) {
        start_master(ranks.front(), {host, "job1"});
    }
    for (const auto& [host, ranks] : nodes) {
        std::string gtids;
        for (auto rank : ranks) {
            gtids += (gtids.empty() ? "" : ",") + std::to_string(rank);
        }
        for (std::size_t local = 1; local < ranks.size(); ++local) {
            be_rank(ranks[local], static_cast<std::int64_t>(local),
                    GetParam().slurm_gtids ? gtids : "");
            const auto found =
                placement::find_master(root_, {host, "job1"}, placement::computed_master());
            EXPECT_EQ(found, ranks.front()) << "rank " << ranks[local] << " on " << host;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Placements, PlacementLookupTest,
    ::testing::Values(
        PlacementCase{"block, two nodes", {{"node1", {0, 1}}, {"node2", {2, 3}}}, false},
        PlacementCase{"one node", {{"node1", {0, 1, 2, 3}}}, false},
        PlacementCase{"by node, two nodes", {{"node1", {0, 2}}, {"node2", {1, 3}}}, false},
        PlacementCase{"by node, three nodes",
                      {{"node1", {0, 3, 6}}, {"node2", {1, 4, 7}}, {"node3", {2, 5, 8}}},
                      false},
        PlacementCase{"round robin, uneven", {{"node1", {0, 2, 4}}, {"node2", {1, 3}}}, false},
        PlacementCase{"cyclic with the node's ranks listed",
                      {{"node1", {0, 2, 4}}, {"node2", {1, 3, 5}}},
                      true},
        PlacementCase{"block, a node whose ranks are not in order",
                      {{"node1", {1, 0}}, {"node2", {3, 2}}},
                      false},
        PlacementCase{"plane of two", {{"node1", {0, 1, 4, 5}}, {"node2", {2, 3, 6, 7}}}, false}),
    name_of<PlacementCase>);

TEST_F(PlacementTest, BlockPlacementNeedsNoHostPointer) {
    // A host name that cannot name a file leaves the pointer out; the computed master serves.
    fs::create_directories(fs::path(root_) / "rank4");
    EXPECT_THAT(placement::record_master(root_, 4, {"", ""}).error().text,
                HasSubstr("cannot name a file"));
    EXPECT_FALSE(fs::exists(fs::path(root_) / "masters"));
    be_rank(5, 1);
    EXPECT_EQ(placement::find_master(root_, {"", ""}, placement::computed_master()), 4);
    be_rank(6, 1);  // cyclic: its computed master 5 is none
    EXPECT_EQ(placement::find_master(root_, {"", ""}, placement::computed_master()), std::nullopt);
}

TEST_F(PlacementTest, RecordsAreWholeFilesNamingHostJobAndRank) {
    start_master(2, {"node2", "slurm:7.0"});
    const std::string expected = "host=node2\njob=slurm:7.0\nrank=2\nstarted=\nlauncher=\n";
    std::ifstream record(fs::path(root_) / "rank2" / "master");
    std::ifstream pointer(fs::path(root_) / "masters" / "node2");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), expected);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pointer), {}), expected);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : entry.path().extension());
        EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".tmp")));
    }
    // This agent's start and its launcher, by pid and start time, when known.
    start_master(3, {"node3", "", placement::ProcessId{40, 7}, placement::ProcessId{30, 5}});
    std::ifstream with_processes(fs::path(root_) / "rank3" / "master");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(with_processes), {}),
              "host=node3\njob=\nrank=3\nstarted=40@7\nlauncher=30@5\n");
    // A host name with a line break in it would make a record that reads as another.
    EXPECT_THAT(placement::record_master(root_, 2, {"a\nhost=b", ""}).error().text,
                HasSubstr("line break"));
}

TEST_F(PlacementTest, NeitherAnotherHostsNorAnotherJobsMasterIsTaken) {
    // Cyclic on two nodes: rank 3 (node2, local rank 1) computes rank 2, which is node1's
    // agent; node1's master is 0 and node2's is 1.
    be_rank(3, 1);
    start_master(2, {"node1", "job1"});  // an earlier job's master on node1
    EXPECT_EQ(placement::find_master(root_, {"node2", "job1"}, 2), std::nullopt);

    // An earlier job's master of this host and its pointer: not this job's.
    start_master(1, {"node2", "job0"});
    EXPECT_EQ(placement::find_master(root_, {"node2", "job1"}, 2), std::nullopt);

    // This job's master of node2 comes.
    start_master(1, {"node2", "job1"});
    EXPECT_EQ(placement::find_master(root_, {"node2", "job1"}, 2), 1);
}

TEST_F(PlacementTest, APointerLeftFromAnEarlierJobIsConfirmedByTheMastersOwnRecord) {
    // Without job ids: node2's pointer names rank 1, whose directory this job's agent of rank 1
    // (no master now) has made anew.
    start_master(1, {"node2", ""});
    fs::remove_all(fs::path(root_) / "rank1");
    fs::create_directories(fs::path(root_) / "rank1");
    EXPECT_EQ(placement::find_master(root_, {"node2", ""}, 2), std::nullopt);
    start_master(3, {"node2", ""});
    EXPECT_EQ(placement::find_master(root_, {"node2", ""}, 2), 3);
}

// Without a job id, the launcher tells one job from another: a master is taken only when the
// same process started both, and never one that ran before this agent's launcher started.
struct LauncherCase {
    const char* what;
    std::optional<placement::ProcessId> master;           // the master's own start
    std::optional<placement::ProcessId> master_launcher;  // as its record says
    std::optional<placement::ProcessId> launcher;         // this agent's
    std::string job;
    bool taken;
};

class LauncherTest : public PlacementTest, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherTest, DecidesWithoutAJobId) {
    const LauncherCase& c = GetParam();
    start_master(1, {"node2", c.job, c.master, c.master_launcher});
    const placement::Node node{"node2", c.job, placement::ProcessId{50, 900}, c.launcher};
    // Through the computed master's record, and through the host's pointer.
    EXPECT_EQ(placement::find_master(root_, node, 1),
              c.taken ? std::optional<std::int64_t>(1) : std::nullopt);
    EXPECT_EQ(placement::find_master(root_, node, 2),
              c.taken ? std::optional<std::int64_t>(1) : std::nullopt);
}

constexpr placement::ProcessId kMaster{41, 800};
constexpr placement::ProcessId kLauncher{40, 700};
constexpr placement::ProcessId kEarlierLauncher{39, 100};

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherTest,
    ::testing::Values(
        LauncherCase{"the same launcher", kMaster, kLauncher, kLauncher, "", true},
        LauncherCase{"another launcher", kMaster, kEarlierLauncher, kLauncher, "", false},
        LauncherCase{"a reused launcher pid", kMaster, placement::ProcessId{40, 100}, kLauncher, "",
                     false},
        LauncherCase{"a master older than this launcher", placement::ProcessId{41, 600},
                     std::nullopt, kLauncher, "", false},
        LauncherCase{"the masters launcher unknown", kMaster, std::nullopt, kLauncher, "", true},
        LauncherCase{"this agents launcher unknown", kMaster, kEarlierLauncher, std::nullopt, "",
                     true},
        LauncherCase{"job ids decide where there are some", kMaster, kEarlierLauncher, kLauncher,
                     "pmi:node1:4000", true}),
    name_of<LauncherCase>);

// The launcher is the parent of the session's leader: here a child that made a session of its
// own and started the process looked at.
TEST_F(PlacementTest, TheLauncherIsTheParentOfTheSessionsLeader) {
    const auto self = placement::read_process(::getpid());
    ASSERT_TRUE(self);
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        ::setsid();
        const pid_t member = ::fork();
        if (member == 0) {
            const auto launcher = placement::session_launcher(::getpid());
            const std::array<std::int64_t, 2> found{
                launcher ? launcher->pid : -1,
                launcher ? static_cast<std::int64_t>(launcher->started) : -1};
            [[maybe_unused]] auto written = ::write(report[1], found.data(), sizeof found);
            ::_exit(0);
        }
        ::waitpid(member, nullptr, 0);
        ::_exit(0);
    }
    ::close(report[1]);
    std::array<std::int64_t, 2> found{};
    EXPECT_EQ(::read(report[0], found.data(), sizeof found), static_cast<ssize_t>(sizeof found));
    ::close(report[0]);
    ::waitpid(leader, nullptr, 0);
    EXPECT_EQ(found[0], ::getpid());
    EXPECT_EQ(found[1], static_cast<std::int64_t>(self->id.started));
    EXPECT_EQ(placement::this_node().agent, self->id);
}

// A record is read without blocking and without following a link: a FIFO (whose plain open
// would wait for a writer for ever), a link to a good record, a directory are no record.
struct OddFileCase {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& good)> make;
    bool replaced;  // by the next record written (a directory is not)
};

class OddRecordTest : public PlacementTest, public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddRecordTest, IsNoRecordAndNeverBlocks) {
    start_master(1, {"node2", "j"});
    const fs::path good = fs::path(root_) / "good";
    fs::copy_file(fs::path(root_) / "rank1" / "master", good);
    const fs::path pointer = fs::path(root_) / "masters" / "node2";
    const fs::path record = fs::path(root_) / "rank1" / "master";
    for (const fs::path& at : {pointer, record}) {
        fs::remove(at);
        GetParam().make(at, good);
    }
    auto lookup = std::async(std::launch::async, [&] {
        return placement::find_master(root_, {"node2", "j"}, 2);
    });
    if (lookup.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Lets a reader that waits on a FIFO go, so that the test ends.
        for (const fs::path& at : {pointer, record}) {
            ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
        FAIL() << "the lookup blocked";
    }
    EXPECT_EQ(lookup.get(), std::nullopt);
    if (GetParam().replaced) {
        start_master(1, {"node2", "j"});
        EXPECT_EQ(placement::find_master(root_, {"node2", "j"}, 2), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OddRecordTest,
    ::testing::Values(
        OddFileCase{
            "fifo",
            [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
            true},
        OddFileCase{"link to a good record",
                    [](const fs::path& at, const fs::path& good) { fs::create_symlink(good, at); },
                    true},
        OddFileCase{"directory",
                    [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false}),
    name_of<OddFileCase>);

// A record that cannot be written (a full disk) is tried again until it is: each new reason is
// told, and so is the success.
TEST(MasterRecordRetry, TriesUntilWrittenAndTellsEachNewReason) {
    const std::vector<Result<void>> outcomes{
        Error{ENOSPC, "cannot write x: No space left on device (errno 28)"},
        Error{ENOSPC, "cannot write x: No space left on device (errno 28)"},
        Error{EDQUOT, "cannot write x: Disk quota exceeded (errno 122)"}, Result<void>{}};
    std::size_t tries = 0;
    std::vector<std::string> told;
    int pauses = 0;
    const bool written = placement::record_until_written(
        [&] { return outcomes.at(tries++); }, "cannot write x: No space left on device (errno 28)",
        [&](const std::string& text) { told.push_back(text); }, [&] { return ++pauses, true; });
    EXPECT_TRUE(written);
    EXPECT_EQ(tries, 4U);
    EXPECT_EQ(pauses, 4);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "This local master is still not recorded for its host: cannot write x: "
                        "Disk quota exceeded (errno 122)",
                        "This local master is recorded for its host now, at try 5"}));
}

TEST(MasterRecordRetry, StopsWhenAsked) {
    int tries = 0;
    int pauses = 0;
    EXPECT_FALSE(placement::record_until_written(
        [&]() -> Result<void> {
            return ++tries, Error{ENOSPC, "full"};
        },
        "full", [](const std::string&) { FAIL() << "nothing new to tell"; },
        [&] { return ++pauses < 3; }));
    EXPECT_EQ(tries, 2);
}

// A master that is up (its socket is there) but whose record is not: the waiting agent's report
// says so.
TEST_F(PlacementTest, ASocketWithoutARecordIsNamedWhenTheWaitEnds) {
    fs::create_directories(fs::path(root_) / "rank2");
    const std::string socket_path = root_ + "/rank2/server.sock";
    ASSERT_EQ(::mknod(socket_path.c_str(), S_IFSOCK | 0600, 0), 0);
    const auto result = placement::wait_for_master(
        root_, {"node2", "j"}, 2, std::chrono::seconds(0),
        [] { return std::chrono::steady_clock::time_point{}; }, [](milliseconds) {},
        [](const std::string&) { return true; });
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text,
                HasSubstr("rank 2's socket " + socket_path +
                          " exists, but no record of this host and job stands beside it"));
}

struct ComputedCase {
    const char* what;
    std::int64_t global;
    std::int64_t local;
    const char* gtids;
    std::int64_t expected;
};

class ComputedMasterTest : public PlacementTest,
                           public ::testing::WithParamInterface<ComputedCase> {};

TEST_P(ComputedMasterTest, TheLaunchersWordOrTheArithmetic) {
    be_rank(GetParam().global, GetParam().local, GetParam().gtids);
    EXPECT_EQ(placement::computed_master(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComputedMasterTest,
                         ::testing::Values(ComputedCase{"block", 13, 1, "", 12},
                                           ComputedCase{"cyclic without a list", 3, 1, "", 2},
                                           ComputedCase{"cyclic with the nodes ranks", 3, 1,
                                                        "1,3,5", 1},
                                           ComputedCase{"a list that disagrees", 3, 1, "1,4,5", 2},
                                           ComputedCase{"a list that is no list", 3, 1, "1,x", 2},
                                           ComputedCase{"a list too short", 3, 2, "1,3", 1}),
                         name_of<ComputedCase>);

TEST_F(PlacementTest, JobIdsFromEachLauncher) {
    EXPECT_EQ(placement::this_node().job, "");
    ::setenv("PMI_PORT", "node1:4000", 1);
    EXPECT_EQ(placement::this_node().job, "pmi:node1:4000");
    ::setenv("SLURM_JOB_ID", "7", 1);
    ::setenv("SLURM_STEP_ID", "0", 1);
    EXPECT_EQ(placement::this_node().job, "slurm:7.0");
    ::setenv("PMIX_NAMESPACE", "slurm.pmix.7.0", 1);
    EXPECT_EQ(placement::this_node().job, "pmix:slurm.pmix.7.0");
    EXPECT_FALSE(placement::this_node().host.empty());
}

// A clock that moves only when the wait pauses.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::vector<milliseconds> pauses;
    TimeSource::Clock clock() {
        return [this] { return now; };
    }
    TimeSource::Pause sleeper(std::function<void()> on_pause = {}) {
        return [this, on_pause](milliseconds pause) {
            pauses.push_back(pause);
            now += pause;
            if (on_pause) {
                on_pause();
            }
        };
    }
};

TEST_F(PlacementTest, TheWaitEndsAtTheBoundWithTheReason) {
    FakeTime time;
    int attempts = 0;
    const auto result = placement::wait_for_master(
        root_, {"node2", "j"}, 2, placement::MASTER_WAIT, time.clock(), time.sleeper(),
        [&](const std::string&) { return ++attempts, true; });
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text,
                HasSubstr("no local master of host node2 appeared within 120 s"));
    EXPECT_THAT(result.error().text, HasSubstr(root_ + "/masters/node2"));
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(time.pauses, std::vector<milliseconds>(120, std::chrono::seconds(1)));
}

TEST_F(PlacementTest, TheWaitEndsWhenTheMasterAppearsAndTakesTheConnection) {
    FakeTime time;
    std::vector<std::string> tried;
    const auto result = placement::wait_for_master(
        root_, {"node2", "j"}, 2, placement::MASTER_WAIT, time.clock(), time.sleeper([&] {
            if (time.pauses.size() == 3) {
                start_master(1, {"node2", "j"});
            }
        }),
        [&](const std::string& path) {
            tried.push_back(path);
            return tried.size() == 2;  // the first connection is refused
        });
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->rank, 1);
    EXPECT_EQ(tried, std::vector<std::string>(2, root_ + "/rank1/server.sock"));
    EXPECT_EQ(time.pauses.size(), 4u);
}

TEST_F(PlacementTest, AMasterThatNeverTakesTheConnectionIsNamed) {
    start_master(1, {"node2", "j"});
    FakeTime time;
    const auto result =
        placement::wait_for_master(root_, {"node2", "j"}, 2, std::chrono::seconds(5), time.clock(),
                                   time.sleeper(), [](const std::string&) { return false; });
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().text,
                HasSubstr("the local master of host node2 (rank 1) did not take a connection on " +
                          root_ + "/rank1/server.sock within 5 s"));
}

}  // namespace
