// SIGINT, SIGTERM and SIGUSR1 reach the handler on the waiting thread and never end the process;
// the mask before the waiter comes back after it.
#include "core/signal_waiter.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/param_names.h"

namespace {

constexpr std::chrono::seconds kBound{60};

bool blocked(int signal_number) {
    sigset_t current;
    sigemptyset(&current);
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, signal_number) == 1;
}

struct SignalCase {
    const char* what;
    int signal_number;
};

const SignalCase SIGNAL_CASES[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGUSR1", SIGUSR1}};

class SignalWaiterTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalWaiterTest, ASignalThatArrivesReachesTheHandler) {
    const int signal_number = GetParam().signal_number;
    std::promise<int> handled;
    auto got = handled.get_future();
    {
        SignalWaiter waiter([&handled](int number) { handled.set_value(number); });
        EXPECT_TRUE(blocked(signal_number));
        // To the process: only the waiting thread takes it, every other thread blocks it.
        ASSERT_EQ(::kill(::getpid(), signal_number), 0);
        ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(got.get(), signal_number);
    }
    EXPECT_FALSE(blocked(signal_number));
}

INSTANTIATE_TEST_SUITE_P(Table, SignalWaiterTest, ::testing::ValuesIn(SIGNAL_CASES),
                         name_of<SignalCase>);

TEST(SignalWaiter, AHandlerThatThrowsLeavesTheWaiterRunning) {
    std::mutex mutex;
    std::vector<int> seen;
    std::promise<void> second;
    auto done = second.get_future();
    {
        SignalWaiter waiter([&](int number) {
            std::lock_guard lock(mutex);
            seen.push_back(number);
            if (seen.size() == 1) {
                throw std::runtime_error("the handler failed");
            }
            second.set_value();
        });
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        // The first may still be pending when the second is sent: both are sent only once the
        // first has been seen, so that the two are not merged into one.
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (!seen.empty()) {
                    break;
                }
            }
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
}

TEST(SignalWaiter, RestoresTheMaskItFound) {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigaddset(&usr2, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
    {
        SignalWaiter waiter([](int) {});
        EXPECT_TRUE(blocked(SIGTERM));
    }
    EXPECT_TRUE(blocked(SIGUSR2));
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr), 0);
}

}  // namespace
