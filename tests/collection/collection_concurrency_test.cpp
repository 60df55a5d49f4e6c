// The collection service's parts together: connection threads fill the buffers while the
// report cycles empty them and post through one client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/morvane_client.h"
#include "collection/report.h"
#include "collection/server.h"
#include "collection/trace_pool.h"
#include "support/collection_test_support.h"
#include "support/temp_dir.h"

namespace {

using collection_test::eventually;
using collection_test::Peer;
using nlohmann::ordered_json;
using test_support::TempDir;

// Takes the place of the network behind the client. Both loop threads post into it while the test
// thread reads, so each access holds the mutex.
class RecordingBackEnd {
  public:
    bool post(const std::string& url, const std::string& text) {
        std::lock_guard lock(mutex_);
        posts_.emplace_back(url, ordered_json::parse(text));
        // Every post counts as accepted, so a missing or doubled entry cannot be blamed on a
        // refused post.
        return true;
    }
    // Returns copies in the order of posting, so the caller can walk them without the lock while
    // the loops go on.
    std::vector<ordered_json> bodies(const std::string& url) {
        std::lock_guard lock(mutex_);
        std::vector<ordered_json> found;
        for (const auto& [posted_url, body] : posts_) {
            if (posted_url == url) {
                found.push_back(body);
            }
        }
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, ordered_json>> posts_;
};

class CollectionService : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "0", 1);
        // The client posts through the first function, into the recorder. The last function takes
        // a duration and does nothing, so a pause requested through it costs the test no time.
        client_ = std::make_unique<MorvaneClient>(
            "127.0.0.1", "1", "", "job",
            [this](const std::string& url, const std::string& text) {
                return back_end_.post(url, text);
            },
            [](std::chrono::milliseconds) {});
        path_ = dir_ / "server.sock";
        // The server gets the same three buffers that the loops empty, which makes them the
        // meeting point of the connection threads and the report cycles.
        server_ = std::make_unique<AgentServer>(path_, pool_, status_, deadlock_);
        serving_ = std::thread([this] { server_->start(); });
    }
    void TearDown() override {
        // The order matters: shutdown lets start() return, join waits until it has, and only then
        // may the server be destroyed, since the serving thread uses it until its end.
        server_->shutdown();
        serving_.join();
        server_.reset();
        ::unsetenv("OMPI_COMM_WORLD_LOCAL_RANK");
    }

    // The two loops, with a short pause so that the test does not wait for real intervals.
    void start_loops() {
        report_loop_ = std::jthread([this](std::stop_token stop) {
            // The stop request is looked at between passes, so a pass that has begun also finishes
            // its posts.
            while (!stop.stop_requested()) {
                report::report_group_info(pool_, *client_);
                report::report_deadlock_info(deadlock_, *client_);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        status_loop_ = std::jthread([this](std::stop_token stop) {
            // Lives outside the loop so that whatever one pass leaves in it is still there for the
            // next.
            PendingRankInfo pending;
            while (!stop.stop_requested()) {
                report::report_status_once(status_, pending, *client_);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop_loops() {
        // Assigning an empty jthread requests the stop of the old one and joins it. After both
        // lines no loop is running and no further post can arrive.
        report_loop_ = {};
        status_loop_ = {};
    }

    TempDir dir_;
    std::string path_;
    RecordingBackEnd back_end_;
    std::unique_ptr<MorvaneClient> client_;
    // Far smaller than the 3200 traces the first test sends, so the pool may overflow when the
    // report loop falls behind.
    TracePool pool_{100};
    NewestFirstBuffer status_;
    NewestFirstBuffer deadlock_;
    std::unique_ptr<AgentServer> server_;
    std::thread serving_;
    // The loops are declared after everything they use. Members are destroyed in reverse order, so
    // if a failed assertion skips stop_loops(), the loops are still joined before the client and
    // the buffers go.
    std::jthread report_loop_;
    std::jthread status_loop_;
};

// Eight writers with 200 rounds each send 1600 deadlock records, 3200 traces and 80 rank entries.
// Records and entries must all arrive; traces may be dropped, but not doubled or reordered within
// a writer.
TEST_F(CollectionService, EverythingSentIsPostedOnceInOrder) {
    constexpr int WRITERS = 8;
    constexpr int MESSAGES = 200;
    start_loops();

    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([this, w] {
            // Group and deadlock messages of one writer on a connection each, as a workload
            // process would send them; a status message on a connection of its own, as each
            // agent of the node sends one.
            Peer traces(path_);
            Peer records(path_);
            for (int i = 0; i < MESSAGES; ++i) {
                // The id carries a second field: for writer 3 in round 17 it is "3;seq:17", so
                // that "writer:" put before it yields both the writer and the seq that are read
                // back below.
                const std::string id = std::to_string(w) + ";seq:" + std::to_string(i);
                EXPECT_TRUE(traces.send("operation:send;writer:" + id +
                                        " operation:recv;writer:" + id + "\n"));
                EXPECT_TRUE(records.send("deadlock writer:" + id + ";"));
                if (i % 20 == 0) {
                    Peer status(path_);
                    // Unique over all writers, because i stays below MESSAGES: writer 2 in round
                    // 40 sends rank 440. Duplicates found later are therefore real ones.
                    const int rank = w * MESSAGES + i;
                    EXPECT_TRUE(status.send(R"({"task_name": "job", "rank_info_list": [{"rank": )" +
                                            std::to_string(rank) + "}]}"));
                    status.finish_sending();
                    // Waits for the server to close the connection before the next round, so one
                    // writer has at most one status connection open.
                    EXPECT_TRUE(eventually([&] { return status.closed_by_server(); }));
                }
            }
            traces.finish_sending();
            records.finish_sending();
            EXPECT_TRUE(eventually([&] { return traces.closed_by_server(); }));
            EXPECT_TRUE(eventually([&] { return records.closed_by_server(); }));
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    server_->wait_for_open_connections();
    // Empty buffers do not yet mean that all is posted, since a loop may have taken entries and
    // still be sending them. The stop_loops() that follows joins the loops, and only then are the
    // recorded posts complete.
    ASSERT_TRUE(eventually(
        [&] { return pool_.size() == 0 && deadlock_.count() == 0 && status_.count() == 0; }));
    stop_loops();

    // Deadlock records: every one exactly once.
    std::multiset<std::string> records;
    // A multiset keeps duplicates. A size of 1600 together with 1600 distinct keys means that
    // nothing was lost and nothing came twice.
    for (const auto& body : back_end_.bodies(MorvaneClient::DEADLOCK_INFO_URL)) {
        ASSERT_TRUE(body.is_array());
        EXPECT_LE(body.size(), report::BATCH_LIMIT);
        for (const auto& record : body) {
            records.insert(record["writer"].get<std::string>() + "/" +
                           record["seq"].get<std::string>());
        }
    }
    EXPECT_EQ(records.size(), static_cast<std::size_t>(WRITERS * MESSAGES));
    EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), records.size());

    // Rank entries: every one exactly once.
    std::multiset<int> ranks;
    for (const auto& body : back_end_.bodies(MorvaneClient::RANK_INFO_URL)) {
        EXPECT_EQ(body["task_name"], "job");
        for (const auto& entry : body["rank_info_list"]) {
            ranks.insert(entry["rank"].get<int>());
        }
    }
    // Rounds 0, 20 and so on up to 180 send a status, which is 10 for each writer and 80 in all.
    EXPECT_EQ(ranks.size(), static_cast<std::size_t>(WRITERS * MESSAGES / 20));
    EXPECT_EQ(std::set<int>(ranks.begin(), ranks.end()).size(), ranks.size());

    // Traces: the full pool drops its oldest, so some may be missing, but none comes twice
    // and each writer's traces arrive in the order sent.
    std::map<std::string, std::pair<int, int>> last_of_writer;  // writer -> (seq, recv?)
    std::set<std::string> seen;
    std::size_t trace_count = 0;
    for (const auto& body : back_end_.bodies(MorvaneClient::GROUP_INFO_URL)) {
        for (const auto& trace : body["group_info_list"]) {
            ++trace_count;
            const std::string writer = trace["writer"].get<std::string>();
            const int seq = std::stoi(trace["seq"].get<std::string>());
            // Send counts as 0 and recv as 1, so the pairs compare in the order sent: (5, 0), then
            // (5, 1), then (6, 0).
            const int second = trace["operation"] == "recv" ? 1 : 0;
            EXPECT_TRUE(
                seen.insert(writer + "/" + std::to_string(seq) + "/" + std::to_string(second))
                    .second);
            // For a writer already known, try_emplace leaves the stored pair alone, so it can be
            // compared with the new one before it is replaced. A writer's first trace has no
            // predecessor to compare with.
            auto [it, first] = last_of_writer.try_emplace(writer, seq, second);
            if (!first) {
                // Strictly less, not the direct successor, since traces dropped by the full pool
                // leave gaps.
                EXPECT_LT(it->second, std::make_pair(seq, second)) << "writer " << writer;
                it->second = {seq, second};
            }
        }
    }
    EXPECT_GT(trace_count, 0u);
    EXPECT_LE(trace_count, static_cast<std::size_t>(2 * WRITERS * MESSAGES));
}

TEST_F(CollectionService, WaitForOpenConnectionsWhileLoopsWorkOn) {
    start_loops();
    auto peer = std::make_unique<Peer>(path_);
    ASSERT_TRUE(peer->send("operation:first"));
    // The first trace must be posted before the second is sent; otherwise both could travel in one
    // body and the count of two below would not be reached.
    ASSERT_TRUE(
        eventually([&] { return !back_end_.bodies(MorvaneClient::GROUP_INFO_URL).empty(); }));

    // The peer is still open, so this wait goes on in a thread of its own while the test sends
    // more.
    std::thread waiter([this] { server_->wait_for_open_connections(); });
    // What arrives during the wait is still posted.
    ASSERT_TRUE(peer->send("operation:second"));
    ASSERT_TRUE(
        eventually([&] { return back_end_.bodies(MorvaneClient::GROUP_INFO_URL).size() == 2; }));
    // Closing the connection is what lets the waiter return; joining it before this would block.
    peer.reset();
    waiter.join();
    stop_loops();
}

}  // namespace
