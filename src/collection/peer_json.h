// Reading JSON text that a peer sent. A peer may be broken or hostile, so the reader keeps to
// limits: nesting depth (the value is never walked recursively beyond it), the number of object
// keys and the number of values in all. Its cost is linear in the length of the text: objects
// are built once from their de-duplicated members instead of searched key by key as they grow.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace peer_json {

struct Limits {
    std::size_t max_depth;   // containers open at once
    std::size_t max_keys;    // object keys in the whole text, repeated ones included
    std::size_t max_values;  // values of every kind in the whole text
};

// The one JSON value of the text (white space around it allowed), or nothing when the text is
// not one JSON value or goes beyond a limit. Of a key that occurs twice in one object, the first
// place and the last value count.
std::optional<nlohmann::ordered_json> parse(std::string_view text, const Limits& limits);

// Whether parse(text, limits) would give an object, found without building it: the memory it
// takes is that of one key or string of the text, whatever the text holds.
bool is_object(std::string_view text, const Limits& limits);

}  // namespace peer_json
