// Owns one directory stream and closes it once.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The listing of path; empty when it cannot be opened. Its descriptor is close-on-exec.
inline UniqueDir open_dir(const std::string& path) {
    return UniqueDir(::opendir(path.c_str()));
}
