// The descriptors open in this process, for tests that check that none leaked and that each
// is closed on exec.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// The listing's own descriptor is counted too, the same every time.
inline std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

// The descriptors open on `file`.
inline std::vector<int> descriptors_open_on(const std::filesystem::path& file) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target == file) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return found;
}
