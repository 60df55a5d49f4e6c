/*
 * Checks how collected texts become batches of JSON and how those batches reach the back end.
 * Traces go from a pool or buffer through the parser into size-limited batches, while status
 * messages pass through a pending queue that keeps each rank's newest entry until it is delivered
 * or dropped. The first half tests parsing, batch building and the queue on their own. The second
 * half runs whole report cycles through a real client whose post callback records each body and
 * answers with an outcome the test picks, so outages and refusals can be replayed without a
 * network.
 */
#include "collection/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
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
    // Becomes the test's name suffix through the lambda at the end of the table, so it must be
    // unique and made of letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    std::string trace;
    std::string expected;  // compact JSON text: member order matters
};

// Table-driven tests are registered as Table/ParseTrace, so the plain TEST(ParseTrace, ...)
// further down can share the name without mixing two fixtures in one suite.
class ParseTrace : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTrace, GivesTextKeysAndValues) {
    // Comparing dumps rather than objects makes member order part of the check. The second check
    // sends the expected object through to_json_text, because the batch text is spaced differently
    // from a compact dump.
    EXPECT_EQ(report::parse_trace(GetParam().trace).dump(), GetParam().expected);
    // The text that goes into a batch is the same object, written directly.
    EXPECT_EQ(report::trace_text(GetParam().trace),
              to_json_text(ordered_json::parse(GetParam().expected)));
}

// Pairs end at a semicolon, and a piece counts only if it has exactly one colon. For ":v;k:;:" the
// first piece sets the empty key to "v", the second sets "k" to empty text, and the last sets the
// empty key again to empty text in its first place, giving {"":"","k":""}. In the control
// character case the blank after \x1d matters to the compiler: without it the following "a" would
// be read as a further hex digit of the escape.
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
    // Arrives long after the object is full, so it shows that the limit stops new keys and not
    // updates: k0 keeps its first place and changes from "v" to "last".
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
    // Starts as an explicit array so that an empty batch reads back as [] and not as null.
    ordered_json array = ordered_json::array();
    for (const auto& item : batch.items) {
        array.push_back(ordered_json::parse(item));
    }
    return array;
}

// With 300 traces the batches hold 0 to 255, then 256 to 299, then nothing. Each call removes what
// it returns, so no trace shows up in two batches.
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

// Text without a colon parses to an empty object, which still takes a place in the batch instead
// of vanishing.
TEST(GroupBatch, TraceWithoutPairsStillCounts) {
    TracePool pool(10);
    pool.append("operation");
    EXPECT_EQ(as_json(report::take_group_batch(pool)).dump(), "[{}]");
}

// Large traces: a batch stops once its text reaches BATCH_BYTES, so it holds that much plus at
// most one trace, whatever the count; the rest waits for the next cycles.
TEST(GroupBatch, BoundedByBytes) {
    // Sized so that bytes and not the count end a batch: 40 traces are far below 256, but at 300
    // KiB each the 14th takes the text past 4 MiB. The pool therefore empties in batches of 14, 14
    // and 12.
    constexpr std::size_t TRACE_BYTES = 300 * 1024;
    constexpr std::size_t TRACES = 40;
    // The second argument allows 1 KiB on top of each trace's padding, so that all 40 are still in
    // the pool when the loop starts counting.
    TracePool pool(100, TRACES * (TRACE_BYTES + 1024));
    for (std::size_t i = 0; i < TRACES; ++i) {
        pool.append("operation:x;pad:" + std::string(TRACE_BYTES, 'a'));
    }
    std::size_t taken = 0;
    while (pool.size() > 0) {
        const report::TextBatch batch = report::take_group_batch(pool);
        // Must be an ASSERT: an empty batch would leave the pool as it is, and the loop would
        // never end.
        ASSERT_FALSE(batch.items.empty());
        // The 64 spare bytes cover the JSON around the padding, such as braces, quotes and the
        // "operation" member, which come to fewer than 30 characters.
        EXPECT_LT(batch.bytes, report::BATCH_BYTES + TRACE_BYTES + 64);
        // The reported size is the plain sum of the item texts; separators between items and the
        // enclosing body are not counted in it.
        std::size_t bytes = 0;
        for (const auto& item : batch.items) {
            bytes += item.size();
        }
        EXPECT_EQ(batch.bytes, bytes);
        taken += batch.items.size();
    }
    EXPECT_EQ(taken, TRACES);
}

// The mirror image of the group batch: 299 down to 44 makes 256 entries, and 43 down to 0 the
// other 44. The blank before "id" is trimmed by the parser, so the key reads back without it.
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
std::string status_message(const std::string& task_name, int entries, int first_rank,
                           const std::string& msg = "") {
    ordered_json body = ordered_json::object();
    // The name is parsed as JSON, so callers pass a string with its quotes, as in R"("job")".
    // Empty text leaves the member out altogether, which differs from an empty name.
    if (!task_name.empty()) {
        body["task_name"] = ordered_json::parse(task_name);
    }
    body["rank_info_list"] = ordered_json::array();
    for (int i = 0; i < entries; ++i) {
        // Ranks run upward from first_rank and share one msg: entries 2 and first_rank 2 give
        // ranks 2 and 3. The inner braces become an object with "rank" before "msg", an order that
        // later text comparisons rely on.
        body["rank_info_list"].push_back({{"rank", first_rank + i}, {"msg", msg}});
    }
    return body.dump();
}

// The entries of the next batch as JSON, newest first.
ordered_json next_entries(const PendingRankInfo& pending, std::size_t limit = report::BATCH_LIMIT) {
    ordered_json array = ordered_json::array();
    // Looks without taking: next_batch picks ids, texts turns them into entry texts, and the queue
    // stays as it was. Calling this twice gives the same entries unless remove or take_all runs in
    // between.
    for (const auto& text : pending.texts(pending.next_batch(limit, report::BATCH_BYTES).ids)) {
        array.push_back(ordered_json::parse(text));
    }
    return array;
}

std::vector<int> ranks_in(const ordered_json& entries) {
    std::vector<int> ranks;
    for (const auto& entry : entries) {
        ranks.push_back(entry["rank"].get<int>());
    }
    return ranks;
}

// Taking status messages: the whole buffer each time, the newest entry of each rank alone.
TEST(PendingRankInfo, KeepsTheNewestEntryOfEachRank) {
    NewestFirstBuffer buffer;
    PendingRankInfo pending;
    buffer.append(status_message(R"("job")", 1, 1, "running"));
    buffer.append(status_message(R"("job")", 2, 2, "running"));
    buffer.append(status_message(R"("job")", 1, 1, "ended"));
    const auto taken = pending.take_all(buffer);
    // The counts describe what arrived, before older entries are replaced: 1 + 2 + 1 entries came
    // in three messages, yet only three ranks stay pending.
    EXPECT_EQ(taken.messages, 3u);
    EXPECT_EQ(taken.entries, 4u);
    EXPECT_EQ(buffer.count(), 0u);
    ASSERT_EQ(pending.size(), 3u);
    const ordered_json entries = next_entries(pending);
    // Newer messages come first, but entries of one message keep their order in the list, so rank
    // 2 stands before rank 3.
    EXPECT_THAT(ranks_in(entries), ElementsAre(1, 2, 3));
    EXPECT_EQ(entries[0]["msg"], "ended");

    // A later round replaces what is still pending.
    buffer.append(status_message(R"("job")", 1, 3, "ended"));
    buffer.append(status_message(R"("job")", 1, 2, "ended"));
    pending.take_all(buffer);
    ASSERT_EQ(pending.size(), 3u);
    const ordered_json later = next_entries(pending);
    // Replaced entries move to the front as the newest, while rank 1, untouched in this round,
    // falls behind them.
    EXPECT_THAT(ranks_in(later), ElementsAre(2, 3, 1));
    for (const auto& entry : later) {
        EXPECT_EQ(entry["msg"], "ended");
    }
}

// Shows what makes two entries the same. A null rank counts as none and the pid stands in, so "b"
// replaces "a" for pid 7. Entries with neither cannot be matched, so both "e" entries stay, and so
// does the bare number 7, which is not an object at all.
TEST(PendingRankInfo, RankPidOrNothingNamesTheRank) {
    NewestFirstBuffer buffer;
    PendingRankInfo pending;
    const auto message = [](const std::string& entry) {
        return R"({"task_name": "job", "rank_info_list": [)" + entry + "]}";
    };
    buffer.append(message(R"({"port": null, "rank": null, "pid": 7, "status": 2, "msg": "a"})"));
    buffer.append(message(R"({"port": null, "rank": null, "pid": 7, "status": 2, "msg": "b"})"));
    buffer.append(message(R"({"rank": "3", "msg": "c"})"));
    buffer.append(message(R"({"rank": 3, "msg": "d"})"));  // 3 and "3" differ
    buffer.append(message(R"({"msg": "e"})"));
    buffer.append(message(R"({"msg": "e"})"));
    buffer.append(message("7"));
    pending.take_all(buffer);
    std::vector<std::string> msgs;
    for (const auto& entry : next_entries(pending)) {
        msgs.push_back(entry.is_object() ? entry["msg"].get<std::string>() : entry.dump());
    }
    EXPECT_THAT(msgs, ElementsAre("7", "e", "e", "d", "c", "b"));
}

// A batch carries one task name: that of its newest entry; the others wait for a later batch.
TEST(PendingRankInfo, ABatchHoldsTheEntriesOfOneTaskName) {
    // Rank 1 appears under both "a" and "b", and both entries survive: an entry replaces an older
    // one only within the same task name.
    NewestFirstBuffer buffer;
    PendingRankInfo pending;
    buffer.append(status_message(R"("a")", 1, 1));
    buffer.append(status_message("", 1, 2));
    buffer.append(status_message(R"("a")", 1, 3));
    buffer.append(status_message(R"("b")", 1, 1));
    pending.take_all(buffer);
    auto batch = pending.next_batch(report::BATCH_LIMIT, report::BATCH_BYTES);
    EXPECT_EQ(batch.task_name, R"("b")");
    EXPECT_EQ(batch.ids.size(), 1u);
    // Entries leave the queue only through this call here; without it the next batch would be "b"
    // again.
    pending.remove(batch.ids);
    batch = pending.next_batch(report::BATCH_LIMIT, report::BATCH_BYTES);
    EXPECT_EQ(batch.task_name, R"("a")");
    // The batch for "a" passes over the entry without a name that lies between ranks 3 and 1. That
    // entry then forms the last batch, whose task name is the JSON text null.
    EXPECT_THAT(ranks_in(next_entries(pending)), ElementsAre(3, 1));
    pending.remove(batch.ids);
    EXPECT_EQ(pending.next_batch(report::BATCH_LIMIT, report::BATCH_BYTES).task_name, "null");
}

TEST(PendingRankInfo, BatchesAreBoundedByCountAndBytes) {
    // Both bounds are raised to 64 MiB, well above the roughly 12 MiB used below, so that the
    // batch limits and not the containers decide the result.
    NewestFirstBuffer buffer(std::size_t{64} << 20);
    PendingRankInfo pending(std::size_t{64} << 20);
    buffer.append(status_message(R"("job")", 300, 0));
    pending.take_all(buffer);
    EXPECT_EQ(pending.size(), 300u);
    const ordered_json first = next_entries(pending);
    ASSERT_EQ(first.size(), report::BATCH_LIMIT);
    EXPECT_EQ(first.front()["rank"], 0);

    PendingRankInfo large(std::size_t{64} << 20);
    for (int i = 0; i < 12; ++i) {
        buffer.append(status_message(R"("job")", 1, i, std::string(1 << 20, 'x')));
    }
    large.take_all(buffer);
    const auto batch = large.next_batch(report::BATCH_LIMIT, report::BATCH_BYTES);
    // Each entry is a little over 1 MiB: the fourth takes the batch past 4 MiB, and it stops.
    EXPECT_EQ(batch.ids.size(), 4u);
}

// Past its bound the queue drops its oldest entries and counts them.
TEST(PendingRankInfo, FullQueueDropsTheOldest) {
    NewestFirstBuffer buffer;
    // A hundred entries of over 500 bytes each cannot fit in 20000, so some must be dropped while
    // the messages are taken.
    PendingRankInfo pending(20000);
    for (int i = 0; i < 100; ++i) {
        buffer.append(status_message(R"("job")", 1, i, std::string(500, 'x')));
    }
    pending.take_all(buffer);
    EXPECT_LE(pending.bytes(), 20000u);
    EXPECT_GT(pending.size(), 0u);
    // Every entry is either still pending or counted as dropped. Reading the count also resets it,
    // which is why the next read gives 0.
    EXPECT_EQ(pending.take_dropped() + pending.size(), 100u);
    EXPECT_EQ(pending.take_dropped(), 0u);
    const ordered_json entries = next_entries(pending);
    EXPECT_EQ(entries.front()["rank"], 99);
    // What remains is an unbroken run of the newest ranks: if 30 were kept, they would be 99 down
    // to 70.
    EXPECT_EQ(entries.back()["rank"], 100 - static_cast<int>(pending.size()));
}

// Text nested this deep: {"task_name": "job", "x": [[[...]]], "rank_info_list": [...]}.
std::string deep_status_message(std::size_t depth) {
    // The brackets sit inside the message object, so a depth equal to the limit already nests one
    // level too deep. They also come before the rank list, so the parser meets them first.
    return R"({"task_name": "job", "x": )" + std::string(depth, '[') + std::string(depth, ']') +
           R"(, "rank_info_list": [{"rank": 98}]})";
}

// One object member per key, as many as given, beside a real rank entry.
std::string key_rich_status_message(std::size_t keys) {
    std::string text = R"({"task_name": "job", "rank_info_list": [{"rank": 98}])";
    // The message holds three keys besides these: the two at the top and "rank" in the entry. A
    // case just inside the limit has to leave room for them.
    for (std::size_t i = 0; i < keys; ++i) {
        text += ", \"k" + std::to_string(i) + "\": 0";
    }
    return text + "}";
}

// An array of as many values as given beside a real rank entry.
std::string many_values_status_message(std::size_t values) {
    // The array alone holds the given number of values, its first zero being written here. The
    // task name and the rank come on top, so passing the limit itself goes beyond it.
    std::string text = R"({"task_name": "job", "rank_info_list": [{"rank": 98}], "x": [0)";
    for (std::size_t i = 1; i < values; ++i) {
        text += ",0";
    }
    return text + "]}";
}

// Entries go out as received; of a key repeated in a message, the first place and the last value.
TEST(PendingRankInfo, EntriesUnchanged) {
    NewestFirstBuffer buffer;
    PendingRankInfo pending;
    buffer.append(
        R"({"rank_info_list": "none", "task_name": "a", "rank_info_list": [{"rank": 1, "s": 2, "rank": 3, "x": [1]}]})");
    // This message is newer, but its list is not an array, so it adds no entry and leaves the
    // older one in place.
    buffer.append(R"({"task_name": "a", "rank_info_list": "none"})");
    pending.take_all(buffer);
    const auto batch = pending.next_batch(report::BATCH_LIMIT, report::BATCH_BYTES);
    EXPECT_EQ(batch.task_name, R"("a")");
    EXPECT_THAT(pending.texts(batch.ids), ElementsAre(R"({"rank": 3, "s": 2, "x": [1]})"));
}

// Hostile and broken peers: a message that is not a JSON object, or goes beyond a limit, is
// skipped and counted; the other messages still give their entries.
struct HostileCase {
    const char* name;
    std::string message;
    // Tells whether rank 98, the entry carried by the generated messages, should come through.
    bool kept;
};

class StatusLimits : public ::testing::TestWithParam<HostileCase> {};

TEST_P(StatusLimits, HostileMessageSkippedOthersKept) {
    NewestFirstBuffer buffer(std::size_t{64} << 20);
    PendingRankInfo pending;
    buffer.append(status_message(R"("job")", 1, 1));
    buffer.append(GetParam().message);
    buffer.append(status_message(R"("job")", 1, 2));
    const auto taken = pending.take_all(buffer);
    // The tested message lies between two good ones, so ranks 2 and 1 on either side show that
    // skipping it neither stops the round nor loses its neighbours.
    const std::vector<int> expected =
        GetParam().kept ? std::vector<int>{2, 98, 1} : std::vector<int>{2, 1};
    EXPECT_EQ(ranks_in(next_entries(pending)), expected);
    EXPECT_EQ(taken.skipped, GetParam().kept ? 0u : 1u);
    EXPECT_EQ(buffer.count(), 0u);
}

// Valid JSON is not enough: an array or a bare string is skipped like broken text. The one kept
// case guards the other direction, so that a limit set too low fails as well.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusLimits,
    ::testing::Values(
        HostileCase{"not_json", "not json at all", false}, HostileCase{"array", "[1, 2]", false},
        HostileCase{"cut", R"({"task_name": "cut)", false},
        HostileCase{"just_text", "\"just text\"", false},
        HostileCase{"deep_60000", deep_status_message(60000), false},
        HostileCase{"deep_past_limit", deep_status_message(report::STATUS_LIMITS.max_depth), false},
        HostileCase{"keys_100000", key_rich_status_message(100000), false},
        HostileCase{"keys_within_limit",
                    key_rich_status_message(report::STATUS_LIMITS.max_keys - 10), true},
        HostileCase{"values_past_limit",
                    many_values_status_message(report::STATUS_LIMITS.max_values), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------------------------
// Posting through the back-end client, as the local master does.

class Posting : public ::testing::Test {
  protected:
    // The local rank is put in the environment before the client is built, and TearDown removes it
    // so that later tests in the same process do not inherit it.
    void SetUp() override {
        ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "0", 1);
        client_ = std::make_unique<MorvaneClient>(
            "127.0.0.1", "1", "", "job",
            [this](const std::string& url, const std::string& text) {
                // Held while outcome_ runs, so an outcome function must not lock this mutex again.
                // The body is recorded before the outcome is asked for, and outcome_ is looked up
                // at every post, so a test may replace it after SetUp.
                std::lock_guard lock(mutex_);
                posts_.emplace_back(url, ordered_json::parse(text));
                outcomes_.push_back(outcome_(text));
                return outcomes_.back();
            },
            [](std::chrono::milliseconds) {});
    }
    void TearDown() override { ::unsetenv("OMPI_COMM_WORLD_LOCAL_RANK"); }

    void always(PostOutcome outcome) {
        outcome_ = [outcome](const std::string&) { return outcome; };
    }
    std::vector<int> ranks(std::size_t post) const {
        return ranks_in(posts_.at(post).second["rank_info_list"]);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, ordered_json>> posts_;
    // Runs parallel to posts_: the answer to posts_[i] is outcomes_[i].
    std::vector<PostOutcome> outcomes_;
    std::function<PostOutcome(const std::string&)> outcome_ = [](const std::string&) {
        return PostOutcome::delivered;
    };
    // Declared last so that it is destroyed first: its callback uses the members above through
    // this.
    std::unique_ptr<MorvaneClient> client_;
};

TEST_F(Posting, EmptyBuffersPostNothing) {
    TracePool pool(100);
    NewestFirstBuffer status, deadlock;
    PendingRankInfo pending;
    report::report_group_info(pool, *client_);
    report::report_deadlock_info(deadlock, *client_);
    report::report_status_once(status, pending, *client_);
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
    PendingRankInfo pending;
    status.append(R"({"task_name": "job", "rank_info_list": []})");
    report::report_status_once(status, pending, *client_);
    EXPECT_THAT(posts_, IsEmpty());
    // The message is consumed even though it yields no entry and causes no post.
    EXPECT_EQ(status.count(), 0u);

    status.append(status_message(R"("job")", 1, 3));
    report::report_status_once(status, pending, *client_);
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0].first, MorvaneClient::RANK_INFO_URL);
    EXPECT_EQ(posts_[0].second.dump(),
              R"({"task_name":"job","rank_info_list":[{"rank":3,"msg":""}]})");
    // Delivery is what clears the entry from the queue.
    EXPECT_EQ(pending.size(), 0u);
}

TEST_F(Posting, FailedGroupOrDeadlockPostLosesTheBatch) {
    always(PostOutcome::failed);
    TracePool pool(100);
    pool.append("operation:a");
    report::report_group_info(pool, *client_);
    // Finds the pool already empty: the batch was taken out before the failed post and is not put
    // back, so the count stays at one post. Status entries behave differently and wait in their
    // queue.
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

// A back end that keeps the last report of each rank, as the real one does.
std::map<int, std::string> last_reports(
    const std::vector<std::pair<std::string, ordered_json>>& posts,
    const std::vector<bool>& delivered) {
    std::map<int, std::string> last;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        // Replays the posts in sending order, so a later delivered entry overwrites an earlier one
        // of the same rank. An old report sent after a newer one would therefore show in the
        // result.
        if (delivered[i]) {
            for (const auto& entry : posts[i].second["rank_info_list"]) {
                last[entry["rank"].get<int>()] = entry["msg"].get<std::string>();
            }
        }
    }
    return last;
}

// During an outage every rank reports "running" and then "ended", over several cycles; after
// it the back end holds each rank's newest report, and no rank's older report was sent after a
// newer one.
TEST_F(Posting, AfterAnOutageTheBackEndHoldsEachRanksNewestReport) {
    constexpr int RANKS = 300;  // more than one batch
    NewestFirstBuffer status;
    PendingRankInfo pending;
    std::vector<bool> delivered;
    bool down = true;
    // Called once per recorded post, which keeps delivered in step with posts_ by index.
    outcome_ = [&](const std::string&) {
        delivered.push_back(!down);
        return down ? PostOutcome::failed : PostOutcome::delivered;
    };
    for (int rank = 0; rank < RANKS; ++rank) {
        status.append(status_message(R"("job")", 1, rank, "running"));
    }
    report::report_status_once(status, pending, *client_);
    for (int rank = 0; rank < RANKS; ++rank) {
        status.append(status_message(R"("job")", 1, rank, "ended"));
        // Runs a cycle after ranks 99, 199 and 299, so for a while the queue holds "ended" for
        // some ranks and "running" for the others.
        if (rank % 100 == 99) {
            report::report_status_once(status, pending, *client_);
        }
    }
    down = false;
    for (int cycle = 0; cycle < 4; ++cycle) {
        report::report_status_once(status, pending, *client_);
    }
    EXPECT_EQ(pending.size(), 0u);
    const auto last = last_reports(posts_, delivered);
    ASSERT_EQ(last.size(), static_cast<std::size_t>(RANKS));
    for (const auto& [rank, msg] : last) {
        EXPECT_EQ(msg, "ended") << "rank " << rank;
    }
    // Once recovered, each rank went out once.
    std::size_t sent_after = 0;
    for (std::size_t i = 0; i < posts_.size(); ++i) {
        sent_after += delivered[i] ? posts_[i].second["rank_info_list"].size() : 0;
    }
    // Together with the 300 different ranks found above, a total of 300 delivered entries means
    // that no rank was delivered twice.
    EXPECT_EQ(sent_after, static_cast<std::size_t>(RANKS));
}

// What the back end answers a body, by its length or its content.
struct RefusalCase {
    const char* name;
    std::function<PostOutcome(const std::string&)> back_end;
    std::size_t delivered;  // of the 11 large entries and 5 small ones
    std::size_t refused;
};

// Posting already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RankInfoRefused : public Posting, public ::testing::WithParamInterface<RefusalCase> {};

// A refused batch is split down to single entries: only what is refused alone is dropped, and
// later reports get through. Failures that may pass (5xx, 408, 429, no answer) are not split.
TEST_P(RankInfoRefused, OnlyWhatIsRefusedAloneIsDropped) {
    outcome_ = GetParam().back_end;
    NewestFirstBuffer status;
    PendingRankInfo pending;
    // Eleven entries of 100,000 characters come to more than 1 MiB (1,048,576 bytes) together,
    // while each alone is far below it. All 16 entries still fit one batch, so the first post
    // carries them all.
    for (int rank = 0; rank < 11; ++rank) {
        status.append(status_message(R"("job")", 1, rank, std::string(100000, 'x')));
    }
    for (int rank = 100; rank < 105; ++rank) {
        status.append(status_message(R"("job")", 1, rank, "small"));
    }
    report::report_status_once(status, pending, *client_);
    const std::size_t first_cycle_posts = posts_.size();
    // Counts the entries that left the queue, whether delivered or dropped. With a limit of 50,000
    // bytes the 5 small ones arrive and the 11 large ones are dropped, which leaves none pending.
    EXPECT_EQ(16 - pending.size(), GetParam().delivered + GetParam().refused);
    if (GetParam().refused == 0 && GetParam().delivered == 0) {
        EXPECT_EQ(first_cycle_posts, 1u);  // tried whole, next cycle again
    }
    // A later report still goes through (or waits, when nothing does).
    status.append(status_message(R"("job")", 1, 200, "later"));
    report::report_status_once(status, pending, *client_);
    bool later_delivered = false;
    // Looks only at posts of the second cycle, where the report for rank 200 can first appear.
    for (std::size_t i = first_cycle_posts; i < posts_.size(); ++i) {
        if (outcomes_[i] == PostOutcome::delivered) {
            for (const auto& entry : posts_[i].second["rank_info_list"]) {
                later_delivered = later_delivered || entry["rank"] == 200;
            }
        }
    }
    EXPECT_EQ(later_delivered, GetParam().delivered > 0);
}

PostOutcome refuse_over(const std::string& body, std::size_t bytes) {
    // A body of exactly the given size still passes.
    return body.size() > bytes ? PostOutcome::refused : PostOutcome::delivered;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RankInfoRefused,
    ::testing::Values(
        RefusalCase{"bodies_over_1_MiB",
                    [](const std::string& body) { return refuse_over(body, 1 << 20); }, 16, 0},
        RefusalCase{"bodies_over_50_kB",
                    [](const std::string& body) { return refuse_over(body, 50000); }, 5, 11},
        RefusalCase{"one_entry_refused",
                    [](const std::string& body) {
                        // Matches the text as posted, with a blank after the colon. If the client
                        // wrote bodies in compact form, nothing would match and all 16 entries
                        // would be delivered.
                        return body.find(R"("rank": 102)") != std::string::npos
                                   ? PostOutcome::refused
                                   : PostOutcome::delivered;
                    },
                    15, 1},
        RefusalCase{"failure_that_may_pass", [](const std::string&) { return PostOutcome::failed; },
                    0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
