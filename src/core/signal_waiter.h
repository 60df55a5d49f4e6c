// SIGINT, SIGTERM and SIGUSR1, taken out of asynchronous delivery and handled on a thread of
// their own, so the handler may log and take locks. SIGUSR1 is what MPICH's hydra, run with
// -disable-auto-cleanup, sends every process it started when one of the job's processes has
// failed: a notice for MPI programs, which must not end the agent by its default action.
//
// The constructor blocks these signals in the calling thread (the main thread, before any other
// thread exists, so every later thread inherits the mask) and starts the waiting thread; the
// destructor stops that thread and restores the previous mask. Children must be started with an
// empty signal mask (ChildProcess does so).
#pragma once

#include <functional>
#include <optional>

#include <signal.h>

#include "base/stoppable_thread.h"
#include "base/unique_fd.h"

class SignalWaiter {
  public:
    explicit SignalWaiter(std::function<void(int)> handler);
    ~SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

  private:
    void loop(int stop_fd);

    std::function<void(int)> handler_;
    sigset_t previous_mask_{};
    UniqueFd signal_fd_;
    std::optional<StoppableThread> thread_;
};
