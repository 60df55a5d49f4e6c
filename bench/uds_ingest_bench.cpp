// Ingest rate and CPU cost of the node's UDS server into the buffers, next to those of the same
// kind of socket read by a minimal reader that discards what it receives (the machine's limit)
// and by a reader written in Python with its standard library (bench/uds_python_reader.py).
//
// Each round: W writer threads, each on a connection of its own, write messages of S bytes, one
// write per message, then close their sending side and wait for the reader to close its end.
// The time runs from the writers' start until every connection has been read to its end. Each
// iteration runs one round against the minimal reader (accept, a thread per connection, recv
// into 1 MiB, discard), one against the Python reader and one against AgentServer, back to back.
// A reader's CPU time in a round: for the two in this process, the process's (getrusage) less
// what the writer threads used (their thread CPU clocks); for the Python reader, its process's
// (/proc/PID/stat, in clock ticks).
//
//   Group/W/S     group messages (traces of about 100 bytes) into the trace pool
//   Status/W/S    status messages (one JSON text each) into the status buffer
//
// Counters: MiB/s and msg/s of the server, raw_MiB/s and py_MiB/s of the two readers, of_raw_%
// the server's rate as a share of the raw rate; cpu_s/GiB, raw_cpu_s/GiB and py_cpu_s/GiB the
// readers' CPU seconds per GiB received; faults/MiB the minor page faults of this process in the
// server's rounds per MiB received (the writers' thread starts included); load the machine's
// load average over the last minute when the benchmark ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_messages.h"
#include "collection/server.h"
#include "collection/trace_pool.h"

namespace {

constexpr std::size_t RECEIVE_SIZE = 1048576;

std::string make_dir() {
    char name[] = "/tmp/h4benchXXXXXX";
    if (::mkdtemp(name) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return name;
}

// A connected socket, or -1 when connect fails.
int try_connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_to(const std::string& path) {
    const int fd = try_connect(path);
    if (fd < 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct Usage {
    double cpu_seconds = 0;
    long minor_faults = 0;
};

Usage own_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return {seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_minflt};
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double load_average() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A status message of `size` bytes: a rank info body padded in its message text.
std::string status_message(std::size_t size) {
    std::string head = R"({"task_name": "bench", "rank_info_list": [{"lldb_server_port": 10001, )"
                       R"("global_rank": 1, "pid": 4242, "status": 1, "msg": ")";
    const std::string tail = R"("}]})";
    if (head.size() + tail.size() < size) {
        head.append(size - head.size() - tail.size(), 'x');
    }
    return head + tail;
}

// The minimal reader: the same socket, every byte received and thrown away.
class RawReader {
  public:
    explicit RawReader(const std::string& path) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 5) != 0) {
            std::perror("raw reader");
            std::exit(1);
        }
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RawReader() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        acceptor_.join();
        for (auto& reader : readers_) {
            reader.join();
        }
        ::close(listen_fd_);
        ::close(wake_fd_);
    }

  private:
    void accept_loop() {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
                return;
            }
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            readers_.emplace_back([fd] {
                std::unique_ptr<char[]> buffer(new char[RECEIVE_SIZE]);
                while (::recv(fd, buffer.get(), RECEIVE_SIZE, 0) > 0) {
                }
                ::close(fd);
            });
        }
    }

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread acceptor_;
    std::list<std::thread> readers_;
};

// The Python reader, a process of its own; its CPU time is read from /proc.
class PythonReader {
  public:
    explicit PythonReader(const std::string& path) {
        const char* argv[] = {PYTHON_EXECUTABLE, PYTHON_READER, path.c_str(), nullptr};
        if (::posix_spawn(&pid_, PYTHON_EXECUTABLE, nullptr, nullptr, const_cast<char**>(argv),
                          environ) != 0) {
            std::perror("posix_spawn python reader");
            std::exit(1);
        }
        // Ready once it accepts; the probe connection is closed at once.
        for (int tries = 0;; ++tries) {
            const int fd = try_connect(path);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            if (tries == 1000) {
                std::fprintf(stderr, "the python reader did not listen on %s\n", path.c_str());
                std::exit(1);
            }
            ::usleep(10000);
        }
    }
    ~PythonReader() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PythonReader(const PythonReader&) = delete;
    PythonReader& operator=(const PythonReader&) = delete;

    double cpu_seconds() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state is the 3rd field, utime the 14th.
        std::size_t pos = text.rfind(')');
        unsigned long long ticks[2] = {0, 0};
        for (int field = 2; pos != std::string::npos && field <= 15; ++field) {
            pos = text.find(' ', pos + 1);
            if (field >= 14 && pos != std::string::npos) {
                ticks[field - 14] = std::strtoull(text.c_str() + pos + 1, nullptr, 10);
            }
        }
        return static_cast<double>(ticks[0] + ticks[1]) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

  private:
    pid_t pid_ = -1;
};

class ServerUnderTest {
  public:
    explicit ServerUnderTest(const std::string& path)
        : server_(path, pool_, status_, deadlock_), serving_([this] { server_.start(); }) {}
    ~ServerUnderTest() {
        server_.shutdown();
        serving_.join();
    }
    // What the report loops would take away; outside the measured time.
    void empty_buffers() {
        while (pool_.size() > 0) {
            pool_.pop();
        }
        while (status_.count() > 0) {
            status_.remove_newest();
        }
        while (deadlock_.count() > 0) {
            deadlock_.remove_newest();
        }
    }

  private:
    TracePool pool_{100};
    NewestFirstBuffer status_;
    NewestFirstBuffer deadlock_;
    AgentServer server_;
    std::thread serving_;
};

enum class Kind { Group, Status };

// About this many bytes per measured round, whatever the message size.
std::size_t round_bytes(std::size_t size) {
    return size >= 65536 ? (64u << 20) : size >= 1024 ? (16u << 20) : (4u << 20);
}

struct Round {
    double seconds = 0;     // from the writers' start until the last connection was read
    double writer_cpu = 0;  // the writer threads' CPU time
};

// One round: the writers connect, start together, write their messages one write each, close
// their sending side and wait until the reader has closed its end.
Round round_trip(const std::string& path, int writers, const std::string& message,
                 std::size_t per_writer) {
    std::vector<int> fds;
    std::vector<double> writer_cpu(static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        fds.push_back(connect_to(path));
    }
    std::latch go(writers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w, fd = fds[static_cast<std::size_t>(w)]] {
            go.arrive_and_wait();
            for (std::size_t i = 0; i < per_writer; ++i) {
                if (!write_all(fd, message.data(), message.size())) {
                    std::perror("write");
                    std::exit(1);
                }
            }
            ::shutdown(fd, SHUT_WR);
            char byte;
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            writer_cpu[static_cast<std::size_t>(w)] = thread_cpu_seconds();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.arrive_and_wait();
    for (auto& thread : threads) {
        thread.join();
    }
    const auto end = std::chrono::steady_clock::now();
    for (const int fd : fds) {
        ::close(fd);
    }
    Round round;
    round.seconds = std::chrono::duration<double>(end - start).count();
    for (const double cpu : writer_cpu) {
        round.writer_cpu += cpu;
    }
    return round;
}

// Totals of one reader's rounds.
struct Totals {
    double seconds = 0;
    double cpu = 0;
    long minor_faults = 0;
};

// A round against a reader in this process: its CPU time is the process's less the writers'.
Round measured_round(Totals& totals, const std::string& path, int writers,
                     const std::string& message, std::size_t per_writer) {
    const Usage before = own_usage();
    const Round round = round_trip(path, writers, message, per_writer);
    const Usage after = own_usage();
    totals.seconds += round.seconds;
    totals.cpu += after.cpu_seconds - before.cpu_seconds - round.writer_cpu;
    totals.minor_faults += after.minor_faults - before.minor_faults;
    return round;
}

// Every iteration runs a round against the minimal reader and a round against the server, one
// right after the other, so that both meet the same machine load; the reported time is the
// server's, and the counters give both rates and their ratio.
void run(benchmark::State& state, Kind kind) {
    const int writers = static_cast<int>(state.range(0));
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    const std::string dir = make_dir();
    const std::string raw_path = dir + "/raw.sock";
    const std::string server_path = dir + "/server.sock";
    const std::string python_path = dir + "/python.sock";
    const std::string message = kind == Kind::Status ? status_message(size) : group_message(size);
    const std::size_t per_writer =
        std::max<std::size_t>(1, round_bytes(size) / size / static_cast<std::size_t>(writers));
    auto raw = std::make_unique<RawReader>(raw_path);
    auto python = std::make_unique<PythonReader>(python_path);
    auto server = std::make_unique<ServerUnderTest>(server_path);

    Totals raw_totals;
    Totals python_totals;
    Totals server_totals;
    for (auto _ : state) {
        measured_round(raw_totals, raw_path, writers, message, per_writer);
        const double python_before = python->cpu_seconds();
        python_totals.seconds += round_trip(python_path, writers, message, per_writer).seconds;
        python_totals.cpu += python->cpu_seconds() - python_before;
        state.SetIterationTime(
            measured_round(server_totals, server_path, writers, message, per_writer).seconds);
        server->empty_buffers();
    }
    const double messages =
        static_cast<double>(state.iterations()) * static_cast<double>(per_writer) * writers;
    const double mib = messages * static_cast<double>(size) / (1 << 20);
    state.counters["raw_MiB/s"] = mib / raw_totals.seconds;
    state.counters["py_MiB/s"] = mib / python_totals.seconds;
    state.counters["MiB/s"] = mib / server_totals.seconds;
    state.counters["msg/s"] = messages / server_totals.seconds;
    state.counters["of_raw_%"] = 100.0 * raw_totals.seconds / server_totals.seconds;
    state.counters["raw_cpu_s/GiB"] = raw_totals.cpu * 1024 / mib;
    state.counters["py_cpu_s/GiB"] = python_totals.cpu * 1024 / mib;
    state.counters["cpu_s/GiB"] = server_totals.cpu * 1024 / mib;
    state.counters["faults/MiB"] = static_cast<double>(server_totals.minor_faults) / mib;
    state.counters["load"] = load_average();
    raw.reset();
    python.reset();
    server.reset();
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    for (const int writers : {1, 8, 64}) {
        for (const int size : {100, 1024, 4096, 65536}) {
            for (const auto& [name, kind] :
                 {std::pair{"Group", Kind::Group}, std::pair{"Status", Kind::Status}}) {
                benchmark::RegisterBenchmark(
                    name, [kind = kind](benchmark::State& state) { run(state, kind); })
                    ->Args({writers, size})
                    ->ArgNames({"writers", "bytes"})
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
