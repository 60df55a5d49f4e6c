// The local master at rest: the collection service (UDS server, report loop every second,
// status loop every five seconds) with N connected peers that have each sent their rank
// status once and then keep their connection open, as the node's other agents do.
//
// Prints the resident memory once every peer's status has been posted, then the CPU time the
// process used while idle for the given time.
//
//   idle_master [--connections N] [--idle-seconds S]     (defaults: 64 peers, 60 s)
//
// The peers live in a child process, so that only the master's own memory and CPU are counted.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/morvane_client.h"
#include "collection/report.h"
#include "collection/server.h"
#include "collection/trace_pool.h"
#include "core/log.h"

namespace {

// main creates an AgentServer, forks a child that plays the N peers, and then runs the service on
// three threads: serving, the report loop and the status loop. The client's post callback counts
// status entries instead of sending them, and the measurements start once that count reaches N. A
// pipe ties the two processes together: closing its write end makes the peers exit, after which
// the service can be shut down. A Pauser carries the stop request to both loops.
long resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            // For "VmRSS:     5120 kB" strtol skips the blanks after the prefix and stops at the
            // unit, giving 5120.
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return -1;
}

// User plus system time of all threads of this process; 2 s and 500000 us make 2.5.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The node's other agents: connect, send one rank status, hold the connection until told.
[[noreturn]] void run_peers(const std::string& path, int connections, int hold_fd) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        // There is no retry, so the server's socket must already be listening when the peers are
        // forked.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the field holds keeps the final zero of the cleared address.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::perror("peer connect");
            ::_exit(1);
        }
        // Each peer reports one entry with a rank and pid of its own: peer 0 sends rank 1 and pid
        // 100000. main relies on one entry per connection when it compares its count with N.
        const std::string body =
            R"({"task_name": "idle", "rank_info_list": [{"lldb_server_port": 10041, )"
            R"("global_rank": )" +
            std::to_string(i + 1) + R"(, "pid": )" + std::to_string(100000 + i) +
            R"(, "status": 1, "msg": "ok"}]})";
        // MSG_NOSIGNAL turns a closed connection into an error return instead of SIGPIPE; a
        // partial send counts as a failure too.
        if (::send(fd, body.data(), body.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(body.size())) {
            std::perror("peer send");
            ::_exit(1);
        }
        // Nothing closes these descriptors before the process exits, which is what keeps the
        // connections open.
        fds.push_back(fd);
    }
    char byte;
    // Nothing is written to the pipe. read blocks until the last write end is closed and then
    // returns 0.
    while (::read(hold_fd, &byte, 1) > 0) {
    }
    ::_exit(0);
}

// A pause that ends early when the service stops.
class Pauser {
  public:
    void pause(std::chrono::milliseconds length) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting, so a stop() that came earlier is not missed,
        // and a spurious wake-up does not shorten the pause.
        changed_.wait_for(lock, length, [&] { return stopping_; });
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int connections = 64;
    double idle_seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--connections") {
            connections = std::atoi(argv[i + 1]);
        } else if (option == "--idle-seconds") {
            idle_seconds = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--connections N] [--idle-seconds S]\n", argv[0]);
            return 2;
        }
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Each connection needs a descriptor in both processes. Raising the soft limit to the hard one
    // needs no privilege, and the child inherits it because this comes before the fork.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    char dir_name[] = "/tmp/h4idleXXXXXX";
    if (::mkdtemp(dir_name) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dir_name;
    const std::string path = dir + "/server.sock";

    TracePool buffer(100);
    NewestFirstBuffer status_buffer;
    NewestFirstBuffer deadlock_buffer;
    // Held by pointer so that main can destroy the server before it removes the socket's
    // directory.
    auto server = std::make_unique<AgentServer>(path, buffer, status_buffer, deadlock_buffer);

    // The peers are forked before any thread exists.
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return 1;
    }
    const pid_t peers = ::fork();
    // The child first closes its copy of the write end; with that copy open, its own read would
    // never see the end of the pipe.
    if (peers == 0) {
        ::close(hold[1]);
        run_peers(path, connections, hold[0]);
    }
    ::close(hold[0]);

    ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", "0", 1);
    // Atomic because the callback adds to it on the status loop's thread while main polls it.
    std::atomic<std::size_t> posted_entries{0};
    MorvaneClient client(
        "127.0.0.1", "1", "", "idle",
        [&](const std::string& url, const std::string& text) {
            // Entries are counted, not posts, since one post may carry several statuses: posts of
            // 40 and 24 entries complete 64 peers. Other URLs are accepted without counting.
            if (url == MorvaneClient::RANK_INFO_URL) {
                posted_entries += nlohmann::json::parse(text)["rank_info_list"].size();
            }
            return true;
        },
        [](std::chrono::milliseconds) {});

    Pauser pauser;
    std::thread serving([&] {
        agent_log::set_thread_name(agent_log::next_thread_name("start"));
        server->start();
    });
    // These rounds go on while nothing arrives, so their cost is part of the idle CPU time
    // measured below.
    std::thread report_loop([&] {
        agent_log::set_thread_name(agent_log::next_thread_name("report"));
        while (!pauser.stopping()) {
            report::report_group_info(buffer, client);
            report::report_deadlock_info(deadlock_buffer, client);
            server->release_idle_buffers();
            pauser.pause(std::chrono::seconds(1));
        }
    });
    std::thread status_loop([&] {
        agent_log::set_thread_name(agent_log::next_thread_name("report_start_status"));
        // Lives outside the loop, so whatever one round leaves in it is there for the next; no
        // other thread touches it.
        PendingRankInfo pending;
        while (!pauser.stopping()) {
            report::report_status_once(status_buffer, pending, client);
            pauser.pause(std::chrono::seconds(5));
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (posted_entries.load() < static_cast<std::size_t>(connections)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "only %zu of %d statuses posted\n", posted_entries.load(),
                         connections);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("connections=%d rss_kib=%ld rss_anon_kib=%ld rss_file_kib=%ld\n", connections,
                resident_kib("VmRSS"), resident_kib("RssAnon"), resident_kib("RssFile"));
    // Output to a pipe or file is buffered in blocks, so without the flush the memory line could
    // stay unseen during the idle time.
    std::fflush(stdout);

    // With 0 seconds only the memory line is printed, which also avoids dividing by a wall time
    // near zero.
    if (idle_seconds > 0) {
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
        const double cpu = cpu_seconds() - cpu_before;
        // The time really slept is used, as a sleep may overrun: 0.03 s of CPU in 60 s is 0.05
        // percent.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        std::printf(
            "connections=%d idle_seconds=%.1f cpu_seconds=%.4f cpu_percent_of_one_core=%.4f\n",
            connections, wall, cpu, 100.0 * cpu / wall);
    }

    ::close(hold[1]);
    ::waitpid(peers, nullptr, 0);
    // Comes after the pipe is closed and the child reaped, since the peers' connections stay open
    // until that process has exited.
    server->wait_for_open_connections();
    // Must precede the joins: both loops run until this flag is set, and it also wakes them from a
    // pause of up to five seconds.
    pauser.stop();
    server->shutdown();
    serving.join();
    report_loop.join();
    status_loop.join();
    // Only after the joins, because the serving thread and the report loop use the server through
    // this pointer.
    server.reset();
    std::filesystem::remove_all(dir);
    return 0;
}
