// Listening sockets of a process as /proc shows them, against real sockets.
#include "launch/listen_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

// The child started below is given this process's environment; POSIX leaves it to the program to
// declare `environ`.
extern char** environ;

namespace {

// A TCP socket bound to a free port of the given family's any-address.
UniqueFd bound_socket(int family, int& port) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fd;
    }
    // Large enough for either family. It is zeroed and the port is left at 0, which lets the
    // kernel choose a free one at bind().
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(*v6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(*v4);
    }
    // getsockname() overwrites the address with the port the kernel chose; `length` goes in as the
    // size of the family's structure and comes back as the size used. A failure of either call
    // returns an empty descriptor and leaves `port` as it was.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return UniqueFd();
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return fd;
}

TEST(ListenCheck, OnlyAListeningSocketOfTheProcessCounts) {
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int port = 0;
        UniqueFd fd = bound_socket(family, port);
        // A failure is excused for IPv6 alone; for IPv4 an empty descriptor goes on to the
        // assertion below and fails the test.
        if (!fd && family == AF_INET6) {
            continue;  // no IPv6 here
        }
        ASSERT_TRUE(fd);
        EXPECT_FALSE(process_listens_on(::getpid(), port)) << "bound, not listening";
        ASSERT_EQ(::listen(fd.get(), 1), 0);
        EXPECT_TRUE(process_listens_on(::getpid(), port));
        // A neighbouring port must not match. 65535 is the highest port, so there the test asks
        // for 1 instead of 65536.
        EXPECT_FALSE(process_listens_on(::getpid(), port == 65535 ? 1 : port + 1));

        // Another process of the same network namespace does not hold this socket.
        pid_t child = 0;
        // posix_spawn() takes its arguments as pointers to non-const char, so they are writable
        // arrays and not string literals.
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {sleep_path, seconds, nullptr};
        ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
        // The socket was opened with SOCK_CLOEXEC, so the exec closed it in the child. Without
        // that flag the child would hold the listening socket too, and this check would fail.
        EXPECT_FALSE(process_listens_on(child, port));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // waitpid() has reaped the child, so /proc has no entry for it any more; the answer must
        // still be a plain no.
        EXPECT_FALSE(process_listens_on(child, port)) << "a process that is gone";

        fd.reset();
        EXPECT_FALSE(process_listens_on(::getpid(), port)) << "closed";
    }
}

TEST(ListenCheck, TableRowsOfOtherStatesAndPortsAreSkipped) {
    // Ports are hexadecimal here: 2710 is 10000 and 2711 is 10001. State 0A is a listening socket,
    // 01 an established connection. For port 10000 that leaves rows 0 and 3, with inodes 111 and
    // 444: row 1 has the port but the wrong state, and row 3 counts although its address has IPv6
    // width. The garbage row must be passed over without spoiling the rows before it.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:2710 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 111 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:2710 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 222 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 00000000:2711 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 333 1 0000000000000000 100 0 0 10 0\n"
        "   3: 00000000000000000000000000000000:2710 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 444 1 0000000000000000 100 0 0 "
        "10 0\n"
        "   4: garbage\n";
    EXPECT_EQ(listening_socket_inodes(table, 10000), (std::vector<unsigned long>{111, 444}));
    EXPECT_EQ(listening_socket_inodes(table, 10001), (std::vector<unsigned long>{333}));
    EXPECT_TRUE(listening_socket_inodes(table, 10002).empty());
    EXPECT_TRUE(listening_socket_inodes("", 10000).empty());
}

}  // namespace
