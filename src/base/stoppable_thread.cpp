#include "base/stoppable_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void StopEvent::raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

StoppableThread::StoppableThread(std::function<void(int stop_fd)> body)
    : thread_([body = std::move(body), fd = stop_.fd()] { body(fd); }) {}

StoppableThread::~StoppableThread() {
    stop_.raise();
    thread_.join();
}
