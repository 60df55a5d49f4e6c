#include "channel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "format.h"

namespace ostrel {

namespace {

// A Unix stream socket queues a write of up to this size as one buffer, so it goes out whole or
// not at all; longer ones may be cut, and are only written when the send buffer has room.
constexpr std::size_t ATOMIC_WRITE_BYTES = 16384;
// Kernel bookkeeping per queued buffer that counts against the send buffer.
constexpr std::size_t QUEUE_OVERHEAD_BYTES = 4096;

}  // namespace

Channel::Channel(std::string socket_path, Clock clock)
    : path_(std::move(socket_path)), clock_(std::move(clock)) {}

bool Channel::ensure_connected() {
    if (fd_) {
        return true;
    }
    const auto now = clock_();
    if (attempted_ && now - last_attempt_ < RECONNECT_PERIOD) {
        return false;
    }
    attempted_ = true;
    last_attempt_ = now;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    // A Unix socket connects at once or fails (a full backlog gives EAGAIN); it never waits.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

bool Channel::has_room_for(std::size_t bytes) const {
    if (bytes <= ATOMIC_WRITE_BYTES) {
        return true;
    }
    int queued = 0;
    int capacity = 0;
    socklen_t len = sizeof(capacity);
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &capacity, &len) != 0) {
        return false;
    }
    return static_cast<std::size_t>(queued) + bytes + 2 * QUEUE_OVERHEAD_BYTES <
           static_cast<std::size_t>(capacity);
}

Channel::Outcome Channel::try_send(std::string_view message) {
    if (!ensure_connected()) {
        return Outcome::later;
    }
    const std::string text = with_drop_count(message, dropped_);
    if (!has_room_for(text.size())) {
        return Outcome::later;
    }
    ssize_t n;
    do {
        n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(text.size())) {
        if (text.size() != message.size()) {
            dropped_ = 0;  // the count went out with this message
        }
        return Outcome::sent;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Outcome::later;  // the reader is behind; the connection itself is fine
    }
    // Broken, or cut short: anything written after a cut message would be read as the rest of
    // it, so the connection is given up. Nothing of the message went out unless it was cut.
    fd_.reset();
    return n > 0 ? Outcome::lost : Outcome::later;
}

bool Channel::send(std::string_view message) {
    if (try_send(message) == Outcome::sent) {
        return true;
    }
    ++dropped_;
    return false;
}

void Channel::queue(std::string message) {
    if (held_.size() >= HOLD_LIMIT) {
        ++dropped_;
        return;
    }
    held_.push_back(std::move(message));
}

bool Channel::flush() {
    while (!held_.empty()) {
        const Outcome outcome = try_send(held_.front());
        if (outcome == Outcome::later) {
            return false;
        }
        if (outcome == Outcome::lost) {
            ++dropped_;
        }
        held_.pop_front();
    }
    return true;
}

}  // namespace ostrel
