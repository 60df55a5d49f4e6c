/*
 * Stops a thread through an eventfd: the body gets the descriptor when the thread starts, and the
 * destructor makes it readable and then joins.
 */
#include "base/stoppable_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void StopEvent::raise() {
    const std::uint64_t one = 1;
    // The result can be ignored: a non-blocking eventfd refuses this write only when its counter
    // is full, and then it is readable already.
    [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

namespace {

void run_guarded(const std::string& name, const std::function<void(int)>& body, int stop_fd,
                 const StoppableThread::FailureReport& report) {
    std::optional<Error> failure;
    try {
        body(stop_fd);
    } catch (const std::system_error& error) {
        // Caught ahead of std::exception, its base class, whose handler would lose the errno
        // value.
        failure = Error{error.code().value(), name + ": " + error.what()};
    } catch (const std::exception& error) {
        failure = Error{0, name + ": " + error.what()};
    } catch (...) {
        failure = Error{0, name + ": an exception of unknown type"};
    }
    if (failure && report) {
        try {
            report(*failure);
        } catch (...) {
            // A report that fails in turn has nowhere left to go.
        }
    }
}

}  // namespace

// The thread owns its copies of name, body and report. stop_ is declared before thread_, so the
// descriptor exists before the thread starts and closes only after the join.
StoppableThread::StoppableThread(std::string name, std::function<void(int stop_fd)> body,
                                 FailureReport report)
    : thread_([name = std::move(name), body = std::move(body), report = std::move(report),
               fd = stop_.fd()] { run_guarded(name, body, fd, report); }) {}

StoppableThread::~StoppableThread() {
    stop_.raise();
    thread_.join();
}
