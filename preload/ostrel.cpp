// libostrel.so: loaded into MPI programs through LD_PRELOAD, it watches MPI calls through the
// profiling interface (each MPI_X here calls PMPI_X) and tells the node's collection socket which
// communicators this process joins and frees, and which blocking calls stay stuck.
//
// The library also ends up in processes that are not MPI programs at all (lldb-server is started
// with the same preload list), so it refers to the MPI library only through weak symbols, does
// nothing in its constructor beyond reading the environment, and starts working at MPI_Init.
#include <mpi.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "channel.h"
#include "comm_registry.h"
#include "format.h"
#include "watch.h"

// Unresolved in a process without MPI instead of failing its start.
#pragma weak PMPI_Init
#pragma weak PMPI_Init_thread
#pragma weak PMPI_Finalize
#pragma weak PMPI_Comm_rank
#pragma weak PMPI_Comm_group
#pragma weak PMPI_Group_size
#pragma weak PMPI_Group_translate_ranks
#pragma weak PMPI_Group_free
#pragma weak PMPI_Send
#pragma weak PMPI_Ssend
#pragma weak PMPI_Bsend
#pragma weak PMPI_Rsend
#pragma weak PMPI_Recv
#pragma weak PMPI_Mrecv
#pragma weak PMPI_Sendrecv
#pragma weak PMPI_Sendrecv_replace
#pragma weak PMPI_Probe
#pragma weak PMPI_Mprobe
#pragma weak PMPI_Wait
#pragma weak PMPI_Waitall
#pragma weak PMPI_Waitany
#pragma weak PMPI_Waitsome
#pragma weak PMPI_Barrier
#pragma weak PMPI_Bcast
#pragma weak PMPI_Reduce
#pragma weak PMPI_Allreduce
#pragma weak PMPI_Gather
#pragma weak PMPI_Gatherv
#pragma weak PMPI_Scatter
#pragma weak PMPI_Scatterv
#pragma weak PMPI_Allgather
#pragma weak PMPI_Allgatherv
#pragma weak PMPI_Alltoall
#pragma weak PMPI_Alltoallv
#pragma weak PMPI_Reduce_scatter
#pragma weak PMPI_Reduce_scatter_block
#pragma weak PMPI_Scan
#pragma weak PMPI_Exscan
#pragma weak PMPI_Comm_split
#pragma weak PMPI_Comm_split_type
#pragma weak PMPI_Comm_dup
#pragma weak PMPI_Comm_dup_with_info
#pragma weak PMPI_Comm_create
#pragma weak PMPI_Comm_create_group
#pragma weak PMPI_Cart_create
#pragma weak PMPI_Cart_sub
#pragma weak PMPI_Graph_create
#pragma weak PMPI_Dist_graph_create
#pragma weak PMPI_Dist_graph_create_adjacent
#pragma weak PMPI_Intercomm_merge
#pragma weak PMPI_Comm_free
#ifdef OPEN_MPI
// Open MPI's predefined handles are addresses of objects in its library.
#pragma weak ompi_mpi_comm_world
#pragma weak ompi_mpi_comm_self
#pragma weak ompi_mpi_comm_null
#pragma weak ompi_mpi_group_null
#endif

#define OSTREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace ostrel {
namespace {

// Set once by the constructor, before any thread of the program runs.
struct Settings {
    bool enabled = false;
    std::string socket_path;
    int deadlock_interval = DEFAULT_DEADLOCK_INTERVAL;
};
Settings* g_settings = nullptr;

template <typename Handle>
std::uintptr_t handle_key(Handle h) {
    if constexpr (std::is_pointer_v<Handle>) {
        return reinterpret_cast<std::uintptr_t>(h);
    } else {
        return static_cast<std::uintptr_t>(static_cast<std::make_unsigned_t<Handle>>(h));
    }
}

int source_peer(int source) {
    return source == MPI_ANY_SOURCE ? PEER_ANY : source;
}
int tag_of(int tag) {
    return tag == MPI_ANY_TAG ? TAG_ANY : tag;
}

// Everything that exists from MPI_Init on. Never destroyed: the program may still call MPI (and
// its threads may still run) while static objects are torn down at exit.
class Runtime {
  public:
    static constexpr std::size_t QUEUE_LIMIT = 4096;

    explicit Runtime(const Settings& settings)
        : group_(settings.socket_path, steady_now),
          deadlock_(settings.socket_path, steady_now),
          interval_(static_cast<std::uint64_t>(settings.deadlock_interval)) {}

    SlotList slots;
    CommRegistry registry;
    int global_rank = 0;
    MPI_Group world_group = MPI_GROUP_NULL;

    // Hands a trace to the library's thread; never waits for the socket.
    void enqueue(std::string message) {
        {
            std::lock_guard lock(mutex_);
            if (queue_.size() >= QUEUE_LIMIT) {
                ++overflow_;
                return;
            }
            queue_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

    void start() {
        // The thread takes no signals: those are the program's, for its own threads.
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // Sends what is queued (without waiting for the reader) and ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    static std::chrono::steady_clock::time_point steady_now() {
        return std::chrono::steady_clock::now();
    }

    void run() noexcept {
        try {
            pthread_setname_np(pthread_self(), "ostrel");
            loop();
        } catch (...) {
        }
        group_.close();
        deadlock_.close();
    }

    void loop() {
        Watchdog watchdog(slots, interval_);
        auto next_tick = steady_now() + std::chrono::seconds(1);
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait_until(lock, next_tick, [this] { return stopping_ || !queue_.empty(); });
            std::deque<std::string> batch;
            batch.swap(queue_);
            const std::uint64_t overflow = std::exchange(overflow_, 0);
            const bool stopping = stopping_;
            lock.unlock();

            group_.count_dropped(overflow);
            for (auto& message : batch) {
                group_.queue(std::move(message));
            }
            group_.flush();
            const auto now = steady_now();
            if (now >= next_tick) {
                for (const StuckCall& stuck : watchdog.tick()) {
                    deadlock_.queue(describe(stuck));
                }
                // One tick per wake-up: time spent stopped must not count as seconds waited.
                next_tick = now + std::chrono::seconds(1);
            }
            // Held records wait for the next wake-up, at most a second away.
            deadlock_.flush();
            if (stopping) {
                return;
            }
            lock.lock();
        }
    }

    std::string describe(const StuckCall& stuck) const {
        StuckReport report;
        report.call = stuck.call.call != nullptr ? stuck.call.call : "unknown";
        report.global_rank = global_rank;
        if (stuck.call.comm != 0) {
            report.comm = registry.find(stuck.call.comm);
        }
        report.peer = stuck.call.peer;
        report.tag = stuck.call.tag;
        report.waited_seconds = stuck.waited_seconds;
        return deadlock_record(report);
    }

    Channel group_;
    Channel deadlock_;
    std::uint64_t interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t overflow_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

Runtime* g_runtime = nullptr;
// True between a successful MPI_Init and MPI_Finalize of an enabled library: the one flag that
// every intercepted call reads.
std::atomic<bool> g_active{false};

// The calling thread's slot; initial-exec keeps the access a single register-relative load.
__attribute__((tls_model("initial-exec"))) thread_local Slot* t_slot = nullptr;

struct SlotReleaser {
    Slot* slot = nullptr;
    ~SlotReleaser() {
        if (slot != nullptr) {
            t_slot = nullptr;
            SlotList::release(slot);
        }
    }
};

__attribute__((noinline)) Slot* acquire_thread_slot() noexcept {
    try {
        static thread_local SlotReleaser releaser;
        Slot* slot = g_runtime->slots.acquire();
        releaser.slot = slot;
        t_slot = slot;
        return slot;
    } catch (...) {
        return nullptr;
    }
}

// Marks one blocking call in progress for the watchdog.
class CallGuard {
  public:
    CallGuard(const char* call, std::uintptr_t comm, int peer, int tag) noexcept {
        if (!g_active.load(std::memory_order_relaxed)) {
            return;
        }
        Slot* slot = t_slot;
        if (slot == nullptr && (slot = acquire_thread_slot()) == nullptr) {
            return;
        }
        if (slot->begin(call, comm, peer, tag)) {
            slot_ = slot;
        }
    }
    CallGuard(const char* call, MPI_Comm comm, int peer, int tag) noexcept
        : CallGuard(call, handle_key(comm), peer, tag) {}
    ~CallGuard() {
        if (slot_ != nullptr) {
            slot_->end();
        }
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

  private:
    Slot* slot_ = nullptr;
};

void note_comm(MPI_Comm comm, const char* call, bool traced) noexcept {
    if (!g_active.load(std::memory_order_relaxed) || comm == MPI_COMM_NULL) {
        return;
    }
    try {
        MPI_Group group = MPI_GROUP_NULL;
        if (PMPI_Comm_group(comm, &group) != MPI_SUCCESS) {
            return;
        }
        int size = 0;
        PMPI_Group_size(group, &size);
        std::vector<int> ranks(static_cast<std::size_t>(size));
        std::iota(ranks.begin(), ranks.end(), 0);
        std::vector<int> members(ranks.size(), MPI_UNDEFINED);
        PMPI_Group_translate_ranks(group, size, ranks.data(), g_runtime->world_group,
                                   members.data());
        PMPI_Group_free(&group);
        int rank = 0;
        PMPI_Comm_rank(comm, &rank);
        CommInfo info = g_runtime->registry.add(handle_key(comm), std::move(members), rank,
                                                g_runtime->global_rank);
        if (traced) {
            g_runtime->enqueue(comm_create_trace(info, call));
        }
    } catch (...) {
    }
}

void start_runtime() noexcept {
    if (g_settings == nullptr || !g_settings->enabled || g_runtime != nullptr) {
        return;
    }
    try {
        g_runtime = new Runtime(*g_settings);
        PMPI_Comm_rank(MPI_COMM_WORLD, &g_runtime->global_rank);
        PMPI_Comm_group(MPI_COMM_WORLD, &g_runtime->world_group);
        g_active.store(true, std::memory_order_release);
        note_comm(MPI_COMM_WORLD, "MPI_Init", true);
        note_comm(MPI_COMM_SELF, "MPI_Init", false);
        g_runtime->start();
    } catch (...) {
        g_active.store(false, std::memory_order_release);
    }
}

void stop_runtime() noexcept {
    if (g_runtime == nullptr || !g_active.exchange(false)) {
        return;
    }
    g_runtime->stop();
}

__attribute__((constructor)) void read_environment() {
    const char* root = std::getenv("ROOT_DIR");
    if (root == nullptr || *root == '\0') {
        return;
    }
    try {
        auto* settings = new Settings;
        settings->enabled = true;
        settings->socket_path = std::string(root) + "/server.sock";
        settings->deadlock_interval = parse_deadlock_interval(std::getenv("DEADLOCK_INTERVAL"));
        g_settings = settings;
    } catch (...) {
    }
}

}  // namespace
}  // namespace ostrel

using ostrel::CallGuard;
using ostrel::PEER_ANY;
using ostrel::PEER_UNKNOWN;
using ostrel::source_peer;
using ostrel::TAG_NONE;
using ostrel::tag_of;

// ---- start and end ----

OSTREL_EXPORT int MPI_Init(int* argc, char*** argv) {
    const int rc = PMPI_Init(argc, argv);
    if (rc == MPI_SUCCESS) {
        ostrel::start_runtime();
    }
    return rc;
}

OSTREL_EXPORT int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
    const int rc = PMPI_Init_thread(argc, argv, required, provided);
    if (rc == MPI_SUCCESS) {
        ostrel::start_runtime();
    }
    return rc;
}

OSTREL_EXPORT int MPI_Finalize() {
    int rc;
    {
        CallGuard guard("MPI_Finalize", MPI_COMM_WORLD, PEER_ANY, TAG_NONE);
        rc = PMPI_Finalize();
    }
    ostrel::stop_runtime();
    return rc;
}

// ---- point to point ----

OSTREL_EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                           MPI_Comm comm) {
    CallGuard guard("MPI_Send", comm, dest, tag);
    return PMPI_Send(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Ssend", comm, dest, tag);
    return PMPI_Ssend(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Bsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Bsend", comm, dest, tag);
    return PMPI_Bsend(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Rsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Rsend", comm, dest, tag);
    return PMPI_Rsend(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Recv(void* buf, int count, MPI_Datatype type, int source, int tag,
                           MPI_Comm comm, MPI_Status* status) {
    CallGuard guard("MPI_Recv", comm, source_peer(source), tag_of(tag));
    return PMPI_Recv(buf, count, type, source, tag, comm, status);
}

OSTREL_EXPORT int MPI_Mrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message,
                            MPI_Status* status) {
    CallGuard guard("MPI_Mrecv", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Mrecv(buf, count, type, message, status);
}

// A send-receive waits for its source; the destination is not reported.
OSTREL_EXPORT int MPI_Sendrecv(const void* sendbuf, int sendcount, MPI_Datatype sendtype, int dest,
                               int sendtag, void* recvbuf, int recvcount, MPI_Datatype recvtype,
                               int source, int recvtag, MPI_Comm comm, MPI_Status* status) {
    CallGuard guard("MPI_Sendrecv", comm, source_peer(source), tag_of(recvtag));
    return PMPI_Sendrecv(sendbuf, sendcount, sendtype, dest, sendtag, recvbuf, recvcount, recvtype,
                         source, recvtag, comm, status);
}

OSTREL_EXPORT int MPI_Sendrecv_replace(void* buf, int count, MPI_Datatype type, int dest,
                                       int sendtag, int source, int recvtag, MPI_Comm comm,
                                       MPI_Status* status) {
    CallGuard guard("MPI_Sendrecv_replace", comm, source_peer(source), tag_of(recvtag));
    return PMPI_Sendrecv_replace(buf, count, type, dest, sendtag, source, recvtag, comm, status);
}

OSTREL_EXPORT int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
    CallGuard guard("MPI_Probe", comm, source_peer(source), tag_of(tag));
    return PMPI_Probe(source, tag, comm, status);
}

OSTREL_EXPORT int MPI_Mprobe(int source, int tag, MPI_Comm comm, MPI_Message* message,
                             MPI_Status* status) {
    CallGuard guard("MPI_Mprobe", comm, source_peer(source), tag_of(tag));
    return PMPI_Mprobe(source, tag, comm, message, status);
}

// ---- waits: the requests do not say whom they wait on ----

OSTREL_EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
    CallGuard guard("MPI_Wait", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Wait(request, status);
}

OSTREL_EXPORT int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
    CallGuard guard("MPI_Waitall", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Waitall(count, requests, statuses);
}

OSTREL_EXPORT int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
    CallGuard guard("MPI_Waitany", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Waitany(count, requests, index, status);
}

OSTREL_EXPORT int MPI_Waitsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                               MPI_Status statuses[]) {
    CallGuard guard("MPI_Waitsome", std::uintptr_t{0}, PEER_UNKNOWN, TAG_NONE);
    return PMPI_Waitsome(incount, requests, outcount, indices, statuses);
}

// ---- collectives: the peer is the root where there is one ----

OSTREL_EXPORT int MPI_Barrier(MPI_Comm comm) {
    CallGuard guard("MPI_Barrier", comm, PEER_ANY, TAG_NONE);
    return PMPI_Barrier(comm);
}

OSTREL_EXPORT int MPI_Bcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
    CallGuard guard("MPI_Bcast", comm, root, TAG_NONE);
    return PMPI_Bcast(buf, count, type, root, comm);
}

OSTREL_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, int root, MPI_Comm comm) {
    CallGuard guard("MPI_Reduce", comm, root, TAG_NONE);
    return PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
}

OSTREL_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                                MPI_Op op, MPI_Comm comm) {
    CallGuard guard("MPI_Allreduce", comm, PEER_ANY, TAG_NONE);
    return PMPI_Allreduce(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                             void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                             MPI_Comm comm) {
    CallGuard guard("MPI_Gather", comm, root, TAG_NONE);
    return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, const int recvcounts[], const int displs[],
                              MPI_Datatype recvtype, int root, MPI_Comm comm) {
    CallGuard guard("MPI_Gatherv", comm, root, TAG_NONE);
    return PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                        comm);
}

OSTREL_EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                              MPI_Comm comm) {
    CallGuard guard("MPI_Scatter", comm, root, TAG_NONE);
    return PMPI_Scatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                               MPI_Datatype sendtype, void* recvbuf, int recvcount,
                               MPI_Datatype recvtype, int root, MPI_Comm comm) {
    CallGuard guard("MPI_Scatterv", comm, root, TAG_NONE);
    return PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                         comm);
}

OSTREL_EXPORT int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                MPI_Comm comm) {
    CallGuard guard("MPI_Allgather", comm, PEER_ANY, TAG_NONE);
    return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                 void* recvbuf, const int recvcounts[], const int displs[],
                                 MPI_Datatype recvtype, MPI_Comm comm) {
    CallGuard guard("MPI_Allgatherv", comm, PEER_ANY, TAG_NONE);
    return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                           comm);
}

OSTREL_EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
    CallGuard guard("MPI_Alltoall", comm, PEER_ANY, TAG_NONE);
    return PMPI_Alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                                const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm) {
    CallGuard guard("MPI_Alltoallv", comm, PEER_ANY, TAG_NONE);
    return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                          recvtype, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                                     MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    CallGuard guard("MPI_Reduce_scatter", comm, PEER_ANY, TAG_NONE);
    return PMPI_Reduce_scatter(sendbuf, recvbuf, recvcounts, type, op, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                                           MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    CallGuard guard("MPI_Reduce_scatter_block", comm, PEER_ANY, TAG_NONE);
    return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm);
}

OSTREL_EXPORT int MPI_Scan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                           MPI_Op op, MPI_Comm comm) {
    CallGuard guard("MPI_Scan", comm, PEER_ANY, TAG_NONE);
    return PMPI_Scan(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Exscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, MPI_Comm comm) {
    CallGuard guard("MPI_Exscan", comm, PEER_ANY, TAG_NONE);
    return PMPI_Exscan(sendbuf, recvbuf, count, type, op, comm);
}

// ---- communicators: made collectively, so watched like collectives, then traced ----

#define OSTREL_COMM_CONSTRUCTOR(name, parent, newcomm, call) \
    int rc;                                                  \
    {                                                        \
        CallGuard guard(#name, parent, PEER_ANY, TAG_NONE);  \
        rc = call;                                           \
    }                                                        \
    if (rc == MPI_SUCCESS && (newcomm) != nullptr) {         \
        ostrel::note_comm(*(newcomm), #name, true);          \
    }                                                        \
    return rc

OSTREL_EXPORT int MPI_Comm_split(MPI_Comm comm, int color, int key, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_split, comm, newcomm,
                            PMPI_Comm_split(comm, color, key, newcomm));
}

OSTREL_EXPORT int MPI_Comm_split_type(MPI_Comm comm, int split_type, int key, MPI_Info info,
                                      MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_split_type, comm, newcomm,
                            PMPI_Comm_split_type(comm, split_type, key, info, newcomm));
}

OSTREL_EXPORT int MPI_Comm_dup(MPI_Comm comm, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_dup, comm, newcomm, PMPI_Comm_dup(comm, newcomm));
}

OSTREL_EXPORT int MPI_Comm_dup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_dup_with_info, comm, newcomm,
                            PMPI_Comm_dup_with_info(comm, info, newcomm));
}

OSTREL_EXPORT int MPI_Comm_create(MPI_Comm comm, MPI_Group group, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_create, comm, newcomm, PMPI_Comm_create(comm, group, newcomm));
}

OSTREL_EXPORT int MPI_Comm_create_group(MPI_Comm comm, MPI_Group group, int tag,
                                        MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Comm_create_group, comm, newcomm,
                            PMPI_Comm_create_group(comm, group, tag, newcomm));
}

OSTREL_EXPORT int MPI_Cart_create(MPI_Comm comm, int ndims, const int dims[], const int periods[],
                                  int reorder, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Cart_create, comm, newcomm,
                            PMPI_Cart_create(comm, ndims, dims, periods, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Cart_sub(MPI_Comm comm, const int remain_dims[], MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Cart_sub, comm, newcomm, PMPI_Cart_sub(comm, remain_dims, newcomm));
}

OSTREL_EXPORT int MPI_Graph_create(MPI_Comm comm, int nnodes, const int index[], const int edges[],
                                   int reorder, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Graph_create, comm, newcomm,
                            PMPI_Graph_create(comm, nnodes, index, edges, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Dist_graph_create(MPI_Comm comm, int n, const int sources[],
                                        const int degrees[], const int destinations[],
                                        const int weights[], MPI_Info info, int reorder,
                                        MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Dist_graph_create, comm, newcomm,
                            PMPI_Dist_graph_create(comm, n, sources, degrees, destinations, weights,
                                                   info, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Dist_graph_create_adjacent(MPI_Comm comm, int indegree, const int sources[],
                                                 const int sourceweights[], int outdegree,
                                                 const int destinations[], const int destweights[],
                                                 MPI_Info info, int reorder, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Dist_graph_create_adjacent, comm, newcomm,
        PMPI_Dist_graph_create_adjacent(comm, indegree, sources, sourceweights, outdegree,
                                        destinations, destweights, info, reorder, newcomm));
}

OSTREL_EXPORT int MPI_Intercomm_merge(MPI_Comm intercomm, int high, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Intercomm_merge, intercomm, newcomm,
                            PMPI_Intercomm_merge(intercomm, high, newcomm));
}

OSTREL_EXPORT int MPI_Comm_free(MPI_Comm* comm) {
    std::optional<ostrel::CommInfo> info;
    if (comm != nullptr && ostrel::g_active.load(std::memory_order_relaxed)) {
        info = ostrel::g_runtime->registry.remove(ostrel::handle_key(*comm));
    }
    const int rc = PMPI_Comm_free(comm);
    if (info && ostrel::g_active.load(std::memory_order_relaxed)) {
        try {
            ostrel::g_runtime->enqueue(ostrel::comm_free_trace(*info));
        } catch (...) {
        }
    }
    return rc;
}
