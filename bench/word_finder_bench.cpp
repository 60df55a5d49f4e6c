// The word finder of the socket server against std::string_view::find, its portable fallback:
// every occurrence of "operation" in a group message of S bytes (traces of about 80 bytes, as
// the preload library writes them), and of "deadlock" in a status message of S bytes that holds
// none (rank entries: the scan a status message costs before it is kept whole).
//
//   Finder/Group/S   Find/Group/S   Finder/Status/S   Find/Status/S
//
// Counter: bytes of message scanned per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bench_messages.h"
#include "collection/word_finder.h"

namespace {

// Rank entries as the other agents report them, as many as fit.
std::string status_message(std::size_t size) {
    std::string message = R"({"task_name": "bench", "rank_info_list": [)";
    int rank = 0;
    while (message.size() < size) {
        message += R"({"lldb_server_port": 10001, "global_rank": )" + std::to_string(rank++) +
                   R"(, "pid": 4242, "status": 1, "msg": "lldb-server started"}, )";
    }
    message.resize(size);
    return message;
}

template <typename Find>
void count_all(benchmark::State& state, const std::string& text, std::size_t word_size, Find find) {
    for (auto _ : state) {
        std::size_t count = 0;
        for (std::size_t at = find(text, 0); at != std::string_view::npos;
             at = find(text, at + word_size)) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";

void Finder_Group(benchmark::State& state) {
    const WordFinder finder(OPERATION);
    count_all(state, group_message(static_cast<std::size_t>(state.range(0))), OPERATION.size(),
              [&](std::string_view text, std::size_t from) { return finder.find(text, from); });
}

void Find_Group(benchmark::State& state) {
    count_all(state, group_message(static_cast<std::size_t>(state.range(0))), OPERATION.size(),
              [](std::string_view text, std::size_t from) { return text.find(OPERATION, from); });
}

void Finder_Status(benchmark::State& state) {
    const WordFinder finder(DEADLOCK);
    count_all(state, status_message(static_cast<std::size_t>(state.range(0))), DEADLOCK.size(),
              [&](std::string_view text, std::size_t from) { return finder.find(text, from); });
}

void Find_Status(benchmark::State& state) {
    count_all(state, status_message(static_cast<std::size_t>(state.range(0))), DEADLOCK.size(),
              [](std::string_view text, std::size_t from) { return text.find(DEADLOCK, from); });
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t size : {256, 1024, 4096, 65536, 1048576}) {
        benchmark->Arg(size);
    }
}

BENCHMARK(Finder_Group)->Apply(sizes);
BENCHMARK(Find_Group)->Apply(sizes);
BENCHMARK(Finder_Status)->Apply(sizes);
BENCHMARK(Find_Status)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
