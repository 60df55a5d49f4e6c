// A started child ends with the thread that started it, and gets the descriptor limit it is
// given; a program that cannot be run is an error of the start.
#include "launch/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/descriptors.h"
#include "support/param_names.h"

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

TEST(ChildProcess, AProgramThatCannotRunIsAStartError) {
    auto started = ChildProcess::start({"/nonexistent/program"}, {});
    ASSERT_FALSE(started.ok());
    const Error& error = started.error();
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.text, "[Errno 2] No such file or directory: '/nonexistent/program'");
}

// Reaping: a running child is neither ended nor collected; once killed it is collected exactly
// once, and kill() after that reaches nothing.
TEST(ChildProcess, IsCollectedOnceItHasEnded) {
    auto child = start_or_fail({"/bin/sleep", "600"});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->has_ended());
    EXPECT_FALSE(child->try_collect());
    EXPECT_FALSE(child->collected());
    EXPECT_EQ(child->ending(), "");
    child->kill();
    child->wait_until_ended();
    EXPECT_TRUE(child->has_ended());
    ASSERT_TRUE(child->try_collect());
    EXPECT_TRUE(child->collected());
    EXPECT_EQ(child->ending(), "signal 9 (SIGKILL)");
    child->kill();
    EXPECT_TRUE(child->try_collect());
}

// Destroying a child that was never collected kills it and collects it: no zombie is left.
TEST(ChildProcess, DestroyingAnUncollectedChildLeavesNoZombie) {
    auto child = start_or_fail({"/bin/sleep", "600"});
    ASSERT_TRUE(child);
    const int pidfd = open_pidfd(child->pid());
    ASSERT_GE(pidfd, 0);
    child.reset();
    EXPECT_TRUE(ends_within(pidfd, std::chrono::seconds(0)));
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::close(pidfd);
}

// Reads the child's pipes to their end and waits for it, against a deadline far away that only a
// fault reaches.
void communicate_to_end(ChildProcess& child, std::string& out, std::string& err) {
    const int deadline = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(deadline, 0);
    itimerspec setting{};
    setting.it_value.tv_sec = 600;
    ASSERT_EQ(::timerfd_settime(deadline, 0, &setting, nullptr), 0);
    EXPECT_TRUE(child.communicate(deadline, out, err));
    ::close(deadline);
}

TEST(ChildProcess, CommunicateReadsBothPipesToTheirEndAndWaitsForTheChild) {
    auto child = start_or_fail({"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 4"});
    ASSERT_TRUE(child);
    std::string out;
    std::string err;
    communicate_to_end(*child, out, err);
    EXPECT_EQ(out, "out\nmore\n");
    EXPECT_EQ(err, "err\n");
    EXPECT_TRUE(child->has_ended());
    ASSERT_TRUE(child->try_collect());
    EXPECT_EQ(child->ending(), "exit status 4");
}

TEST(ChildProcess, CommunicateStopsAtADeadlineThatHasPassed) {
    auto child = start_or_fail({"/bin/sleep", "600"});
    ASSERT_TRUE(child);
    const int passed = ::eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(passed, 0);
    std::string out;
    std::string err;
    EXPECT_FALSE(child->communicate(passed, out, err));
    ::close(passed);
    EXPECT_FALSE(child->has_ended());
}

// Close-on-exec or not, nothing of this process but the three standard descriptors reaches the
// child: not a descriptor opened without O_CLOEXEC, not the pipes' other ends, not the error pipe.
TEST(ChildProcess, GetsExactlyTheThreeStandardDescriptors) {
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    auto child = start_or_fail({"/bin/sh", "-c", "ls /proc/$$/fd"});
    ::close(inheritable);
    ASSERT_TRUE(child);
    std::string out;
    std::string err;
    communicate_to_end(*child, out, err);
    EXPECT_EQ(out, "0\n1\n2\n");
    EXPECT_EQ(err, "");
}

TEST(ChildProcess, TheParentsEndsOfThePipesAreCloseOnExec) {
    auto child = start_or_fail({"/bin/sleep", "600"});
    ASSERT_TRUE(child);
    const UniqueFd out = child->take_stdout();
    const UniqueFd err = child->take_stderr();
    ASSERT_TRUE(out);
    ASSERT_TRUE(err);
    EXPECT_NE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(err.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Each way a start fails is an error with the errno value and the text the rank's report shows.
struct StartFailure {
    const char* what;
    std::string path;
    int code;
};

class ChildProcessStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ChildProcessStartFailure, IsAnErrorNamingThePath) {
    const StartFailure& c = GetParam();
    const std::size_t before = open_descriptor_count();
    {
        auto started = ChildProcess::start({c.path}, {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().code, c.code);
        EXPECT_EQ(started.error().text, "[Errno " + std::to_string(c.code) + "] " +
                                            std::strerror(c.code) + ": '" + c.path + "'");
    }
    // The pipes of a failed start are all closed.
    EXPECT_EQ(open_descriptor_count(), before);
}

const StartFailure START_FAILURES[] = {
    {"missing", "/nonexistent/program", ENOENT},
    {"not a regular file", "/dev/null", EACCES},
    {"a directory", "/", EACCES},
};

INSTANTIATE_TEST_SUITE_P(Table, ChildProcessStartFailure, ::testing::ValuesIn(START_FAILURES),
                         name_of<StartFailure>);

}  // namespace
