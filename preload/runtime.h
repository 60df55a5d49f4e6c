// The preload library's own thread and what it serves: the queue of traces that intercepted calls
// hand it, the watchdog that looks at the threads' slots once a second, and the two connections
// to the node's collection socket. Knows nothing of MPI.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channel.h"
#include "collectives.h"
#include "comm_registry.h"
#include "format.h"
#include "watch.h"

namespace ostrel {

// Set once by the constructor, before any thread of the program runs.
struct Settings {
    bool enabled = false;
    std::string socket_path;
    int deadlock_interval = DEFAULT_DEADLOCK_INTERVAL;
    // OSTREL_SYNC_SENDS=1: standard sends run as synchronous ones, so that a program that
    // relies on the MPI buffering its messages hangs here as it would with larger messages or
    // another MPI, and the watch reports it.
    bool sync_sends = false;
};

// Everything that exists from MPI_Init on. Never destroyed: the program may still call MPI (and
// its threads may still run) while static objects are torn down at exit.
class Runtime {
  public:
    static constexpr std::size_t QUEUE_LIMIT = 4096;

    explicit Runtime(const Settings& settings)
        : group_(settings.socket_path, steady_now),
          deadlock_(settings.socket_path, steady_now),
          interval_(static_cast<std::uint64_t>(settings.deadlock_interval)),
          sync_sends_(settings.sync_sends) {}

    SlotList slots;
    CommRegistry registry;
    CollectiveCounts collectives;
    int global_rank = 0;
    // Counts up by two around each MPI_Type_free: a thread's remembered datatype size holds only
    // while it has not changed, since a freed datatype's handle may come back with another size.
    std::atomic<std::uint64_t> type_frees{0};

    // Hands a trace to the library's thread; never waits for the socket.
    void enqueue(std::string message) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= QUEUE_LIMIT) {
                ++overflow_;
                return;
            }
            queue_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

    void start() {
        // The thread takes no signals: those are the program's, for its own threads.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Sends what is queued (without waiting for the reader) and ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    static std::chrono::steady_clock::time_point steady_now() {
        return std::chrono::steady_clock::now();
    }

    void run() noexcept {
        try {
            pthread_setname_np(pthread_self(), "ostrel");
            loop();
        } catch (...) {
        }
        group_.close();
        deadlock_.close();
    }

    void loop() {
        Watchdog watchdog(slots, interval_);
        auto next_tick = steady_now() + std::chrono::seconds(1);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait_until(lock, next_tick, [this] { return stopping_ || !queue_.empty(); });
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
            const auto now = steady_now();
            if (now >= next_tick) {
                for (const StuckCall& stuck : watchdog.tick()) {
                    deadlock_.queue(describe(stuck));
                }
                // One tick per wake-up: time spent stopped must not count as seconds waited.
                next_tick = now + std::chrono::seconds(1);
            }
            // Held records wait for the next wake-up, at most a second away.
            deadlock_.flush();
            if (stopping) {
                return;
            }
            lock.lock();
        }
    }

    std::string describe(const StuckCall& stuck) const {
        StuckReport report;
        report.call = stuck.call.call != nullptr ? stuck.call.call : "unknown";
        report.global_rank = global_rank;
        if (stuck.call.comm != 0) {
            report.comm = registry.find(stuck.call.comm);
        }
        report.peer = stuck.call.peer;
        report.tag = stuck.call.tag;
        report.waited_seconds = stuck.waited_seconds;
        if (stuck.call.request_call != nullptr) {
            report.request_call = stuck.call.request_call;
        }
        for (std::size_t i = 0; i < stuck.call.pending_count; ++i) {
            const WaitTarget& target = stuck.call.pending[i];
            std::optional<CommInfo> comm;
            if (target.comm != 0) {
                comm = target.comm == stuck.call.comm ? report.comm : registry.find(target.comm);
            }
            if (auto peer = global_peer(comm, target.peer)) {
                report.pending_peers.push_back(std::move(*peer));
            }
        }
        report.polling = stuck.call.polling;
        report.overflow = stuck.call.overflow;
        report.sync_sends = sync_sends_;
        report.coll_seq = stuck.call.coll_seq;
        report.coll_fp = stuck.call.coll_fp;
        report.coll_op = stuck.call.coll_op != nullptr ? stuck.call.coll_op : "";
        report.coll_bytes = stuck.call.coll_bytes;
        return deadlock_record(report);
    }

    Channel group_;
    Channel deadlock_;
    std::uint64_t interval_;
    bool sync_sends_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t overflow_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ostrel
