// UTF-8 as the agent meets it in received bytes: decoding one sequence (the JSON writer and the
// socket server), the strict check of a whole message, and trimming Unicode white space.
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

struct Utf8Sequence {
    enum class Fault { none, invalid_start, invalid_continuation, unexpected_end };
    std::size_t length = 0;  // bytes taken when fault is none
    Fault fault = Fault::none;
    std::uint32_t code_point = 0;
};

// The sequence that starts at text[pos] (pos < text.size()).
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// Whether text is well-formed. The first fault is an Error (code EILSEQ) in the words of Python's
// decoder: "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte", the
// position being that of the sequence's first byte.
Result<void> check_utf8(std::string_view text);

// Trims characters with the Unicode White_Space property and 0x1C..0x1F from both ends of
// UTF-8 text. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);
