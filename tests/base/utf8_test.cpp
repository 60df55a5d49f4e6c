// UTF-8 in received bytes: the strict check of a message and the trimming of Unicode white
// space at its ends.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "support/param_names.h"

namespace {

// Strict check --------------------------------------------------------------------------------

struct CheckCase {
    const char* what;
    std::string text;
    // Zero-based byte offset of the first byte of the faulty sequence, even when a later byte is
    // the wrong one: "ab\xE2\x28\xA1" gives 2, though the byte that breaks the rule is at 3.
    std::optional<std::size_t> position;  // absent: well-formed
    std::string reason;
};

// Seventy bytes, so a bad byte appended to it is expected at position 70. It stands above the
// table because the table's initialisers read it, and objects in one source file are initialised
// in order of definition.
const std::string LONG_ASCII(70, 'a');

// The reason depends on which byte breaks the rule. 0xC0 can start no character, so it is an
// invalid start byte. 0xE0, 0xED and 0xF4 are valid starts that narrow the range of the second
// byte, so overlong forms, surrogates and values beyond the last code point count as invalid
// continuation bytes. Positions count bytes, not characters: eight ASCII letters and a two-byte
// character put the next fault at 10.
const CheckCase CHECK_CASES[] = {
    {"empty", "", std::nullopt, ""},
    {"ASCII", "operation:a;b:c", std::nullopt, ""},
    {"two three and four byte characters", "\u00e9\u20ac\U0001F600", std::nullopt, ""},
    {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt, ""},
    {"long ASCII then a character", LONG_ASCII + "\u00e9", std::nullopt, ""},
    {"bad start byte", "ab\xFF", 2, "invalid start byte"},
    {"lone continuation byte", "\x80", 0, "invalid start byte"},
    {"overlong two bytes", "x\xC0\xAF", 1, "invalid start byte"},
    {"overlong three bytes", "\xE0\x80\xAF", 0, "invalid continuation byte"},
    {"surrogate", "\xED\xA0\x80", 0, "invalid continuation byte"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, "invalid continuation byte"},
    {"bad second byte", "ab\xE2\x28\xA1", 2, "invalid continuation byte"},
    {"cut at the end", "x\xC3", 1, "unexpected end of data"},
    {"four byte character cut", "\xF0\x9F\x98", 0, "unexpected end of data"},
    {"fault after long ASCII", LONG_ASCII + "\xFF", 70, "invalid start byte"},
    {"fault after a word of ASCII and a character", "abcdefgh\u00e9\xFF", 10, "invalid start byte"},
};

class Utf8Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Utf8Check, FindsTheFirstFault) {
    const CheckCase& c = GetParam();
    const auto checked = check_utf8(c.text);
    ASSERT_EQ(!checked.ok(), c.position.has_value());
    if (!checked) {
        char byte[8];
        // The cast keeps bytes from 0x80 up positive. Where char is signed, 0xFF would otherwise
        // widen to a negative int and print as 0xffffffff, which does not fit the buffer.
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(c.text[*c.position]));
        EXPECT_EQ(checked.error().text, std::string("'utf-8' codec can't decode byte ") + byte +
                                            " in position " + std::to_string(*c.position) + ": " +
                                            c.reason);
        EXPECT_EQ(checked.error().code, EILSEQ);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Check, ::testing::ValuesIn(CHECK_CASES), name_of<CheckCase>);

// White space ---------------------------------------------------------------------------------

struct TrimCase {
    const char* what;
    std::string text;
    std::string trimmed;
};

// The table shows that trimming goes by whole characters, not by bytes. The last byte of \xC5\x85
// equals the last byte of NEL, \xC2\x85, yet the character must stay, and a lone \x85 or \xA0 is
// no character at all. The NUL case gives its length, since a plain literal would end at the first
// NUL.
const TrimCase TRIM_CASES[] = {
    {"nothing to trim", "a b", "a b"},
    {"empty", "", ""},
    {"only white space", " \t\n\v\f\r\x1C\x1D\x1E\x1F", ""},
    {"ASCII both ends", "\t a\nb \r\n", "a\nb"},
    {"NEL and no-break space", "\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
    {"ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
    {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x85x\xE2\x80\x8A", "x"},
    {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
    {"narrow and medium spaces", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
    {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
    {"zero width space is no white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
     "\xE2\x80\x8Bx\xE2\x80\x8B"},
    {"byte order mark is no white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
    {"other controls stay", "\x01x\x1B\x7F", "\x01x\x1B\x7F"},
    {"a lone Latin-1 no-break byte stays", "\xA0x\xA0", "\xA0x\xA0"},
    {"a lone NEL byte stays", "\x85x\x85", "\x85x\x85"},
    {"white space inside stays", "a\xE3\x80\x80 b", "a\xE3\x80\x80 b"},
    {"a character whose last byte is NEL's last byte stays", "x\xC5\x85", "x\xC5\x85"},
    {"NUL stays", std::string("\0x\0", 3), std::string("\0x\0", 3)},
};

class TrimTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTable, TrimsBothEnds) {
    const TrimCase& c = GetParam();
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
}

INSTANTIATE_TEST_SUITE_P(WhiteSpace, TrimTable, ::testing::ValuesIn(TRIM_CASES), name_of<TrimCase>);

}  // namespace
