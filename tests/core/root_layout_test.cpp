// The paths below the root, spelled out here as the node's other agents, the launchers and the
// users find them.
#include "core/root_layout.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/param_names.h"

namespace {

// One row: path is applied to a RootLayout built from root, and the resulting string must equal
// expected character for character. The relative root "here" with kSocket3 must give
// "here/rank3/server.sock", so a relative root stays relative.
struct LayoutCase {
    const char* what;
    const char* root;
    std::function<std::string(const RootLayout&)> path;
    const char* expected;
};

class RootLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RootLayoutTest, NamesThePath) {
    const auto& c = GetParam();
    EXPECT_EQ(c.path(RootLayout(c.root)), c.expected);
}

// The lambdas bring methods with and without arguments to the one signature that LayoutCase::path
// takes. Ranks 7 and 3 and the host name are fixed here, so the expected strings in the table have
// to change along with them.
const auto kPrefix = [](const RootLayout& l) { return l.prefix(); };
const auto kServer = [](const RootLayout& l) { return l.lldb_server(); };
const auto kPreload = [](const RootLayout& l) { return l.preload_library(); };
const auto kRuntime = [](const RootLayout& l) { return l.runtime_library(); };
const auto kTls = [](const RootLayout& l) { return l.tls_directory(); };
const auto kRank7 = [](const RootLayout& l) { return l.rank_directory(7); };
const auto kLog7 = [](const RootLayout& l) { return l.log_file(7); };
const auto kSocket3 = [](const RootLayout& l) { return l.socket(3); };
const auto kRecord3 = [](const RootLayout& l) { return l.master_record(3); };
const auto kMasters = [](const RootLayout& l) { return l.masters_directory(); };
const auto kPointer = [](const RootLayout& l) { return l.host_pointer("node-a.example"); };

// Rows with root "/" catch a doubled separator: plain joining with a slash would give "//rank7"
// where "/rank7" is due. The final slash belongs to the result for the prefix and the TLS
// directory, while the rank and masters directories come without one.
INSTANTIATE_TEST_SUITE_P(
    Paths, RootLayoutTest,
    ::testing::ValuesIn(std::vector<LayoutCase>{
        {"prefix", "/opt/agent", kPrefix, "/opt/agent/"},
        {"lldb-server", "/opt/agent", kServer, "/opt/agent/lldb-server"},
        {"preload library", "/opt/agent", kPreload, "/opt/agent/libostrel.so"},
        {"runtime library", "/opt/agent", kRuntime, "/opt/agent/libstdc++.so"},
        {"TLS directory with a final slash", "/opt/agent", kTls, "/opt/agent/vantrel/"},
        {"rank directory", "/opt/agent", kRank7, "/opt/agent/rank7"},
        {"log", "/opt/agent", kLog7, "/opt/agent/rank7/agent.log"},
        {"socket", "/opt/agent", kSocket3, "/opt/agent/rank3/server.sock"},
        {"master record", "/opt/agent", kRecord3, "/opt/agent/rank3/master"},
        {"masters directory", "/opt/agent", kMasters, "/opt/agent/masters"},
        {"host pointer", "/opt/agent", kPointer, "/opt/agent/masters/node-a.example"},
        {"relative root", "here", kSocket3, "here/rank3/server.sock"},
        {"root slash prefix", "/", kPrefix, "/"},
        {"root slash lldb-server", "/", kServer, "/lldb-server"},
        {"root slash TLS directory", "/", kTls, "/vantrel/"},
        {"root slash rank directory", "/", kRank7, "/rank7"},
        {"root slash log", "/", kLog7, "/rank7/agent.log"},
        {"root slash socket", "/", kSocket3, "/rank3/server.sock"},
        {"root slash master record", "/", kRecord3, "/rank3/master"},
        {"root slash host pointer", "/", kPointer, "/masters/node-a.example"},
    }),
    name_of<LayoutCase>);

// root() hands back the constructor's text with no slash added, unlike prefix(), which turns
// "/opt/agent" into "/opt/agent/". For "/" the two are the same.
TEST(RootLayout, KeepsTheRootAsGiven) {
    EXPECT_EQ(RootLayout("/opt/agent").root(), "/opt/agent");
    EXPECT_EQ(RootLayout("/").root(), "/");
}

}  // namespace
