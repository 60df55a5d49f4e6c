/*
 * Decodes UTF-8 from the lead byte, which fixes a sequence's length and the range allowed for its
 * second byte. The check of a whole message skips ASCII quickly, passes everything else to that
 * decoder and words the first fault as an error. Trimming does not decode: it compares both ends
 * of the text with a table of encodings, so it also accepts ill-formed text.
 */
#include "base/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

Error decode_error(std::string_view text, std::size_t position, const char* reason) {
    char byte[8];
    // Without the cast a signed char such as 0xff would be widened to 0xffffffff and cut short by
    // the buffer.
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[position]));
    return Error{EILSEQ, std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                             std::to_string(position) + ": " + reason};
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80) {
        return {1, Utf8Sequence::Fault::none, lead};
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range allowed for the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        // Reached by lone continuation bytes, by 0xC0 and 0xC1, which could only start overlong
        // forms, and by 0xF5 and above.
        return {0, Utf8Sequence::Fault::invalid_start, 0};
    }
    // Keeps the lead's payload bits. For E2 82 AC the mask is 0x0F, so cp goes from 0x2 to 0x82
    // and then to 0x20AC.
    std::uint32_t cp = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        // Tested before each byte is read, so a cut-off sequence counts as unexpected_end only if
        // the bytes present are acceptable.
        if (pos + k >= text.size()) {
            return {0, Utf8Sequence::Fault::unexpected_end, 0};
        }
        const unsigned char c = at(k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            return {0, Utf8Sequence::Fault::invalid_continuation, 0};
        }
        cp = (cp << 6) | (c & 0x3Fu);
    }
    return {length, Utf8Sequence::Fault::none, cp};
}

Result<void> check_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // Messages are mostly ASCII: skip it a word at a time.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, sizeof word);
            // The mask picks the top bit of each of the eight bytes, so byte order does not
            // matter.
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        // The word loop can stop exactly at the end, where bytes[i] must not be read.
        if (i >= size) {
            break;
        }
        // Steps over ASCII ahead of a multi-byte sequence, or in a tail shorter than a word.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8_sequence_at(text, i);
        switch (sequence.fault) {
            case Utf8Sequence::Fault::none:
                break;
            case Utf8Sequence::Fault::invalid_start:
                return decode_error(text, i, "invalid start byte");
            case Utf8Sequence::Fault::unexpected_end:
                return decode_error(text, i, "unexpected end of data");
            case Utf8Sequence::Fault::invalid_continuation:
                return decode_error(text, i, "invalid continuation byte");
        }
        i += sequence.length;
    }
    return {};
}

namespace {

// The length of the white space character that text begins (front) or ends (back) with; 0 when
// there is none. Only complete, valid encodings match: a lone continuation byte never does.
std::size_t white_space_at(std::string_view text, bool front) {
    static constexpr std::string_view MULTI_BYTE[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    if (text.empty()) {
        return 0;
    }
    auto byte = static_cast<unsigned char>(front ? text.front() : text.back());
    if ((byte >= 0x09 && byte <= 0x0D) || (byte >= 0x1C && byte <= 0x20)) {
        return 1;
    }
    for (std::string_view encoding : MULTI_BYTE) {
        if (front ? text.starts_with(encoding) : text.ends_with(encoding)) {
            return encoding.size();
        }
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    // An empty text gives 0 and ends the loop, so text of white space alone becomes an empty view.
    while (std::size_t n = white_space_at(text, true)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = white_space_at(text, false)) {
        text.remove_suffix(n);
    }
    return text;
}
