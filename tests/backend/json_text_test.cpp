/*
 * Pins down the exact text to_json_text writes, not just that it parses. Two tables feed
 * parameterised tests: one gives strings as raw bytes, the other whole values with nested
 * containers. Expected are printable ASCII throughout, a blank after each separating comma and
 * colon, keys in insertion order, and invalid UTF-8 replaced instead of refused. Two more tests
 * parse the text back and write a very deeply nested value.
 */
#include "backend/json_text.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

struct TextCase {
    const char* name;
    // std::string, not a char pointer, because one input starts with a NUL byte.
    std::string input;
    std::string expected;  // the quoted JSON text
};

class StringEscapeTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StringEscapeTest, WritesExpectedText) {
    const TextCase& c = GetParam();
    const std::string text = to_json_text(Json(c.input));
    EXPECT_EQ(text, c.expected);
    for (const char ch : text) {
        // Without the cast a byte such as 0xc3 would print as a negative number where char is
        // signed.
        const auto byte = static_cast<unsigned char>(ch);
        ASSERT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte) << " in " << text;
    }
}

// beyond_bmp_surrogates is U+1F600: less 0x10000 that is 0xF600, whose top ten bits 0x3D give d83d
// and low ten bits 0x200 give de00. truncated_sequence is split into two literals because in one
// the A would be read as a further hex digit of \x82.
const TextCase TEXT_CASES[] = {
    {"plain", "lldb-server", "\"lldb-server\""},
    {"empty", "", "\"\""},
    {"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"solidus_stays", "/plugin/api/", "\"/plugin/api/\""},
    {"short_escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other_controls", std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
    {"delete", "\x7f", "\"\\u007f\""},
    {"two_byte", "\xc3\xa9t\xc3\xa9", "\"\\u00e9t\\u00e9\""},
    {"three_byte_lower_hex", "\xe2\x82\xac", "\"\\u20ac\""},
    {"line_separator", "\xe2\x80\xa8", "\"\\u2028\""},
    {"last_bmp", "\xef\xbf\xbf", "\"\\uffff\""},
    {"beyond_bmp_surrogates", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
    {"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
    // Not UTF-8: each offending byte is one U+FFFD, the bytes around it are kept.
    {"lone_continuation", "a\x80z", "\"a\\ufffdz\""},
    {"truncated_sequence",
     "\xe2\x82"
     "A",
     "\"\\ufffd\\ufffdA\""},
    {"truncated_at_end", "x\xf0\x9f\x98", "\"x\\ufffd\\ufffd\\ufffd\""},
    {"overlong_slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
    {"overlong_three_byte", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
    {"encoded_surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"beyond_unicode", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"invalid_lead_bytes", "\xff\xfe", "\"\\ufffd\\ufffd\""},
    {"valid_after_invalid", "\xff\xc3\xa9", "\"\\ufffd\\u00e9\""},
};

// googletest takes only letters, digits and underscores in these names, and each must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Table, StringEscapeTest, ::testing::ValuesIn(TEXT_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

struct ValueCase {
    const char* name;
    Json value;
    std::string expected;
};

class ValueTextTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTextTest, WritesExpectedText) {
    EXPECT_EQ(to_json_text(GetParam().value), GetParam().expected);
}

Json ordered_object() {
    // The keys are out of alphabetical order, so a writer that sorted them would fail the test.
    Json object;
    object["z"] = 1;
    object["a"] = nullptr;
    object["m"] = Json::array({true, false});
    return object;
}

const ValueCase VALUE_CASES[] = {
    {"null", Json(nullptr), "null"},
    {"booleans", Json::array({true, false}), "[true, false]"},
    {"integers", Json::array({0, -7, std::numeric_limits<std::int64_t>::min()}),
     "[0, -7, -9223372036854775808]"},
    {"unsigned", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
    {"empty_containers", Json::array({Json::array(), Json::object()}), "[[], {}]"},
    {"insertion_order_and_separators", ordered_object(),
     "{\"z\": 1, \"a\": null, \"m\": [true, false]}"},
    {"escaped_key", Json::object({{"k\n\xc3\xa9", "v"}}), "{\"k\\n\\u00e9\": \"v\"}"},
    {"nested", Json::array({Json::object({{"a", Json::array({1, Json::object({{"b", ""}})})}})}),
     "[{\"a\": [1, {\"b\": \"\"}]}]"},
};

INSTANTIATE_TEST_SUITE_P(Table, ValueTextTest, ::testing::ValuesIn(VALUE_CASES),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(JsonText, ParsesBackToTheSameValue) {
    Json value = Json::parse(R"({"task_name": "t", "list": [{"x": "a\u00e9\ud83d\ude00\"\\/"}]})");
    EXPECT_EQ(Json::parse(to_json_text(value)), value);
}

TEST(JsonText, DeepNestingDoesNotExhaustTheStack) {
    // Status messages come from other processes; nlohmann parses this depth without recursion.
    constexpr int DEPTH = 200000;
    // The innermost pair is an empty array and each level around it holds one element, so no
    // separator appears and the output must equal the 400000 characters read.
    const std::string deep = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    const Json value = Json::parse(deep);
    EXPECT_EQ(to_json_text(value), deep);
}

}  // namespace
