// The end of the agent's launch probe in tests: instead of after its 5 s, once the fake
// lldb-server has written its output and created its serving marker (FAKE_LLDB_SERVING). A fake
// server that fails never creates it, so the probe sees it end just as with the real timer.
#pragma once

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/unique_fd.h"

// Sets FAKE_LLDB_SERVING to a marker in a directory of its own below dir (the caller unsets it)
// and returns what AgentDeps::start_timer takes.
inline std::function<UniqueFd(std::chrono::milliseconds)> serving_probe_timer(
    const std::filesystem::path& dir) {
    const std::filesystem::path watched = dir / "probe";
    std::filesystem::create_directories(watched);
    const std::string marker = (watched / "serving").string();
    ::setenv("FAKE_LLDB_SERVING", marker.c_str(), 1);
    return [watched, marker](std::chrono::milliseconds length) {
        EXPECT_EQ(length, std::chrono::seconds(5));
        UniqueFd created(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        EXPECT_TRUE(created);
        EXPECT_GE(::inotify_add_watch(created.get(), watched.c_str(), IN_CREATE), 0);
        // Created before the watch began: the probe is over at once.
        struct stat info {};
        if (::stat(marker.c_str(), &info) == 0) {
            return UniqueFd(::eventfd(1, EFD_CLOEXEC));
        }
        return created;
    };
}
