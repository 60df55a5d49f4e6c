// A node's processes connect to the collection socket all at once, as the preload library does
// at MPI_Init: none may be refused.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "collection/server.h"
#include "collection/trace_pool.h"
#include "support/collection_test_support.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace {

using collection_test::eventually;
using test_support::TempDir;

TEST(ServerConnectBurst, EveryOneOf512NonBlockingConnectsIsTaken) {
    constexpr int PEERS = 512;
    TempDir dir;
    TracePool pool(2 * PEERS);
    NewestFirstBuffer status;
    NewestFirstBuffer deadlock;
    const std::string path = dir / "server.sock";
    AgentServer server(path, pool, status, deadlock);

    // Nothing is accepted yet: every connection waits in the listen queue, the worst case of
    // a server that falls behind.
    std::vector<UniqueFd> peers;
    int refused = 0;
    for (int i = 0; i < PEERS; ++i) {
        UniqueFd fd = test_support::unix_socket(SOCK_NONBLOCK);
        ASSERT_TRUE(fd);
        if (test_support::connect_unix(fd.get(), path) != 0) {
            EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
            ++refused;
            continue;
        }
        const std::string trace = "operation:burst;n:" + std::to_string(i);
        ASSERT_EQ(::send(fd.get(), trace.data(), trace.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(trace.size()));
        peers.push_back(std::move(fd));
    }
    ASSERT_EQ(refused, 0);

    std::thread serving([&] { server.start(); });
    peers.clear();  // each peer's end: its connection ends once its trace is read
    EXPECT_TRUE(eventually([&] { return pool.size() == static_cast<std::size_t>(PEERS); }))
        << pool.size();
    server.shutdown();
    serving.join();
}

}  // namespace
