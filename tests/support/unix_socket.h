// Unix-domain stream sockets for the tests: a path's address, a socket, a client connected to a
// path, a listener on a path. Every descriptor is close-on-exec; a failure leaves errno as the
// failed call set it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/unique_fd.h"

namespace test_support {

// The address of the socket at path; throws when the path does not fit in one.
inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        throw std::length_error("Unix socket path too long: " + path);
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Closes fd with the errno of the call that failed before.
inline void close_keeping_errno(UniqueFd& fd) {
    const int error = errno;
    fd.reset();
    errno = error;
}

// A stream socket, not yet connected; flags: more socket() type flags (SOCK_NONBLOCK). Empty
// when socket() fails.
inline UniqueFd unix_socket(int flags = 0) {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
}

// connect() of the socket fd to path: 0, or -1 with errno set.
inline int connect_unix(int fd, const std::string& path) {
    const sockaddr_un address = unix_address(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// A client connected to the socket at path; empty when the socket or the connection fails.
inline UniqueFd unix_client(const std::string& path, int flags = 0) {
    UniqueFd fd = unix_socket(flags);
    if (fd && connect_unix(fd.get(), path) != 0) {
        close_keeping_errno(fd);
    }
    return fd;
}

// A socket bound to path and listening with this backlog; empty when a step fails.
inline UniqueFd unix_listener(const std::string& path, int backlog) {
    const sockaddr_un address = unix_address(path);
    UniqueFd fd = unix_socket();
    if (fd && (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
               ::listen(fd.get(), backlog) != 0)) {
        close_keeping_errno(fd);
    }
    return fd;
}

}  // namespace test_support
