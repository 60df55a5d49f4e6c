/*
 * Polls two pipes together with one wake descriptor, then reads once from whichever pipes that
 * poll reported, so wait must come before read_ready.
 */
#include "launch/output_pipes.h"

#include <unistd.h>

#include <cerrno>

int OutputPipes::wait(int wake_fd) {
    // poll() ignores negative descriptors, so a closed pipe keeps its index without being watched.
    polled_ = {{{open_[0] ? fds_[0] : -1, POLLIN, 0},
                {open_[1] ? fds_[1] : -1, POLLIN, 0},
                {wake_fd, POLLIN, 0}}};
    return ::poll(polled_.data(), polled_.size(), -1);
}

void OutputPipes::read_ready(const std::function<void(std::size_t, std::string_view)>& take) {
    std::array<char, 4096> chunk{};
    for (std::size_t i = 0; i < 2; ++i) {
        if (polled_[i].revents == 0) {
            continue;
        }
        const ssize_t n = ::read(polled_[i].fd, chunk.data(), chunk.size());
        // An interrupted read leaves the pipe open for the next wait.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            open_[i] = false;
            continue;
        }
        take(i, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}
