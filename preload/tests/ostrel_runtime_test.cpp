// The preload library's thread on a clock of the test's, against a real socket: what it is handed
// goes out, the watchdog looks once a second of that clock, and stop sends what is left and ends
// the thread; without MPI.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "runtime.h"
#include "start_watch.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr auto LIMIT = 60s;  // generous: only a thread that never runs reaches it

class OstrelRuntime : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (dir_.path() / "server.sock").string();
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener_.get(), 5), 0);
    }
    void TearDown() override {
        if (runtime_) {
            runtime_->stop();
        }
    }

    Runtime& start(int interval) {
        Settings settings;
        settings.enabled = true;
        settings.socket_path = (dir_.path() / "server.sock").string();
        settings.deadlock_interval = interval;
        runtime_ = std::make_unique<Runtime>(settings, [this] {
            return std::chrono::steady_clock::time_point(std::chrono::seconds(now_s_.load()));
        });
        runtime_->start();
        return *runtime_;
    }

    UniqueFd accept_one() {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(LIMIT).count())) != 1) {
            return UniqueFd();
        }
        return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Wakes the library's thread with a trace (its connection kept in group_), then ticks until
    // the records' connection comes: that of a call the test left in progress.
    UniqueFd records_of_call_in_progress(Runtime& runtime) {
        runtime.enqueue("operation:wake");
        group_ = accept_one();
        return group_ ? tick_until_records(runtime) : UniqueFd();
    }

    // Moves the test's clock a second at a time, each second woken by a trace, until the
    // records' connection comes.
    UniqueFd tick_until_records(Runtime& runtime) {
        UniqueFd records;
        const auto give_up = std::chrono::steady_clock::now() + LIMIT;
        while (!records && std::chrono::steady_clock::now() < give_up) {
            now_s_ += 1;
            runtime.enqueue("operation:wake");
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                records = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            }
        }
        return records;
    }

    // Appends what `fd` has to `data` until it holds `word` or the stream ends; false at the
    // limit.
    static bool read_until(int fd, std::string& data, const std::string& word) {
        const auto give_up = std::chrono::steady_clock::now() + LIMIT;
        while (word.empty() || data.find(word) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > give_up || ::poll(&p, 1, 100) < 0) {
                return false;
            }
            if ((p.revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                return word.empty();
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    test_support::TempDir dir_{"ostrel"};
    UniqueFd listener_;
    UniqueFd group_;  // the traces' connection, for records_of_call_in_progress()
    std::atomic<long> now_s_{1000};
    std::unique_ptr<Runtime> runtime_;
};

TEST_F(OstrelRuntime, TracesGoOutAsTheyAreHandedAndStopSendsTheRestThenCloses) {
    Runtime& runtime = start(10);
    runtime.enqueue("operation:comm_create;comm:a");
    UniqueFd group = accept_one();
    ASSERT_TRUE(group);
    std::string data;
    ASSERT_TRUE(read_until(group.get(), data, "comm:a"));
    // Handed just before the stop: sent all the same, in order, then the connection ends.
    runtime.enqueue("operation:comm_free;comm:b");
    runtime.enqueue("operation:comm_free;comm:c");
    runtime.stop();
    ASSERT_TRUE(read_until(group.get(), data, ""));
    EXPECT_EQ(data,
              "operation:comm_create;comm:aoperation:comm_free;comm:boperation:comm_free;"
              "comm:c");
    // The clock never moved: no tick, so no connection for records.
    pollfd p{listener_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(OstrelRuntime, TheWatchdogTicksWithTheClockAndReportsAStuckCallOnce) {
    Runtime& runtime = start(2);
    runtime.global_rank = 11;
    const CommInfo comm = runtime.registry.add(0x44, {10, 11, 12, 13}, 1, 11);
    Slot* slot = runtime.slots.acquire();
    ASSERT_TRUE(slot->begin("MPI_Recv", 0x44, 3, 7));
    // Each second of the test's clock, a trace wakes the thread; the record comes once the call
    // was seen stuck for the interval, on a connection of its own beside the traces'.
    UniqueFd records = records_of_call_in_progress(runtime);
    ASSERT_TRUE(records);
    std::string data;
    ASSERT_TRUE(read_until(records.get(), data, "waited:2"));
    // The record as the watchdog saw the call: its communicator and peer resolved.
    for (const std::string& pair :
         std::vector<std::string>{"call:MPI_Recv;", "global_rank:11;", "comm:" + comm.id + ";",
                                  "rank:1;", "peer:13;", "tag:7;", "waited:2"}) {
        EXPECT_NE(data.find(pair), std::string::npos) << pair << " in " << data;
    }
    const std::string first = data;
    // Still the same call: no second record, however long the clock goes on.
    for (int i = 0; i < 5; ++i) {
        now_s_ += 1;
        runtime.enqueue("operation:wake");
    }
    // The call returns: the record of its end follows at the next tick, the same pairs with the
    // whole wait, and nothing else.
    slot->end();
    now_s_ += 1;
    runtime.enqueue("operation:wake");
    ASSERT_TRUE(read_until(records.get(), data, "ended:"));
    runtime.stop();
    ASSERT_TRUE(read_until(records.get(), data, ""));
    ASSERT_EQ(data.substr(0, first.size()), first);
    const std::string end = data.substr(first.size());
    EXPECT_EQ(end.rfind("deadlock call:MPI_Recv;global_rank:11;comm:" + comm.id +
                            ";rank:1;peer:13;tag:7;waited:",
                        0),
              0U)
        << end;
    EXPECT_NE(end.find(";ended:"), std::string::npos) << end;
    EXPECT_EQ(end.find("deadlock", 1), std::string::npos) << end;
}

// A reported call that returns just before the library stops (MPI_Finalize, after its wait):
// the record of its end goes out with the stop.
TEST_F(OstrelRuntime, AReportedCallThatReturnsAsTheLibraryStopsIsSaidToHaveEnded) {
    Runtime& runtime = start(2);
    runtime.global_rank = 3;
    Slot* slot = runtime.slots.acquire();
    ASSERT_TRUE(slot->begin("MPI_Finalize", 0, PEER_ANY, TAG_NONE));
    UniqueFd records = records_of_call_in_progress(runtime);
    ASSERT_TRUE(records);
    std::string data;
    ASSERT_TRUE(read_until(records.get(), data, "waited:"));
    slot->end();
    runtime.stop();
    ASSERT_TRUE(read_until(records.get(), data, ""));
    const auto second = data.find("deadlock", 1);
    ASSERT_NE(second, std::string::npos) << data;
    EXPECT_EQ(data.substr(second).rfind("deadlock call:MPI_Finalize;global_rank:3;", 0), 0U)
        << data;
    EXPECT_NE(data.find(";ended:", second), std::string::npos) << data;
}

// The MPI's start, watched before the library's thread exists: a start that stays past the
// interval is reported as the call with the launcher's rank, and its end follows when it returns.
TEST_F(OstrelRuntime, AStartThatOutlastsTheIntervalIsReportedAndSoIsItsEnd) {
    const std::string path = (dir_.path() / "server.sock").string();
    auto watch = std::make_unique<StartWatch>(
        "MPI_Init_thread", 5, 2, path, [] { return std::chrono::steady_clock::now(); }, 1ms);
    UniqueFd records = accept_one();
    ASSERT_TRUE(records);
    std::string data;
    ASSERT_TRUE(read_until(records.get(), data, "waited:2"));
    EXPECT_EQ(data, "deadlock call:MPI_Init_thread;global_rank:5;comm:unknown;peer:any;waited:2");
    watch.reset();
    ASSERT_TRUE(read_until(records.get(), data, ""));
    const auto second = data.find("deadlock", 1);
    ASSERT_NE(second, std::string::npos) << data;
    const std::string end = data.substr(second);
    EXPECT_EQ(end.rfind("deadlock call:MPI_Init_thread;global_rank:5;comm:unknown;peer:any;"
                        "waited:",
                        0),
              0U)
        << end;
    EXPECT_NE(end.find(";ended:"), std::string::npos) << end;
}

TEST_F(OstrelRuntime, AStartThatReturnsInTimeSendsNothing) {
    const std::string path = (dir_.path() / "server.sock").string();
    {
        StartWatch watch("MPI_Init", 0, 3600, path,
                         [] { return std::chrono::steady_clock::now(); });
    }
    pollfd p{listener_.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(OstrelStart, TheRankComesFromTheLaunchersEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::optional<int> rank;
    };
    const std::vector<Case> cases = {
        {{{"OMPI_COMM_WORLD_RANK", "3"}, {"PMIX_RANK", "3"}}, 3},
        {{{"PMIX_RANK", "7"}}, 7},
        // Hydra's PMI_RANK comes last: Slurm's variable names the rank where both are set.
        {{{"PMI_RANK", "0"}, {"SLURM_PROCID", "12"}}, 12},
        {{{"PMI_RANK", "4"}}, 4},
        {{{"PMI_RANK", "x4"}}, std::nullopt},
        {{{"OMPI_COMM_WORLD_RANK", "-1"}, {"PMI_RANK", "2"}}, 2},
        {{{"OMPI_COMM_WORLD_RANK", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        static const Case* current = nullptr;
        current = &c;
        const auto get = [](const char* name) -> const char* {
            for (const auto& [key, value] : current->env) {
                if (std::strcmp(key, name) == 0) {
                    return value;
                }
            }
            return nullptr;
        };
        EXPECT_EQ(launcher_rank(get), c.rank) << c.env.size();
    }
}

}  // namespace
}  // namespace ostrel
