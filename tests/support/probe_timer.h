// The agent's launch timers in tests. The end of the launch probe comes, instead of after its
// 5 s, once the fake lldb-server has written its output and created its serving marker
// (FAKE_LLDB_SERVING); a fake server that fails never creates it, so the probe sees it end just
// as with the real timer. The limit of the wait for a server that does not listen yet comes
// when the test says (ListenLimit). The looks in between take their real, short length.
#pragma once

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "agent.h"
#include "base/result.h"
#include "base/unique_fd.h"

enum class ListenLimit {
    // Far beyond what any case takes: a case that goes wrong fails instead of hanging.
    never,
    // Once the test opens the gate (launch_gate()), which a gated fake server waits for.
    at_gate,
};

namespace probe_timer_detail {

// Readable once a file named path has been created in its directory (at once when it exists).
inline UniqueFd on_creation(const std::filesystem::path& path) {
    UniqueFd created(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    EXPECT_TRUE(created);
    EXPECT_GE(::inotify_add_watch(created.get(), path.parent_path().c_str(), IN_CREATE), 0);
    // Created before the watch began.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return UniqueFd(::eventfd(1, EFD_CLOEXEC));
    }
    return created;
}

inline UniqueFd real_timer(std::chrono::milliseconds length) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    EXPECT_TRUE(timer);
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(length.count() / 1000);
    setting.it_value.tv_nsec = static_cast<long>(length.count() % 1000) * 1000000;
    EXPECT_EQ(::timerfd_settime(timer.get(), 0, &setting, nullptr), 0);
    return timer;
}

}  // namespace probe_timer_detail

// The gate file below dir that a gated fake server waits for (FAKE_LLDB_GATE names it when the
// test sets it); its directory is made here.
inline std::filesystem::path launch_gate(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "gate");
    return dir / "gate" / "open";
}

// Sets FAKE_LLDB_SERVING to a marker in a directory of its own below dir (the caller unsets it)
// and returns what TimeSource::start_timer takes.
inline std::function<Result<UniqueFd>(std::chrono::milliseconds)> serving_probe_timer(
    const std::filesystem::path& dir, ListenLimit limit = ListenLimit::never) {
    const std::filesystem::path watched = dir / "probe";
    std::filesystem::create_directories(watched);
    const std::filesystem::path marker = watched / "serving";
    ::setenv("FAKE_LLDB_SERVING", marker.c_str(), 1);
    const std::filesystem::path gate = launch_gate(dir);
    return [marker, gate, limit](std::chrono::milliseconds length) -> Result<UniqueFd> {
        if (length == Agent::LLDB_SERVER_COMMUNICATE_TIMEOUT) {
            return probe_timer_detail::on_creation(marker);
        }
        if (length == Agent::LLDB_SERVER_LISTEN_LIMIT) {
            return limit == ListenLimit::at_gate
                       ? probe_timer_detail::on_creation(gate)
                       : probe_timer_detail::real_timer(std::chrono::minutes(1));
        }
        EXPECT_EQ(length, Agent::LLDB_SERVER_LISTEN_CHECK_INTERVAL);
        return probe_timer_detail::real_timer(length);
    };
}
