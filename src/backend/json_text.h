// The JSON text of every body the agent sends: one line, ", " between items, ": " after keys,
// members in insertion order, pure ASCII (everything outside printable ASCII as \uXXXX with
// lower-case hex, surrogate pairs beyond U+FFFF, the short escapes \b \f \n \r \t, no escaped
// solidus). Text that is not valid UTF-8 is written with each invalid byte as U+FFFD.
// nlohmann's dump() cannot produce these separators, hence this writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

std::string to_json_text(const nlohmann::ordered_json& value);

// The pieces of the same text, for bodies built from values that are already text.
// Appends `text` as one JSON string.
void append_json_string(std::string& out, std::string_view text);
// Appends "[item, item, ...]", each item being the JSON text of one value; every item is freed
// as soon as it is written, so that a large batch is never held twice.
void append_json_array(std::string& out, std::vector<std::string>& items);
