// Posts per second to the local development back end: through one HttpsTransport that keeps its
// connections alive, against one new connection (one TLS handshake) per post, in one run.
//
//   build/bench/https_post_bench [--benchmark_min_time=2]
//
// The program starts morvane_dev_server itself (throw-away CA in a scratch directory, no
// record file) and prints the ratio of the rates at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/https_client.h"
#include "backend/json_text.h"

// main starts one Backend, publishes it and one configured HttpsTransport through the two global
// pointers, and only then runs the benchmarks, whose bodies dereference both without a check. Each
// benchmark brackets its loop with two Mark snapshots, and record_rate turns their difference into
// an entry of the rates map under a display name. After the runs main finds the entries again by
// those names to print the table and the ratios. The server process and the scratch directory with
// its certificates and request body live as long as the Backend object.
extern char** environ;

namespace {

const std::string GROUP_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";

// Returns the child's pid without waiting for it, or -1 when posix_spawnp reports an error; a
// started child has to be reaped with wait_exit. The strings are taken by value because argv needs
// writable char pointers into them, valid until the call returns.
pid_t spawn(std::vector<std::string> args, bool quiet) {
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections take effect in the child alone, so this program's own output is untouched.
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Blocks until the child ends. A child killed by a signal and a failed waitpid both give -1, so 0
// is the one result that means success.
int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The back end and the files the clients need, for the whole run.
struct Backend {
    std::string dir;
    std::string vantrel;
    std::string body_file;
    std::string body;
    pid_t pid = -1;
    int port = 0;

    Backend() {
        char dir_template[] = "/tmp/h2bXXXXXX";
        if (::mkdtemp(dir_template) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = dir_template;
        const std::string port_file = dir + "/port";
        // Port 0 lets the system pick a free port, so the number has to come back through the port
        // file.
        pid = spawn({DEV_SERVER_PATH, "--host", "127.0.0.1", "--port", "0", "--port-file",
                     port_file, "--generate-certs", dir + "/certs"},
                    true);
        if (pid < 0) {
            throw std::runtime_error("cannot start " DEV_SERVER_PATH);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (port == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(port_file);
            std::string text;
            // good() after getline holds only if the newline was reached before the end of the
            // file. A half-written "84" of "8443\n" therefore sets the end-of-file bit and is read
            // again 20 ms later, instead of being taken for port 84.
            if (std::getline(in, text) && !text.empty() && in.good()) {
                port = std::stoi(text);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (port == 0) {
            throw std::runtime_error("the development back end did not start");
        }
        // The trailing slash matters: file names are appended to this string directly, here and in
        // the curl benchmark.
        vantrel = dir + "/vantrel/";
        std::filesystem::create_directories(vantrel);
        // copy_file throws when the source is missing, so this relies on the server having written
        // its CA certificate before the port file.
        std::filesystem::copy_file(dir + "/certs/ca.crt", vantrel + "ca.crt");

        // A group info body of 16 parsed traces, about 2.5 KB.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (int i = 0; i < 16; ++i) {
            list.push_back({{"operation", "MPI_Allreduce"},
                            {"comm", "0x44000000"},
                            {"rank", std::to_string(i)},
                            {"count", "1024"},
                            {"datatype", "MPI_DOUBLE"},
                            {"time", "1700000000.123456"}});
        }
        nlohmann::ordered_json value;
        value["task_name"] = "bench";
        value["group_info_list"] = list;
        body = to_json_text(value);
        body_file = dir + "/body.json";
        // The temporary stream is flushed and closed at the end of this statement, so curl later
        // reads the whole body.
        std::ofstream(body_file) << body;
    }
    ~Backend() {
        // Guards the kill: a pid of -1 would signal every process this user may signal. The server
        // is reaped before its directory is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            wait_exit(pid);
        }
        // With an error code remove_all reports failures without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Both point to locals of main, which owns them, and are null until main sets them.
Backend* backend = nullptr;
HttpsTransport* shared_transport = nullptr;

// Wall time, and the CPU time of this process (all threads) plus that of waited-for children
// (the curl processes): what a post costs the agent's node, whatever the back end does.
struct Mark {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpu_seconds();

    static double cpu_seconds() {
        double total = 0;
        // RUSAGE_CHILDREN covers a child only once it has been waited for. The curl processes are
        // reaped inside the loop and so count, while the server, reaped in ~Backend, never enters
        // a measurement.
        for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
            rusage usage{};
            ::getrusage(who, &usage);
            total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
        return total;
    }
};

struct Rate {
    double posts_per_second = 0;
    double cpu_ms_per_post = 0;
};

std::mutex rates_mutex;
std::map<std::string, Rate> rates;  // the last run of each benchmark

// Takes the end mark first, so waiting for the lock is not measured. iterations() is per thread,
// hence the factor: 1000 iterations on 4 threads are 4000 posts, and with 2 s of wall time and 1 s
// of CPU that gives 2000 posts/second and 0.25 ms per post. The library may call a benchmark
// repeatedly while it looks for an iteration count; each call overwrites the entry.
void record_rate(benchmark::State& state, const std::string& name, const Mark& start) {
    const Mark end;
    const double posts = static_cast<double>(state.iterations()) * state.threads();
    const double seconds = std::chrono::duration<double>(end.wall - start.wall).count();
    std::lock_guard<std::mutex> lock(rates_mutex);
    rates[name] = {posts / seconds, (end.cpu - start.cpu) * 1000 / posts};
}

// Runs once in each benchmark thread, all of them posting through the same transport at the same
// time.
void BM_PostKeepAlive(benchmark::State& state) {
    const Mark start;
    for (auto _ : state) {
        if (!shared_transport->post(GROUP_URL, backend->body)) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The threads enter and leave the loop together, so thread 0's interval spans everyone's
    // posts. The CPU time is already that of the whole process, so one record is enough.
    if (state.thread_index() == 0) {
        record_rate(state, "keep-alive, " + std::to_string(state.threads()) + " thread(s)", start);
    }
}
BENCHMARK(BM_PostKeepAlive)->UseRealTime()->Threads(1)->Threads(4);

void BM_PostNewTransportPerPost(benchmark::State& state) {
    const Mark start;
    for (auto _ : state) {
        // Built inside the loop, so that set-up, handshake and teardown are all timed and no
        // connection carries over to the next post.
        HttpsTransport transport;
        if (!transport.set_info("127.0.0.1", backend->port, backend->vantrel) ||
            !transport.post(GROUP_URL, backend->body)) {
            state.SkipWithError("post failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    record_rate(state, "new transport per post", start);
}
BENCHMARK(BM_PostNewTransportPerPost)->UseRealTime();

void BM_PostCurlProcessPerPost(benchmark::State& state) {
    const std::string url = "https://127.0.0.1:" + std::to_string(backend->port) + GROUP_URL;
    const Mark start;
    for (auto _ : state) {
        const pid_t pid =
            spawn({"curl", "--silent", "--fail", "--output", "/dev/null", "--cacert",
                   backend->vantrel + "ca.crt", "--header", "Content-Type: application/json",
                   "--data-binary", "@" + backend->body_file, url},
                  false);
        // --fail makes curl exit non-zero on an HTTP error status, so a refused post stops the run
        // here as a missing curl does.
        if (pid < 0 || wait_exit(pid) != 0) {
            state.SkipWithError("curl failed or is not installed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    record_rate(state, "curl process per post", start);
}
BENCHMARK(BM_PostCurlProcessPerPost)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows; checking the rest here rejects a mistyped one
    // before any server is started.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Declared before the transport and so destroyed after it: the server is still running while
    // the transport goes away.
    Backend running;
    backend = &running;
    HttpsTransport transport;
    if (!transport.set_info("127.0.0.1", running.port, running.vantrel)) {
        std::fprintf(stderr, "set_info failed\n");
        return 1;
    }
    shared_transport = &transport;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-32s %14s %18s\n", "(last run of each)", "posts/second", "client CPU ms/post");
    for (const auto& [name, rate] : rates) {
        std::printf("%-32s %14.1f %18.3f\n", name.c_str(), rate.posts_per_second,
                    rate.cpu_ms_per_post);
    }
    const auto reused = rates.find("keep-alive, 1 thread(s)");
    for (const char* other : {"new transport per post", "curl process per post"}) {
        const auto it = rates.find(other);
        // A benchmark left out by a filter has no entry, and the zero checks protect both
        // divisions. For example, 3000 against 300 posts per second prints 10.0x, and 0.1 against
        // 2 ms of CPU prints 20.0x less.
        if (reused != rates.end() && it != rates.end() && it->second.posts_per_second > 0 &&
            reused->second.cpu_ms_per_post > 0) {
            std::printf("keep-alive vs %s: %.1fx the posts per second, %.1fx less CPU per post\n",
                        other, reused->second.posts_per_second / it->second.posts_per_second,
                        it->second.cpu_ms_per_post / reused->second.cpu_ms_per_post);
        }
    }
    // The total over all keep-alive runs, those with one thread and those with four.
    std::printf("connections opened by the keep-alive transport: %llu\n",
                static_cast<unsigned long long>(transport.connections_made()));
    return 0;
}
