/*
 * Checks which JSON body MorvaneClient builds for each kind of update and which way it leaves the
 * process. The local master hands URL and text to an HTTPS function, here mostly a recorder;
 * another rank writes the bare text to a Unix socket it connects while being constructed. The role
 * and the ranks come from environment variables, which the fixture's env_ controls and which are
 * read again at each post. Waiting is injected too, so a test can count pauses or forbid them, and
 * one test runs through the real HTTPS component.
 */
#include "backend/morvane_client.h"
#include "backend/uds_client.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/https_client.h"
#include "backend/json_text.h"
#include "core/log.h"
#include "support/dev_server_fixture.h"
#include "support/rank_environment.h"
#include "support/temp_dir.h"
#include "support/uds_test_listener.h"

namespace {

using test_support::TempDir;

using Json = nlohmann::ordered_json;

struct Post {
    std::string url;
    std::string text;
};

class MorvaneClientTest : public ::testing::Test {
  protected:
    // With the default action a write to a closed socket would end the whole test process, even if
    // the surrounding program ignores SIGPIPE. The client therefore has to keep the signal from
    // being raised by itself. TearDown restores the earlier handler.
    void SetUp() override { previous_sigpipe_ = ::signal(SIGPIPE, SIG_DFL); }
    void TearDown() override { ::signal(SIGPIPE, previous_sigpipe_); }

    MorvaneClient::HttpsPost recorder() {
        return [this](const std::string& url, const std::string& text) {
            // https_result_ is read at the time of the post, so a test can change it after the
            // client was made. The function holds a pointer to the fixture, which outlives the
            // clients made in a test body.
            posts_.push_back({url, text});
            return https_result_;
        };
    }
    static TimeSource::Pause no_sleep() {
        // Given to clients that must connect at the first try or not at all: a single pause fails
        // the test, and nothing really sleeps.
        return [](std::chrono::milliseconds) { ADD_FAILURE() << "unexpected pause"; };
    }
    // Relies on env_ leaving this process in the role of the local master unless the test says
    // otherwise. The socket path is empty because that role needs none.
    std::unique_ptr<MorvaneClient> master_client() {
        return std::make_unique<MorvaneClient>("127.0.0.1", "8443", "", "task", recorder(),
                                               no_sleep());
    }

    test_support::RankEnvironment env_;
    std::vector<Post> posts_;
    bool https_result_ = true;
    sighandler_t previous_sigpipe_ = SIG_DFL;
};

std::string entry_text(const std::string& port, const std::string& rank, int status,
                       const std::string& msg) {
    // port, rank and msg are inserted as finished JSON text, so a caller passes the quotes of a
    // string itself: 40001 gives a number, "\"\"" an empty string and null a null. The key order
    // is part of what is compared.
    return "{\"task_name\": \"task\", \"rank_info_list\": [{\"port\": " + port +
           ", \"rank\": " + rank + ", \"pid\": " + std::to_string(::getpid()) +
           ", \"status\": " + std::to_string(status) + ", \"msg\": " + msg + "}]}";
}

TEST_F(MorvaneClientTest, TheFourRankEntries) {
    struct Case {
        const char* situation;
        const char* global_rank;  // nullptr: not set
        Json port;
        std::string msg;
        int status;
        std::string expected;
    };
    // The rank goes out as a number, so "007" becomes 7, and as null when the variable is missing.
    // The port is passed on with the type it was given: null, an empty string or a number.
    const Case cases[] = {
        {"global rank missing", nullptr, Json(nullptr), "failed to get global rank", 2,
         entry_text("null", "null", 2, "\"failed to get global rank\"")},
        {"lldb-server missing", "5", Json(""), "lldb-server: No such file or directory", 2,
         entry_text("\"\"", "5", 2, "\"lldb-server: No such file or directory\"")},
        {"running", "007", Json(40001), "", 1, entry_text("40001", "7", 1, "\"\"")},
        {"launch failed", "12", Json(""), "error: bind \"x\"\n\tport\xc3\xa9\xf0\x9f\x98\x80", 2,
         entry_text("\"\"", "12", 2, "\"error: bind \\\"x\\\"\\n\\tport\\u00e9\\ud83d\\ude00\"")},
    };
    // One client serves the whole table, which works only because the global rank is looked up at
    // each call and not kept from construction.
    auto client = master_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        if (c.global_rank != nullptr) {
            env_.global_rank(c.global_rank);
        } else {
            env_.unset("OMPI_COMM_WORLD_RANK");
        }
        posts_.clear();
        EXPECT_TRUE(client->update_rank_info(c.port, c.msg, c.status));
        ASSERT_EQ(posts_.size(), 1u);
        EXPECT_EQ(posts_[0].url, MorvaneClient::RANK_INFO_URL);
        EXPECT_EQ(posts_[0].text, c.expected);
    }
}

TEST_F(MorvaneClientTest, GroupDeadlockAndBatchBodies) {
    const Json trace = Json{{"operation", "MPI_Bcast"}, {"comm", "0x1"}};
    const Json record = Json{{"rank", "3"}, {"wait", "MPI_Recv"}};
    Json batch;
    // A null name shows that a batch is sent as it came: the client's own "task" must not be
    // filled in.
    batch["task_name"] = nullptr;
    batch["rank_info_list"] = Json::array({Json{{"port", 1}, {"rank", 2}}});
    const std::string group_prefix = "{\"task_name\": \"task\", \"group_info_list\": ";

    auto client = master_client();
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string url;
        std::string text;
    };
    // A missing list and an empty one both go out as the empty string "", not as []. Deadlock
    // records travel as a bare array without a task name, and two equal records both stay.
    const Case cases[] = {
        {"probe without a list", [&] { return client->update_group_info(); },
         MorvaneClient::GROUP_INFO_URL, group_prefix + "\"\"}"},
        {"empty list", [&] { return client->update_group_info(Json::array()); },
         MorvaneClient::GROUP_INFO_URL, group_prefix + "\"\"}"},
        {"one trace", [&] { return client->update_group_info(Json::array({trace})); },
         MorvaneClient::GROUP_INFO_URL,
         group_prefix + "[{\"operation\": \"MPI_Bcast\", \"comm\": \"0x1\"}]}"},
        {"deadlock records, bare array",
         [&] {
             return client->update_deadlock_info(Json::array({record, record}));
         },
         MorvaneClient::DEADLOCK_INFO_URL,
         "[{\"rank\": \"3\", \"wait\": \"MPI_Recv\"}, {\"rank\": \"3\", \"wait\": \"MPI_Recv\"}]"},
        {"batch unchanged", [&] { return client->batch_update_rank_info(batch); },
         MorvaneClient::RANK_INFO_URL,
         "{\"task_name\": null, \"rank_info_list\": [{\"port\": 1, \"rank\": 2}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        posts_.clear();
        EXPECT_TRUE(c.call());
        ASSERT_EQ(posts_.size(), 1u);
        EXPECT_EQ(posts_[0].url, c.url);
        EXPECT_EQ(posts_[0].text, c.text);
    }
}

TEST_F(MorvaneClientTest, TheTransportsResultIsTheResult) {
    auto client = master_client();
    https_result_ = false;
    EXPECT_FALSE(client->update_group_info());
    EXPECT_FALSE(client->update_rank_info(1, "", 1));
}

TEST_F(MorvaneClientTest, DebugLines) {
    TempDir dir;
    const std::string log_file = dir / "agent.log";
    ASSERT_TRUE(agent_log::config_logging(log_file, true));
    auto client = master_client();
    const Json records = Json::array({Json{{"a", "\xc3\xa9"}}});
    Json batch;
    batch["task_name"] = "task";
    batch["rank_info_list"] = Json::array({Json{{"rank", 1}}});
    client->update_deadlock_info(records);
    client->batch_update_rank_info(batch);
    agent_log::reset_logging();

    std::vector<std::string> messages;
    std::istringstream lines(read_file(log_file));
    for (std::string line; std::getline(lines, line);) {
        ASSERT_NE(line.find("[morvane_client:"), std::string::npos) << line;
        // The text starts two characters after the tag, past its "] ". The search for that bracket
        // begins at the tag, so a bracket earlier in the line does not end it too soon.
        messages.push_back(line.substr(line.find("] ", line.find("[morvane_client:")) + 2));
    }
    const std::string records_text = "[{\"a\": \"\\u00e9\"}]";
    const std::string batch_text = "{\"task_name\": \"task\", \"rank_info_list\": [{\"rank\": 1}]}";
    const std::vector<std::string> expected = {
        records_text,
        "Post to morvane; url: " + MorvaneClient::DEADLOCK_INFO_URL + ", data: " + records_text +
            ".",
        batch_text,
        "Post to morvane; url: " + MorvaneClient::RANK_INFO_URL + ", data: " + batch_text + ".",
    };
    EXPECT_EQ(messages, expected);
}

TEST_F(MorvaneClientTest, NonMasterWritesExactlyTheTextOnTheSocket) {
    env_.local_rank("1");
    env_.global_rank("13");
    UdsTestListener listener;
    // Listening has to come first: the constructor connects at once, and no_sleep would turn a
    // retry into a failure. The kernel queues the connection, so accept can follow on the same
    // thread.
    listener.listen();
    auto client = std::make_unique<MorvaneClient>("127.0.0.1", "8443", listener.path(), "task",
                                                  recorder(), no_sleep());
    UniqueFd peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(client->update_rank_info(40041, "line\n\xc3\xa9", 1));
    // read_to_end needs the end of the stream, which comes only when the client's side is closed.
    client.reset();  // closes the connection

    // The bytes are the JSON text and nothing else: no length in front, no line end behind.
    EXPECT_EQ(UdsTestListener::read_to_end(peer.get()),
              entry_text("40041", "13", 1, "\"line\\n\\u00e9\""));
    EXPECT_TRUE(posts_.empty());
}

TEST_F(MorvaneClientTest, NonMasterWithAClosedPeerGivesFalseAndLives) {
    env_.local_rank("2");
    env_.global_rank("14");
    UdsTestListener listener;
    listener.listen();
    MorvaneClient client("127.0.0.1", "8443", listener.path(), "task", recorder(), no_sleep());
    // The accepted end is closed at once, so the first post already writes to a peer that is gone.
    // It must return false, not raise SIGPIPE, and the second post must behave the same way.
    // Neither falls back on HTTPS.
    listener.accept().reset();
    EXPECT_FALSE(client.update_rank_info("", "gone", 2));
    EXPECT_FALSE(client.update_rank_info("", "still gone", 2));
    EXPECT_TRUE(posts_.empty());
}

TEST_F(MorvaneClientTest, NonMasterRetriesEverySecondUntilTheSocketAppears) {
    env_.local_rank("1");
    env_.global_rank("1");
    UdsTestListener listener;
    std::vector<std::chrono::milliseconds> pauses;
    // The constructor does not return until it is connected. Each pause follows a failed attempt,
    // and the third one makes the listener appear, so the fourth attempt succeeds and exactly
    // three pauses of one second are recorded. No real time passes.
    MorvaneClient client("127.0.0.1", "8443", listener.path(), "task", recorder(),
                         [&](std::chrono::milliseconds pause) {
                             pauses.push_back(pause);
                             if (pauses.size() == 3) {
                                 listener.listen();
                             }
                         });
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
    UniqueFd peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(client.update_rank_info(1, "", 1));
}

TEST_F(MorvaneClientTest, ConnectedOrWithoutAMaster) {
    env_.local_rank("1");
    env_.global_rank("3");
    // Given its master's connection, the socket carries the body.
    UdsTestListener listener;
    listener.listen();
    // The client takes over the finished connection and closes it when it is destroyed, which ends
    // the read below.
    auto connected = std::make_unique<MorvaneClient>(
        "127.0.0.1", "8443", std::make_unique<UDSClient>(listener.path()), "task", recorder());
    UniqueFd peer = listener.accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(connected->update_rank_info(10040, "", 1));
    connected.reset();
    EXPECT_EQ(UdsTestListener::read_to_end(peer.get()), entry_text("10040", "3", 1, "\"\""));
    EXPECT_TRUE(posts_.empty());

    // Without one, the agent posts over HTTPS itself.
    MorvaneClient alone("127.0.0.1", "8443", nullptr, "task", recorder());
    EXPECT_TRUE(alone.update_rank_info("", "no master", 2));
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].url, MorvaneClient::RANK_INFO_URL);
    EXPECT_EQ(posts_[0].text, entry_text("\"\"", "3", 2, "\"no master\""));
}

TEST_F(MorvaneClientTest, MasterNeitherWaitsNorConnects) {
    // A socket path that can never be connected: the local master does not use it.
    env_.local_rank(" 0 ");
    MorvaneClient client("127.0.0.1", "8443", "/nonexistent/server.sock", "task", recorder(),
                         no_sleep());
    EXPECT_TRUE(client.update_group_info());
    EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(MorvaneClientTest, TheRoleIsDecidedAtEveryPost) {
    env_.local_rank("1");
    UdsTestListener listener;
    listener.listen();
    MorvaneClient non_master("127.0.0.1", "8443", listener.path(), "task", recorder(), no_sleep());
    UniqueFd peer = listener.accept();
    ASSERT_TRUE(peer);

    env_.local_rank("0");
    // Now local rank 0, the client posts over HTTPS although its socket is still connected.
    EXPECT_TRUE(non_master.update_group_info());
    EXPECT_EQ(posts_.size(), 1u);

    // Made as the local master it has no socket to fall back on.
    auto master = master_client();
    env_.local_rank("3");
    // The post fails outright and is not sent over HTTPS instead, so the count stays at 1. An
    // empty path thus differs from a null connection, which does post over HTTPS.
    EXPECT_FALSE(master->update_group_info());
    EXPECT_EQ(posts_.size(), 1u);

    // A rank variable that is no number fails the post instead of throwing.
    env_.local_rank("one");
    EXPECT_FALSE(non_master.update_group_info());
}

TEST_F(MorvaneClientTest, MasterPostsThroughTheRealHttpsComponent) {
    TempDir scratch;
    const std::string certs = scratch / "certs";
    DevServer server(scratch.path(), certs);
    const std::string vantrel = scratch / "vantrel";
    std::filesystem::create_directories(vantrel);
    std::filesystem::copy_file(certs + "/ca.crt", vantrel + "/ca.crt");

    env_.global_rank("4");
    // No post function is given, so the client uses the real component, the one SetInfo
    // configures. SetInfo has to run before the first post, since it names the directory whose
    // ca.crt verifies the server.
    MorvaneClient client("127.0.0.1", std::to_string(server.port()), "", "task");
    ASSERT_TRUE(SetInfo("127.0.0.1", server.port(), vantrel + "/"));
    EXPECT_TRUE(client.update_group_info());
    EXPECT_TRUE(client.update_rank_info(40000, "", 1));
    EXPECT_TRUE(client.update_deadlock_info(Json::array({Json{{"a", "b"}}})));

    // The posts ran one after another, so the records stand in call order.
    const auto records = server.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["path"], MorvaneClient::GROUP_INFO_URL);
    EXPECT_EQ(to_json_text(records[0]["body"]),
              "{\"task_name\": \"task\", \"group_info_list\": \"\"}");
    EXPECT_EQ(records[1]["path"], MorvaneClient::RANK_INFO_URL);
    EXPECT_EQ(to_json_text(records[1]["body"]), entry_text("40000", "4", 1, "\"\""));
    EXPECT_EQ(records[2]["path"], MorvaneClient::DEADLOCK_INFO_URL);
    EXPECT_EQ(to_json_text(records[2]["body"]), "[{\"a\": \"b\"}]");
}

}  // namespace
