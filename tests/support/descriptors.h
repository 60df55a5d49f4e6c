// The descriptors open in this process, for tests that end by checking that none leaked.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

// The listing's own descriptor is counted too, the same every time.
inline std::size_t open_descriptor_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}
