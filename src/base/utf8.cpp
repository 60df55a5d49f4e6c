#include "base/utf8.h"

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
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {0, Utf8Sequence::Fault::invalid_start, 0};
    }
    std::uint32_t cp = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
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
