/*
 * Turns a nlohmann ordered_json value, or pieces that are already JSON text, into text by
 * appending to one growing string. to_json_text walks the tree with its own stack: open_value
 * writes a scalar at once or opens a container, and the loop then writes separators, keys and
 * closing brackets. Keys and string values both go through append_string, which decodes UTF-8 and
 * hands code points to the escape helpers. The two public append functions let a caller assemble
 * the same format by hand. No state is kept between calls.
 */
#include "backend/json_text.h"

#include "base/utf8.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX_DIGITS[(unit >> 12) & 0xF];
    out += HEX_DIGITS[(unit >> 8) & 0xF];
    out += HEX_DIGITS[(unit >> 4) & 0xF];
    out += HEX_DIGITS[unit & 0xF];
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp > 0xFFFF) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

// Decodes one well-formed UTF-8 sequence of two to four bytes at text[pos]. Returns its length,
// or 0 when the bytes there are not one, in which case the caller replaces the single lead byte.
std::size_t decode_multibyte(std::string_view text, std::size_t pos, std::uint32_t& cp) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (sequence.fault != Utf8Sequence::Fault::none) {
        return 0;
    }
    cp = sequence.code_point;
    return sequence.length;
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // The short escapes were handled above, so this catches the remaining control
                    // characters and DEL, which is ASCII but not printable.
                    if (byte < 0x20 || byte == 0x7F) {
                        append_u_escape(out, byte);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            ++pos;
            continue;
        }
        std::uint32_t cp = 0;
        if (const std::size_t length = decode_multibyte(text, pos, cp); length != 0) {
            append_code_point(out, cp);
            pos += length;
        } else {
            append_u_escape(out, 0xFFFD);
            ++pos;
        }
    }
    out += '"';
}

// Writes a scalar, or the opening bracket of a container; true when a container was opened
// and its members still have to be written.
bool open_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return false;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return false;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return false;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return false;
        case Json::value_t::number_float:
            // nlohmann's shortest round-trip form; NaN and infinities become null.
            out += value.dump();
            return false;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return false;
        case Json::value_t::binary: {
            // Never built by the agent; written as the array of its bytes.
            out += '[';
            bool first = true;
            for (const auto byte : value.get_binary()) {
                if (!first) {
                    out += ", ";
                }
                first = false;
                out += std::to_string(byte);
            }
            out += ']';
            return false;
        }
        case Json::value_t::array:
            // An empty container is written whole and reported as not opened, so it gets no frame
            // and no second closing bracket.
            if (value.empty()) {
                out += "[]";
                return false;
            }
            out += '[';
            return true;
        case Json::value_t::object:
            if (value.empty()) {
                out += "{}";
                return false;
            }
            out += '{';
            return true;
    }
    // Reached only for a type value outside the enumerators; null keeps the surrounding text valid
    // JSON.
    out += "null";
    return false;
}

}  // namespace

std::string to_json_text(const nlohmann::ordered_json& value) {
    // Iterative, so that a deeply nested value taken from a peer cannot exhaust the stack.
    struct Frame {
        // Borrowed from the caller's tree, which must stay unchanged while the text is written.
        const Json* node;
        Json::const_iterator next;
    };
    std::string out;
    std::vector<Frame> stack;
    if (open_value(out, value)) {
        stack.push_back({&value, value.cbegin()});
    }
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Json& node = *frame.node;
        // For {"a": [1, 2]} the object's frame writes the key and opens the array, the array's
        // frame writes 1, 2 and its bracket, and then the object's frame is on top again, at its
        // end, and closes.
        if (frame.next == node.cend()) {
            out += node.is_object() ? '}' : ']';
            stack.pop_back();
            continue;
        }
        // The iterator is past the first member only when something has been written at this
        // level, so no comma follows an opening bracket.
        if (frame.next != node.cbegin()) {
            out += ", ";
        }
        if (node.is_object()) {
            append_string(out, frame.next.key());
            out += ": ";
        }
        // Refers into the JSON tree, not into the stack, so it stays valid when push_back
        // reallocates the frames.
        const Json& child = *frame.next;
        ++frame.next;  // before a push may move the frame
        if (open_value(out, child)) {
            stack.push_back({&child, child.cbegin()});
        }
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    append_string(out, text);
}

void append_json_array(std::string& out, std::vector<std::string>& items) {
    // Two brackets, plus two bytes of separator per item, which is slightly generous: "1" and "22"
    // reserve 9 bytes for the 7 of [1, 22]. Reserving up front avoids regrowing a large body.
    std::size_t size = 2;
    for (const auto& item : items) {
        size += item.size() + 2;
    }
    out.reserve(out.size() + size);
    out += '[';
    bool first = true;
    for (auto& item : items) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += item;
        // Swapping with a temporary releases the buffer, where clear() would usually keep the
        // capacity. The vector keeps its length but holds empty strings, so it cannot be passed in
        // again as the same batch.
        std::string().swap(item);
    }
    out += ']';
}
