// UTF-8 as the agent meets it in received bytes: decoding one sequence (the JSON writer and the
// socket server), the strict check of a whole message, and trimming Unicode white space.
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct Utf8Sequence {
    enum class Fault { none, invalid_start, invalid_continuation, unexpected_end };
    std::size_t length = 0;  // bytes taken when fault is none
    Fault fault = Fault::none;
    std::uint32_t code_point = 0;
};

// The sequence that starts at text[pos] (pos < text.size()).
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);

// The first fault of a text that is not well-formed: the position of the sequence's first byte
// and the reason in the words Python's decoder uses ("invalid start byte", ...).
struct Utf8Error {
    std::size_t position;
    const char* reason;
};
std::optional<Utf8Error> find_utf8_error(std::string_view text);

// Trims characters with the Unicode White_Space property and 0x1C..0x1F from both ends of
// UTF-8 text. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);
