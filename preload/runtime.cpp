#include "runtime.h"

#include <pthread.h>

#include <utility>

namespace ostrel {

void Runtime::start() {
    thread_.start([this] { run(); });
}

void Runtime::stop() {
    thread_.stop(mutex_, wake_, stopping_);
}

void Runtime::run() noexcept {
    try {
        pthread_setname_np(pthread_self(), "ostrel");
        loop();
    } catch (...) {
    }
    group_.close();
    deadlock_.close();
}

void Runtime::loop() {
    Watchdog watchdog(slots, interval_);
    auto next_tick = clock_() + std::chrono::seconds(1);
    std::unique_lock lock(mutex_);
    for (;;) {
        // A wait for as long as the clock has to go to the next tick: the clock may be a test's.
        wake_.wait_for(lock, next_tick - clock_(), [this] { return stopping_ || !queue_.empty(); });
        std::deque<std::string> batch;
        batch.swap(queue_);
        const std::uint64_t overflow = std::exchange(overflow_, 0);
        const bool stopping = stopping_;
        lock.unlock();

        group_.count_dropped(overflow);
        for (auto& message : batch) {
            group_.queue(std::move(message));
        }
        group_.flush();
        const auto now = clock_();
        if (now >= next_tick) {
            for (const StuckCall& stuck : watchdog.tick()) {
                deadlock_.queue(describe(stuck.call, stuck.waited_seconds));
            }
            // One tick per wake-up: time spent stopped must not count as seconds waited.
            next_tick = now + std::chrono::seconds(1);
        }
        if (stopping) {
            // A reported MPI_Finalize (or any reported call) that returned since the last tick.
            watchdog.sweep();
        }
        for (const EndedCall& ended : watchdog.take_ended()) {
            deadlock_.queue(describe(ended.call, ended.waited_seconds, true));
        }
        // Held records wait for the next wake-up, at most a second away.
        deadlock_.flush();
        if (stopping) {
            return;
        }
        lock.lock();
    }
}

std::string Runtime::describe(const CallSnapshot& call, std::uint64_t waited_seconds,
                              bool ended) const {
    StuckReport report;
    report.ended = ended;
    report.call = call.call != nullptr ? call.call : "unknown";
    report.global_rank = global_rank;
    if (call.comm != 0) {
        report.comm = registry.find(call.comm);
    }
    report.peer = call.peer;
    report.tag = call.tag;
    report.waited_seconds = waited_seconds;
    if (call.request_call != nullptr) {
        report.request_call = call.request_call;
    }
    for (std::size_t i = 0; i < call.pending_count; ++i) {
        const WaitTarget& target = call.pending[i];
        std::optional<CommInfo> comm;
        if (target.comm != 0) {
            comm = target.comm == call.comm ? report.comm : registry.find(target.comm);
        }
        if (auto peer = global_peer(comm, target.peer)) {
            report.pending_peers.push_back(std::move(*peer));
        }
    }
    report.polling = call.polling;
    report.overflow = call.overflow;
    report.sync_sends = sync_sends_;
    report.coll_seq = call.coll_seq;
    report.coll_fp = call.coll_fp;
    report.coll_op = call.coll_op != nullptr ? call.coll_op : "";
    report.coll_bytes = call.coll_bytes;
    return deadlock_record(report);
}

}  // namespace ostrel
