// The lookup of a node's local master on a temporary root, for the placements that launchers
// offer, and the bounded wait for it on an injected clock.
#include "core/placement.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/param_names.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

namespace {

constexpr const char* kVariables[] = {"OMPI_COMM_WORLD_LOCAL_RANK",
                                      "MPI_LOCALRANKID",
                                      "SLURM_LOCALID",
                                      "OMPI_COMM_WORLD_RANK",
                                      "MPI_RANKID",
                                      "SLURM_PROCID",
                                      "PMI_RANK",
                                      "SLURM_GTIDS",
                                      "PMIX_NAMESPACE",
                                      "OMPI_MCA_ess_base_jobid",
                                      "SLURM_JOB_ID",
                                      "SLURM_STEP_ID",
                                      "PMI_PORT"};

class PlacementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
    }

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
        const fs::path dir = placement::rank_directory(root_, rank);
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
    EXPECT_FALSE(fs::exists(fs::path(root_) / placement::MASTERS_DIR));
    be_rank(5, 1);
    EXPECT_EQ(placement::find_master(root_, {"", ""}, placement::computed_master()), 4);
    be_rank(6, 1);  // cyclic: its computed master 5 is none
    EXPECT_EQ(placement::find_master(root_, {"", ""}, placement::computed_master()), std::nullopt);
}

TEST_F(PlacementTest, RecordsAreWholeFilesNamingHostJobAndRank) {
    start_master(2, {"node2", "slurm:7.0"});
    const std::string expected = "host=node2\njob=slurm:7.0\nrank=2\n";
    std::ifstream record(fs::path(root_) / "rank2" / placement::MASTER_RECORD);
    std::ifstream pointer(fs::path(root_) / placement::MASTERS_DIR / "node2");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}), expected);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pointer), {}), expected);
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : entry.path().extension());
        EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".tmp")));
    }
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
    placement::Clock clock() {
        return [this] { return now; };
    }
    placement::Sleeper sleeper(std::function<void()> on_pause = {}) {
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
