// The development back end's view of nodes: which node a rank is on (the address its report
// was posted from), the grouping by node, and the host in each rank's attach command.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "live_state.h"

namespace {

using live_state::Json;

// Builds the body of one report for the task "job", with an entry for each pair of rank and port.
// The pid is made from the rank, 102 for rank 2, so that entries differ; every entry has the same
// status and an empty message. One call stands for one post, so ranks on different nodes need
// separate calls.
Json rank_info(std::vector<std::pair<int, int>> rank_ports) {
    Json list = Json::array();
    for (const auto& [rank, port] : rank_ports) {
        list.push_back(
            Json{{"port", port}, {"rank", rank}, {"pid", 100 + rank}, {"status", 1}, {"msg", ""}});
    }
    return Json{{"task_name", "job"}, {"rank_info_list", list}};
}

struct HostCase {
    const char* node;
    const char* attach_host;
};

class NodeAttachHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(NodeAttachHost, IsTheNodesAddressUnlessTheNodeIsThisMachine) {
    EXPECT_EQ(live_state::node_attach_host(GetParam().node, "backend.example"),
              GetParam().attach_host);
}

INSTANTIATE_TEST_SUITE_P(Peers, NodeAttachHost,
                         ::testing::Values(HostCase{"192.0.2.11", "192.0.2.11"},
                                           HostCase{"::ffff:192.0.2.12", "192.0.2.12"},
                                           HostCase{"2001:db8::5", "2001:db8::5"},
                                           HostCase{"127.0.0.1", "backend.example"},
                                           HostCase{"127.0.1.1", "backend.example"},
                                           HostCase{"::ffff:127.0.0.1", "backend.example"},
                                           HostCase{"::1", "backend.example"},
                                           HostCase{"", "backend.example"}));

TEST(NodeAddress, DropsOnlyTheMappedPrefixOfAnIpv4Peer) {
    EXPECT_EQ(live_state::node_address("::ffff:192.0.2.11"), "192.0.2.11");
    EXPECT_EQ(live_state::node_address("192.0.2.11"), "192.0.2.11");
    EXPECT_EQ(live_state::node_address("::ffff:c000:20b"), "::ffff:c000:20b");
    EXPECT_EQ(live_state::node_address("2001:db8::1"), "2001:db8::1");
}

TEST(LiveStateNodes, RanksAreGroupedByTheNodeThatPostedThemAndAttachThroughIt) {
    live_state::State state;
    // Reports arrive in any order; a node's ranks come from its own local master.
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{2, 10000}}), 1, "192.0.2.12");
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{0, 10000}, {1, 10040}}), 2, "192.0.2.11");
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{3, 10040}}), 3, "::ffff:192.0.2.12");

    // The argument is the page's host, which no attach command here may use, as every node has an
    // address that other machines can reach.
    const Json task = state.to_json("login.example")["tasks"][0];
    std::vector<std::string> attach;
    std::vector<Json> nodes;
    for (const auto& rank : task["ranks"]) {
        attach.push_back(rank["attach"].get<std::string>());
        nodes.push_back(rank["node"]);
    }
    // The order is by rank, not by arrival: rank 2 was reported first and comes third. Ranks 0 and
    // 2 both use port 10000, so the host is all that tells their commands apart.
    EXPECT_EQ(attach, (std::vector<std::string>{"lldb -o \"gdb-remote 192.0.2.11:10000\"",
                                                "lldb -o \"gdb-remote 192.0.2.11:10040\"",
                                                "lldb -o \"gdb-remote 192.0.2.12:10000\"",
                                                "lldb -o \"gdb-remote 192.0.2.12:10040\""}));
    EXPECT_EQ(nodes, (std::vector<Json>{"192.0.2.11", "192.0.2.11", "192.0.2.12", "192.0.2.12"}));
    EXPECT_EQ(task["nodes"], Json::parse(R"([
        {"address": "192.0.2.11", "attach_host": "192.0.2.11", "ranks": [0, 1]},
        {"address": "192.0.2.12", "attach_host": "192.0.2.12", "ranks": [2, 3]}])"));
}

TEST(LiveStateNodes, ALocalNodeAttachesThroughThePageHostAndARankFollowsItsLatestReport) {
    live_state::State state;
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{0, 10000}}), 1, "127.0.0.1");
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{1, 10040}}), 2, "");
    // Rank 1 reports a second time from another node. The later report replaces the earlier one,
    // so its attach command uses 192.0.2.13.
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{1, 10040}}), 3, "192.0.2.13");

    const Json task = state.to_json("login.example")["tasks"][0];
    EXPECT_EQ(task["ranks"][0]["attach"], "lldb -o \"gdb-remote login.example:10000\"");
    EXPECT_EQ(task["ranks"][0]["node"], "127.0.0.1");
    EXPECT_EQ(task["ranks"][1]["attach"], "lldb -o \"gdb-remote 192.0.2.13:10040\"");
    // Rank 1 has left the group without an address that its first report put it in, and that group
    // must not remain as a third, empty node.
    EXPECT_EQ(task["nodes"].size(), 2U);
    EXPECT_EQ(task["nodes"][0]["attach_host"], "login.example");
}

TEST(LiveStateNodes, RanksWithoutAKnownNodeFormOneGroupWithoutAnAddress) {
    live_state::State state;
    // Without the peer argument the node is unknown: it shows as null, and the attach commands
    // fall back on the page's host.
    state.ingest(live_state::RANK_INFO_PATH, rank_info({{0, 10000}, {1, 10040}}), 1);

    const Json task = state.to_json("127.0.0.1")["tasks"][0];
    EXPECT_TRUE(task["ranks"][0]["node"].is_null());
    EXPECT_EQ(task["nodes"], Json::parse(R"([
        {"address": null, "attach_host": "127.0.0.1", "ranks": [0, 1]}])"));
    EXPECT_EQ(task["ranks"][1]["attach"], "lldb -o \"gdb-remote 127.0.0.1:10040\"");
}

}  // namespace
