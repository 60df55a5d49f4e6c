// Time as every unit that waits reads it: the clock, a pause, and a timer that poll() can wait
// for with other descriptors. The agent's main passes the machine's (TimeSource::real(), the one
// place where the real clock is read); tests pass their own, in which time moves only by the
// pauses, so that no limit of minutes is waited out in real time.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"
#include "base/unique_fd.h"

struct TimeSource {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Pause = std::function<void(std::chrono::milliseconds)>;
    using TimerStart = std::function<Result<UniqueFd>(std::chrono::milliseconds)>;

    Clock now;
    // A pause of the full length given, whatever signals arrive meanwhile.
    Pause sleep;
    // A descriptor that becomes readable once the length has passed, or why none could be made
    // ("timerfd_create: <reason>").
    TimerStart start_timer;

    // The steady clock, sleeps that an interrupting signal does not cut short, and timerfds.
    static TimeSource real();
};
