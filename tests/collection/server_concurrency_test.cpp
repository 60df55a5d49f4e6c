// The UDS server over a real socket with its connection threads: where messages land, what
// ends a connection, the socket file, the page faults of a stream of large messages (also run
// under ThreadSanitizer).
#include "collection/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "collection/trace_pool.h"
#include "core/log.h"
#include "support/collection_test_support.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"
#include "support/unix_socket.h"

namespace {

using collection_test::drain;
using collection_test::eventually;
using collection_test::Peer;
using test_support::TempDir;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The server over a real socket.

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        descriptors_ = open_descriptor_count();
        path_ = dir_ / "server.sock";
        server_ = std::make_unique<AgentServer>(path_, pool_, status_, deadlock_);
        serving_ = std::thread([this] { server_->start(); });
    }
    void TearDown() override {
        stop_server();
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "descriptors leaked";
    }

    // Shuts the server down, waits for its thread and destroys it (the tests of what its end
    // does call it themselves; TearDown otherwise).
    void stop_server() {
        if (server_) {
            server_->shutdown();
        }
        if (serving_.joinable()) {
            serving_.join();
        }
        server_.reset();
    }

    // Sends text on a connection of its own and waits until the server has handled it: the
    // server closes its end only after the message's pieces are in the buffers.
    void deliver(std::string_view text) {
        Peer peer(path_);
        ASSERT_TRUE(peer.send(text));
        peer.finish_sending();
        ASSERT_TRUE(eventually([&] { return peer.closed_by_server(); }));
    }

    std::size_t descriptors_ = 0;
    TempDir dir_;
    std::string path_;
    TracePool pool_{1000};
    NewestFirstBuffer status_;
    NewestFirstBuffer deadlock_;
    std::unique_ptr<AgentServer> server_;
    std::thread serving_;
};

struct ClassifyCase {
    const char* name;
    std::string message;
    Texts traces;
    Texts statuses;
    Texts records;
};

class Classification : public ServerTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classification, MessageLandsInItsBuffer) {
    const ClassifyCase& c = GetParam();
    deliver(c.message);
    EXPECT_THAT(drain(pool_), ElementsAreArray(c.traces));
    EXPECT_THAT(drain(status_), ElementsAreArray(c.statuses));
    EXPECT_THAT(drain(deadlock_), ElementsAreArray(c.records));
}

const std::string LONG_UNICODE =
    "operation:" + std::string(45, 'a') + "\u00e9\U0001F600" + std::string(33, 'b');
// Around the size below which a receive stays in the connection's small buffer.
const std::string AT_2048 = "operation:" + std::string(2038, 'x');
const std::string ACROSS_2048 =
    "operation:" + std::string(2037, 'a') + "\u00e9" + std::string(3000, 'b');
// One write below the socket's largest single buffer arrives in one piece.
const std::string LARGE_STATUS = R"({"msg": ")" + std::string(60000, 'm') + R"("})";
const std::string STATUS = R"({"task_name": "t", "rank_info_list": [{"global_rank": 1}]})";

INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(
        ClassifyCase{
            "group", "operation:a;b:c operation:d", {"operation:a;b:c ", "operation:d"}, {}, {}},
        ClassifyCase{
            "ascii_whitespace_trimmed", " \t\r\n\v\foperation:a \n", {"operation:a"}, {}, {}},
        ClassifyCase{"deadlock", "deadlock a:1 deadlock b:2", {}, {}, {" a:1 ", " b:2"}},
        ClassifyCase{"deadlock_alone", "deadlock", {}, {}, {}},
        ClassifyCase{"status", STATUS, {}, {STATUS}, {}},
        ClassifyCase{"status_keeps_unicode_inside",
                     "{\"m\": \"\u00a0\u3000\"}",
                     {},
                     {"{\"m\": \"\u00a0\u3000\"}"},
                     {}},
        ClassifyCase{"text_without_the_words_is_dropped", "Operation Deadlock", {}, {}, {}},
        ClassifyCase{"both_words_is_group",
                     "deadlock x operation:y",
                     {"operationdeadlock x ", "operation:y"},
                     {},
                     {}},
        ClassifyCase{"word_in_task_name",
                     R"({"task_name": "deadlock-job", "rank_info_list": []})",
                     {},
                     {R"({"task_name": "deadlock-job", "rank_info_list": []})"},
                     {}},
        ClassifyCase{
            "two_messages_one_chunk", "operation:a" + STATUS, {"operation:a" + STATUS}, {}, {}},
        ClassifyCase{"valid_multibyte",
                     "operation:\u00e9\u20ac\U0001F600",
                     {"operation:\u00e9\u20ac\U0001F600"},
                     {},
                     {}},
        ClassifyCase{"long_valid_multibyte", LONG_UNICODE, {LONG_UNICODE}, {}, {}},
        ClassifyCase{"exactly_2048_bytes", AT_2048, {AT_2048}, {}, {}},
        ClassifyCase{"character_across_2048", ACROSS_2048, {ACROSS_2048}, {}, {}},
        ClassifyCase{"large_status", LARGE_STATUS, {}, {LARGE_STATUS}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServerTest, SocketFileIsOwnerOnlyAndRemovedWithTheServer) {
    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    stop_server();
    EXPECT_NE(::lstat(path_.c_str(), &info), 0);
}

TEST_F(ServerTest, SocketFileAlreadyGoneIsNoError) {
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_NO_THROW(stop_server());
}

TEST_F(ServerTest, MessagesOfOneConnectionKeepTheirOrder) {
    Peer peer(path_);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(peer.send("operation:" + std::to_string(i)));
        // One message per receive: wait until it has been taken before the next.
        ASSERT_TRUE(eventually([&] { return pool_.size() == static_cast<std::size_t>(i + 1); }));
    }
    const Texts traces = drain(pool_);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(traces[static_cast<std::size_t>(i)], "operation:" + std::to_string(i));
    }
}

struct BadChunk {
    const char* name;
    std::string bytes;
};

class InvalidUtf8 : public ServerTest, public ::testing::WithParamInterface<BadChunk> {};

TEST_P(InvalidUtf8, EndsThatConnectionOnly) {
    Peer steady(path_);
    ASSERT_TRUE(steady.send("operation:before"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 1; }));

    Peer faulty(path_);
    ASSERT_TRUE(faulty.send("operation:kept"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 2; }));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(faulty.send(GetParam().bytes));
    const bool closed = eventually([&] { return faulty.closed_by_server(); });
    const std::string error_output = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_THAT(error_output, HasSubstr("'utf-8' codec can't decode"));

    ASSERT_TRUE(steady.send("operation:after"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 3; }));
    EXPECT_THAT(drain(pool_),
                ElementsAreArray(Texts{"operation:before", "operation:kept", "operation:after"}));
    EXPECT_FALSE(steady.closed_by_server());
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUtf8,
                         ::testing::Values(BadChunk{"bad_start_byte", "operation:\xff"},
                                           BadChunk{"cut_at_end", "operation:\xc3"},
                                           BadChunk{"cut_four_byte", "operation:\xf0\x9f\x98"},
                                           BadChunk{"surrogate", "operation:\xed\xa0\x80x"},
                                           BadChunk{"overlong", "operation:\xc0\xafx"},
                                           BadChunk{"beyond_unicode", "\xf4\x90\x80\x80x"},
                                           BadChunk{"bad_continuation", "ab\xe2\x28\xa1"},
                                           BadChunk{"after_long_ascii",
                                                    "operation:" + std::string(70, 'a') + "\xff"},
                                           BadChunk{"cut_after_long_text",
                                                    "operation:" + std::string(37, 'a') + "\u00e9" +
                                                        std::string(40, 'b') + "\xe2\x82"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServerTest, WhitespaceAloneEndsTheConnection) {
    Peer peer(path_);
    ASSERT_TRUE(peer.send(" \n\t "));
    EXPECT_TRUE(eventually([&] { return peer.closed_by_server(); }));
    deliver("operation:next");
    EXPECT_THAT(drain(pool_), ElementsAreArray(Texts{"operation:next"}));
}

TEST_F(ServerTest, WaitReturnsOnlyOnceEveryPeerHasClosed) {
    auto first = std::make_unique<Peer>(path_);
    ASSERT_TRUE(first->send("operation:1"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 1; }));

    auto waited = std::async(std::launch::async, [&] { server_->wait_for_open_connections(); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // A connection accepted during the wait holds it up as well.
    auto second = std::make_unique<Peer>(path_);
    ASSERT_TRUE(second->send("operation:2"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 2; }));
    first.reset();
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    second.reset();
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST_F(ServerTest, DestructionEndsConnectionsStillOpen) {
    Peer peer(path_);
    ASSERT_TRUE(peer.send("operation:1"));
    ASSERT_TRUE(eventually([&] { return pool_.size() == 1; }));
    stop_server();
    EXPECT_TRUE(eventually([&] { return peer.closed_by_server(); }));
}

std::string read_file(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST_F(ServerTest, LogsWhatItReceivesInDebugMode) {
    const std::string log_path = dir_ / "agent.log";
    ASSERT_TRUE(agent_log::config_logging(log_path, /*debug=*/true));
    ::testing::internal::CaptureStdout();
    deliver("operation:a;b:c");
    deliver("deadlock x:1");
    ::testing::internal::GetCapturedStdout();
    agent_log::reset_logging();

    const std::string log = read_file(log_path);
    EXPECT_THAT(log, HasSubstr("Original data: operation:a;b:c"));
    EXPECT_THAT(log, HasSubstr("Recevied trace: [operation:a;b:c]"));
    EXPECT_THAT(log, HasSubstr("deadlock_info data: \n"));
    EXPECT_THAT(log, HasSubstr("deadlock_info data:  x:1"));
    EXPECT_THAT(log, HasSubstr(" (handle)] [server:"));
}

TEST(ServerConstruction, LogsCreation) {
    TempDir dir;
    const std::string log_path = dir / "agent.log";
    ASSERT_TRUE(agent_log::config_logging(log_path, false));
    {
        TracePool pool(100);
        NewestFirstBuffer status, deadlock;
        AgentServer server(dir / "s.sock", pool, status, deadlock);
    }
    agent_log::reset_logging();
    EXPECT_THAT(read_file(log_path), HasSubstr("[INFO] [processID:"));
    EXPECT_THAT(read_file(log_path), HasSubstr("Create uds server"));
}

TEST(ServerConstruction, PathAtTheAddressLimit) {
    TempDir dir;
    TracePool pool(100);
    NewestFirstBuffer status, deadlock;
    const std::string base = dir.path().string() + "/";
    const std::string longest = base + std::string(107 - base.size(), 'a');
    ASSERT_EQ(longest.size(), 107u);
    EXPECT_NO_THROW(AgentServer(longest, pool, status, deadlock));

    const std::string too_long = base + std::string(108 - base.size(), 'b');
    EXPECT_THROW(AgentServer(too_long, pool, status, deadlock), std::system_error);
    struct stat info {};
    EXPECT_NE(::lstat(too_long.c_str(), &info), 0);
}

TEST(ServerConstruction, MissingDirectoryFails) {
    TempDir dir;
    TracePool pool(100);
    NewestFirstBuffer status, deadlock;
    EXPECT_THROW(AgentServer(dir / "absent/server.sock", pool, status, deadlock),
                 std::system_error);
}

// ---------------------------------------------------------------------------------------------
// A steady stream of large messages, its cost counted rather than timed: the process's minor
// page faults (getrusage) while several connections send 64 MiB in 64 KiB messages. The large
// receive buffers keep their pages while they are used, so the stream must take far fewer
// faults than it has pages; a server that gave the pages back after every chunk would fault
// each one in again, zeroed (one fault per page received).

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

class ServerStreamTest : public ServerTest {
  protected:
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

    const std::string message_ = traces();
};

TEST_F(ServerStreamTest, AStreamOfLargeMessagesLandsInPagesAlreadyThere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators and shadow memory take page faults of their own";
#endif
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
TEST_F(ServerStreamTest, IdleBuffersGiveTheirPagesBack) {
    stream(8u << 20);
    EXPECT_GT(server_->load().large_buffer_bytes, 0u);
    server_->release_idle_buffers();  // they were taken during the stream: kept
    EXPECT_GT(server_->load().large_buffer_bytes, 0u);
    server_->release_idle_buffers();  // no connection took one since
    EXPECT_EQ(server_->load().large_buffer_bytes, 0u);
    EXPECT_GE(server_->load().large_buffers, 1u);
    EXPECT_LE(server_->load().large_buffers, AgentServer::LARGE_RECEIVES);
}

// ---------------------------------------------------------------------------------------------
// What a peer can make the server hold: connections, their threads, large receive buffers.

class ServerLimitTest : public ::testing::Test {
  protected:
    void start(std::size_t max_connections) {
        path_ = dir_ / "server.sock";
        server_ = std::make_unique<AgentServer>(path_, pool_, status_, deadlock_, max_connections);
        serving_ = std::thread([this] { server_->start(); });
    }
    void TearDown() override {
        if (server_) {
            server_->shutdown();
            serving_.join();
            server_.reset();
        }
    }

    TempDir dir_;
    std::string path_;
    TracePool pool_{10000};
    NewestFirstBuffer status_;
    NewestFirstBuffer deadlock_;
    std::unique_ptr<AgentServer> server_;
    std::thread serving_;
};

TEST_F(ServerLimitTest, ConnectionsBeyondTheLimitAreClosedAtOnceAndCounted) {
    start(4);
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Peer>(path_));
        ASSERT_TRUE(held.back()->send("operation:" + std::to_string(i)));
        ASSERT_TRUE(eventually([&] { return pool_.size() == held.size(); }));
    }
    for (int i = 0; i < 3; ++i) {
        Peer refused(path_);
        EXPECT_TRUE(eventually([&] { return refused.closed_by_server(); }));
    }
    EXPECT_EQ(server_->take_refusals().connections, 3u);
    EXPECT_EQ(server_->take_refusals().connections, 0u);

    // A place that frees is taken by the next connection.
    held.front().reset();
    ASSERT_TRUE(eventually([&] { return server_->load().open_connections == 3; }));
    Peer late(path_);
    ASSERT_TRUE(late.send("operation:late"));
    EXPECT_TRUE(eventually([&] { return pool_.size() == 5; }));
    EXPECT_FALSE(late.closed_by_server());
}

TEST_F(ServerLimitTest, TheThreadOfAnEndedConnectionIsJoinedWithoutWaitingForTheNext) {
    start(100);
    {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 16; ++i) {
            peers.push_back(std::make_unique<Peer>(path_));
            ASSERT_TRUE(peers.back()->send("operation:" + std::to_string(i)));
        }
        ASSERT_TRUE(eventually([&] { return pool_.size() == 16; }));
        EXPECT_EQ(server_->load().connection_threads, 16u);
    }
    EXPECT_TRUE(eventually([&] { return server_->load().connection_threads == 0; }))
        << server_->load().connection_threads;
}

// Chunks larger than a connection's small buffer go through a few shared buffers, however many
// connections send them. A chunk is what one receive takes, so each message must arrive whole:
// the kernel queues a write to a Unix stream socket in units of about 36 KiB, and the server
// can wake between two units of a larger one and take its first part alone.
TEST_F(ServerLimitTest, LargeMessagesShareAFewBuffers) {
    start(100);
    const std::string large = "operation:" + std::string(16 * 1024, 'x');
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < 32; ++i) {
        peers.push_back(std::make_unique<Peer>(path_));
    }
    for (auto& peer : peers) {
        senders.emplace_back([&large, &peer] { peer->send(large); });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::size_t bytes = 0;
    ASSERT_TRUE(eventually([&] {
        while (pool_.size() > 0) {
            bytes += pool_.pop().size();
        }
        return bytes == 32 * large.size();
    })) << bytes;
    EXPECT_GE(server_->load().large_buffers, 1u);
    EXPECT_LE(server_->load().large_buffers, AgentServer::LARGE_RECEIVES);
    EXPECT_EQ(server_->load().open_connections, 32u);
}

// With the descriptor limit reached, the server neither spins on accept nor loses the waiting
// connections: the failures are counted, and the connections are taken once descriptors free.
TEST_F(ServerLimitTest, AcceptsThatTheDescriptorLimitStopsAreCountedAndRetried) {
    start(100);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::vector<UniqueFd> sockets;
    for (int i = 0; i < 8; ++i) {
        sockets.push_back(test_support::unix_socket());
        ASSERT_TRUE(sockets.back());
    }
    rlimit tight = before;
    tight.rlim_cur = open_descriptor_count() + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (auto& fd : sockets) {
        ASSERT_EQ(test_support::connect_unix(fd.get(), path_), 0);
        ASSERT_EQ(::send(fd.get(), "operation:x", 11, MSG_NOSIGNAL), 11);
    }
    const bool failed = eventually([&] { return server_->load().open_connections >= 1; }) &&
                        eventually([&] { return server_->take_refusals().failed_accepts > 0; });
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(eventually([&] { return pool_.size() == 8; })) << pool_.size();
}

TEST_F(ServerLimitTest, RefusalsAreLoggedOncePerCallWithTheirCount) {
    start(1);
    const std::string log_path = dir_ / "agent.log";
    ASSERT_TRUE(agent_log::config_logging(log_path, false));
    ::testing::internal::CaptureStdout();
    {
        Peer held(path_);
        ASSERT_TRUE(held.send("not a report"));
        ASSERT_TRUE(held.send("{\"cut"));
        ASSERT_TRUE(eventually([&] { return server_->load().open_connections == 1; }));
        for (int i = 0; i < 3; ++i) {
            Peer refused(path_);
            ASSERT_TRUE(eventually([&] { return refused.closed_by_server(); }));
        }
        held.finish_sending();
        ASSERT_TRUE(eventually([&] { return held.closed_by_server(); }));
    }
    server_->log_refusals();
    server_->log_refusals();
    ::testing::internal::GetCapturedStdout();
    agent_log::reset_logging();
    const std::string log = read_file(log_path);
    EXPECT_THAT(log, HasSubstr("Refused 3 connections: 1 were open"));
    EXPECT_EQ(log.find("Refused"), log.rfind("Refused"));
    // The two sends may arrive as one message or as two.
    EXPECT_THAT(log, ::testing::ContainsRegex("Skipped [12] messages that are neither traces"));
    EXPECT_EQ(status_.count(), 0u);
}

}  // namespace
