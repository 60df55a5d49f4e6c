// A Unix-domain stream socket listening in a fresh short directory under /tmp, standing in for
// the local master's socket in the client tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

class UdsTestListener {
  public:
    // Makes the directory; the socket itself only once listen() is called.
    UdsTestListener() : dir_("uds"), path_(dir_ / "s.sock") {}
    UdsTestListener(const UdsTestListener&) = delete;
    UdsTestListener& operator=(const UdsTestListener&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_.path().native(); }

    void listen() {
        listen_fd_ = test_support::unix_listener(path_, 8);
        if (!listen_fd_) {
            throw std::runtime_error(std::string("listen failed: ") + std::strerror(errno));
        }
    }

    // The next connection, or an empty descriptor when none arrives within the deadline.
    UniqueFd accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd entry{listen_fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return UniqueFd();
        }
        return UniqueFd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Everything the peer sends until it closes its end (or the deadline passes).
    static std::string read_to_end(int fd,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

  private:
    test_support::TempDir dir_;  // removed after the socket is closed
    std::string path_;
    UniqueFd listen_fd_;
};
