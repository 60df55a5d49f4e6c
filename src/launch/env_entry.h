// Environments as lists of "NAME=value" entries (what execve takes): the one reading of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct EnvEntry {
    std::string_view name;
    std::string_view value;
};

// entry split at its first '='; absent for an entry without one.
inline std::optional<EnvEntry> split_env_entry(std::string_view entry) {
    const auto equals = entry.find('=');
    if (equals == std::string_view::npos) {
        return std::nullopt;
    }
    return EnvEntry{entry.substr(0, equals), entry.substr(equals + 1)};
}

// Whether entry is one of name ("name=...").
inline bool is_env_entry_of(std::string_view entry, std::string_view name) {
    const auto split = split_env_entry(entry);
    return split && split->name == name;
}

// The value of the first entry of name; absent when there is none.
inline std::optional<std::string_view> env_value(const std::vector<std::string>& environment,
                                                 std::string_view name) {
    for (const auto& entry : environment) {
        if (const auto split = split_env_entry(entry); split && split->name == name) {
            return split->value;
        }
    }
    return std::nullopt;
}
