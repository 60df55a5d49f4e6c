// What a steady stream of large messages costs the UDS server in memory traffic, counted rather
// than timed: the process's minor page faults (getrusage) while several connections send 64 MiB
// in 64 KiB messages. The large receive buffers keep their pages while they are used, so the
// stream must take far fewer faults than it has pages; a server that gave the pages back after
// every chunk would fault each one in again, zeroed (one fault per page received).
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/server.h"
#include "collection/trace_pool.h"
#include "support/collection_test_support.h"
#include "support/temp_dir.h"

namespace {

using collection_test::eventually;
using collection_test::Peer;
using test_support::TempDir;

constexpr std::size_t MESSAGE = 64 * 1024;
constexpr int CONNECTIONS = 4;

// Traces as the preload library writes them, MESSAGE bytes of them.
std::string traces() {
    std::string text;
    for (int seq = 0; text.size() < MESSAGE; ++seq) {
        text += "operation:MPI_Send;comm:0x44000000;dest:3;tag:7;count:4096;seq:" +
                std::to_string(seq) + ";";
    }
    text.resize(MESSAGE);
    return text;
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

class ServerPageFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' allocators and shadow memory take page faults of their "
                        "own";
#endif
        path_ = dir_ / "server.sock";
        server_ = std::make_unique<AgentServer>(path_, pool_, status_, deadlock_);
        serving_ = std::thread([this] { server_->start(); });
    }
    void TearDown() override {
        if (server_) {
            server_->shutdown();
            serving_.join();
        }
    }

    // CONNECTIONS connections at once send `bytes` in all, one write per message, and end;
    // returns once the server has read every connection to its end.
    void stream(std::size_t bytes) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < CONNECTIONS; ++i) {
            peers.push_back(std::make_unique<Peer>(path_));
        }
        const std::size_t messages = bytes / MESSAGE / CONNECTIONS;
        std::vector<std::thread> senders;
        for (auto& peer : peers) {
            senders.emplace_back([this, messages, &peer] {
                for (std::size_t i = 0; i < messages; ++i) {
                    ASSERT_TRUE(peer->send(message_));
                }
                peer->finish_sending();
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        for (auto& peer : peers) {
            ASSERT_TRUE(eventually([&] { return peer->closed_by_server(); }));
        }
    }

    TempDir dir_;
    std::string path_;
    const std::string message_ = traces();
    TracePool pool_{100};
    NewestFirstBuffer status_;
    NewestFirstBuffer deadlock_;
    std::unique_ptr<AgentServer> server_;
    std::thread serving_;
};

TEST_F(ServerPageFaultTest, AStreamOfLargeMessagesLandsInPagesAlreadyThere) {
    // The first chunks map the buffers and start the threads: once, not per page.
    stream(8u << 20);
    const long before = minor_faults();
    constexpr std::size_t VOLUME = 64u << 20;
    stream(VOLUME);
    const long faults = minor_faults() - before;
    const auto pages =
        static_cast<long>(VOLUME / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    RecordProperty("minor_faults", std::to_string(faults));
    EXPECT_LT(faults, pages / 16) << faults << " minor faults for " << pages << " pages received";
}

// The buffers' pages stay while traffic uses them and go once a cycle has passed without it.
TEST_F(ServerPageFaultTest, IdleBuffersGiveTheirPagesBack) {
    stream(8u << 20);
    EXPECT_GT(server_->load().large_buffer_bytes, 0u);
    server_->release_idle_buffers();  // they were taken during the stream: kept
    EXPECT_GT(server_->load().large_buffer_bytes, 0u);
    server_->release_idle_buffers();  // no connection took one since
    EXPECT_EQ(server_->load().large_buffer_bytes, 0u);
    EXPECT_GE(server_->load().large_buffers, 1u);
    EXPECT_LE(server_->load().large_buffers, AgentServer::LARGE_RECEIVES);
}

}  // namespace
