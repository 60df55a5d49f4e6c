// A thread that waits in poll() and stops at once when asked: its stop descriptor (an eventfd)
// is polled together with its own, so no wait has to time out to notice the request.
#pragma once

#include <functional>
#include <thread>

#include "base/unique_fd.h"

// The request to stop: readable, for every poller, from raise() on.
class StopEvent {
  public:
    StopEvent();  // throws std::system_error
    int fd() const { return fd_.get(); }
    void raise();

  private:
    UniqueFd fd_;
};

class StoppableThread {
  public:
    // body runs on the thread; it polls stop_fd with its own descriptors and returns once
    // stop_fd is readable. Throws std::system_error when the thread cannot be set up.
    explicit StoppableThread(std::function<void(int stop_fd)> body);
    // Raises the stop event and joins.
    ~StoppableThread();
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

  private:
    StopEvent stop_;
    std::thread thread_;
};
