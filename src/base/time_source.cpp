/*
 * Builds the real TimeSource on monotonic clocks, so that setting the wall clock neither stretches
 * nor shortens a pause or a timer.
 */
#include "base/time_source.h"

#include <sys/timerfd.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace {

// Sleeps until the whole length has passed; an interrupted sleep goes on for the rest.
void sleep_full_length(std::chrono::milliseconds length) {
    // Fixed once, so that going back to sleep never adds to the total; a length of zero or less
    // returns at once.
    const auto deadline = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_until(deadline);
    }
}

Result<UniqueFd> start_monotonic_timer(std::chrono::milliseconds length) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    if (!timer) {
        return errno_error(errno, "timerfd_create");
    }
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(length.count() / 1000);
    // tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns. it_interval stays
    // zero, so the timer fires once.
    setting.it_value.tv_nsec = static_cast<long>(length.count() % 1000) * 1000000;
    if (::timerfd_settime(timer.get(), 0, &setting, nullptr) != 0) {
        return errno_error(errno, "timerfd_settime");
    }
    return timer;
}

}  // namespace

TimeSource TimeSource::real() {
    return {std::chrono::steady_clock::now, sleep_full_length, start_monotonic_timer};
}
