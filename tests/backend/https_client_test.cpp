// The HTTPS component against the development back end over real TLS.
#include "backend/https_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/json_text.h"
#include "base/unique_fd.h"
#include "support/dev_server_fixture.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string RANK_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
const std::string GROUP_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";

// A vantrel-like directory holding copies of the named files of a certificate directory.
std::string make_work_dir(const TempDir& scratch, const std::string& name,
                          const std::string& cert_dir, const std::vector<std::string>& files) {
    // copy_file throws when the target exists, so a name that gets files can be used only once
    // under one scratch directory. An empty list still leaves an existing, empty directory.
    const std::string dir = scratch / name;
    fs::create_directories(dir);
    for (const auto& file : files) {
        fs::copy_file(cert_dir + "/" + file, dir + "/" + file);
    }
    // The closing slash is part of the value: a failure message is expected to hold this text
    // followed directly by "ca.crt".
    return dir + "/";
}

class HttpsTransportTest : public ::testing::Test {
  protected:
    TempDir scratch_;
    std::string certs_ = scratch_ / "certs";
};

TEST_F(HttpsTransportTest, TrustedCaPassesAndTheBodyArrivesExactly) {
    DevServer server(scratch_.path(), certs_);
    const std::string work_dir = make_work_dir(scratch_, "vantrel", certs_, {"ca.crt"});

    HttpsTransport transport;
    ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(), work_dir));
    EXPECT_EQ(transport.base_url(), "https://127.0.0.1:" + std::to_string(server.port()));

    Json body;
    body["task_name"] = "t\xc3\xa9";
    body["rank_info_list"] = Json::array(
        {Json{{"port", 40001}, {"rank", 3}, {"pid", 77}, {"status", 1}, {"msg", "a\n\"b\""}}});
    const std::string text = to_json_text(body);
    ASSERT_TRUE(transport.post(RANK_URL, text));

    // The host name form is verified against the certificate's names as well.
    HttpsTransport by_name;
    ASSERT_TRUE(by_name.set_info("localhost", server.port(), work_dir));
    const std::string probe = to_json_text(Json{{"task_name", "t"}, {"group_info_list", ""}});
    ASSERT_TRUE(by_name.post(GROUP_URL, probe));

    const auto records = server.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["path"], RANK_URL);
    // The server's parsed body is written out again with the same writer. The texts agree only if
    // values, types and key order all came through, since ordered_json keeps keys in insertion
    // order.
    EXPECT_EQ(to_json_text(records[0]["body"]), text);
    EXPECT_EQ(records[1]["path"], GROUP_URL);
    EXPECT_EQ(to_json_text(records[1]["body"]), probe);
}

TEST_F(HttpsTransportTest, SequentialPostsReuseOneConnection) {
    DevServer server(scratch_.path(), certs_);
    HttpsTransport transport;
    ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(),
                                   make_work_dir(scratch_, "vantrel", certs_, {"ca.crt"})));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            transport.post(GROUP_URL, std::string("[").append(std::to_string(i)).append("]")));
    }
    EXPECT_EQ(transport.connections_made(), 1u);
    EXPECT_EQ(server.records().size(), 5u);
}

TEST_F(HttpsTransportTest, UntrustedServerIsRefused) {
    DevServer server(scratch_.path(), certs_);
    // Another throw-away CA: the dev server generates one into a second directory.
    const std::string foreign_certs = scratch_ / "foreign";
    {
        // Only the generated files are wanted: the server stops at the end of the block, while its
        // certificates stay in foreign_certs, which lies under scratch_ and not under other_run.
        TempDir other_run;
        DevServer generator(other_run.path(), foreign_certs);
    }
    struct Case {
        const char* name;
        std::string work_dir;
    };
    // The first directory holds a ca.crt that did not sign the server's certificate. The second
    // holds none, so the system's store decides, and that does not know the throw-away CA either.
    const Case cases[] = {
        {"foreign CA", make_work_dir(scratch_, "foreign_ca", foreign_certs, {"ca.crt"})},
        {"system store", make_work_dir(scratch_, "empty", certs_, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTransport transport;
        ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(), c.work_dir));
        EXPECT_FALSE(transport.post(RANK_URL, "{}"));
        // What the user is told: the verification and why, and what was trusted.
        EXPECT_EQ(
            transport.last_failure().rfind("TLS verification failed: SSL certificate problem", 0),
            0U)
            << transport.last_failure();
        // The directory name picks the expected text: "empty/" has no ca.crt and must name the
        // system's store, the other must name the very file that was trusted.
        EXPECT_NE(transport.last_failure().find(c.work_dir.ends_with("empty/")
                                                    ? "(trusted: the system's trust store)"
                                                    : "(trusted: " + c.work_dir + "ca.crt)"),
                  std::string::npos)
            << transport.last_failure();
    }
    // The handshake fails before a request is sent, so not even the path reaches the server.
    EXPECT_TRUE(server.records().empty());
}

TEST_F(HttpsTransportTest, MutualTlsNeedsTheClientCertificate) {
    // The CA behind the server's certificate is also the one clients are checked against, so
    // client.crt from the same directory is accepted.
    DevServer server(scratch_.path(), certs_, {"--client-ca", certs_ + "/ca.crt"});
    HttpsTransport with_cert;
    ASSERT_TRUE(with_cert.set_info(
        "127.0.0.1", server.port(),
        make_work_dir(scratch_, "with", certs_, {"ca.crt", "client.crt", "client.key"})));
    EXPECT_TRUE(with_cert.post(RANK_URL, "{\"a\": 1}"));

    HttpsTransport without_cert;
    ASSERT_TRUE(without_cert.set_info("127.0.0.1", server.port(),
                                      make_work_dir(scratch_, "without", certs_, {"ca.crt"})));
    EXPECT_FALSE(without_cert.post(RANK_URL, "{\"a\": 2}"));

    const auto records = server.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], Json({{"a", 1}}));
}

// Every answer other than 2xx fails the post; a 4xx answer other than 408 and 429 says that the
// same body would be refused again, every other failure that it may pass later.
TEST_F(HttpsTransportTest, AnswersOtherThan2xxFailOrRefuse) {
    struct Case {
        std::vector<std::string> args;
        PostOutcome outcome;
    };
    // The body posted below has 19 bytes: over a limit of 10, which answers 413 and refuses, and
    // under 100, which delivers. 408 and 429 are 4xx codes that may pass with time, so they count
    // as failed like the 5xx codes.
    const Case cases[] = {
        {{"--fail-status", "500"}, PostOutcome::failed},
        {{"--fail-status", "503"}, PostOutcome::failed},
        {{"--fail-status", "302"}, PostOutcome::failed},
        {{"--fail-status", "408"}, PostOutcome::failed},
        {{"--fail-status", "429"}, PostOutcome::failed},
        {{"--fail-status", "404"}, PostOutcome::refused},
        {{"--fail-status", "400"}, PostOutcome::refused},
        {{"--max-body", "10"}, PostOutcome::refused},  // 413
        {{"--max-body", "100"}, PostOutcome::delivered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        TempDir run;
        DevServer server(run.path(), certs_, c.args);
        HttpsTransport transport;
        ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(),
                                       make_work_dir(run, "vantrel", certs_, {"ca.crt"})));
        // post_with_outcome tells refused from failed; post folds both into false. Both calls
        // share one transport, so the first result must not spoil the second.
        EXPECT_EQ(transport.post_with_outcome(RANK_URL, R"({"n": "0123456789"})"), c.outcome);
        EXPECT_EQ(transport.post(RANK_URL, R"({"n": "9876543210"})"),
                  c.outcome == PostOutcome::delivered);
        EXPECT_EQ(server.records().size(), 2u);  // the posts did arrive
        // rfind with position 0 compares only the start, so "HTTP status 500" may be followed by
        // more text. A delivered post has to leave the message empty.
        if (c.args[0] == "--fail-status") {
            EXPECT_EQ(transport.last_failure().rfind("HTTP status " + c.args[1], 0), 0U)
                << transport.last_failure();
        } else if (c.outcome == PostOutcome::delivered) {
            EXPECT_EQ(transport.last_failure(), "");
        }
    }
}

TEST_F(HttpsTransportTest, AnswerCutShortGivesFalse) {
    // The back end takes each post whole, sends the first bytes of
    // "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}" and
    // closes the TLS session cleanly.
    const std::size_t full = 72;
    struct Case {
        const char* name;
        std::size_t keep;
        bool succeeds;
    };
    // Keeping 15 stops right before the first line end, 28 is 11 bytes into Content-Length, 68
    // ends the last header but lacks the blank line, 70 has the headers whole and 71 one of the
    // two body bytes.
    const Case cases[] = {
        {"nothing", 0, false},
        {"inside the status line", 10, false},
        {"status line without its line end", 15, false},
        {"inside the headers", 28, false},
        {"headers without the blank line", 68, false},
        {"headers, no body", full - 2, false},
        {"half the body", full - 1, false},
        {"the whole answer", full, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        DevServer server(run.path(), certs_, {"--cut-answer", std::to_string(c.keep)});
        HttpsTransport transport;
        ASSERT_TRUE(transport.set_info("127.0.0.1", server.port(),
                                       make_work_dir(run, "vantrel", certs_, {"ca.crt"})));
        // From 17 bytes on the status 200 is there to read, yet the post must fail until the body
        // has its promised 2 bytes.
        EXPECT_EQ(transport.post(RANK_URL, "{\"n\": 1}"), c.succeeds);
        // A second post needs a connection of its own and is judged the same way.
        EXPECT_EQ(transport.post(RANK_URL, "{\"n\": 2}"), c.succeeds);
        // Exactly two records also mean that a post whose answer was cut is not sent again behind
        // the caller's back.
        const auto records = server.records();
        ASSERT_EQ(records.size(), 2u);  // the posts did arrive
        EXPECT_EQ(records[1]["body"]["n"], 2);
    }
}

// A TCP socket bound to a port of its own on 127.0.0.1; the port in host order.
UniqueFd loopback_socket(int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. port is written only on success.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // ADD_FAILURE, because the ASSERT macros return void and cannot be used in a function with
        // a result. The empty UniqueFd makes the caller's own ASSERT_TRUE stop the test.
        ADD_FAILURE() << "no socket on 127.0.0.1: " << std::strerror(errno);
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return fd;
}

TEST_F(HttpsTransportTest, ServerThatNeverAnswersCostsTheTimeOut) {
    // Listening without ever reading: the kernel completes the TCP handshake, TLS gets nothing.
    int port = 0;
    const UniqueFd silent = loopback_socket(port);
    ASSERT_TRUE(silent);
    ASSERT_EQ(::listen(silent.get(), 4), 0);

    // Both limits are short to keep the test short: nothing ever comes back on this connection, so
    // a limit is what ends the post.
    HttpsTransport transport(std::chrono::milliseconds(500), std::chrono::milliseconds(1500));
    ASSERT_TRUE(transport.set_info("127.0.0.1", port, ""));
    EXPECT_FALSE(transport.post(RANK_URL, "{}"));
    EXPECT_EQ(transport.last_failure().rfind("timed out (", 0), 0U) << transport.last_failure();
}

TEST_F(HttpsTransportTest, ARefusedConnectionIsNamedSo) {
    // Bound but not listening: the port is this test's, and a connection to it is refused.
    int port = 0;
    const UniqueFd bound = loopback_socket(port);
    ASSERT_TRUE(bound);

    HttpsTransport transport;
    ASSERT_TRUE(transport.set_info("127.0.0.1", port, ""));
    EXPECT_EQ(transport.last_failure(), "");
    EXPECT_FALSE(transport.post(RANK_URL, "{}"));
    EXPECT_EQ(transport.last_failure().rfind("connection refused: ", 0), 0U)
        << transport.last_failure();
    EXPECT_NE(transport.last_failure().find("port " + std::to_string(port)), std::string::npos)
        << transport.last_failure();
}

TEST_F(HttpsTransportTest, IPv6LiteralGoesInBrackets) {
    // Held by pointer so that the server can be made inside the try block and still live to the
    // end of the test.
    std::unique_ptr<DevServer> server;
    try {
        server =
            std::make_unique<DevServer>(scratch_.path(), certs_, std::vector<std::string>{}, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    HttpsTransport transport;
    ASSERT_TRUE(transport.set_info("::1", server->port(),
                                   make_work_dir(scratch_, "vantrel", certs_, {"ca.crt"})));
    EXPECT_EQ(transport.base_url(), "https://[::1]:" + std::to_string(server->port()));
    EXPECT_TRUE(transport.post(GROUP_URL, "[]"));
}

TEST(HttpsTransportSetInfo, AddressesAndPorts) {
    struct Case {
        std::string address;
        int port;
        bool accepted;
    };
    const Case cases[] = {
        {"127.0.0.1", 443, true},
        {"::1", 1, true},
        {"fe80::1:2", 65535, true},
        {"::ffff:10.0.0.1", 8443, true},
        {"localhost", 8443, true},
        {"morvane-01.example.com", 8443, true},
        {"a1", 8443, true},
        {"", 443, false},
        {"127.0.0.1", 0, false},
        {"127.0.0.1", -1, false},
        {"127.0.0.1", 65536, false},
        {"host/evil", 443, false},
        {"user@host", 443, false},
        {"host?x=1", 443, false},
        {"host#frag", 443, false},
        {"host name", 443, false},
        {"host\n", 443, false},
        {"host\t", 443, false},
        {std::string("127.0.0.1\0/x", 12), 443, false},
        {"127.0.0.1:80", 443, false},
        {"host:80", 443, false},
        {"[::1]", 443, false},
        {"fe80::1%eth0", 443, false},
        {"-host", 443, false},
        {"host-", 443, false},
        {"a..b", 443, false},
        {"host.", 443, false},
        {"127.1", 443, false},
        {"999.0.0.1", 443, false},
        {"h\xc3\xa9st", 443, false},
        {std::string(64, 'a') + ".com", 443, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_json_text(Json(c.address)) + " port " + std::to_string(c.port));
        HttpsTransport transport;
        EXPECT_EQ(transport.set_info(c.address, c.port, ""), c.accepted);
        EXPECT_EQ(transport.base_url().empty(), !c.accepted);
        // A refusal is kept for the user's message, naming what was refused.
        EXPECT_EQ(transport.last_failure().empty(), c.accepted) << transport.last_failure();
    }
}

TEST(HttpsTransportSetInfo, WorkDirectoryFiles) {
    TempDir scratch;
    const std::string certs = scratch / "certs";
    { DevServer generator(scratch.path(), certs); }
    // Each pair is the name in the work directory and the file it is copied from. They differ
    // where a wrong file has to sit under a right name, as server.key copied to client.key. The
    // case name serves as directory name, so it must be unique.
    const auto dir_with = [&](const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string dir = scratch / name;
        fs::create_directories(dir);
        for (const auto& [target, source] : files) {
            fs::copy_file(certs + "/" + source, dir + "/" + target);
        }
        return dir + "/";
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // name in work dir <- source
        bool accepted;
    };
    // ca.crt is optional. client.crt and client.key are optional only together and must belong to
    // each other. A file that is present but does not hold what its name promises fails the call
    // instead of being passed over.
    const Case cases[] = {
        {"nothing", {}, true},
        {"ca only", {{"ca.crt", "ca.crt"}}, true},
        {"all three",
         {{"ca.crt", "ca.crt"}, {"client.crt", "client.crt"}, {"client.key", "client.key"}},
         true},
        {"cert without key", {{"ca.crt", "ca.crt"}, {"client.crt", "client.crt"}}, false},
        {"key without cert", {{"client.key", "client.key"}}, false},
        {"key of another cert",
         {{"client.crt", "client.crt"}, {"client.key", "server.key"}},
         false},
        {"ca.crt that is a key", {{"ca.crt", "ca.key"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTransport transport;
        EXPECT_EQ(transport.set_info("127.0.0.1", 443, dir_with(c.name, c.files)), c.accepted);
    }
    HttpsTransport transport;
    EXPECT_TRUE(transport.set_info("127.0.0.1", 443, scratch / "missing/"));
}

TEST(HttpsTransportPost, RefusedBeforeSetInfoAndForUrlsThatAreNoPath) {
    HttpsTransport transport;
    EXPECT_FALSE(transport.post(RANK_URL, "{}"));
    ASSERT_TRUE(transport.set_info("127.0.0.1", 9, ""));
    // In turn: empty, no leading slash, a blank, a fragment, a line break that would start another
    // header line, and bytes outside ASCII. Each would otherwise end up in the request line.
    for (const std::string url : {"", "rank_info/", "/a b", "/a#b", "/a\r\nX: y", "/\xc3\xa9"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(transport.post(url, "{}"));
    }
    // The refusals come before a connection is tried, so nothing has to listen on port 9.
    EXPECT_EQ(transport.connections_made(), 0u);
}

TEST(HttpsClientFunctions, SetInfoThenPostToMorvane) {
    TempDir scratch;
    const std::string certs = scratch / "certs";
    DevServer server(scratch.path(), certs);
    // SetInfo and PostToMorvane share one setting between calls: no transport object is passed
    // from one to the other.
    EXPECT_FALSE(SetInfo("bad/address", server.port(), ""));
    ASSERT_TRUE(
        SetInfo("127.0.0.1", server.port(), make_work_dir(scratch, "vantrel", certs, {"ca.crt"})));
    EXPECT_TRUE(PostToMorvane(GROUP_URL, "{\"task_name\": \"t\", \"group_info_list\": \"\"}"));
    // A refused SetInfo keeps what was set before.
    EXPECT_FALSE(SetInfo("127.0.0.1", 0, ""));
    EXPECT_TRUE(PostToMorvane(GROUP_URL, "[]"));
    EXPECT_EQ(server.records().size(), 2u);
}

}  // namespace
