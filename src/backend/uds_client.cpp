#include "backend/uds_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/unique_fd.h"

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

UDSClient::UDSClient(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero.
    if (path_.empty() || path_.size() >= sizeof(address.sun_path)) {
        throw_errno(ENAMETOOLONG, "socket path unusable: " + path_);
    }
    std::memcpy(address.sun_path, path_.data(), path_.size());

    UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) {
        throw_errno(errno, "socket");
    }
    // An interrupted connect is not resumed: the caller's retry makes a fresh socket.
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        throw_errno(errno, "connect " + path_);
    }
    client_socket_ = std::move(socket_fd);
}

UDSClient::~UDSClient() = default;

bool UDSClient::write(const std::string& msg) {
    const char* data = msg.data();
    std::size_t left = msg.size();
    while (left > 0) {
        // MSG_NOSIGNAL: a local master that has gone gives EPIPE here, never SIGPIPE.
        const ssize_t sent = ::send(client_socket_.get(), data, left, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (sent == 0) {
            return false;
        }
        data += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}
