// Helpers shared by the collection service's tests: a peer on the node's socket, polling with
// a deadline, and the buffers' contents in arrival order.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collection/trace_pool.h"
#include "support/unix_socket.h"

namespace collection_test {

// Polls until condition holds; false once the deadline has passed.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A client of the node's socket: what another agent or the preload library would be.
class Peer {
  public:
    explicit Peer(const std::string& path) {
        fd_ = test_support::unix_client(path).release();
        if (fd_ < 0) {
            ADD_FAILURE() << "connect " << path << ": " << std::strerror(errno);
        }
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Whether the server has closed its end (the server never writes, so any read result
    // other than "would block" means the end of the connection).
    bool closed_by_server() {
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Ends the sending direction: the server sees the end of the connection after the data.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

// Everything in the buffer, oldest first.
inline std::vector<std::string> drain(TracePool& pool) {
    std::vector<std::string> items;
    while (pool.size() > 0) {
        items.push_back(pool.pop());
    }
    return items;
}

// Everything in the buffer, in the order in which it was appended (oldest first).
inline std::vector<std::string> drain(NewestFirstBuffer& buffer) {
    std::vector<std::string> items;
    while (buffer.count() > 0) {
        items.push_back(buffer.remove_newest());
    }
    std::reverse(items.begin(), items.end());
    return items;
}

}  // namespace collection_test
