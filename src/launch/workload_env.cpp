/*
 * Turns the agent's environment into the workload's: entries are split into an ordered list of
 * pairs, edited there and joined again. LD_PRELOAD is extended, a few settings are overwritten or
 * added, and LD_LIBRARY_PATH goes through workload_library_path(). The result also depends on
 * CommandLine and the rank getters, so they need their values before the call.
 */
#include "launch/workload_env.h"
#include "launch/env_entry.h"

#include <dlfcn.h>

#include <optional>
#include <utility>

#include "core/command_line.h"
#include "core/utils.h"
#include "launch/env_entry.h"

namespace {

constexpr const char* kRuntimeProbe = "libstdc++.so.6.0.30";

std::string trim_blanks(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

// The first entry is counted after blank ones are gone: " /a : :/b:/c" gives "/b:/c", and a single
// entry gives an empty string.
std::string workload_library_path(const std::string& value) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    // With <=, an empty value or a trailing colon gets a last pass whose empty entry is dropped;
    // start then exceeds the size and the loop ends.
    while (start <= value.size()) {
        std::size_t end = value.find(':', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        std::string entry = trim_blanks(value.substr(start, end - start));
        if (!entry.empty()) {
            entries.push_back(std::move(entry));
        }
        start = end + 1;
    }
    std::string joined;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (i > 1) {
            joined += ':';
        }
        joined += entries[i];
    }
    return joined;
}

std::vector<std::string> workload_environment(const RootLayout& root,
                                              const std::vector<std::string>& environment,
                                              bool runtime_loads,
                                              std::optional<std::int64_t> master_rank) {
    // Kept in the agent's order, with changed entries in place.
    std::vector<std::pair<std::string, std::string>> env;
    // Entries that split_env_entry() does not accept are left out of the result.
    for (const auto& text : environment) {
        if (const auto entry = split_env_entry(text)) {
            env.emplace_back(entry->name, entry->value);
        }
    }
    auto find = [&env](const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : env) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    };
    auto set = [&env](const std::string& name, const std::string& value) {
        for (auto& [key, old] : env) {
            if (key == name) {
                old = value;
                return;
            }
        }
        env.emplace_back(name, value);
    };

    // What was preloaded before stays in front. When nothing was, the value begins with a colon,
    // an empty item that the loader skips.
    std::string preload = find("LD_PRELOAD").value_or("") + ":";
    if (!runtime_loads) {
        preload += root.runtime_library() + ":";
    }
    preload += root.preload_library();
    set("LD_PRELOAD", preload);

    // Global rank 5 with local rank 2 gives master 3; an unknown rank counts as 0.
    if (!master_rank) {
        master_rank = get_global_rank().value_or(0) - get_local_rank().value_or(0);
    }
    set("ROOT_DIR", root.rank_directory(*master_rank));
    set("DYLD_INSERT_LIBRARIES", "/dev/null");
    set("DEADLOCK_INTERVAL", CommandLine::deadlock_interval.value_or(""));

    // Read before the erase, then added at the end; an unset or empty value is not passed on.
    const auto library_path = find("LD_LIBRARY_PATH").value_or("");
    std::erase_if(env, [](const auto& kv) { return kv.first == "LD_LIBRARY_PATH"; });
    if (!library_path.empty()) {
        env.emplace_back("LD_LIBRARY_PATH", workload_library_path(library_path));
    }

    std::vector<std::string> result;
    result.reserve(env.size());
    for (const auto& [key, value] : env) {
        result.push_back(key + "=" + value);
    }
    return result;
}

bool probe_runtime_library() {
    return ::dlopen(kRuntimeProbe, RTLD_LAZY) != nullptr;
}
