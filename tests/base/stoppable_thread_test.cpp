// A stoppable thread stops when its owner goes, and what its body throws ends the thread, not the
// process: the owner's report gets it as an Error.
#include "base/stoppable_thread.h"

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/param_names.h"

namespace {

// Generous: a loaded machine may take long to schedule the thread; a fault hangs until then.
constexpr std::chrono::seconds kBound{60};

// Blocks with no time limit until the stop descriptor has something to report, so a test body that
// uses it ends when its owner asks it to and not by a timeout.
void wait_for_stop(int stop_fd) {
    pollfd fd{stop_fd, POLLIN, 0};
    // A signal can interrupt poll with EINTR, which is no stop request, so the wait begins again.
    // Any other outcome, a different error included, ends the loop.
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

TEST(StoppableThread, StopsAtOnceWhenItsOwnerGoes) {
    std::promise<int> started;
    // Declared outside the inner block so that it outlives the thread that writes it; atomic
    // because the test reads it while that thread may still run.
    std::atomic<bool> returned{false};
    {
        StoppableThread thread(
            "waiter",
            [&](int stop_fd) {
                // Handing over the descriptor before waiting tells the test that the body is
                // running, so the later checks do not race with thread start.
                started.set_value(stop_fd);
                wait_for_stop(stop_fd);
                returned = true;
            },
            [](const Error& error) { ADD_FAILURE() << error.text; });
        auto stop_fd = started.get_future();
        ASSERT_EQ(stop_fd.wait_for(kBound), std::future_status::ready);
        // The stop descriptor does not reach a program that the body might start.
        EXPECT_NE(::fcntl(stop_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_FALSE(returned);
    }
    // Holds only if the destructor waited for the body to return. A destructor that merely
    // signalled the stop could leave this still false.
    EXPECT_TRUE(returned);
}

TEST(StoppableThread, ABodyThatReturnsEarlyIsNoFailure) {
    std::atomic<int> reports{0};
    {
        StoppableThread thread(
            "short", [](int) {}, [&](const Error&) { ++reports; });
    }
    // Read after the block, once the owner is gone, so that a late report would be counted too.
    EXPECT_EQ(reports, 0);
}

struct ThrowCase {
    const char* what;
    std::function<void()> body;
    int code;
    // The full expected text: the thread's name, a colon, then the cause. For a system_error
    // thrown with "read" this gives "drain: read: " and the system's words for EBADF.
    std::string text;
};

const ThrowCase THROW_CASES[] = {
    {"runtime_error", [] { throw std::runtime_error("the pipe broke"); }, 0,
     "drain: the pipe broke"},
    {"system_error", [] { throw std::system_error(EBADF, std::generic_category(), "read"); }, EBADF,
     "drain: read: " + std::generic_category().message(EBADF)},
    {"bad_alloc", [] { throw std::bad_alloc(); }, 0, "drain: std::bad_alloc"},
    {"not_an_exception", [] { throw 42; }, 0, "drain: an exception of unknown type"},
};

class StoppableThreadThrow : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(StoppableThreadThrow, TheBodysExceptionIsReportedAndTheProcessGoesOn) {
    const ThrowCase& c = GetParam();
    std::promise<Error> reported;
    auto report = reported.get_future();
    {
        StoppableThread thread(
            "drain", [&c](int) { c.body(); },
            [&reported](const Error& error) { reported.set_value(error); });
        // Waits for the report while the thread object still lives, so what is tested is the
        // exception and not the stop at the end of the block.
        ASSERT_EQ(report.wait_for(kBound), std::future_status::ready);
    }
    const Error error = report.get();
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, StoppableThreadThrow, ::testing::ValuesIn(THROW_CASES),
                         name_of<ThrowCase>);

TEST(StoppableThread, AReportThatThrowsInTurnEndsOnlyTheThread) {
    std::promise<void> reported;
    auto done = reported.get_future();
    {
        StoppableThread thread(
            "drain", [](int) { throw std::runtime_error("first"); },
            [&reported](const Error&) {
                // The promise is set before the throw; the other way round the test would wait out
                // the whole bound.
                reported.set_value();
                throw std::runtime_error("second");
            });
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    }
    // Getting here is the check itself: an exception that left the thread's function would call
    // std::terminate and end the test process.
    SUCCEED();
}

TEST(StoppableThread, WithoutAReportTheThreadStillEnds) {
    std::promise<void> ran;
    auto done = ran.get_future();
    {
        StoppableThread thread(
            "drain",
            [&ran](int) {
                ran.set_value();
                throw std::runtime_error("unheard");
            },
            nullptr);
        ASSERT_EQ(done.wait_for(kBound), std::future_status::ready);
    }
    SUCCEED();
}

}  // namespace
