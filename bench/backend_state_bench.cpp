// The development back end at job scale: the wait-for analysis over hangs of N ranks, and the
// /api/state answer of a job of N ranks, in the back end's own units (no HTTP, no TLS).
//
//   WaitFor/Ring/N    N ranks each receiving from the next, the last from the first: one cycle
//   WaitFor/Chain/N   N ranks each receiving from the next, the last from a running rank
//   WaitFor/Pairs/N   N/2 pairs of ranks, each receiving from the other: N/2 cycles
//   WaitFor/Split/N   N ranks in a barrier of their node's communicator (64 ranks), all but one
//                     per node, which receives from the next node's: one cycle of N/64
//   State/Answer/N    a job of N ranks, 64 per node, each node posted as its local master does
//                     (rank info, group traces, the records of a ring of N/16 ranks): the
//                     answer's JSON text, as /api/state makes it
//
// Counter ns_per_rank: the time of one run divided by N; it stays flat where the cost is
// linear.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "live_state.h"
#include "wait_for.h"

namespace {

constexpr int RANKS_PER_NODE = 64;
// The preload library lists the members of larger communicators not at all.
constexpr int MAX_LISTED_MEMBERS = 1024;

std::string str(int n) {
    return std::to_string(n);
}

wait_for::Record receive(int rank, int from, const std::string& comm = "W") {
    wait_for::Record r;
    r.global_rank = str(rank);
    r.call = "MPI_Recv";
    r.comm = comm;
    r.peer = str(from);
    r.tag = "7";
    return r;
}

wait_for::Communicator world(int n) {
    wait_for::Communicator c{"W", {}};
    if (n <= MAX_LISTED_MEMBERS) {
        for (int r = 0; r < n; ++r) {
            c.members.push_back(str(r));
        }
    }
    return c;
}

void per_rank(benchmark::State& state) {
    state.counters["ns_per_rank"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void analyse(benchmark::State& state, const std::vector<wait_for::Record>& records,
             const std::vector<wait_for::Communicator>& comms, std::size_t want_cycles) {
    for (auto _ : state) {
        const auto a = wait_for::analyse(records, comms);
        if (a.cycles.size() != want_cycles) {
            state.SkipWithError("wrong analysis");
            return;
        }
        benchmark::DoNotOptimize(a.summary.data());
    }
    per_rank(state);
}

void WaitFor_Ring(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<wait_for::Record> records;
    for (int r = 0; r < n; ++r) {
        records.push_back(receive(r, (r + 1) % n));
    }
    analyse(state, records, {world(n)}, 1);
}

void WaitFor_Chain(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<wait_for::Record> records;
    for (int r = 0; r < n; ++r) {
        records.push_back(receive(r, r + 1));  // rank n has no record: it runs
    }
    analyse(state, records, {world(n + 1)}, 0);
}

void WaitFor_Pairs(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<wait_for::Record> records;
    for (int r = 0; r < n; ++r) {
        records.push_back(receive(r, r ^ 1));
    }
    analyse(state, records, {world(n)}, static_cast<std::size_t>(n / 2));
}

void WaitFor_Split(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int nodes = n / RANKS_PER_NODE;
    std::vector<wait_for::Communicator> comms{world(n)};
    std::vector<wait_for::Record> records;
    for (int node = 0; node < nodes; ++node) {
        // One id for every node's part of the split, as MPI_Comm_split may give.
        wait_for::Communicator part{"N", {}};
        const int first = node * RANKS_PER_NODE;
        for (int r = first; r < first + RANKS_PER_NODE; ++r) {
            part.members.push_back(str(r));
        }
        comms.push_back(part);
        records.push_back(receive(first, ((node + 1) % nodes) * RANKS_PER_NODE));
        for (int r = first + 1; r < first + RANKS_PER_NODE; ++r) {
            wait_for::Record b;
            b.global_rank = str(r);
            b.call = "MPI_Barrier";
            b.comm = "N";
            b.peer = "any";
            records.push_back(b);
        }
    }
    analyse(state, records, comms, 1);
}

// What the nodes' local masters of a job of n ranks post, with the node each posts from.
struct Post {
    const char* path;
    live_state::Json body;
    std::string peer;
};

std::vector<Post> job_posts(int n) {
    using live_state::Json;
    std::vector<Post> posts;
    const int ring = n / 16;
    for (int node = 0; node < n / RANKS_PER_NODE; ++node) {
        const std::string peer = "127.0.1." + str(node + 1);
        const int first = node * RANKS_PER_NODE;
        Json ranks = Json::array();
        Json traces = Json::array();
        Json records = Json::array();
        std::string members;
        for (int r = first; r < first + RANKS_PER_NODE; ++r) {
            members += (members.empty() ? "" : ",") + str(r);
        }
        for (int r = first; r < first + RANKS_PER_NODE; ++r) {
            ranks.push_back(Json{{"port", 10000 + 10 * (r - first)},
                                 {"rank", r},
                                 {"pid", 20000 + r},
                                 {"status", 1},
                                 {"msg", ""}});
            traces.push_back(Json{{"operation", "comm_create"},
                                  {"comm", "0x44000000"},
                                  {"rank", str(r)},
                                  {"global_rank", str(r)},
                                  {"size", str(n)},
                                  {"call", "MPI_Init"}});
            traces.push_back(Json{{"operation", "comm_create"},
                                  {"comm", "0x8400" + str(node)},
                                  {"rank", str(r - first)},
                                  {"global_rank", str(r)},
                                  {"size", str(RANKS_PER_NODE)},
                                  {"call", "MPI_Comm_split"},
                                  {"members", members}});
            if (r < ring) {
                records.push_back(Json{{"call", "MPI_Recv"},
                                       {"global_rank", str(r)},
                                       {"comm", "0x44000000"},
                                       {"peer", str((r + 1) % ring)},
                                       {"tag", "7"},
                                       {"waited", "30"}});
            }
        }
        posts.push_back({live_state::RANK_INFO_PATH.c_str(),
                         Json{{"task_name", "job"}, {"rank_info_list", ranks}}, peer});
        posts.push_back({live_state::GROUP_INFO_PATH.c_str(),
                         Json{{"task_name", "job"}, {"group_info_list", traces}}, peer});
        if (!records.empty()) {
            posts.push_back({live_state::DEADLOCK_INFO_PATH.c_str(), records, peer});
        }
    }
    return posts;
}

void State_Answer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    live_state::State live;
    double now = 0;
    for (const auto& post : job_posts(n)) {
        live.ingest(post.path, post.body, ++now, post.peer);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string answer = live.to_json("login.example").dump();
        bytes = answer.size();
        benchmark::DoNotOptimize(answer.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    per_rank(state);
}

// Multiples of a node of 64 ranks.
constexpr std::int64_t SIZES[] = {1280, 2560, 5120, 10240, 20480};

void ring_sizes(benchmark::internal::Benchmark* b) {
    for (const auto n : SIZES) {
        b->Arg(n);
    }
    b->Unit(benchmark::kMillisecond);
}

void job_sizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t n : {1024, 2048, 4096, 8192}) {
        b->Arg(n);
    }
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(WaitFor_Ring)->Apply(ring_sizes);
BENCHMARK(WaitFor_Chain)->Apply(ring_sizes);
BENCHMARK(WaitFor_Pairs)->Apply(ring_sizes);
BENCHMARK(WaitFor_Split)->Apply(ring_sizes);
BENCHMARK(State_Answer)->Apply(job_sizes);
BENCHMARK_MAIN();
