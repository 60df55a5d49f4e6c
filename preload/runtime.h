// The preload library's own thread and what it serves: the queue of traces that intercepted calls
// hand it, the watchdog that looks at the threads' slots once a second, and the two connections
// to the node's collection socket. Knows nothing of MPI; its clock is injected, as the channels'
// is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "buffered_sends.h"
#include "channel.h"
#include "collectives.h"
#include "comm_registry.h"
#include "format.h"
#include "library_thread.h"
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

    // `clock` is a steady clock (a test's own, which it moves on).
    Runtime(const Settings& settings, Channel::Clock clock)
        : clock_(std::move(clock)),
          group_(settings.socket_path, clock_),
          deadlock_(settings.socket_path, clock_),
          interval_(static_cast<std::uint64_t>(settings.deadlock_interval)),
          sync_sends_(settings.sync_sends) {}

    SlotList slots;
    CommRegistry registry;
    CollectiveCounts collectives;
    // The buffered sends since the buffer was attached; in the synchronous-send mode the
    // library runs the attached buffer (buffered_sends.h).
    std::mutex bsend_mutex;
    BufferedSends bsends;
    // Meanwhile the MPI gets a buffer of the same size for the persistent buffered sends, which
    // stay its own.
    std::unique_ptr<char[]> mpi_buffer;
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

    // Starts the library's thread, which blocks every signal.
    void start();
    // Sends what is queued (without waiting for the reader) and ends the thread.
    void stop();

  private:
    void run() noexcept;
    // Once a wake-up (a trace queued, stop, or a second gone by the clock): sends the queued
    // traces, lets the watchdog look if a second has gone by, and sends its records.
    void loop();
    // The record of a call that the watchdog reported, or of its end.
    std::string describe(const CallSnapshot& call, std::uint64_t waited_seconds,
                         bool ended = false) const;

    Channel::Clock clock_;
    Channel group_;
    Channel deadlock_;
    std::uint64_t interval_;
    bool sync_sends_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t overflow_ = 0;
    bool stopping_ = false;
    LibraryThread thread_;
};

}  // namespace ostrel
