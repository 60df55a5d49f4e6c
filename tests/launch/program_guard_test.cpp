// The program's guard: what carries its mark ends when the owner dies, whether the owner alone is
// killed or its whole process group, and from before the child that starts the program exists;
// a released guard ends nothing.
#include "launch/program_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "launch/child_process.h"
#include "support/param_names.h"

namespace {

const std::vector<std::string> kEnvironment{"PATH=/usr/bin:/bin"};

// A started guard; one that cannot start fails the test with its reason.
std::unique_ptr<ProgramGuard> start_guard() {
    auto started = ProgramGuard::start();
    if (!started) {
        throw std::runtime_error("the guard did not start: " + started.error().text);
    }
    return std::move(*started);
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A bound that only a fault reaches.
bool ends_within(int pidfd, std::chrono::seconds limit) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count() * 1000)) == 1;
}

// Starts `sh` with the environment, which starts a program in a session (and so a process group)
// of its own, as lldb-server does; returns the child and the program's pid.
std::pair<std::unique_ptr<ChildProcess>, pid_t> start_server_with_program(
    const std::vector<std::string>& environment) {
    auto started = ChildProcess::start({"/bin/sh", "-c", "setsid sleep 600 & wait"}, environment);
    if (!started) {
        return {nullptr, 0};
    }
    auto child = std::move(*started);
    const std::string children = "/proc/" + std::to_string(child->pid()) + "/task/" +
                                 std::to_string(child->pid()) + "/children";
    pid_t program = 0;
    while (program == 0) {
        std::ifstream(children) >> program;
    }
    return {std::move(child), program};
}

struct KillCase {
    const char* what;
    bool whole_group;  // SIGKILL to the owner's process group, else to the owner alone
};

class KilledOwnerTest : public ::testing::TestWithParam<KillCase> {};

// The owner (the agent) starts the guard, then the child (lldb-server), which starts the program,
// and is killed at once: nothing of it guards the program but the keeper started before.
TEST_P(KilledOwnerTest, TheChildAndTheProgramItStartedEnd) {
    std::array<int, 2> report{};
    ASSERT_EQ(::pipe2(report.data(), O_CLOEXEC), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        ::setpgid(0, 0);
        auto guard = start_guard();
        auto [child, program] = start_server_with_program(guard->marked(kEnvironment));
        if (!child) {
            ::_exit(1);
        }
        const std::array<pid_t, 3> pids{child->pid(), program, guard->keeper_pid()};
        [[maybe_unused]] auto written = ::write(report[1], pids.data(), sizeof pids);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    std::array<pid_t, 3> pids{};
    ASSERT_EQ(::read(report[0], pids.data(), sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::close(report[0]);
    const int server = open_pidfd(pids[0]);
    const int program = open_pidfd(pids[1]);
    const int keeper = open_pidfd(pids[2]);
    ASSERT_GE(server, 0);
    ASSERT_GE(program, 0);
    ASSERT_GE(keeper, 0);
    EXPECT_NE(::getpgid(pids[2]), owner) << "the keeper is in a process group of its own";
    ASSERT_FALSE(ends_within(program, std::chrono::seconds(0)));

    ASSERT_EQ(::kill(GetParam().whole_group ? -owner : owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    EXPECT_TRUE(ends_within(server, std::chrono::seconds(60)));
    EXPECT_TRUE(ends_within(program, std::chrono::seconds(60)));
    EXPECT_TRUE(ends_within(keeper, std::chrono::seconds(60)));
    ::close(server);
    ::close(program);
    ::close(keeper);
}

INSTANTIATE_TEST_SUITE_P(Guard, KilledOwnerTest,
                         ::testing::Values(KillCase{"owner alone", false},
                                           KillCase{"owner's process group", true}),
                         name_of<KillCase>);

// Destroying the guard ends what carries its mark exactly, and nothing else: not a process whose
// entry of the same name holds another value, not one without it.
TEST(ProgramGuard, DestroyedItEndsExactlyWhatCarriesItsMark) {
    auto guard = start_guard();
    auto [marked, marked_program] = start_server_with_program(guard->marked(kEnvironment));
    ASSERT_TRUE(marked);
    auto other_value = kEnvironment;
    other_value.push_back(guard->mark() + "0");
    auto [other, other_program] = start_server_with_program(other_value);
    ASSERT_TRUE(other);
    const int marked_fd = open_pidfd(marked_program);
    const int other_fd = open_pidfd(other_program);

    guard.reset();
    EXPECT_TRUE(ends_within(marked_fd, std::chrono::seconds(0)));
    EXPECT_TRUE(marked->has_ended());
    EXPECT_FALSE(ends_within(other_fd, std::chrono::seconds(0)));
    EXPECT_FALSE(other->has_ended());
    ::kill(other_program, SIGKILL);
    ::close(marked_fd);
    ::close(other_fd);
}

TEST(ProgramGuard, ReleasedItEndsNothing) {
    auto guard = start_guard();
    auto [child, program] = start_server_with_program(guard->marked(kEnvironment));
    ASSERT_TRUE(child);
    const int program_fd = open_pidfd(program);
    const pid_t keeper = guard->keeper_pid();
    guard->release();
    EXPECT_EQ(guard->keeper_pid(), -1);
    EXPECT_NE(::kill(keeper, 0), 0) << "the keeper is collected";
    guard.reset();
    EXPECT_FALSE(ends_within(program_fd, std::chrono::seconds(0)));
    EXPECT_FALSE(child->has_ended());
    ::kill(program, SIGKILL);
    ::close(program_fd);
}

TEST(ProgramGuard, TheMarkReplacesAnEntryOfItsName) {
    auto guard = start_guard();
    const std::string name = std::string(ProgramGuard::VARIABLE) + "=";
    ASSERT_TRUE(guard->mark().starts_with(name));
    EXPECT_GT(guard->mark().size(), name.size() + 16);
    const auto environment = guard->marked({"A=1", name + "old", "B=2"});
    EXPECT_EQ(environment, (std::vector<std::string>{"A=1", "B=2", guard->mark()}));
    EXPECT_NE(start_guard()->mark(), guard->mark());
}

}  // namespace
