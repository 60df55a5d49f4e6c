// One connection to the node's collection socket, written only without blocking. A message that
// cannot go out whole at once is dropped and counted; the count rides on the next message that
// goes out. The connection is made when there is something to send and tried again at most once
// a second, so a missing socket costs one failed connect per second at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace ostrel {

class Channel {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds RECONNECT_PERIOD{1};

    Channel(std::string socket_path, Clock clock);

    // True when the message (with the drop count, if any) was written whole.
    bool send(std::string_view message);
    // Counts a message that never reached send(), such as one that overflowed a queue.
    void count_dropped(std::uint64_t n = 1) { dropped_ += n; }
    std::uint64_t dropped() const { return dropped_; }
    bool connected() const { return static_cast<bool>(fd_); }
    void close() { fd_.reset(); }

  private:
    bool ensure_connected();
    bool has_room_for(std::size_t bytes) const;

    std::string path_;
    Clock clock_;
    UniqueFd fd_;
    bool attempted_ = false;
    std::chrono::steady_clock::time_point last_attempt_{};
    std::uint64_t dropped_ = 0;
};

}  // namespace ostrel
