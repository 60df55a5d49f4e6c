#include "collection/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/morvane_client.h"
#include "collection/trace_pool.h"

namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------
// parse_trace

struct ParseCase {
    const char* name;
    std::string trace;
    std::string expected;  // compact JSON text: member order matters
};

class ParseTrace : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTrace, GivesTextKeysAndValues) {
    EXPECT_EQ(report::parse_trace(GetParam().trace).dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTrace,
    ::testing::Values(
        ParseCase{"empty", "", "{}"}, ParseCase{"no_colon", "no pairs here", "{}"},
        ParseCase{"only_separators", ";;;", "{}"},
        ParseCase{"pairs", "operation:MPI_Send;comm:0x1;rank:3",
                  R"({"operation":"MPI_Send","comm":"0x1","rank":"3"})"},
        ParseCase{"numbers_stay_text", "count:10;ratio:0.5", R"({"count":"10","ratio":"0.5"})"},
        ParseCase{"two_colons_dropped", "time:12:30:00;x:1", R"({"x":"1"})"},
        ParseCase{"blanks_next_to_colon_stay", "a : 1", R"({"a ":" 1"})"},
        ParseCase{"ends_trimmed", "  a:1 ;\t b:2 \n", R"({"a":"1","b":"2"})"},
        ParseCase{"repeated_key", "a:1;b:2;a:3", R"({"a":"3","b":"2"})"},
        ParseCase{"empty_key_and_value", ":v;k:;:", R"({"":"","k":""})"},
        ParseCase{"separator_controls", "\x1c\x1d a:1\x1e;\x1f b:2", R"({"a":"1","b":"2"})"},
        ParseCase{"unicode_whitespace", "\u00a0a:1\u3000;\u2029b:2\u0085\u200a",
                  R"({"a":"1","b":"2"})"},
        ParseCase{"inner_unicode_kept", "a:x\u00a0y", "{\"a\":\"x\u00a0y\"}"},
        ParseCase{"zero_width_space_is_not_whitespace", "\u200ba:1", "{\"\u200ba\":\"1\"}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Batch building

TEST(GroupBatch, TakesAtMost256OldestFirst) {
    TracePool pool(1000);
    for (int i = 0; i < 300; ++i) {
        pool.append("operation:" + std::to_string(i));
    }
    const ordered_json first = report::take_group_batch(pool);
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front()["operation"], "0");
    EXPECT_EQ(first.back()["operation"], "255");
    const ordered_json second = report::take_group_batch(pool);
    ASSERT_EQ(second.size(), 44u);
    EXPECT_EQ(second.front()["operation"], "256");
    EXPECT_EQ(second.back()["operation"], "299");
    EXPECT_TRUE(report::take_group_batch(pool).empty());
}

TEST(GroupBatch, TraceWithoutPairsStillCounts) {
    TracePool pool(10);
    pool.append("operation");
    EXPECT_EQ(report::take_group_batch(pool).dump(), "[{}]");
}

TEST(DeadlockBatch, TakesAtMost256NewestFirst) {
    NewestFirstBuffer buffer;
    for (int i = 0; i < 300; ++i) {
        buffer.append(" id:" + std::to_string(i));
    }
    const ordered_json first = report::take_deadlock_batch(buffer);
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front()["id"], "299");
    EXPECT_EQ(first.back()["id"], "44");
    const ordered_json second = report::take_deadlock_batch(buffer);
    ASSERT_EQ(second.size(), 44u);
    EXPECT_EQ(second.front()["id"], "43");
    EXPECT_EQ(second.back()["id"], "0");
    EXPECT_EQ(buffer.count(), 0u);
}

// A status message as another agent writes it; task_name is JSON text, or empty for none.
std::string status_message(const std::string& task_name, int entries, int first_rank) {
    ordered_json body = ordered_json::object();
    if (!task_name.empty()) {
        body["task_name"] = ordered_json::parse(task_name);
    }
    body["rank_info_list"] = ordered_json::array();
    for (int i = 0; i < entries; ++i) {
        body["rank_info_list"].push_back({{"global_rank", first_rank + i}});
    }
    return body.dump();
}

std::vector<int> ranks_of(const ordered_json& batch) {
    std::vector<int> ranks;
    for (const auto& entry : batch["rank_info_list"]) {
        ranks.push_back(entry["global_rank"].get<int>());
    }
    return ranks;
}

struct StatusCase {
    const char* name;
    std::vector<std::string> messages;  // in arrival order: the last one is the newest
    ordered_json task_name;
    std::size_t entries;
    std::size_t left_over;
};

class StatusBatch : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusBatch, MergesWholeMessagesNewestFirst) {
    const StatusCase& c = GetParam();
    NewestFirstBuffer buffer;
    for (const auto& message : c.messages) {
        buffer.append(message);
    }
    const ordered_json batch = report::take_status_batch(buffer);
    ASSERT_TRUE(batch.is_object());
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch.begin().key(), "task_name");
    EXPECT_EQ(batch["task_name"], c.task_name);
    EXPECT_EQ(batch["rank_info_list"].size(), c.entries);
    EXPECT_EQ(buffer.count(), c.left_over);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusBatch,
    ::testing::Values(
        StatusCase{"empty_buffer", {}, "", 0, 0},
        StatusCase{"one_message_of_300_whole", {status_message(R"("job")", 300, 0)}, "job", 300, 0},
        StatusCase{"limit_tested_before_each_message",
                   {status_message(R"("job")", 5, 0), status_message(R"("job")", 10, 100),
                    status_message(R"("job")", 250, 200)},
                   "job",
                   260,
                   1},
        StatusCase{"exactly_256_stops",
                   {status_message(R"("job")", 1, 0), status_message(R"("job")", 256, 100)},
                   "job",
                   256,
                   1},
        StatusCase{"messages_without_entries_do_not_count",
                   {status_message(R"("job")", 1, 0), R"({"task_name": "job"})",
                    R"({"task_name": "job", "rank_info_list": "none"})"},
                   "job",
                   1,
                   0},
        StatusCase{"newest_non_empty_task_name_wins",
                   {status_message(R"("old")", 1, 0), status_message(R"("new")", 1, 1)},
                   "new",
                   2,
                   0},
        StatusCase{
            "empty_task_name_passed_over",
            {status_message(R"("job")", 1, 0), status_message(R"("")", 1, 1),
             status_message("", 1, 2), status_message("0", 1, 3), status_message("false", 1, 4),
             status_message("[]", 1, 5), status_message("{}", 1, 6), status_message("null", 1, 7)},
            "job",
            8,
            0},
        StatusCase{"no_task_name_gives_null",
                   {status_message("", 1, 0), status_message("", 1, 1)},
                   nullptr,
                   2,
                   0},
        StatusCase{"last_empty_value_stays",
                   {status_message("false", 1, 0), status_message(R"("")", 1, 1)},
                   false,
                   2,
                   0},
        StatusCase{"non_empty_number_kept", {status_message("7", 1, 0)}, 7, 1, 0},
        StatusCase{"unreadable_messages_skipped",
                   {status_message(R"("job")", 1, 0), "not json at all", "[1, 2]",
                    R"({"task_name": "cut)", "\"just text\"", status_message("", 1, 1)},
                   "job",
                   2,
                   0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StatusBatch, NewerMessageEntriesComeFirstUnchanged) {
    NewestFirstBuffer buffer;
    buffer.append(status_message(R"("job")", 2, 10));
    buffer.append(
        R"({"task_name": "job", "rank_info_list": [{"global_rank": 1, "pid": 7, "extra": [1]}]})");
    const ordered_json batch = report::take_status_batch(buffer);
    EXPECT_THAT(ranks_of(batch), ElementsAre(1, 10, 11));
    EXPECT_EQ(batch["rank_info_list"][0].dump(), R"({"global_rank":1,"pid":7,"extra":[1]})");
}

// ---------------------------------------------------------------------------------------------
// Posting through the back-end client, as the local master does.

class Posting : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "0", 1);
        client_ = std::make_unique<MorvaneClient>(
            "127.0.0.1", "1", "", "job",
            [this](const std::string& url, const std::string& text) {
                std::lock_guard lock(mutex_);
                posts_.emplace_back(url, ordered_json::parse(text));
                return succeed_;
            },
            [](std::chrono::milliseconds) {});
    }
    void TearDown() override { ::unsetenv("OMPI_COMM_WORLD_LOCAL_RANK"); }

    std::mutex mutex_;
    std::vector<std::pair<std::string, ordered_json>> posts_;
    bool succeed_ = true;
    std::unique_ptr<MorvaneClient> client_;
};

TEST_F(Posting, EmptyBuffersPostNothing) {
    TracePool pool(100);
    NewestFirstBuffer status, deadlock;
    report::report_group_info(pool, *client_);
    report::report_deadlock_info(deadlock, *client_);
    report::report_status_once(status, *client_);
    EXPECT_THAT(posts_, IsEmpty());
}

TEST_F(Posting, GroupInfoOldestFirst) {
    TracePool pool(100);
    pool.append("operation:a;k:1");
    pool.append("operation:b");
    report::report_group_info(pool, *client_);
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].first, MorvaneClient::GROUP_INFO_URL);
    EXPECT_EQ(posts_[0].second["group_info_list"].dump(),
              R"([{"operation":"a","k":"1"},{"operation":"b"}])");
}

TEST_F(Posting, DeadlockInfoIsABareArrayNewestFirst) {
    NewestFirstBuffer deadlock;
    deadlock.append(" a:1");
    deadlock.append(" b:2");
    report::report_deadlock_info(deadlock, *client_);
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].first, MorvaneClient::DEADLOCK_INFO_URL);
    EXPECT_EQ(posts_[0].second.dump(), R"([{"b":"2"},{"a":"1"}])");
}

TEST_F(Posting, StatusBatchPostedOnlyWithEntries) {
    NewestFirstBuffer status;
    status.append(R"({"task_name": "job", "rank_info_list": []})");
    report::report_status_once(status, *client_);
    EXPECT_THAT(posts_, IsEmpty());
    EXPECT_EQ(status.count(), 0u);

    status.append(status_message(R"("job")", 1, 3));
    report::report_status_once(status, *client_);
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].first, MorvaneClient::RANK_INFO_URL);
    EXPECT_EQ(posts_[0].second.dump(),
              R"({"task_name":"job","rank_info_list":[{"global_rank":3}]})");
}

TEST_F(Posting, FailedPostLosesTheBatch) {
    succeed_ = false;
    TracePool pool(100);
    pool.append("operation:a");
    report::report_group_info(pool, *client_);
    report::report_group_info(pool, *client_);
    EXPECT_EQ(posts_.size(), 1u);
    EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
