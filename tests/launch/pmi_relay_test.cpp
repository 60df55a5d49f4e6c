// The relay between a program in MPICH's PMI_PORT mode and the process manager's descriptor.
#include "launch/pmi_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/descriptors.h"
#include "support/param_names.h"

namespace {

// Reads until the text holds `size` bytes, end of file, or two seconds without data.
std::string read_up_to(int fd, std::size_t size) {
    std::string text;
    char buffer[4096];
    while (text.size() < size) {
        // The two seconds start anew with each wait. One read may take more than is still missing,
        // so the result can be longer than `size`; a caller that compares the whole text then sees
        // surplus bytes as a difference.
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 2000) <= 0) {
            break;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// True only if the peer closes in an orderly way within five seconds. Waiting data makes the read
// return 1 and a reset connection makes it return -1, and both count as false.
bool at_end_of_file(int fd) {
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, 5000) == 1 && ::read(fd, &byte, 1) == 0;
}

UniqueFd connect_to(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a send to a closed peer into an ordinary error; otherwise SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// What the relay itself replies to an introduction. Size 6 and rank 4 are the values SetUp() hands
// to PmiRelay::start(), so the two places have to change together.
const std::string kAnswer = "cmd=initack\ncmd=set size=6\ncmd=set rank=4\ncmd=set debug=0\n";

// A relay whose process manager is the test's end of a socket pair.
class PmiRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Counted before anything is opened, so that the comparison in TearDown() covers the
        // socket pair as well as whatever the relay opens.
        descriptors_before_ = open_descriptor_count();
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        manager_ = UniqueFd(pair[0]);
        // The relay takes over the second end of the pair; the test keeps the first and plays the
        // process manager with it. The time-out is read here, so a derived fixture has to set it
        // before SetUp() runs.
        auto started = PmiRelay::start(UniqueFd(pair[1]), {"6", "4"}, handshake_timeout_);
        ASSERT_TRUE(started.ok()) << started.error().text;
        relay_ = std::move(*started);
    }
    void TearDown() override {
        // Both must be gone before the count. Connections made in a test body are locals and are
        // closed by then, so a difference means a descriptor left open.
        relay_.reset();
        manager_.reset();
        EXPECT_EQ(open_descriptor_count(), descriptors_before_);
    }

    std::chrono::milliseconds handshake_timeout_ = PmiRelay::HANDSHAKE_TIMEOUT;
    std::size_t descriptors_before_ = 0;
    UniqueFd manager_;
    std::unique_ptr<PmiRelay> relay_;
};

TEST_F(PmiRelayTest, TheIntroductionIsAnsweredAndEverythingElsePassesBothWays) {
    auto program = connect_to(relay_->port());
    // What follows the introduction in the same write is the program's first PMI command.
    send_text(program.get(), "cmd=initack pmiid=4\ncmd=init pmi_version=1 pmi_subversion=1\n");
    EXPECT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
    const std::string init = "cmd=init pmi_version=1 pmi_subversion=1\n";
    // The manager's text must begin with the init command: the introduction is answered by the
    // relay and not passed on, while the bytes that came behind it in the same write are kept.
    EXPECT_EQ(read_up_to(manager_.get(), init.size()), init);

    const std::string reply = "cmd=response_to_init rc=0 pmi_version=1 pmi_subversion=1\n";
    send_text(manager_.get(), reply);
    EXPECT_EQ(read_up_to(program.get(), reply.size()), reply);
    // Larger than one read: the whole of it arrives, in order.
    std::string big(200000, 'k');
    // A different letter every 1000 bytes ('a' at 0, 'b' at 1000, 'a' again at 26000) makes blocks
    // that are lost or out of order show up in the comparison.
    for (std::size_t i = 0; i < big.size(); i += 1000) {
        big[i] = static_cast<char>('a' + (i / 1000) % 26);
    }
    // Sent from a second thread because 200000 bytes may not fit into the buffers on the way: one
    // thread that sent everything before reading could block for good.
    std::thread writer([&] { send_text(program.get(), big); });
    EXPECT_EQ(read_up_to(manager_.get(), big.size()), big);
    writer.join();
}

struct SessionEndCase {
    const char* what;
    bool program_ends;
};

class SessionEndTest : public PmiRelayTest, public ::testing::WithParamInterface<SessionEndCase> {};

TEST_P(SessionEndTest, TheEndOfEitherSideEndsTheOther) {
    const SessionEndCase& c = GetParam();
    auto program = connect_to(relay_->port());
    send_text(program.get(), "cmd=initack pmiid=4\n");
    ASSERT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
    if (c.program_ends) {
        program.reset();
        EXPECT_TRUE(at_end_of_file(manager_.get()));
    } else {
        manager_.reset();
        EXPECT_TRUE(at_end_of_file(program.get()));
    }
    // One session only: the port is closed once it has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The end of file seen above can come before the relay has finished its own clean-up, so this
    // polls instead of asking once.
    while (!relay_->finished() && std::chrono::steady_clock::now() < deadline) {
        ::usleep(20000);
    }
    EXPECT_TRUE(relay_->finished());
}

INSTANTIATE_TEST_SUITE_P(PmiRelay, SessionEndTest,
                         ::testing::Values(SessionEndCase{"program", true},
                                           SessionEndCase{"manager", false}),
                         name_of<SessionEndCase>);

TEST_F(PmiRelayTest, AConnectionThatDoesNotIntroduceItselfIsDroppedAndTheNextOneServed) {
    // A wrong command, the right word with a letter too many, 300 bytes without a line break, and
    // nothing at all. The second shows that matching the beginning of the word is not enough.
    const std::vector<std::string> strangers = {"cmd=init pmi_version=1\n", "cmd=initackx\n",
                                                std::string(300, 'x'), std::string()};
    for (const auto& wrong : strangers) {
        auto stranger = connect_to(relay_->port());
        // The empty case shuts down its sending side only: the relay sees end of file, while the
        // test can still read how the relay reacts.
        if (!wrong.empty()) {
            send_text(stranger.get(), wrong);
        } else {
            ::shutdown(stranger.get(), SHUT_WR);
        }
        EXPECT_TRUE(at_end_of_file(stranger.get())) << wrong;
    }
    auto program = connect_to(relay_->port());
    // An introduction without a pmiid is accepted as well.
    send_text(program.get(), "cmd=initack\n");
    EXPECT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
}

// Connections of the job's own user that say nothing, or too little, before the program's: the
// program is served at once all the same, and each silent one is closed after the handshake
// time-out (shortened here).
class ShortHandshakeTest : public PmiRelayTest {
  protected:
    // GoogleTest constructs the fixture before it calls SetUp(), so the shorter time-out is in
    // place when the relay is started.
    ShortHandshakeTest() { handshake_timeout_ = std::chrono::milliseconds(200); }
};

TEST_F(ShortHandshakeTest, SilentConnectionsDoNotHoldTheRelay) {
    std::vector<UniqueFd> silent;
    // More than can wait at once: the ones that waited longest give way.
    for (std::size_t i = 0; i < PmiRelay::MAX_WAITING + 2; ++i) {
        silent.push_back(connect_to(relay_->port()));
    }
    // The text has no line break, so it is not a complete introduction, and having sent something
    // must not exempt the connection from being closed.
    send_text(silent.back().get(), "cmd=initack pmi");  // an introduction never finished
    // Each silent connection is closed, by its time-out or to make room.
    for (const auto& fd : silent) {
        EXPECT_TRUE(at_end_of_file(fd.get()));
    }
    auto program = connect_to(relay_->port());
    send_text(program.get(), "cmd=initack pmiid=4\n");
    EXPECT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
}

TEST_F(PmiRelayTest, TheProgramIsServedWhileAnEarlierConnectionSaysNothing) {
    auto silent = connect_to(relay_->port());  // waits the full ten seconds if left alone
    auto program = connect_to(relay_->port());
    send_text(program.get(), "cmd=initack pmiid=4\n");
    EXPECT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
    // The session has begun: the silent one is no longer waited for.
    EXPECT_TRUE(at_end_of_file(silent.get()));
}

TEST_F(PmiRelayTest, AnotherUsersConnectionIsNotServed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    const int port = relay_->port();
    // The child reports through its exit status: 0 not served, 1 answered or left open, 2 the user
    // could not be changed, 3 no connection. It leaves by _exit(), so it never returns into the
    // test framework's code or runs the parent's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first: once setuid() has given up root, the process may no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        const std::string text = "cmd=initack pmiid=4\n";
        if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) {
            ::_exit(0);  // already closed: not served
        }
        char byte = 0;
        pollfd entry{fd.get(), POLLIN, 0};
        // End of file and a reset both count as closed here; receiving even one byte means that
        // the relay answered.
        const bool closed = ::poll(&entry, 1, 5000) == 1 && ::recv(fd.get(), &byte, 1, 0) <= 0;
        ::_exit(closed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The job's own program is still served afterwards.
    auto program = connect_to(port);
    // The refused connection must not have used up the relay's single session.
    send_text(program.get(), "cmd=initack pmiid=4\n");
    EXPECT_EQ(read_up_to(program.get(), kAnswer.size()), kAnswer);
}

TEST_F(PmiRelayTest, TheProgramsEnvironmentNamesTheRelayInsteadOfTheDescriptor) {
    const auto env = relay_->program_environment(
        {"A=1", "PMI_FD=7", "PMI_RANK=4", "PMI_PORT=old:1", "PMI_ID=9", "PMI_SIZE=6"});
    // PMI_FD is gone, and the old PMI_PORT and PMI_ID are replaced, not kept beside the new ones.
    // The other entries stay in their order with the new ones behind them, and PMI_ID is the rank
    // given to the relay, 4, not the 9 that was inherited.
    const std::vector<std::string> expected = {
        "A=1", "PMI_RANK=4", "PMI_SIZE=6", "PMI_PORT=127.0.0.1:" + std::to_string(relay_->port()),
        "PMI_ID=4"};
    EXPECT_EQ(env, expected);
}

TEST(InheritedPmiFd, OnlyAnOpenDescriptorCountsAndItIsNotPassedOn) {
    int pair[2];
    // Created without SOCK_CLOEXEC on purpose: the last check of this test shows that
    // inherited_pmi_fd() sets the flag itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    const std::string open = std::to_string(a.get());
    struct Case {
        std::vector<std::string> env;
        std::optional<int> expected;
    };
    // The whole value has to be a number, so "x7" and "7x" are both refused, and the number must
    // belong to an open descriptor. The PMI entry is last in each row, which is why the failure
    // message prints env.back().
    const std::vector<Case> cases = {
        {{"PATH=/bin"}, std::nullopt},       {{"PMI_FD="}, std::nullopt},
        {{"PMI_FD=x7"}, std::nullopt},       {{"PMI_FD=7x"}, std::nullopt},
        {{"PMI_FD=-1"}, std::nullopt},       {{"PMI_FD=999999"}, std::nullopt},
        {{"PMI_FDX=" + open}, std::nullopt}, {{"A=1", "PMI_FD=" + open}, a.get()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inherited_pmi_fd(c.env), c.expected) << c.env.back();
    }
    EXPECT_NE(::fcntl(a.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(LoopbackConnectionOwner, FindsTheClientSideOfTheConnection) {
    // Ports are hexadecimal: A0B1 is 41137 and C350 is 50000; 0100007F is the loopback address
    // with its bytes reversed. Rows 1 and 2 are the two ends of one connection, and the order of
    // the ports decides which end's user is returned: 42 for 50000 to 41137, 1000 the other way
    // round. Row 3 has matching ports, but its local address is not loopback, so it gives no
    // owner.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:A0B1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 100 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:A0B1 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 101 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:C350 0100007F:A0B1 01 00000000:00000000 00:00000000 00000000    42        "
        "0 102 1 0000000000000000 20 4 30 10 -1\n"
        "   3: 0B0200C0:C351 0100007F:A0B1 01 00000000:00000000 00:00000000 00000000     7        "
        "0 103 1 0000000000000000 20 4 30 10 -1\n";
    struct Case {
        int local;
        int remote;
        std::optional<unsigned> owner;
    };
    for (const auto& c : {Case{0xC350, 0xA0B1, 42}, Case{0xA0B1, 0xC350, 1000},
                          Case{0xC351, 0xA0B1, std::nullopt}, Case{1, 2, std::nullopt}}) {
        EXPECT_EQ(loopback_connection_owner(table, c.local, c.remote), c.owner) << c.local;
    }
    EXPECT_EQ(loopback_connection_owner("", 1, 2), std::nullopt);
}

}  // namespace
