// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class TempDir {
  public:
    // /tmp/<prefix>XXXXXX: short, so that socket paths below it stay far under the 107 bytes
    // of a Unix socket address. Throws when the directory cannot be made.
    explicit TempDir(const std::string& prefix = "t") {
        std::string name = "/tmp/" + prefix + "XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp " + name + ": " + std::strerror(errno));
        }
        path_ = name;
    }
    ~TempDir() {
        unlock(path_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    // Gives the owner every right on each directory of the tree, which some tests lock on
    // purpose, so that all of it can be removed, by root and by an unprivileged owner alike.
    static void unlock(const std::filesystem::path& dir) {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
        try {
            for (const auto& entry : fs::directory_iterator(dir, ignored)) {
                if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
                    unlock(entry.path());
                }
            }
        } catch (const fs::filesystem_error&) {
            // What cannot be listed stays; remove_all then leaves it too.
        }
    }

    std::filesystem::path path_;
};

}  // namespace test_support
