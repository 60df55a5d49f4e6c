// A started child ends with the thread that started it, and gets the descriptor limit it is
// given; a program that cannot be run is an error of the start.
#include "launch/child_process.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace {

std::unique_ptr<ChildProcess> start_or_fail(const std::vector<std::string>& argv,
                                            std::optional<rlimit> limit = std::nullopt) {
    auto started = ChildProcess::start(argv, {"PATH=/usr/bin:/bin"}, limit);
    if (auto* error = std::get_if<ChildProcess::StartError>(&started)) {
        ADD_FAILURE() << error->text;
        return nullptr;
    }
    return std::move(std::get<0>(started));
}

// The kernel sends the parent-death signal when the starting *thread* ends: a child started
// from a thread that ends before it is killed with it. (The agent starts lldb-server from its
// main thread, which lives as long as the process.)
TEST(ChildProcess, EndsWhenTheThreadThatStartedItEnds) {
    std::unique_ptr<ChildProcess> child;
    std::thread([&] { child = start_or_fail({"/bin/sleep", "600"}); }).join();
    ASSERT_TRUE(child);
    child->wait_until_ended();
    ASSERT_TRUE(child->try_collect());
    EXPECT_EQ(child->ending(), "signal 9 (SIGKILL)");
}

TEST(ChildProcess, RunsWhileItsStartingThreadLives) {
    auto child = start_or_fail({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(child);
    child->wait_until_ended();
    ASSERT_TRUE(child->try_collect());
    EXPECT_EQ(child->ending(), "exit status 3");
}

TEST(ChildProcess, GetsTheDescriptorLimitItIsGiven) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 77);
    auto child = start_or_fail({"/bin/sh", "-c", "test \"$(ulimit -n)\" = 77"}, limit);
    ASSERT_TRUE(child);
    child->wait_until_ended();
    ASSERT_TRUE(child->try_collect());
    EXPECT_EQ(child->ending(), "exit status 0");
}

TEST(ChildProcess, AProgramThatCannotRunIsAStartError) {
    auto started = ChildProcess::start({"/nonexistent/program"}, {});
    ASSERT_TRUE(std::holds_alternative<ChildProcess::StartError>(started));
    const auto& error = std::get<ChildProcess::StartError>(started);
    EXPECT_EQ(error.error_number, ENOENT);
    EXPECT_EQ(error.text, "[Errno 2] No such file or directory: '/nonexistent/program'");
}

}  // namespace
