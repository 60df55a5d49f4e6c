#include "backend/uds_client.h"

#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/uds_test_listener.h"

namespace {

class UdsClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Default disposition: a send that raised SIGPIPE would end this test process.
        previous_ = ::signal(SIGPIPE, SIG_DFL);
    }
    void TearDown() override { ::signal(SIGPIPE, previous_); }

    UdsTestListener listener_;
    sighandler_t previous_ = SIG_DFL;
};

TEST_F(UdsClientTest, SendsEveryByteAndNothingElse) {
    listener_.listen();
    auto client = std::make_unique<UDSClient>(listener_.path());
    EXPECT_EQ(client->path(), listener_.path());
    UniqueFd peer = listener_.accept();
    ASSERT_TRUE(peer);

    // Far beyond the socket buffer, so send() returns partial counts while the peer reads.
    std::string message(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>('a' + i % 26);
    }
    auto received =
        std::async(std::launch::async, [&] { return UdsTestListener::read_to_end(peer.get()); });
    EXPECT_TRUE(client->write(message));
    EXPECT_TRUE(client->write("{\"tail\": 1}"));
    client.reset();  // closes the socket: the reader sees the end
    const std::string got = received.get();
    ASSERT_EQ(got.size(), message.size() + 11);
    EXPECT_TRUE(got == message + "{\"tail\": 1}");
}

TEST_F(UdsClientTest, ConnectFailuresThrow) {
    // No socket yet.
    EXPECT_THROW(UDSClient(listener_.path()), std::system_error);
    // A path that cannot fit in a socket address.
    EXPECT_THROW(UDSClient("/tmp/" + std::string(200, 'x')), std::system_error);
    EXPECT_THROW(UDSClient(""), std::system_error);
    // A regular file is no socket.
    EXPECT_THROW(UDSClient("/etc/hostname"), std::system_error);
}

TEST_F(UdsClientTest, ClosedPeerGivesFalseAndTheProcessLives) {
    listener_.listen();
    UDSClient client(listener_.path());
    UniqueFd peer = listener_.accept();
    ASSERT_TRUE(peer);
    peer.reset();
    EXPECT_FALSE(client.write("{\"task_name\": \"t\"}"));
    EXPECT_FALSE(client.write("again"));
}

TEST_F(UdsClientTest, EmptyMessageSendsNothing) {
    listener_.listen();
    UDSClient client(listener_.path());
    EXPECT_TRUE(client.write(""));
}

}  // namespace
