// A child's standard output and error, read as they fill while one more descriptor is waited
// for with them (the launch's deadline, the drain's stop request). The two loops that watch
// lldb-server's pipes differ only in what that descriptor means; each wait and read is this.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

class OutputPipes {
  public:
    // out and err are the pipes' read ends (-1: none); the owner keeps them open.
    OutputPipes(int out, int err) : fds_{out, err}, open_{out >= 0, err >= 0} {}

    // Whether either pipe may still give bytes.
    bool any_open() const { return open_[0] || open_[1]; }

    // One poll() on the open pipes and wake_fd, without a time limit: the poll set with the
    // events that came, or -1 with errno as poll() left it.
    int wait(int wake_fd);
    bool woken() const { return polled_[2].revents != 0; }

    // Reads once from each pipe that the last wait() found ready and hands the bytes to
    // take(0 for standard output or 1 for standard error, bytes); a pipe at its end, or failing,
    // is closed for the later waits.
    void read_ready(const std::function<void(std::size_t, std::string_view)>& take);

  private:
    std::array<int, 2> fds_;
    std::array<bool, 2> open_;
    std::array<pollfd, 3> polled_{};
};
