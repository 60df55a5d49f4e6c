// The JSON text of every body the agent sends: one line, ", " between items, ": " after keys,
// members in insertion order, pure ASCII (everything outside printable ASCII as \uXXXX with
// lower-case hex, surrogate pairs beyond U+FFFF, the short escapes \b \f \n \r \t, no escaped
// solidus). Text that is not valid UTF-8 is written with each invalid byte as U+FFFD.
// nlohmann's dump() cannot produce these separators, hence this writer.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

std::string to_json_text(const nlohmann::ordered_json& value);
