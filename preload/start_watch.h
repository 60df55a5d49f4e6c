// The watch of the MPI's start (MPI_Init, MPI_Init_thread), which runs before the library's own
// thread and watchdog exist: a thread of its own counts the seconds the start takes and, once
// they reach the lock wait timeout, sends the start's record on a connection of its own; when
// the start returns after that, the record of its end follows. The rank comes from the
// launcher's environment, the MPI not being there to ask. Costs nothing after the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "channel.h"
#include "library_thread.h"

namespace ostrel {

// The process's rank in the world as the launcher's environment gives it (Open MPI's, PMIx's,
// MPICH's hydra's or Slurm's variable), before the MPI can tell it.
std::optional<int> launcher_rank(const char* (*get)(const char*));

// The start is reported after the lock wait timeout, but never before this many seconds: under a
// debugger the ranks are continued one at a time, and those continued first wait in the start
// for the others meanwhile, which a short timeout would report in nearly every session.
inline constexpr std::uint64_t START_WAIT_LEAST = 60;

class StartWatch {
  public:
    // `tick` is how long a second of the watch lasts (a test's is shorter); `interval` counts
    // them.
    StartWatch(const char* call, int global_rank, std::uint64_t interval, std::string socket_path,
               Channel::Clock clock, std::chrono::milliseconds tick = std::chrono::seconds(1));
    // The start has returned: sends the record of its end if its wait was reported, and ends the
    // thread.
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

  private:
    void run() noexcept;

    const char* call_;
    int global_rank_;
    std::uint64_t interval_;
    std::chrono::milliseconds tick_;
    Channel channel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    LibraryThread thread_;
};

}  // namespace ostrel
