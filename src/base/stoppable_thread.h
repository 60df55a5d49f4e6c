// A thread that waits in poll() and stops at once when asked: its stop descriptor (an eventfd)
// is polled together with its own, so no wait has to time out to notice the request.
//
// Nothing its body throws leaves the thread (an exception there would end the process): it is
// caught and handed, as an Error, to the owner's report (which logs it), and the thread ends.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/result.h"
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
    // What the body threw: "<name>: <what()>", with the errno value of a std::system_error
    // (0 otherwise). Called on the thread itself, once, just before it ends.
    using FailureReport = std::function<void(const Error&)>;

    // body runs on the thread; it polls stop_fd with its own descriptors and returns once
    // stop_fd is readable. name says in a report whose body failed. Throws std::system_error
    // when the thread cannot be set up.
    StoppableThread(std::string name, std::function<void(int stop_fd)> body, FailureReport report);
    // Raises the stop event and joins.
    ~StoppableThread();
    StoppableThread(const StoppableThread&) = delete;
    StoppableThread& operator=(const StoppableThread&) = delete;

  private:
    StopEvent stop_;
    std::thread thread_;
};
