// What the fuzz targets share: the input as text, splitting it, and the checks every JSON text
// that the agent writes must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The pieces between zero bytes, empty ones included.
inline std::vector<std::string_view> split_at_zero(std::string_view input) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t zero = input.find('\0', begin);
        if (zero == std::string_view::npos) {
            pieces.push_back(input.substr(begin));
            return pieces;
        }
        pieces.push_back(input.substr(begin, zero - begin));
        begin = zero + 1;
    }
}

[[noreturn]] inline void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what,
                 static_cast<int>(text.size() > 2000 ? 2000 : text.size()), text.data());
    std::abort();
}

// One line of printable ASCII that a strict JSON parser accepts.
inline void expect_agent_json(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E) {
            fail("a byte outside printable ASCII", text);
        }
    }
    if (!nlohmann::json::accept(text)) {
        fail("not JSON", text);
    }
}

// The targets test behaviour, not the log: records would only slow them down.
inline void silence_log() {
    agent_log::LOGGER()->set_level(spdlog::level::off);
}

}  // namespace fuzz
