/*
 * Times one blocking call from a second thread that lives as long as the StartWatch object. The
 * constructor launches it, and done_ ends its wait when the destructor stops it. Only that thread
 * queues, flushes and closes the channel.
 */
#include "start_watch.h"

#include <pthread.h>

#include <charconv>
#include <cstring>

#include "format.h"

namespace ostrel {

std::optional<int> launcher_rank(const char* (*get)(const char*)) {
    // Hydra sets PMI_RANK beside its own; Slurm's comes before it for the same reason.
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "SLURM_PROCID", "PMI_RANK"}) {
        const char* text = get(name);
        if (text == nullptr || *text == '\0') {
            continue;
        }
        int rank = -1;
        const char* end = text + std::strlen(text);
        const auto [ptr, ec] = std::from_chars(text, end, rank);
        // The whole text must be a number: "3x" stops short of end and "-1" is negative, so both
        // fall through to the next variable.
        if (ec == std::errc() && ptr == end && rank >= 0) {
            return rank;
        }
    }
    return std::nullopt;
}

StartWatch::StartWatch(const char* call, int global_rank, std::uint64_t interval,
                       std::string socket_path, Channel::Clock clock,
                       std::chrono::milliseconds tick)
    : call_(call),
      global_rank_(global_rank),
      interval_(interval),
      tick_(tick),
      channel_(std::move(socket_path), std::move(clock)) {
    // Launched in the body, once every member that run() reads is initialised.
    thread_.start([this] { run(); });
}

StartWatch::~StartWatch() {
    thread_.stop(mutex_, wake_, done_);
}

void StartWatch::run() noexcept {
    try {
        pthread_setname_np(pthread_self(), "ostrel-start");
        StuckReport report;
        report.call = call_;
        report.global_rank = global_rank_;
        report.peer = PEER_ANY;
        std::uint64_t ticks = 0;
        bool reported = false;
        std::unique_lock lock(mutex_);
        // One tick per wake-up, as the watchdog counts: time spent stopped is not waiting.
        while (!wake_.wait_for(lock, tick_, [this] { return done_; })) {
            ++ticks;
            // With an interval of 60, the 60th tick queues the only stuck record; a stop after 75
            // ticks makes the end record say 75.
            if (!reported && ticks >= interval_) {
                reported = true;
                report.waited_seconds = ticks;
                channel_.queue(deadlock_record(report));
            }
            // Flushed on every tick, so a record still held gets another try.
            channel_.flush();
        }
        if (reported) {
            report.waited_seconds = ticks;
            report.ended = true;
            channel_.queue(deadlock_record(report));
            channel_.flush();
        }
    } catch (...) {
    }
    // Outside the try, so an exception also ends in a closed channel.
    channel_.close();
}

}  // namespace ostrel
