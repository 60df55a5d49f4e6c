// A started child ends with the thread that started it, and gets the descriptor limit it is
// given; a program that cannot be run is an error of the start.
#include "launch/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

std::unique_ptr<ChildProcess> start_or_fail(const std::vector<std::string>& argv,
                                            std::optional<rlimit> limit = std::nullopt) {
    auto started = ChildProcess::start(argv, {"PATH=/usr/bin:/bin"}, limit);
    if (!started) {
        ADD_FAILURE() << started.error().text;
        return nullptr;
    }
    return std::move(*started);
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

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool ends_within(int pidfd, std::chrono::seconds limit) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count() * 1000)) == 1;
}

// An owner killed outright (kill -9 of the agent): its child dies with it, and the keeper ends
// what the child had started, which a killed lldb-server would leave running.
TEST(ChildProcess, AKeeperEndsTheChildAndWhatItStartedWhenTheOwnerIsKilled) {
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        auto started =
            ChildProcess::start({"/bin/sh", "-c", "sleep 600 & wait"}, {"PATH=/usr/bin:/bin"});
        auto* child = started.ok() ? &*started : nullptr;
        if (child == nullptr) {
            ::_exit(1);
        }
        const std::string children = "/proc/" + std::to_string((*child)->pid()) + "/task/" +
                                     std::to_string((*child)->pid()) + "/children";
        pid_t program = 0;
        while (program == 0) {
            std::ifstream(children) >> program;
        }
        (*child)->guard_descendants();
        const std::array<pid_t, 2> pids{(*child)->pid(), program};
        [[maybe_unused]] auto written = ::write(report[1], pids.data(), sizeof pids);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::array<pid_t, 2> pids{};
    ASSERT_EQ(::read(report[0], pids.data(), sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(report[0]);
    const int server = open_pidfd(pids[0]);
    const int program = open_pidfd(pids[1]);
    ASSERT_GE(server, 0);
    ASSERT_GE(program, 0);
    ASSERT_FALSE(ends_within(program, std::chrono::seconds(0)));

    ::kill(owner, SIGKILL);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    EXPECT_TRUE(ends_within(server, std::chrono::seconds(20)));
    EXPECT_TRUE(ends_within(program, std::chrono::seconds(20)));
    ::close(server);
    ::close(program);
}

TEST(ChildProcess, AProgramThatCannotRunIsAStartError) {
    auto started = ChildProcess::start({"/nonexistent/program"}, {});
    ASSERT_FALSE(started.ok());
    const Error& error = started.error();
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.text, "[Errno 2] No such file or directory: '/nonexistent/program'");
}

}  // namespace
