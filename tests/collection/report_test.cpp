#include "collection/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/json_text.h"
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
    // The text that goes into a batch is the same object, written directly.
    EXPECT_EQ(report::trace_text(GetParam().trace),
              to_json_text(ordered_json::parse(GetParam().expected)));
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

// A key-rich trace keeps its first MAX_TRACE_KEYS keys; values of those still change. Parsing
// is linear, so a trace of 100,000 keys takes no time worth noticing.
TEST(ParseTrace, KeepsAtMostTheKeyLimit) {
    std::string trace;
    for (int i = 0; i < 100000; ++i) {
        trace += "k" + std::to_string(i) + ":v;";
    }
    trace += "k0:last";
    const ordered_json parsed = report::parse_trace(trace);
    ASSERT_EQ(parsed.size(), report::MAX_TRACE_KEYS);
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(parsed["k0"], "last");
    EXPECT_EQ(parsed.back(), "v");
    EXPECT_EQ(ordered_json::parse(report::trace_text(trace)), parsed);
}

// ---------------------------------------------------------------------------------------------
// Batch building

// A text batch read back as one JSON array.
ordered_json as_json(const report::TextBatch& batch) {
    ordered_json array = ordered_json::array();
    for (const auto& item : batch.items) {
        array.push_back(ordered_json::parse(item));
    }
    return array;
}

TEST(GroupBatch, TakesAtMost256OldestFirst) {
    TracePool pool(1000);
    for (int i = 0; i < 300; ++i) {
        pool.append("operation:" + std::to_string(i));
    }
    const ordered_json first = as_json(report::take_group_batch(pool));
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front()["operation"], "0");
    EXPECT_EQ(first.back()["operation"], "255");
    const ordered_json second = as_json(report::take_group_batch(pool));
    ASSERT_EQ(second.size(), 44u);
    EXPECT_EQ(second.front()["operation"], "256");
    EXPECT_EQ(second.back()["operation"], "299");
    EXPECT_TRUE(report::take_group_batch(pool).items.empty());
}

TEST(GroupBatch, TraceWithoutPairsStillCounts) {
    TracePool pool(10);
    pool.append("operation");
    EXPECT_EQ(as_json(report::take_group_batch(pool)).dump(), "[{}]");
}

// Large traces: a batch stops once its text reaches BATCH_BYTES, so it holds that much plus at
// most one trace, whatever the count; the rest waits for the next cycles.
TEST(GroupBatch, BoundedByBytes) {
    constexpr std::size_t TRACE_BYTES = 300 * 1024;
    constexpr std::size_t TRACES = 40;
    TracePool pool(100, TRACES * (TRACE_BYTES + 1024));
    for (std::size_t i = 0; i < TRACES; ++i) {
        pool.append("operation:x;pad:" + std::string(TRACE_BYTES, 'a'));
    }
    std::size_t taken = 0;
    while (pool.size() > 0) {
        const report::TextBatch batch = report::take_group_batch(pool);
        ASSERT_FALSE(batch.items.empty());
        EXPECT_LT(batch.bytes, report::BATCH_BYTES + TRACE_BYTES + 64);
        std::size_t bytes = 0;
        for (const auto& item : batch.items) {
            bytes += item.size();
        }
        EXPECT_EQ(batch.bytes, bytes);
        taken += batch.items.size();
    }
    EXPECT_EQ(taken, TRACES);
}

TEST(DeadlockBatch, TakesAtMost256NewestFirst) {
    NewestFirstBuffer buffer;
    for (int i = 0; i < 300; ++i) {
        buffer.append(" id:" + std::to_string(i));
    }
    const ordered_json first = as_json(report::take_deadlock_batch(buffer));
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front()["id"], "299");
    EXPECT_EQ(first.back()["id"], "44");
    const ordered_json second = as_json(report::take_deadlock_batch(buffer));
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

std::vector<int> ranks_of(const report::StatusBatch& batch) {
    std::vector<int> ranks;
    for (const auto& entry : batch.entries.items) {
        ranks.push_back(ordered_json::parse(entry)["global_rank"].get<int>());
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
    const report::StatusBatch batch = report::take_status_batch(buffer);
    EXPECT_EQ(ordered_json::parse(batch.task_name), c.task_name);
    EXPECT_EQ(batch.entries.items.size(), c.entries);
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
    const report::StatusBatch batch = report::take_status_batch(buffer);
    EXPECT_THAT(ranks_of(batch), ElementsAre(1, 10, 11));
    EXPECT_EQ(batch.entries.items[0], R"({"global_rank": 1, "pid": 7, "extra": [1]})");
}

// Text nested this deep: {"task_name": "job", "x": [[[...]]], "rank_info_list": [...]}.
std::string deep_status_message(std::size_t depth) {
    return R"({"task_name": "job", "x": )" + std::string(depth, '[') + std::string(depth, ']') +
           R"(, "rank_info_list": [{"global_rank": 99}]})";
}

// One object member per key, as many as given, beside a real rank entry.
std::string key_rich_status_message(std::size_t keys) {
    std::string text = R"({"task_name": "job", "rank_info_list": [{"global_rank": 98}])";
    for (std::size_t i = 0; i < keys; ++i) {
        text += ", \"k" + std::to_string(i) + "\": 0";
    }
    return text + "}";
}

// An array of as many values as given beside a real rank entry.
std::string many_values_status_message(std::size_t values) {
    std::string text = R"({"task_name": "job", "rank_info_list": [{"global_rank": 98}], "x": [0)";
    for (std::size_t i = 1; i < values; ++i) {
        text += ",0";
    }
    return text + "]}";
}

// Hostile peers: a message beyond a limit is skipped like one that is not JSON, and the other
// messages of the cycle still give their entries.
struct HostileCase {
    const char* name;
    std::string message;
    bool kept;
};

class StatusLimits : public ::testing::TestWithParam<HostileCase> {};

TEST_P(StatusLimits, HostileMessageSkippedOthersKept) {
    NewestFirstBuffer buffer(std::size_t{64} << 20);
    buffer.append(status_message(R"("job")", 1, 1));
    buffer.append(GetParam().message);
    buffer.append(status_message(R"("job")", 1, 2));
    const report::StatusBatch batch = report::take_status_batch(buffer);
    const std::vector<int> expected =
        GetParam().kept ? std::vector<int>{2, 98, 1} : std::vector<int>{2, 1};
    EXPECT_EQ(ranks_of(batch), expected);
    EXPECT_EQ(buffer.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLimits,
    ::testing::Values(
        HostileCase{"deep_60000", deep_status_message(60000), false},
        HostileCase{"deep_past_limit", deep_status_message(report::STATUS_LIMITS.max_depth), false},
        HostileCase{"keys_100000", key_rich_status_message(100000), false},
        HostileCase{"keys_within_limit",
                    key_rich_status_message(report::STATUS_LIMITS.max_keys - 10), true},
        HostileCase{"values_past_limit",
                    many_values_status_message(report::STATUS_LIMITS.max_values), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StatusBatch, DepthWithinLimitKept) {
    // The message's own object and list take two levels of nesting, the entry a third.
    const std::size_t depth = report::STATUS_LIMITS.max_depth - 3;
    NewestFirstBuffer buffer;
    buffer.append(R"({"task_name": "job", "rank_info_list": [{"global_rank": 5, "x": )" +
                  std::string(depth, '[') + std::string(depth, ']') + "}]}");
    const report::StatusBatch batch = report::take_status_batch(buffer);
    ASSERT_EQ(batch.entries.items.size(), 1u);
    EXPECT_EQ(ordered_json::parse(batch.entries.items[0])["global_rank"], 5);
}

// A repeated key in a message keeps its first place and its last value, as a JSON object read
// in order would.
TEST(StatusBatch, RepeatedKeysInAMessage) {
    NewestFirstBuffer buffer;
    buffer.append(
        R"({"rank_info_list": "none", "task_name": "a", "rank_info_list": [{"r": 1, "s": 2, "r": 3}]})");
    const report::StatusBatch batch = report::take_status_batch(buffer);
    EXPECT_EQ(batch.task_name, R"("a")");
    ASSERT_EQ(batch.entries.items.size(), 1u);
    EXPECT_EQ(batch.entries.items[0], R"({"r": 3, "s": 2})");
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

TEST_F(Posting, FailedGroupOrDeadlockPostLosesTheBatch) {
    succeed_ = false;
    TracePool pool(100);
    pool.append("operation:a");
    report::report_group_info(pool, *client_);
    report::report_group_info(pool, *client_);
    EXPECT_EQ(posts_.size(), 1u);
    EXPECT_EQ(pool.size(), 0u);
    NewestFirstBuffer deadlock;
    deadlock.append(" a:1");
    report::report_deadlock_info(deadlock, *client_);
    report::report_deadlock_info(deadlock, *client_);
    EXPECT_EQ(posts_.size(), 2u);
    EXPECT_EQ(deadlock.count(), 0u);
}

// While the back end fails, a rank info batch goes back into the status buffer and is posted
// again, whole and newest first, every cycle until a post succeeds; messages that arrive
// meanwhile join it, ahead as the newest.
TEST_F(Posting, FailedRankInfoIsTriedAgainUntilDelivered) {
    NewestFirstBuffer status;
    status.append(status_message(R"("job")", 1, 1));
    status.append(status_message(R"("job")", 2, 2));
    succeed_ = false;
    report::report_status_once(status, *client_);
    report::report_status_once(status, *client_);
    status.append(status_message(R"("job")", 1, 7));
    report::report_status_once(status, *client_);
    succeed_ = true;
    report::report_status_once(status, *client_);
    report::report_status_once(status, *client_);
    ASSERT_EQ(posts_.size(), 4u);
    const auto ranks = [&](std::size_t post) {
        std::vector<int> result;
        for (const auto& entry : posts_[post].second["rank_info_list"]) {
            result.push_back(entry["global_rank"].get<int>());
        }
        return result;
    };
    EXPECT_THAT(ranks(0), ElementsAre(2, 3, 1));
    EXPECT_THAT(ranks(1), ElementsAre(2, 3, 1));
    EXPECT_THAT(ranks(2), ElementsAre(7, 2, 3, 1));
    EXPECT_THAT(ranks(3), ElementsAre(7, 2, 3, 1));
    EXPECT_EQ(posts_[3].second["task_name"], "job");
    EXPECT_EQ(status.count(), 0u);
}

}  // namespace
