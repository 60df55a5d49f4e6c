// One connection to the node's collection socket, written only without blocking. The connection
// is made when there is something to send and tried again at most once a second, so a missing
// socket costs one failed connect per second at most.
//
// send() drops and counts a message that cannot go out whole at once. queue() and flush() instead
// hold such messages, in order and up to HOLD_LIMIT, until the socket takes them: at MPI_Init a
// whole node's processes connect at once, and a connect refused by a full listen queue must not
// lose their traces. Only a message cut short by a broken connection, or one beyond the limit, is
// dropped. The count of dropped messages rides on the next message that goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace ostrel {

class Channel {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds RECONNECT_PERIOD{1};
    static constexpr std::size_t HOLD_LIMIT = 4096;

    Channel(std::string socket_path, Clock clock);

    // True when the message (with the drop count, if any) was written whole.
    bool send(std::string_view message);
    // Holds the message behind those already held; beyond HOLD_LIMIT it is dropped and counted.
    void queue(std::string message);
    // Sends held messages, oldest first, until the socket takes no more now; true when none is
    // left held.
    bool flush();
    std::size_t held() const { return held_.size(); }
    // Counts a message that never reached send(), such as one that overflowed a queue.
    void count_dropped(std::uint64_t n = 1) { dropped_ += n; }
    std::uint64_t dropped() const { return dropped_; }
    bool connected() const { return static_cast<bool>(fd_); }
    void close() { fd_.reset(); }

  private:
    enum class Outcome { sent, later, lost };
    Outcome try_send(std::string_view message);
    bool ensure_connected();
    bool has_room_for(std::size_t bytes) const;

    std::string path_;
    Clock clock_;
    UniqueFd fd_;
    bool attempted_ = false;
    std::chrono::steady_clock::time_point last_attempt_{};
    std::uint64_t dropped_ = 0;
    std::deque<std::string> held_;
};

}  // namespace ostrel
