// UTF-8 decoding of one sequence, as the JSON writer and the UDS server both need it.
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing beyond U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct Utf8Sequence {
    enum class Fault { none, invalid_start, invalid_continuation, unexpected_end };
    std::size_t length = 0;  // bytes taken when fault is none
    Fault fault = Fault::none;
    std::uint32_t code_point = 0;
};

// The sequence that starts at text[pos] (pos < text.size()).
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos);
