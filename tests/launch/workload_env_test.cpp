/*
 * Checks the environment built for the workload from the agent's entries, the root layout, the
 * rank variables and the command line settings. The tests turn the resulting list into a map and
 * look up single names. Those that build an environment use a fixture that resets the shared
 * CommandLine state; the library path rule and the runtime probe are tested directly.
 */
#include "launch/workload_env.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/command_line.h"
#include "support/rank_environment.h"

namespace {

// Splits at the first '=', so values may contain more of them. For a repeated name the last entry
// wins, so duplicates do not show here.
std::map<std::string, std::string> as_map(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> result;
    for (const auto& e : entries) {
        auto eq = e.find('=');
        result[e.substr(0, eq)] = e.substr(eq + 1);
    }
    return result;
}

class WorkloadEnvTest : public ::testing::Test {
  protected:
    // CommandLine's settings are static: reset on both sides, so that no test sees another's
    // values.
    void SetUp() override { CommandLine::reset(); }
    void TearDown() override { CommandLine::reset(); }

    test_support::RankEnvironment rank_env_;
};

TEST(WorkloadLibraryPath, DropsBlanksThenTheFirstEntry) {
    // Blank entries go first, then the first one left: ":/p1: :/p2" becomes /p1 and /p2, and then
    // "/p2". A single entry leaves an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/p1", ""},
        {"/p1:/p2:/p3", "/p2:/p3"},
        {":/p1: :/p2", "/p2"},
        {" /p1 : /p2 :/p3 ", "/p2:/p3"},
        {"::", ""},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(workload_library_path(value), expected) << value;
    }
}

TEST_F(WorkloadEnvTest, PreloadListKeepsTheAgentsValueFirst) {
    struct Case {
        // Without a value there is no LD_PRELOAD entry at all; the result is the same as for an
        // empty one, a list starting with ':'.
        std::optional<std::string> agent_preload;
        // When false, the root's libstdc++.so is listed ahead of libostrel.so.
        bool runtime_loads;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, ":/r/libostrel.so"},
        {"", true, ":/r/libostrel.so"},
        {"/a.so", true, "/a.so:/r/libostrel.so"},
        {std::nullopt, false, ":/r/libstdc++.so:/r/libostrel.so"},
        {"/a.so", false, "/a.so:/r/libstdc++.so:/r/libostrel.so"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env{"HOME=/root"};
        if (c.agent_preload) {
            env.push_back("LD_PRELOAD=" + *c.agent_preload);
        }
        auto result = as_map(workload_environment(RootLayout("/r"), env, c.runtime_loads));
        EXPECT_EQ(result["LD_PRELOAD"], c.expected);
        EXPECT_EQ(result["HOME"], "/root");
    }
}

TEST_F(WorkloadEnvTest, SettingsForThePreloadLibrary) {
    // The directory's number is the global rank less the local rank: 13 - 1 = 12, hence /r/rank12.
    rank_env_.global_rank("13");
    rank_env_.local_rank("1");
    // The leading zero shows that the text is passed on as given, not converted to a number.
    CommandLine::deadlock_interval = "010";
    auto result = as_map(workload_environment(RootLayout("/r"), {"ROOT_DIR=/old"}, true));
    EXPECT_EQ(result["ROOT_DIR"], "/r/rank12");
    EXPECT_EQ(result["DYLD_INSERT_LIBRARIES"], "/dev/null");
    EXPECT_EQ(result["DEADLOCK_INTERVAL"], "010");

    CommandLine::deadlock_interval.reset();
    result = as_map(workload_environment(RootLayout("/r"), {}, true));
    // Counted before the lookup, because operator[] would itself create a missing entry with the
    // expected empty value.
    EXPECT_EQ(result.count("DEADLOCK_INTERVAL"), 1U);
    EXPECT_EQ(result["DEADLOCK_INTERVAL"], "");
}

TEST_F(WorkloadEnvTest, AbsentLocalRankCountsAsZero) {
    rank_env_.global_rank("7");
    // A root of "/" must not give a doubled slash: "/rank7".
    auto result = as_map(workload_environment(RootLayout("/"), {}, true));
    EXPECT_EQ(result["ROOT_DIR"], "/rank7");
}

TEST_F(WorkloadEnvTest, LibraryPathPresentOnlyWhenTheAgentHasOne) {
    EXPECT_EQ(as_map(workload_environment(RootLayout("/r"), {}, true)).count("LD_LIBRARY_PATH"),
              0U);
    // An empty value counts as absent, whereas "/p1" below keeps the variable, though dropping its
    // only entry leaves the value empty.
    EXPECT_EQ(as_map(workload_environment(RootLayout("/r"), {"LD_LIBRARY_PATH="}, true))
                  .count("LD_LIBRARY_PATH"),
              0U);
    auto one = as_map(workload_environment(RootLayout("/r"), {"LD_LIBRARY_PATH=/p1"}, true));
    ASSERT_EQ(one.count("LD_LIBRARY_PATH"), 1U);
    EXPECT_EQ(one["LD_LIBRARY_PATH"], "");
}

TEST(RuntimeProbe, TheSystemRuntimeLoads) {
    EXPECT_TRUE(probe_runtime_library());
}

}  // namespace
