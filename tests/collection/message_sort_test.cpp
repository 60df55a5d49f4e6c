// Sorting and splitting of received messages, and the word finder beneath them, without a
// socket.
#include "collection/message_sort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "collection/trace_pool.h"
#include "collection/word_finder.h"
#include "support/collection_test_support.h"

namespace {

using collection_test::drain;
using ::testing::ElementsAreArray;
using Texts = std::vector<std::string>;

struct SplitCase {
    const char* name;
    std::string text;
    // Compared exactly, blanks included, and in the order the pieces stand in the message.
    Texts pieces;
};

class GroupSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(GroupSplit, YieldsTheTracesInOrder) {
    // Much larger than any table entry needs, so no trace is dropped and the splitting alone is
    // tested.
    TracePool pool(1000);
    handle_group_msg(GetParam().text, pool);
    EXPECT_THAT(drain(pool), ElementsAreArray(GetParam().pieces));
}

// Each piece gets the word put back in front, even text that stood ahead of the first word: "x=1
// operation:a" gives "operationx=1 " and "operation:a". The word is found inside longer words too,
// so "cooperation:1" yields "operationco". Empty pieces are dropped, but a piece of mere blanks is
// kept. White space is trimmed at the ends of the whole message, not around each piece.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupSplit,
    ::testing::Values(
        SplitCase{"two_traces", "operation:a;k:v operation:b", {"operation:a;k:v ", "operation:b"}},
        SplitCase{"text_ahead", "x=1 operation:a", {"operationx=1 ", "operation:a"}},
        SplitCase{"word_alone", "operation", {}}, SplitCase{"word_twice", "operationoperation", {}},
        SplitCase{"inner_word", "cooperation:1", {"operationco", "operation:1"}},
        SplitCase{"whitespace_piece",
                  "operation:a operation \t operation:b",
                  {"operation:a ", "operation \t ", "operation:b"}},
        SplitCase{"deadlock_inside", "operation:a;deadlock:b", {"operation:a;deadlock:b"}},
        SplitCase{"unicode_ends", "\u3000\u00a0\x1c\x1foperation:a\u2028\u0085", {"operation:a"}},
        SplitCase{"inner_unicode_kept", "operation:a\u00a0;b:c", {"operation:a\u00a0;b:c"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class DeadlockSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(DeadlockSplit, YieldsTheRecordsInOrder) {
    NewestFirstBuffer buffer;
    handle_deadlock_msg(GetParam().text, buffer);
    EXPECT_THAT(drain(buffer), ElementsAreArray(GetParam().pieces));
}

// Unlike traces, records lose the word: "deadlock a:1;b:2 deadlock c:3" gives " a:1;b:2 " and "
// c:3", with the inner blanks kept. Two words back to back leave an empty piece between them,
// which is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, DeadlockSplit,
    ::testing::Values(
        SplitCase{"two_records", "deadlock a:1;b:2 deadlock c:3", {" a:1;b:2 ", " c:3"}},
        SplitCase{"word_alone", "deadlock", {}},
        SplitCase{"text_ahead", "x deadlock y", {"x ", " y"}},
        SplitCase{"unicode_ends", "\u2003deadlock x:1\u2003\x1e", {" x:1"}},
        SplitCase{"back_to_back", "deadlockdeadlock a:1", {" a:1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The plain meaning of the splitting rules, for texts long enough to take the fast paths.
Texts plain_split(std::string_view text, std::string_view word, bool keep_empty) {
    Texts pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t hit = text.find(word, begin);
        // When no further word is found, hit is npos and the length is larger than what remains;
        // substr cuts it to the end of the text, so the last piece is the rest.
        const std::string_view piece = text.substr(begin, hit - begin);
        if (keep_empty || !piece.empty()) {
            pieces.emplace_back(piece);
        }
        if (hit == std::string_view::npos) {
            return pieces;
        }
        // At most the length of the text, so a word at the very end gives one empty last piece and
        // not an exception from substr.
        begin = hit + word.size();
    }
}

// Words and near misses at every offset across the scanner's 16-byte blocks.
std::vector<std::string> long_texts(const std::string& word) {
    // For "operation" the near misses are "operatioX" and "Xperation". Each agrees with the word
    // in all but one end letter, so a scan that compares just the first or just the last letter
    // would be fooled.
    std::string near_front = word;
    near_front.back() = 'X';
    std::string near_back = word;
    near_back.front() = 'X';
    std::vector<std::string> texts;
    // Forty offsets with seven gaps (0, 3 and so on up to 18) and two shapes make 560 texts for
    // each word.
    for (std::size_t offset = 0; offset < 40; ++offset) {
        for (std::size_t gap = 0; gap < 20; gap += 3) {
            texts.push_back(std::string(offset, 'a') + word + ":v" + std::string(gap, 'b') +
                            near_front + near_back + word + std::string(offset % 7, 'c') + word);
            // Begins with the word less its first letter and ends with the word less its last one,
            // so neither edge of the text may count as a hit. The doubled word in the middle gives
            // an empty piece.
            texts.push_back(word.substr(1) + std::string(offset, 'd') + word + word +
                            std::string(gap, 'e') + word.substr(0, word.size() - 1));
        }
    }
    return texts;
}

TEST(LongMessages, GroupSplitAtEveryAlignment) {
    for (const auto& text : long_texts("operation")) {
        TracePool pool(1000);
        handle_group_msg(text, pool);
        // No text from long_texts has white space at its ends, so the plain split needs no
        // trimming to agree with the handler.
        Texts expected;
        for (const auto& piece : plain_split(text, "operation", false)) {
            expected.push_back("operation" + piece);
        }
        EXPECT_THAT(drain(pool), ElementsAreArray(expected)) << text;
    }
}

// A pool smaller than the message's traces keeps the last of them, found from the message's end.
TEST(LongMessages, GroupSplitIntoASmallPoolKeepsTheLastTracesAtEveryAlignment) {
    for (const std::size_t capacity : {1u, 2u, 3u}) {
        for (const auto& text : long_texts("operation")) {
            TracePool pool(capacity);
            handle_group_msg(text, pool);
            Texts expected;
            for (const auto& piece : plain_split(text, "operation", false)) {
                expected.push_back("operation" + piece);
            }
            // With three pieces and a capacity of 2 the first piece goes and the last two stay in
            // their order; with a capacity of 3 nothing is cut.
            if (expected.size() > capacity) {
                expected.erase(expected.begin(), expected.end() - static_cast<long>(capacity));
            }
            EXPECT_THAT(drain(pool), ElementsAreArray(expected)) << capacity << " " << text;
        }
    }
}

TEST(LongMessages, DeadlockSplitAtEveryAlignment) {
    for (const auto& text : long_texts("deadlock")) {
        NewestFirstBuffer buffer;
        handle_deadlock_msg(text, buffer);
        Texts expected;
        for (const auto& piece : plain_split(text, "deadlock", false)) {
            expected.push_back(piece);
        }
        EXPECT_THAT(drain(buffer), ElementsAreArray(expected)) << text;
    }
}

TEST(LongMessages, MoreTracesThanThePoolHoldsKeepsTheLast) {
    std::string text;
    for (int i = 0; i < 250; ++i) {
        text += "operation:" + std::to_string(i) + ";";
    }
    TracePool pool(100);
    // An older trace already in the pool must give way as well, not only the early ones of the new
    // message.
    pool.append("operation:older");
    handle_group_msg(text, pool);
    const Texts traces = drain(pool);
    ASSERT_EQ(traces.size(), 100u);
    // Of the traces 0 to 249 the last hundred remain, which begin at 150.
    EXPECT_EQ(traces.front(), "operation:150;");
    EXPECT_EQ(traces.back(), "operation:249;");

    // A pool without room must take a message full of traces and stay empty.
    TracePool none(0);
    handle_group_msg(text, none);
    EXPECT_EQ(none.size(), 0u);
}

// Every occurrence the finder reports, from every starting position, against
// std::string_view::find.
TEST(LongMessages, FinderAgreesWithFindFromEveryPosition) {
    // The two-letter word covers the case where first and last letter are neighbours.
    for (const std::string word : {"operation", "deadlock", "ab"}) {
        const WordFinder finder(word);
        for (const auto& text : long_texts(word)) {
            // Goes one past the end of the text on purpose: there the finder must report npos, as
            // std::string_view::find does, and not read on.
            for (std::size_t from = 0; from <= text.size() + 1; ++from) {
                ASSERT_EQ(finder.find(text, from), std::string_view(text).find(word, from))
                    << word << " in " << text << " from " << from;
            }
        }
    }
}

// The search from the back, from every end position, against std::string_view::rfind.
TEST(LongMessages, FinderFromTheBackAgreesWithRfindFromEveryPosition) {
    for (const std::string word : {"operation", "deadlock", "ab"}) {
        const WordFinder finder(word);
        for (const auto& text : long_texts(word)) {
            // The end bounds where the occurrence stops, not where it starts, and may lie beyond
            // the text.
            for (std::size_t end = 0; end <= text.size() + 1; ++end) {
                const std::size_t within = std::min(end, text.size());
                // rfind takes the last allowed start, so the word's length is subtracted: with the
                // nine letters of "operation" and an end of 12, a hit may start at 3 at the
                // latest. An end smaller than the word is handled first, because the unsigned
                // subtraction would wrap round.
                const std::size_t expected =
                    within < word.size() ? std::string_view::npos
                                         : std::string_view(text).rfind(word, within - word.size());
                ASSERT_EQ(finder.rfind(text, end), expected)
                    << word << " in " << text << " ending at " << end;
            }
        }
    }
}

// Taking a chunk in one step gives what the check and then the sort give, error texts and
// buffers included, whether the UTF-8 fault sits inside a status message or outside one.
TEST(TakeChunk, GivesWhatTheCheckAndTheSortGive) {
    // The chunks with a NUL inside pass their length, 10 and 11 bytes, because a plain literal
    // would be cut at the NUL and the bytes after it would go untested.
    const std::vector<std::string> chunks = {
        " {\"a\": 1}\n",
        "{\"a\": \"\xc3\xa9\"}",
        "{\"a\": \"\xff\"}",
        "{\"a\": \"\xed\xa0\x80\"}",
        "{\"a\": \"\xc0\xaf\"}",
        "{\"a\": \"\xf4\x90\x80\x80\"}",
        "{\"a\": 1} \xc3",
        std::string("{\"a\": 1}\0\xff", 10),
        std::string("{\"a\": 1}\0 x", 11),
        "{\xc3\xa9: 1}",
        "{not json",
        "{\"a\": 1}\xc2\xa0",
        "\xc2\xa0{\"a\": 1}",
        "[1, 2]",
        " \t\r\n",
        "",
        "operation:a \xff",
        "operation:a;b:c operation:d",
        "deadlock x:1",
    };
    for (const std::string& chunk : chunks) {
        TracePool traces(1000);
        NewestFirstBuffer status;
        NewestFirstBuffer deadlock;
        const auto taken = take_chunk(chunk, {traces, status, deadlock}, 1);
        const auto checked = check_chunk(chunk);
        ASSERT_EQ(taken.ok(), checked.ok()) << chunk;
        if (!checked) {
            EXPECT_EQ(taken.error().text, checked.error().text) << chunk;
            // A chunk with a fault leaves nothing behind, not even the part ahead of the fault:
            // "operation:a \xff" must not store its trace.
            EXPECT_EQ(traces.size() + status.count() + deadlock.count(), 0u) << chunk;
            continue;
        }
        // The two-step way fills buffers of its own, so that both results can be drained and
        // compared side by side.
        TracePool expected_traces(1000);
        NewestFirstBuffer expected_status;
        NewestFirstBuffer expected_deadlock;
        const MessageKind expected =
            checked->empty()
                ? MessageKind::blank
                : sort_message(*checked, {expected_traces, expected_status, expected_deadlock}, 1);
        EXPECT_EQ(*taken, expected) << chunk;
        EXPECT_EQ(drain(traces), drain(expected_traces)) << chunk;
        EXPECT_EQ(drain(status), drain(expected_status)) << chunk;
        EXPECT_EQ(drain(deadlock), drain(expected_deadlock)) << chunk;
    }
}

// One message with the kind expected for it and the full contents of all three buffers, so a
// message that also landed in a wrong buffer would show.
struct SortCase {
    const char* name;
    std::string message;
    MessageKind kind;
    Texts traces;
    Texts statuses;
    Texts records;
};

class Sorting : public ::testing::TestWithParam<SortCase> {};

TEST_P(Sorting, MessageLandsInItsBuffer) {
    TracePool traces(1000);
    NewestFirstBuffer status;
    NewestFirstBuffer deadlock;
    EXPECT_EQ(sort_message(GetParam().message, {traces, status, deadlock}), GetParam().kind);
    EXPECT_THAT(drain(traces), ElementsAreArray(GetParam().traces));
    EXPECT_THAT(drain(status), ElementsAreArray(GetParam().statuses));
    EXPECT_THAT(drain(deadlock), ElementsAreArray(GetParam().records));
}

// The cases fix an order of precedence. A message that is a JSON object is a status, whatever
// words it holds. Otherwise "operation" wins over "deadlock", so "deadlock operation:x" becomes
// the traces "operationdeadlock " and "operation:x". A cut object is dropped even though
// "operation" stands in it, and so are an array, two objects in a row, an object between Unicode
// spaces and one with a hundred nested arrays.
INSTANTIATE_TEST_SUITE_P(
    Table, Sorting,
    ::testing::Values(
        SortCase{"group",
                 "operation:a operation:b",
                 MessageKind::group,
                 {"operation:a ", "operation:b"},
                 {},
                 {}},
        SortCase{"deadlock", "deadlock a:1", MessageKind::deadlock, {}, {}, {" a:1"}},
        SortCase{"status", "{\"a\": 1}", MessageKind::status, {}, {"{\"a\": 1}"}, {}},
        SortCase{"both_words_is_group",
                 "deadlock operation:x",
                 MessageKind::group,
                 {"operationdeadlock ", "operation:x"},
                 {},
                 {}},
        SortCase{
            "word_at_the_very_end", "[]operation", MessageKind::group, {"operation[]"}, {}, {}},
        // A status message is a JSON object, which no trace or record is: the words inside it
        // (a task name, a message text) do not send it elsewhere.
        SortCase{"status_with_deadlock_in_its_task_name",
                 R"({"task_name": "deadlock_test", "rank_info_list": []})",
                 MessageKind::status,
                 {},
                 {R"({"task_name": "deadlock_test", "rank_info_list": []})"},
                 {}},
        SortCase{"status_with_both_words",
                 "{\"msg\": \"operation deadlock\"}",
                 MessageKind::status,
                 {},
                 {"{\"msg\": \"operation deadlock\"}"},
                 {}},
        SortCase{"capitals_are_no_words",
                 "{\"Operation\": \"Deadlock\"}",
                 MessageKind::status,
                 {},
                 {"{\"Operation\": \"Deadlock\"}"},
                 {}},
        // What the status loop could not read never takes a real report's place in the bounded
        // status buffer: it is dropped on arrival.
        SortCase{"text_is_no_status", "Operation Deadlock", MessageKind::not_status, {}, {}, {}},
        SortCase{"two_objects_are_no_status", "{}{}", MessageKind::not_status, {}, {}, {}},
        SortCase{"array_is_no_status", "[1, 2]", MessageKind::not_status, {}, {}, {}},
        SortCase{"cut_object_is_no_status",
                 "{\"msg\": \"operation",
                 MessageKind::not_status,
                 {},
                 {},
                 {}},
        SortCase{"unicode_spaces_around_an_object",
                 "\u00a0{}\u3000",
                 MessageKind::not_status,
                 {},
                 {},
                 {}},
        SortCase{"deeper_than_the_status_limits",
                 "{\"x\": " + std::string(100, '[') + std::string(100, ']') + "}",
                 MessageKind::not_status,
                 {},
                 {},
                 {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
