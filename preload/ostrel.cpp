// libostrel.so: loaded into MPI programs through LD_PRELOAD, it watches MPI calls through the
// profiling interface (each MPI_X here calls PMPI_X) and tells the node's collection socket which
// communicators this process joins and frees, and which blocking calls stay stuck. It keeps what
// made each outstanding request, so that a wait on requests names whom it waits for, and it
// watches runs of unsuccessful polls (MPI_Test, MPI_Iprobe, ...) like blocking calls.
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
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "buffered_sends.h"
#include "channel.h"
#include "collectives.h"
#include "comm_registry.h"
#include "format.h"
#include "requests.h"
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
#pragma weak PMPI_Buffer_attach
#pragma weak PMPI_Buffer_detach
#pragma weak PMPI_Pack
#pragma weak PMPI_Pack_size
#pragma weak PMPI_Grequest_start
#pragma weak PMPI_Comm_call_errhandler
#pragma weak PMPI_Grequest_complete
#pragma weak PMPI_Status_set_elements
#pragma weak PMPI_Status_set_cancelled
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
#pragma weak PMPI_Type_size
#pragma weak PMPI_Comm_test_inter
#pragma weak PMPI_Comm_remote_group
#pragma weak PMPI_Intercomm_create
#pragma weak PMPI_Comm_idup
#pragma weak PMPI_Comm_disconnect
#pragma weak PMPI_Isend
#pragma weak PMPI_Issend
#pragma weak PMPI_Ibsend
#pragma weak PMPI_Irsend
#pragma weak PMPI_Irecv
#pragma weak PMPI_Imrecv
#pragma weak PMPI_Send_init
#pragma weak PMPI_Ssend_init
#pragma weak PMPI_Bsend_init
#pragma weak PMPI_Rsend_init
#pragma weak PMPI_Recv_init
#pragma weak PMPI_Start
#pragma weak PMPI_Startall
#pragma weak PMPI_Request_free
#pragma weak PMPI_Test
#pragma weak PMPI_Testany
#pragma weak PMPI_Testall
#pragma weak PMPI_Testsome
#pragma weak PMPI_Iprobe
#pragma weak PMPI_Improbe
#pragma weak PMPI_Ibarrier
#pragma weak PMPI_Ibcast
#pragma weak PMPI_Ireduce
#pragma weak PMPI_Iallreduce
#pragma weak PMPI_Igather
#pragma weak PMPI_Igatherv
#pragma weak PMPI_Iscatter
#pragma weak PMPI_Iscatterv
#pragma weak PMPI_Iallgather
#pragma weak PMPI_Iallgatherv
#pragma weak PMPI_Ialltoall
#pragma weak PMPI_Ialltoallv
#pragma weak PMPI_Ialltoallw
#pragma weak PMPI_Ireduce_scatter
#pragma weak PMPI_Ireduce_scatter_block
#pragma weak PMPI_Iscan
#pragma weak PMPI_Iexscan
#pragma weak PMPI_Ineighbor_allgather
#pragma weak PMPI_Ineighbor_allgatherv
#pragma weak PMPI_Ineighbor_alltoall
#pragma weak PMPI_Ineighbor_alltoallv
#pragma weak PMPI_Ineighbor_alltoallw
#if MPI_VERSION >= 4
#pragma weak PMPI_Comm_create_from_group
#pragma weak PMPI_Intercomm_create_from_groups
#pragma weak PMPI_Comm_idup_with_info
#endif
#ifdef OPEN_MPI
// Open MPI's predefined handles are addresses of objects in its library.
#pragma weak ompi_mpi_comm_world
#pragma weak ompi_mpi_comm_self
#pragma weak ompi_mpi_comm_null
#pragma weak ompi_mpi_group_null
#pragma weak ompi_mpi_byte
#pragma weak ompi_mpi_packed
#pragma weak ompi_request_null
#pragma weak ompi_mpi_op_null
#pragma weak ompi_mpi_op_max
#pragma weak ompi_mpi_op_min
#pragma weak ompi_mpi_op_sum
#pragma weak ompi_mpi_op_prod
#pragma weak ompi_mpi_op_land
#pragma weak ompi_mpi_op_band
#pragma weak ompi_mpi_op_lor
#pragma weak ompi_mpi_op_bor
#pragma weak ompi_mpi_op_lxor
#pragma weak ompi_mpi_op_bxor
#pragma weak ompi_mpi_op_maxloc
#pragma weak ompi_mpi_op_minloc
#pragma weak ompi_mpi_op_replace
#pragma weak ompi_mpi_op_no_op
#endif

#define OSTREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace ostrel {
namespace {

// Set once by the constructor, before any thread of the program runs.
struct Settings {
    bool enabled = false;
    std::string socket_path;
    int deadlock_interval = DEFAULT_DEADLOCK_INTERVAL;
    // OSTREL_SYNC_SENDS=1: standard sends run as synchronous ones, so that a program that
    // relies on the MPI buffering its messages hangs here as it would with larger messages or
    // another MPI, and the watch reports it.
    bool sync_sends = false;
};
Settings* g_settings = nullptr;

// Read on every standard send: one load and a branch while the mode is off.
inline bool sync_sends() noexcept {
    return g_settings != nullptr && g_settings->sync_sends;
}

template <typename Handle>
std::uintptr_t handle_key(Handle h) {
    if constexpr (std::is_pointer_v<Handle>) {
        return reinterpret_cast<std::uintptr_t>(h);
    } else {
        return static_cast<std::uintptr_t>(static_cast<std::make_unsigned_t<Handle>>(h));
    }
}

template <typename Handle>
Handle handle_of(std::uintptr_t key) {
    if constexpr (std::is_pointer_v<Handle>) {
        return reinterpret_cast<Handle>(key);
    } else {
        return static_cast<Handle>(static_cast<std::make_unsigned_t<Handle>>(key));
    }
}

int source_peer(int source) {
    return source == MPI_ANY_SOURCE ? PEER_ANY : source;
}
// The root of a collective; on an intercommunicator the root's group names MPI_ROOT or
// MPI_PROC_NULL instead, which point at no one in particular.
int root_peer(int root) {
    return root >= 0 ? root : PEER_UNKNOWN;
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
          interval_(static_cast<std::uint64_t>(settings.deadlock_interval)),
          sync_sends_(settings.sync_sends) {}

    bool sync_sends() const noexcept { return sync_sends_; }

    SlotList slots;
    CommRegistry registry;
    CollectiveCounts collectives;
    // The buffered sends since the buffer was attached; in the synchronous-send mode the
    // library runs the attached buffer (buffered_sends.h).
    std::mutex bsend_mutex;
    BufferedSends bsends;
    // Meanwhile the MPI gets a buffer of the same size for the persistent buffered sends, which
    // stay its own.
    std::unique_ptr<char[]> mpi_buffer;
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
        if (stuck.call.request_call != nullptr) {
            report.request_call = stuck.call.request_call;
        }
        for (std::size_t i = 0; i < stuck.call.pending_count; ++i) {
            const WaitTarget& target = stuck.call.pending[i];
            std::optional<CommInfo> comm;
            if (target.comm != 0) {
                comm = target.comm == stuck.call.comm ? report.comm : registry.find(target.comm);
            }
            if (auto peer = global_peer(comm, target.peer)) {
                report.pending_peers.push_back(std::move(*peer));
            }
        }
        report.polling = stuck.call.polling;
        report.overflow = stuck.call.overflow;
        report.sync_sends = sync_sends_;
        report.coll_seq = stuck.call.coll_seq;
        report.coll_fp = stuck.call.coll_fp;
        report.coll_op = stuck.call.coll_op != nullptr ? stuck.call.coll_op : "";
        report.coll_bytes = stuck.call.coll_bytes;
        return deadlock_record(report);
    }

    Channel group_;
    Channel deadlock_;
    std::uint64_t interval_;
    bool sync_sends_;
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

// What the library keeps for each thread of the program: its slot for the watchdog and its
// requests. Made at the thread's first watched call.
struct ThreadState {
    Slot* slot = nullptr;
    RequestTable requests;
};

// initial-exec keeps the access a single register-relative load.
__attribute__((tls_model("initial-exec"))) thread_local ThreadState* t_state = nullptr;

struct ThreadStateOwner {
    ThreadState* state = nullptr;
    ~ThreadStateOwner() {
        if (state != nullptr) {
            t_state = nullptr;
            SlotList::release(state->slot);
            delete state;
        }
    }
};

__attribute__((noinline)) ThreadState* acquire_thread_state() noexcept {
    try {
        static thread_local ThreadStateOwner owner;
        auto* state = new ThreadState;
        state->slot = g_runtime->slots.acquire();
        owner.state = state;
        t_state = state;
        return state;
    } catch (...) {
        return nullptr;
    }
}

// The calling thread's state while the library is active, otherwise null.
inline ThreadState* thread_state() noexcept {
    if (!g_active.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    ThreadState* state = t_state;
    return state != nullptr ? state : acquire_thread_state();
}

// Ends the watched call of the slot it holds, if any, when it goes out of scope.
class SlotHold {
  public:
    SlotHold() = default;
    ~SlotHold() {
        if (slot_ != nullptr) {
            slot_->end();
        }
    }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

  protected:
    Slot* slot_ = nullptr;
};

// Marks one blocking call in progress for the watchdog.
class CallGuard : SlotHold {
  public:
    explicit CallGuard(const CallTarget& target) noexcept {
        ThreadState* state = thread_state();
        if (state != nullptr && state->slot->begin(target)) {
            slot_ = state->slot;
        }
    }
    CallGuard(const char* call, std::uintptr_t comm, int peer, int tag) noexcept
        : CallGuard(CallTarget{call, comm, peer, tag, nullptr, {}}) {}
    CallGuard(const char* call, MPI_Comm comm, int peer, int tag) noexcept
        : CallGuard(call, handle_key(comm), peer, tag) {}
};

// The predefined reduction operations by the names the records give them; any other
// operation is a user's, whose handles differ from process to process.
struct NamedOp {
    MPI_Op op;
    const char* name;
};
std::uint8_t op_index(MPI_Op op, const char** name) noexcept {
    // The most used first: the lookup stops at the first match.
    // Made once, at the first reduction (after MPI_Init, when the handles are known).
    static const NamedOp ops[] = {
        {MPI_SUM, "MPI_SUM"},         {MPI_MAX, "MPI_MAX"},       {MPI_MIN, "MPI_MIN"},
        {MPI_PROD, "MPI_PROD"},       {MPI_LAND, "MPI_LAND"},     {MPI_BAND, "MPI_BAND"},
        {MPI_LOR, "MPI_LOR"},         {MPI_BOR, "MPI_BOR"},       {MPI_LXOR, "MPI_LXOR"},
        {MPI_BXOR, "MPI_BXOR"},       {MPI_MAXLOC, "MPI_MAXLOC"}, {MPI_MINLOC, "MPI_MINLOC"},
        {MPI_REPLACE, "MPI_REPLACE"}, {MPI_NO_OP, "MPI_NO_OP"}};
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        if (ops[i].op == op) {
            *name = ops[i].name;
            return static_cast<std::uint8_t>(i + 1);
        }
    }
    *name = "user";
    return USER_OP;
}

// The size in bytes of `count` elements of `type`, the part of a collective's signature that the
// members must agree on.
std::int64_t bytes_of(int count, MPI_Datatype type) noexcept {
    int size = 0;
    // Not asked of the MPI while the library is inactive: nothing would use it.
    if (!g_active.load(std::memory_order_relaxed)) {
        return NO_BYTES;
    }
    if (count <= 0 || PMPI_Type_size(type, &size) != MPI_SUCCESS) {
        return 0;
    }
    return static_cast<std::int64_t>(count) * size;
}

// A blocking collective: counted in its communicator's sequence with its fingerprint, and
// watched like any blocking call, its record carrying both.
class CollectiveGuard : SlotHold {
  public:
    CollectiveGuard(const char* call, MPI_Comm comm, int peer, Collective what, int root, MPI_Op op,
                    std::int64_t bytes) noexcept {
        ThreadState* state = thread_state();
        if (state == nullptr) {
            return;
        }
        CallTarget target{call, handle_key(comm), peer, TAG_NONE, nullptr, {}};
        std::uint8_t op_id = NO_OP;
        if (op != MPI_OP_NULL) {
            op_id = op_index(op, &target.coll_op);
        }
        const CollectiveMark mark =
            g_runtime->collectives.count(handle_key(comm), what, root, op_id, bytes);
        target.coll_seq = mark.seq;
        target.coll_fp = mark.fingerprint;
        target.coll_bytes = bytes;
        if (state->slot->begin(target)) {
            slot_ = state->slot;
            if (g_runtime->sync_sends()) [[unlikely]] {
                synchronise(comm, what, bytes);
            }
        }
    }

  private:
    // The synchronous-send mode: a collective that an MPI may leave early waits first for every
    // member to call it (a barrier that the members add at the same place of their sequence,
    // which the standard allows an MPI to make part of any collective). Its wait is recorded as
    // the collective's own.
    __attribute__((noinline, cold)) static void synchronise(MPI_Comm comm, Collective what,
                                                            std::int64_t bytes) noexcept {
        // The MPI is asked about the communicator only where the answer matters.
        if (!may_leave_early(what, bytes, true)) {
            return;
        }
        int inter = 0;
        if (may_leave_early(what, bytes, false) ||
            (PMPI_Comm_test_inter(comm, &inter) == MPI_SUCCESS && inter != 0)) {
            PMPI_Barrier(comm);
        }
    }
};

// Records a request that a call has just made. Returns the call's result.
int made_request(int rc, const MPI_Request* request, const char* call, MPI_Comm comm, int peer,
                 int tag, bool persistent = false, MPI_Comm new_comm = MPI_COMM_NULL) noexcept {
    if (rc != MPI_SUCCESS || request == nullptr) {
        return rc;
    }
    ThreadState* state = thread_state();
    if (state == nullptr) {
        return rc;
    }
    RequestInfo info;
    info.call = call;
    info.comm = handle_key(comm);
    info.peer = peer;
    info.tag = tag;
    info.persistent = persistent;
    info.active = !persistent;
    info.new_comm = new_comm == MPI_COMM_NULL ? 0 : handle_key(new_comm);
    if (!state->requests.add(handle_key(*request), info)) {
        state->slot->set_overflow(state->requests.overflow());
    }
    return rc;
}

// The handles of a call's requests, taken before the call: MPI overwrites those that complete
// with MPI_REQUEST_NULL. Empty while the library is inactive.
class Handles {
  public:
    Handles(int count, const MPI_Request* requests) noexcept {
        if (count <= 0 || requests == nullptr || !g_active.load(std::memory_order_relaxed)) {
            return;
        }
        const auto n = static_cast<std::size_t>(count);
        std::uintptr_t* out = inline_.data();
        if (n > inline_.size()) {
            heap_.reset(new (std::nothrow) std::uintptr_t[n]);
            if (!heap_) {
                return;
            }
            out = heap_.get();
        }
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = handle_key(requests[i]);
        }
        handles_ = std::span<const std::uintptr_t>(out, n);
    }
    std::span<const std::uintptr_t> all() const noexcept { return handles_; }
    std::uintptr_t at(int index) const noexcept {
        return index >= 0 && static_cast<std::size_t>(index) < handles_.size()
                   ? handles_[static_cast<std::size_t>(index)]
                   : 0;
    }

  private:
    std::array<std::uintptr_t, 32> inline_;
    std::unique_ptr<std::uintptr_t[]> heap_;
    std::span<const std::uintptr_t> handles_;
};

// What a wait on these requests waits for: the first one still pending (its call, communicator,
// peer and tag) and, for a call on several, the targets of all pending ones in `pending`.
CallTarget describe_wait(const char* call, std::span<const std::uintptr_t> handles, bool several,
                         const RequestTable& requests,
                         std::array<WaitTarget, MAX_PENDING_TARGETS>& pending) noexcept {
    CallTarget target{call, 0, PEER_UNKNOWN, TAG_NONE, nullptr, {}};
    std::size_t count = 0;
    for (std::uintptr_t handle : handles) {
        const RequestInfo* info = requests.find(handle);
        if (info == nullptr || !info->active) {
            continue;
        }
        if (target.request_call == nullptr) {
            target.comm = info->comm;
            target.peer = info->peer;
            target.tag = info->tag;
            target.request_call = info->call;
        }
        if (!several || count == pending.size()) {
            break;
        }
        pending[count++] = WaitTarget{info->comm, info->peer};
    }
    target.pending = std::span<const WaitTarget>(pending.data(), count);
    return target;
}

// Marks a wait on requests in progress, described from the thread's request table.
class WaitGuard : SlotHold {
  public:
    WaitGuard(const char* call, const Handles& handles, bool several) noexcept {
        ThreadState* state = thread_state();
        if (state == nullptr) {
            return;
        }
        std::array<WaitTarget, MAX_PENDING_TARGETS> pending;
        if (state->slot->begin(
                describe_wait(call, handles.all(), several, state->requests, pending))) {
            slot_ = state->slot;
        }
    }
};

void note_comm(MPI_Comm comm, const char* call, bool traced) noexcept;

// Requests that completed leave the table; a completed MPI_Comm_idup makes its communicator.
void completed(std::uintptr_t handle) noexcept {
    ThreadState* state = t_state;
    if (state == nullptr || handle == 0) {
        return;
    }
    const std::optional<RequestInfo> info = state->requests.complete(handle);
    if (info && info->new_comm != 0) {
        note_comm(handle_of<MPI_Comm>(info->new_comm), info->call, true);
    }
}
void completed_all(const Handles& handles) noexcept {
    for (std::uintptr_t handle : handles.all()) {
        completed(handle);
    }
}
void completed_some(const Handles& handles, int count, const int indices[]) noexcept {
    if (indices == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        completed(handles.at(indices[i]));
    }
}

// Polls: a run of unsuccessful ones on the same thing waits like a blocking call.
std::uint64_t poll_signature(const char* call, std::span<const std::uintptr_t> handles) noexcept {
    std::uint64_t hash = reinterpret_cast<std::uintptr_t>(call);
    for (std::uintptr_t handle : handles) {
        hash = (hash ^ handle) * 0x100000001B3ULL;
    }
    return hash;
}

void polled_requests(const char* call, const Handles& handles, bool several,
                     bool success) noexcept {
    ThreadState* state = thread_state();
    if (state == nullptr || handles.all().empty()) {
        return;
    }
    if (success) {
        state->slot->poll_succeeded();
        return;
    }
    std::array<WaitTarget, MAX_PENDING_TARGETS> pending;
    state->slot->poll_failed(poll_signature(call, handles.all()), [&] {
        return describe_wait(call, handles.all(), several, state->requests, pending);
    });
}

void polled_messages(const char* call, MPI_Comm comm, int source, int tag, bool success) noexcept {
    ThreadState* state = thread_state();
    if (state == nullptr) {
        return;
    }
    if (success) {
        state->slot->poll_succeeded();
        return;
    }
    const std::uintptr_t key[] = {handle_key(comm), static_cast<std::uint32_t>(source),
                                  static_cast<std::uint32_t>(tag)};
    state->slot->poll_failed(poll_signature(call, key), [&] {
        return CallTarget{call, handle_key(comm), source_peer(source), tag_of(tag), nullptr, {}};
    });
}

// World ranks of a group's members in group rank order.
std::vector<int> world_ranks(MPI_Group group) {
    int size = 0;
    PMPI_Group_size(group, &size);
    std::vector<int> ranks(static_cast<std::size_t>(size));
    std::iota(ranks.begin(), ranks.end(), 0);
    std::vector<int> members(ranks.size(), MPI_UNDEFINED);
    PMPI_Group_translate_ranks(group, size, ranks.data(), g_runtime->world_group, members.data());
    return members;
}

void note_comm(MPI_Comm comm, const char* call, bool traced) noexcept {
    if (!g_active.load(std::memory_order_relaxed) || comm == MPI_COMM_NULL) {
        return;
    }
    try {
        MPI_Group group = MPI_GROUP_NULL;
        if (PMPI_Comm_group(comm, &group) != MPI_SUCCESS) {
            return;
        }
        std::vector<int> members = world_ranks(group);
        PMPI_Group_free(&group);
        int rank = 0;
        PMPI_Comm_rank(comm, &rank);
        int inter = 0;
        std::vector<int> remote;
        if (PMPI_Comm_test_inter(comm, &inter) == MPI_SUCCESS && inter != 0 &&
            PMPI_Comm_remote_group(comm, &group) == MPI_SUCCESS) {
            remote = world_ranks(group);
            PMPI_Group_free(&group);
            // Both sides list the two groups in the same order: the one that holds the lower
            // global rank first.
            const bool local_first =
                remote.empty() || (!members.empty() && members.front() < remote.front());
            if (local_first) {
                members.insert(members.end(), remote.begin(), remote.end());
            } else {
                rank += static_cast<int>(remote.size());
                members.insert(members.begin(), remote.begin(), remote.end());
            }
        }
        if (inter != 0) {
            // The two groups of an intercommunicator name roots and sizes differently.
            g_runtime->collectives.mark_inter(handle_key(comm));
        }
        CommInfo info = g_runtime->registry.add(handle_key(comm), std::move(members), rank,
                                                g_runtime->global_rank, std::move(remote));
        if (traced) {
            g_runtime->enqueue(comm_create_trace(info, call));
        }
    } catch (...) {
    }
}

// A communicator that this process leaves (freed or disconnected), with the totals of its
// collective calls.
void left_comm(const std::optional<CommInfo>& info,
               const std::optional<CollectiveTotals>& totals) noexcept {
    if (info && g_active.load(std::memory_order_relaxed)) {
        try {
            g_runtime->enqueue(comm_free_trace(*info, totals));
        } catch (...) {
        }
    }
}

std::optional<CollectiveTotals> collective_totals_of(std::uintptr_t handle) noexcept {
    if (handle == 0 || !g_active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return g_runtime->collectives.reset(handle);
}

// At MPI_Finalize: the totals of every communicator still in use that saw a collective call,
// for the comparison across its members.
void trace_collective_totals() noexcept {
    if (!g_active.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        std::vector<std::pair<std::uintptr_t, CollectiveTotals>> all;
        g_runtime->collectives.for_each([&](std::uintptr_t handle, const CollectiveTotals& t) {
            if (t.count != 0) {
                all.emplace_back(handle, t);
            }
        });
        for (const auto& [handle, totals] : all) {
            const std::optional<CommInfo> comm = g_runtime->registry.find(handle);
            if (comm && comm->members.size() > 1) {
                g_runtime->enqueue(collective_totals_trace(*comm, totals));
            }
        }
    } catch (...) {
    }
}

std::optional<CommInfo> forget_comm(std::uintptr_t handle) noexcept {
    if (handle == 0 || !g_active.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return g_runtime->registry.remove(handle);
}

// ---- buffered sends ----

// True while the library runs the attached buffer (synchronous-send mode).
bool runs_buffer() noexcept {
    if (!sync_sends() || !g_active.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    return g_runtime->bsends.attached();
}

// Frees the places of the messages that have been received.
void reap_delivered(BufferedSends& sends) noexcept {
    for (std::size_t i = sends.pending(); i-- > 0;) {
        MPI_Request request = handle_of<MPI_Request>(sends.at(i).request);
        int done = 0;
        if (PMPI_Test(&request, &done, MPI_STATUS_IGNORE) == MPI_SUCCESS && done != 0) {
            sends.release(i);
        }
    }
}

// A buffered send in the mode: packed into the attached buffer and sent as a synchronous send,
// which stays pending until a receive matches it. Returns at once, as a buffered send does;
// MPI_ERR_BUFFER when the buffer has no room, as the MPI would.
int buffered_send(const void* buf, int count, MPI_Datatype type, int dest, int tag, MPI_Comm comm,
                  const char* call) noexcept {
    if (dest == MPI_PROC_NULL) {
        return MPI_SUCCESS;
    }
    int packed = 0;
    int rc = PMPI_Pack_size(count, type, comm, &packed);
    if (rc != MPI_SUCCESS) {
        return rc;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    BufferedSends& sends = g_runtime->bsends;
    const std::size_t need = static_cast<std::size_t>(packed) + MPI_BSEND_OVERHEAD;
    std::optional<std::size_t> index = sends.place(need);
    if (!index) {
        reap_delivered(sends);
        index = sends.place(need);
    }
    if (!index) {
        // As the MPI would: the messages still pending fill the buffer. Held longer than an MPI
        // that sends small messages at once would hold them, as one that waits for the receive
        // (large messages) does.
        return PMPI_Comm_call_errhandler(comm, MPI_ERR_BUFFER);
    }
    BufferedSend& entry = sends.at(*index);
    char* at = static_cast<char*>(sends.base()) + entry.offset;
    int position = 0;
    MPI_Request request = MPI_REQUEST_NULL;
    rc = PMPI_Pack(buf, count, type, at, packed, &position, comm);
    if (rc == MPI_SUCCESS) {
        rc = PMPI_Issend(at, position, MPI_PACKED, dest, tag, comm, &request);
    }
    if (rc != MPI_SUCCESS) {
        sends.release(*index);
        return rc;
    }
    entry.comm = handle_key(comm);
    entry.peer = dest;
    entry.call = call;
    entry.request = handle_key(request);
    return MPI_SUCCESS;
}

// A buffered send outside the mode: kept for the record of a detach that hangs.
void note_buffered_send(int rc, int dest, MPI_Comm comm, const char* call) noexcept {
    if (rc != MPI_SUCCESS || dest == MPI_PROC_NULL || !g_active.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    g_runtime->bsends.note(handle_key(comm), dest, call);
}

// What a detach waits for: the peers of the pending buffered sends (the first ones of a long
// list), named by the first one's call, communicator and peer. In the mode, `requests` gets the
// synchronous sends to wait for. Messages already received are left out.
CallTarget describe_detach(std::array<WaitTarget, MAX_PENDING_TARGETS>& pending,
                           std::array<MPI_Request, BufferedSends::CAPACITY>* requests,
                           std::size_t& request_count) noexcept {
    CallTarget target{"MPI_Buffer_detach", 0, PEER_UNKNOWN, TAG_NONE, nullptr, {}};
    request_count = 0;
    if (!g_active.load(std::memory_order_relaxed)) {
        return target;
    }
    std::lock_guard lock(g_runtime->bsend_mutex);
    BufferedSends& sends = g_runtime->bsends;
    if (requests != nullptr) {
        reap_delivered(sends);
    }
    const std::size_t count = std::min(sends.pending(), pending.size());
    for (std::size_t i = 0; i < sends.pending(); ++i) {
        const BufferedSend& e = sends.at(i);
        if (i < count) {
            pending[i] = WaitTarget{e.comm, e.peer};
        }
        if (requests != nullptr) {
            (*requests)[request_count++] = handle_of<MPI_Request>(e.request);
        }
    }
    if (count != 0) {
        target.comm = sends.at(0).comm;
        target.peer = sends.at(0).peer;
        target.request_call = sends.at(0).call;
    }
    target.pending = std::span<const WaitTarget>(pending.data(), count);
    return target;
}

// The request of a buffered send made in the mode: complete as soon as it is made, as the
// buffered send is.
int buffered_request_query(void*, MPI_Status* status) {
    PMPI_Status_set_elements(status, MPI_BYTE, 0);
    PMPI_Status_set_cancelled(status, 0);
    status->MPI_SOURCE = MPI_UNDEFINED;
    status->MPI_TAG = MPI_UNDEFINED;
    return MPI_SUCCESS;
}
int buffered_request_free(void*) {
    return MPI_SUCCESS;
}
int buffered_request_cancel(void*, int) {
    return MPI_SUCCESS;
}
int completed_request(MPI_Request* request) noexcept {
    const int rc = PMPI_Grequest_start(buffered_request_query, buffered_request_free,
                                       buffered_request_cancel, nullptr, request);
    return rc != MPI_SUCCESS ? rc : PMPI_Grequest_complete(*request);
}

// At MPI_Finalize in the mode: the buffered sends still pending are completed first.
void finish_buffered_sends() noexcept {
    if (!runs_buffer()) {
        return;
    }
    std::array<WaitTarget, MAX_PENDING_TARGETS> pending;
    std::array<MPI_Request, BufferedSends::CAPACITY> requests;
    std::size_t count = 0;
    describe_detach(pending, &requests, count);
    PMPI_Waitall(static_cast<int>(count), requests.data(), MPI_STATUSES_IGNORE);
    std::lock_guard lock(g_runtime->bsend_mutex);
    g_runtime->bsends.clear();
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
        settings->sync_sends = parse_switch(std::getenv("OSTREL_SYNC_SENDS"));
        g_settings = settings;
    } catch (...) {
    }
}

}  // namespace
}  // namespace ostrel

using ostrel::bytes_of;
using ostrel::CallGuard;
using ostrel::Collective;
using ostrel::CollectiveGuard;
using ostrel::completed;
using ostrel::completed_all;
using ostrel::completed_some;
using ostrel::Handles;
using ostrel::made_request;
using ostrel::NO_BYTES;
using ostrel::NO_ROOT;
using ostrel::PEER_ANY;
using ostrel::PEER_UNKNOWN;
using ostrel::root_peer;
using ostrel::source_peer;
using ostrel::TAG_NONE;
using ostrel::tag_of;
using ostrel::WaitGuard;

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
    ostrel::trace_collective_totals();
    int rc;
    {
        CallGuard guard("MPI_Finalize", MPI_COMM_WORLD, PEER_ANY, TAG_NONE);
        ostrel::finish_buffered_sends();
        rc = PMPI_Finalize();
    }
    ostrel::stop_runtime();
    return rc;
}

// ---- point to point ----

// In the synchronous-send mode a standard send is a synchronous one (which the standard allows
// an MPI to make it): it completes only once the receive has been matched.
OSTREL_EXPORT int MPI_Send(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                           MPI_Comm comm) {
    CallGuard guard("MPI_Send", comm, dest, tag);
    if (ostrel::sync_sends()) {
        return PMPI_Ssend(buf, count, type, dest, tag, comm);
    }
    return PMPI_Send(buf, count, type, dest, tag, comm);
}

OSTREL_EXPORT int MPI_Ssend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Ssend", comm, dest, tag);
    return PMPI_Ssend(buf, count, type, dest, tag, comm);
}

// A buffered send stays a buffered one in the synchronous-send mode: it returns at once. But the
// library then runs the buffer and sends the message synchronously, so that it stays pending
// until received and a detach of the buffer waits for it, as with larger messages or another MPI.
OSTREL_EXPORT int MPI_Bsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm) {
    CallGuard guard("MPI_Bsend", comm, dest, tag);
    if (ostrel::runs_buffer()) {
        return ostrel::buffered_send(buf, count, type, dest, tag, comm, "MPI_Bsend");
    }
    const int rc = PMPI_Bsend(buf, count, type, dest, tag, comm);
    ostrel::note_buffered_send(rc, dest, comm, "MPI_Bsend");
    return rc;
}

OSTREL_EXPORT int MPI_Buffer_attach(void* buffer, int size) {
    if (ostrel::sync_sends() && ostrel::g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(ostrel::g_runtime->bsend_mutex);
        ostrel::BufferedSends& sends = ostrel::g_runtime->bsends;
        if (sends.attached() || buffer == nullptr || size < 0) {
            return MPI_ERR_BUFFER;
        }
        std::unique_ptr<char[]> own(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
        if (!own) {
            return MPI_ERR_NO_MEM;
        }
        const int rc = PMPI_Buffer_attach(own.get(), size);
        if (rc != MPI_SUCCESS) {
            return rc;
        }
        ostrel::g_runtime->mpi_buffer = std::move(own);
        sends.attach(buffer, static_cast<std::size_t>(size));
        return MPI_SUCCESS;
    }
    const int rc = PMPI_Buffer_attach(buffer, size);
    if (rc == MPI_SUCCESS && ostrel::g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(ostrel::g_runtime->bsend_mutex);
        ostrel::g_runtime->bsends.clear();
    }
    return rc;
}

// Waits until every buffered message has been received: watched like a blocking call, its record
// naming the peers of the buffered sends still pending.
OSTREL_EXPORT int MPI_Buffer_detach(void* buffer_addr, int* size) {
    std::array<ostrel::WaitTarget, ostrel::MAX_PENDING_TARGETS> pending;
    if (ostrel::runs_buffer()) {
        std::array<MPI_Request, ostrel::BufferedSends::CAPACITY> requests;
        std::size_t count = 0;
        const ostrel::CallTarget target = ostrel::describe_detach(pending, &requests, count);
        int rc;
        {
            CallGuard guard(target);
            rc = PMPI_Waitall(static_cast<int>(count), requests.data(), MPI_STATUSES_IGNORE);
        }
        void* own = nullptr;
        int own_size = 0;
        const int detached = PMPI_Buffer_detach(&own, &own_size);
        std::lock_guard lock(ostrel::g_runtime->bsend_mutex);
        ostrel::g_runtime->mpi_buffer.reset();
        ostrel::BufferedSends& sends = ostrel::g_runtime->bsends;
        const std::size_t attached = sends.size();
        void* base = sends.detach();
        if (buffer_addr != nullptr) {
            *static_cast<void**>(buffer_addr) = base;
        }
        if (size != nullptr) {
            *size = static_cast<int>(attached);
        }
        return rc != MPI_SUCCESS ? rc : detached;
    }
    std::size_t none = 0;
    int rc;
    {
        CallGuard guard(ostrel::describe_detach(pending, nullptr, none));
        rc = PMPI_Buffer_detach(buffer_addr, size);
    }
    if (rc == MPI_SUCCESS && ostrel::g_active.load(std::memory_order_relaxed)) {
        std::lock_guard lock(ostrel::g_runtime->bsend_mutex);
        ostrel::g_runtime->bsends.clear();
    }
    return rc;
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
    if (ostrel::sync_sends()) {
        // The send synchronous, the receive beside it as in MPI_Sendrecv itself.
        MPI_Request send;
        int rc = PMPI_Issend(sendbuf, sendcount, sendtype, dest, sendtag, comm, &send);
        if (rc != MPI_SUCCESS) {
            return rc;
        }
        rc = PMPI_Recv(recvbuf, recvcount, recvtype, source, recvtag, comm, status);
        const int sent = PMPI_Wait(&send, MPI_STATUS_IGNORE);
        return rc != MPI_SUCCESS ? rc : sent;
    }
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

// ---- requests: what made each is kept until it completes ----

OSTREL_EXPORT int MPI_Isend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                            MPI_Comm comm, MPI_Request* request) {
    const int rc = ostrel::sync_sends() ? PMPI_Issend(buf, count, type, dest, tag, comm, request)
                                        : PMPI_Isend(buf, count, type, dest, tag, comm, request);
    return made_request(rc, request, "MPI_Isend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Issend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Issend(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Issend", comm, dest, tag);
}

// In the synchronous-send mode as MPI_Bsend, with a request that is complete at once.
OSTREL_EXPORT int MPI_Ibsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    int rc;
    if (ostrel::runs_buffer()) {
        rc = ostrel::buffered_send(buf, count, type, dest, tag, comm, "MPI_Ibsend");
        if (rc == MPI_SUCCESS) {
            rc = ostrel::completed_request(request);
        }
    } else {
        rc = PMPI_Ibsend(buf, count, type, dest, tag, comm, request);
        ostrel::note_buffered_send(rc, dest, comm, "MPI_Ibsend");
    }
    return made_request(rc, request, "MPI_Ibsend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Irsend(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                             MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Irsend(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Irsend", comm, dest, tag);
}

OSTREL_EXPORT int MPI_Irecv(void* buf, int count, MPI_Datatype type, int source, int tag,
                            MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Irecv(buf, count, type, source, tag, comm, request), request,
                        "MPI_Irecv", comm, source_peer(source), tag_of(tag));
}

// The message was matched already; its communicator and source are not known here.
OSTREL_EXPORT int MPI_Imrecv(void* buf, int count, MPI_Datatype type, MPI_Message* message,
                             MPI_Request* request) {
    return made_request(PMPI_Imrecv(buf, count, type, message, request), request, "MPI_Imrecv",
                        MPI_COMM_NULL, PEER_UNKNOWN, TAG_NONE);
}

OSTREL_EXPORT int MPI_Send_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                MPI_Comm comm, MPI_Request* request) {
    const int rc = ostrel::sync_sends()
                       ? PMPI_Ssend_init(buf, count, type, dest, tag, comm, request)
                       : PMPI_Send_init(buf, count, type, dest, tag, comm, request);
    return made_request(rc, request, "MPI_Send_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Ssend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ssend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Ssend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Bsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Bsend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Bsend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Rsend_init(const void* buf, int count, MPI_Datatype type, int dest, int tag,
                                 MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Rsend_init(buf, count, type, dest, tag, comm, request), request,
                        "MPI_Rsend_init", comm, dest, tag, true);
}

OSTREL_EXPORT int MPI_Recv_init(void* buf, int count, MPI_Datatype type, int source, int tag,
                                MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Recv_init(buf, count, type, source, tag, comm, request), request,
                        "MPI_Recv_init", comm, source_peer(source), tag_of(tag), true);
}

OSTREL_EXPORT int MPI_Start(MPI_Request* request) {
    const int rc = PMPI_Start(request);
    ostrel::ThreadState* state = ostrel::t_state;
    if (rc == MPI_SUCCESS && state != nullptr && request != nullptr) {
        state->requests.start(ostrel::handle_key(*request));
    }
    return rc;
}

OSTREL_EXPORT int MPI_Startall(int count, MPI_Request requests[]) {
    const int rc = PMPI_Startall(count, requests);
    ostrel::ThreadState* state = ostrel::t_state;
    if (rc == MPI_SUCCESS && state != nullptr && requests != nullptr) {
        for (int i = 0; i < count; ++i) {
            state->requests.start(ostrel::handle_key(requests[i]));
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Request_free(MPI_Request* request) {
    ostrel::ThreadState* state = ostrel::t_state;
    if (state != nullptr && request != nullptr) {
        state->requests.remove(ostrel::handle_key(*request));
    }
    return PMPI_Request_free(request);
}

// ---- waits: on the pending request(s), named from what made them ----

OSTREL_EXPORT int MPI_Wait(MPI_Request* request, MPI_Status* status) {
    const Handles handles(1, request);
    int rc;
    {
        WaitGuard guard("MPI_Wait", handles, false);
        rc = PMPI_Wait(request, status);
    }
    if (rc == MPI_SUCCESS) {
        completed_all(handles);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
    const Handles handles(count, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitall", handles, true);
        rc = PMPI_Waitall(count, requests, statuses);
    }
    if (rc == MPI_SUCCESS) {
        completed_all(handles);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitany(int count, MPI_Request requests[], int* index, MPI_Status* status) {
    const Handles handles(count, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitany", handles, true);
        rc = PMPI_Waitany(count, requests, index, status);
    }
    if (rc == MPI_SUCCESS && index != nullptr) {
        completed(handles.at(*index));
    }
    return rc;
}

OSTREL_EXPORT int MPI_Waitsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                               MPI_Status statuses[]) {
    const Handles handles(incount, requests);
    int rc;
    {
        WaitGuard guard("MPI_Waitsome", handles, true);
        rc = PMPI_Waitsome(incount, requests, outcount, indices, statuses);
    }
    if (rc == MPI_SUCCESS && outcount != nullptr) {
        completed_some(handles, *outcount, indices);
    }
    return rc;
}

// ---- polls: a run of unsuccessful ones on the same thing is watched like a blocking call ----

OSTREL_EXPORT int MPI_Test(MPI_Request* request, int* flag, MPI_Status* status) {
    const Handles handles(1, request);
    const int rc = PMPI_Test(request, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        ostrel::polled_requests("MPI_Test", handles, false, *flag != 0);
        if (*flag != 0) {
            completed_all(handles);
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testall(int count, MPI_Request requests[], int* flag, MPI_Status statuses[]) {
    const Handles handles(count, requests);
    const int rc = PMPI_Testall(count, requests, flag, statuses);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        ostrel::polled_requests("MPI_Testall", handles, true, *flag != 0);
        if (*flag != 0) {
            completed_all(handles);
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testany(int count, MPI_Request requests[], int* index, int* flag,
                              MPI_Status* status) {
    const Handles handles(count, requests);
    const int rc = PMPI_Testany(count, requests, index, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        ostrel::polled_requests("MPI_Testany", handles, true, *flag != 0);
        if (*flag != 0 && index != nullptr) {
            completed(handles.at(*index));
        }
    }
    return rc;
}

OSTREL_EXPORT int MPI_Testsome(int incount, MPI_Request requests[], int* outcount, int indices[],
                               MPI_Status statuses[]) {
    const Handles handles(incount, requests);
    const int rc = PMPI_Testsome(incount, requests, outcount, indices, statuses);
    if (rc == MPI_SUCCESS && outcount != nullptr) {
        // MPI_UNDEFINED: nothing left to complete, which ends a polling run as well.
        ostrel::polled_requests("MPI_Testsome", handles, true, *outcount != 0);
        completed_some(handles, *outcount, indices);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Iprobe(int source, int tag, MPI_Comm comm, int* flag, MPI_Status* status) {
    const int rc = PMPI_Iprobe(source, tag, comm, flag, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        ostrel::polled_messages("MPI_Iprobe", comm, source, tag, *flag != 0);
    }
    return rc;
}

OSTREL_EXPORT int MPI_Improbe(int source, int tag, MPI_Comm comm, int* flag, MPI_Message* message,
                              MPI_Status* status) {
    const int rc = PMPI_Improbe(source, tag, comm, flag, message, status);
    if (rc == MPI_SUCCESS && flag != nullptr) {
        ostrel::polled_messages("MPI_Improbe", comm, source, tag, *flag != 0);
    }
    return rc;
}

// ---- collectives: the peer is the root where there is one ----

OSTREL_EXPORT int MPI_Barrier(MPI_Comm comm) {
    CollectiveGuard guard("MPI_Barrier", comm, PEER_ANY, Collective::barrier, NO_ROOT, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Barrier(comm);
}

OSTREL_EXPORT int MPI_Bcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Bcast", comm, root, Collective::bcast, root, MPI_OP_NULL,
                          bytes_of(count, type));
    return PMPI_Bcast(buf, count, type, root, comm);
}

OSTREL_EXPORT int MPI_Reduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, int root, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Reduce", comm, root, Collective::reduce, root, op,
                          bytes_of(count, type));
    return PMPI_Reduce(sendbuf, recvbuf, count, type, op, root, comm);
}

OSTREL_EXPORT int MPI_Allreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                                MPI_Op op, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Allreduce", comm, PEER_ANY, Collective::allreduce, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Allreduce(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Gather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                             void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                             MPI_Comm comm) {
    CollectiveGuard guard(
        "MPI_Gather", comm, root, Collective::gather, root, MPI_OP_NULL,
        sendbuf == MPI_IN_PLACE ? bytes_of(recvcount, recvtype) : bytes_of(sendcount, sendtype));
    return PMPI_Gather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Gatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, const int recvcounts[], const int displs[],
                              MPI_Datatype recvtype, int root, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Gatherv", comm, root, Collective::gatherv, root, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Gatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype, root,
                        comm);
}

OSTREL_EXPORT int MPI_Scatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                              MPI_Comm comm) {
    CollectiveGuard guard(
        "MPI_Scatter", comm, root, Collective::scatter, root, MPI_OP_NULL,
        recvbuf == MPI_IN_PLACE ? bytes_of(sendcount, sendtype) : bytes_of(recvcount, recvtype));
    return PMPI_Scatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, root, comm);
}

OSTREL_EXPORT int MPI_Scatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                               MPI_Datatype sendtype, void* recvbuf, int recvcount,
                               MPI_Datatype recvtype, int root, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Scatterv", comm, root, Collective::scatterv, root, MPI_OP_NULL,
                          NO_BYTES);
    return PMPI_Scatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount, recvtype, root,
                         comm);
}

OSTREL_EXPORT int MPI_Allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                MPI_Comm comm) {
    CollectiveGuard guard(
        "MPI_Allgather", comm, PEER_ANY, Collective::allgather, NO_ROOT, MPI_OP_NULL,
        sendbuf == MPI_IN_PLACE ? bytes_of(recvcount, recvtype) : bytes_of(sendcount, sendtype));
    return PMPI_Allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Allgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                 void* recvbuf, const int recvcounts[], const int displs[],
                                 MPI_Datatype recvtype, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Allgatherv", comm, PEER_ANY, Collective::allgatherv, NO_ROOT,
                          MPI_OP_NULL, NO_BYTES);
    return PMPI_Allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs, recvtype,
                           comm);
}

OSTREL_EXPORT int MPI_Alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm) {
    CollectiveGuard guard(
        "MPI_Alltoall", comm, PEER_ANY, Collective::alltoall, NO_ROOT, MPI_OP_NULL,
        sendbuf == MPI_IN_PLACE ? bytes_of(recvcount, recvtype) : bytes_of(sendcount, sendtype));
    return PMPI_Alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm);
}

OSTREL_EXPORT int MPI_Alltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                                const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Alltoallv", comm, PEER_ANY, Collective::alltoallv, NO_ROOT,
                          MPI_OP_NULL, NO_BYTES);
    return PMPI_Alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts, rdispls,
                          recvtype, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                                     MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Reduce_scatter", comm, PEER_ANY, Collective::reduce_scatter, NO_ROOT,
                          op, NO_BYTES);
    return PMPI_Reduce_scatter(sendbuf, recvbuf, recvcounts, type, op, comm);
}

OSTREL_EXPORT int MPI_Reduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                                           MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Reduce_scatter_block", comm, PEER_ANY,
                          Collective::reduce_scatter_block, NO_ROOT, op, bytes_of(recvcount, type));
    return PMPI_Reduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm);
}

OSTREL_EXPORT int MPI_Scan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                           MPI_Op op, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Scan", comm, PEER_ANY, Collective::scan, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Scan(sendbuf, recvbuf, count, type, op, comm);
}

OSTREL_EXPORT int MPI_Exscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                             MPI_Op op, MPI_Comm comm) {
    CollectiveGuard guard("MPI_Exscan", comm, PEER_ANY, Collective::exscan, NO_ROOT, op,
                          bytes_of(count, type));
    return PMPI_Exscan(sendbuf, recvbuf, count, type, op, comm);
}

// ---- nonblocking collectives: requests whose peer is the root where there is one ----

OSTREL_EXPORT int MPI_Ibarrier(MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ibarrier(comm, request), request, "MPI_Ibarrier", comm, PEER_ANY,
                        TAG_NONE);
}

OSTREL_EXPORT int MPI_Ibcast(void* buf, int count, MPI_Datatype type, int root, MPI_Comm comm,
                             MPI_Request* request) {
    return made_request(PMPI_Ibcast(buf, count, type, root, comm, request), request, "MPI_Ibcast",
                        comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Ireduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                              MPI_Op op, int root, MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ireduce(sendbuf, recvbuf, count, type, op, root, comm, request),
                        request, "MPI_Ireduce", comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Iallreduce(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                                 MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Iallreduce(sendbuf, recvbuf, count, type, op, comm, request), request,
                        "MPI_Iallreduce", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Igather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                              void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                              MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Igather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                     root, comm, request),
                        request, "MPI_Igather", comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Igatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, const int recvcounts[], const int displs[],
                               MPI_Datatype recvtype, int root, MPI_Comm comm,
                               MPI_Request* request) {
    return made_request(PMPI_Igatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                      recvtype, root, comm, request),
                        request, "MPI_Igatherv", comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Iscatter(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                               void* recvbuf, int recvcount, MPI_Datatype recvtype, int root,
                               MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Iscatter(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype,
                                      root, comm, request),
                        request, "MPI_Iscatter", comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Iscatterv(const void* sendbuf, const int sendcounts[], const int displs[],
                                MPI_Datatype sendtype, void* recvbuf, int recvcount,
                                MPI_Datatype recvtype, int root, MPI_Comm comm,
                                MPI_Request* request) {
    return made_request(PMPI_Iscatterv(sendbuf, sendcounts, displs, sendtype, recvbuf, recvcount,
                                       recvtype, root, comm, request),
                        request, "MPI_Iscatterv", comm, root_peer(root), TAG_NONE);
}

OSTREL_EXPORT int MPI_Iallgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                 void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm,
                                 MPI_Request* request) {
    return made_request(
        PMPI_Iallgather(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request),
        request, "MPI_Iallgather", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Iallgatherv(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                  void* recvbuf, const int recvcounts[], const int displs[],
                                  MPI_Datatype recvtype, MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Iallgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts, displs,
                                         recvtype, comm, request),
                        request, "MPI_Iallgatherv", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ialltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                void* recvbuf, int recvcount, MPI_Datatype recvtype, MPI_Comm comm,
                                MPI_Request* request) {
    return made_request(
        PMPI_Ialltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount, recvtype, comm, request),
        request, "MPI_Ialltoall", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ialltoallv(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                 MPI_Datatype sendtype, void* recvbuf, const int recvcounts[],
                                 const int rdispls[], MPI_Datatype recvtype, MPI_Comm comm,
                                 MPI_Request* request) {
    return made_request(PMPI_Ialltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf, recvcounts,
                                        rdispls, recvtype, comm, request),
                        request, "MPI_Ialltoallv", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ialltoallw(const void* sendbuf, const int sendcounts[], const int sdispls[],
                                 const MPI_Datatype sendtypes[], void* recvbuf,
                                 const int recvcounts[], const int rdispls[],
                                 const MPI_Datatype recvtypes[], MPI_Comm comm,
                                 MPI_Request* request) {
    return made_request(PMPI_Ialltoallw(sendbuf, sendcounts, sdispls, sendtypes, recvbuf,
                                        recvcounts, rdispls, recvtypes, comm, request),
                        request, "MPI_Ialltoallw", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ireduce_scatter(const void* sendbuf, void* recvbuf, const int recvcounts[],
                                      MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                                      MPI_Request* request) {
    return made_request(PMPI_Ireduce_scatter(sendbuf, recvbuf, recvcounts, type, op, comm, request),
                        request, "MPI_Ireduce_scatter", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ireduce_scatter_block(const void* sendbuf, void* recvbuf, int recvcount,
                                            MPI_Datatype type, MPI_Op op, MPI_Comm comm,
                                            MPI_Request* request) {
    return made_request(
        PMPI_Ireduce_scatter_block(sendbuf, recvbuf, recvcount, type, op, comm, request), request,
        "MPI_Ireduce_scatter_block", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Iscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                            MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Iscan(sendbuf, recvbuf, count, type, op, comm, request), request,
                        "MPI_Iscan", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Iexscan(const void* sendbuf, void* recvbuf, int count, MPI_Datatype type,
                              MPI_Op op, MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Iexscan(sendbuf, recvbuf, count, type, op, comm, request), request,
                        "MPI_Iexscan", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ineighbor_allgather(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                          void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                          MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ineighbor_allgather(sendbuf, sendcount, sendtype, recvbuf, recvcount,
                                                 recvtype, comm, request),
                        request, "MPI_Ineighbor_allgather", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ineighbor_allgatherv(const void* sendbuf, int sendcount,
                                           MPI_Datatype sendtype, void* recvbuf,
                                           const int recvcounts[], const int displs[],
                                           MPI_Datatype recvtype, MPI_Comm comm,
                                           MPI_Request* request) {
    return made_request(PMPI_Ineighbor_allgatherv(sendbuf, sendcount, sendtype, recvbuf, recvcounts,
                                                  displs, recvtype, comm, request),
                        request, "MPI_Ineighbor_allgatherv", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoall(const void* sendbuf, int sendcount, MPI_Datatype sendtype,
                                         void* recvbuf, int recvcount, MPI_Datatype recvtype,
                                         MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ineighbor_alltoall(sendbuf, sendcount, sendtype, recvbuf, recvcount,
                                                recvtype, comm, request),
                        request, "MPI_Ineighbor_alltoall", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoallv(const void* sendbuf, const int sendcounts[],
                                          const int sdispls[], MPI_Datatype sendtype, void* recvbuf,
                                          const int recvcounts[], const int rdispls[],
                                          MPI_Datatype recvtype, MPI_Comm comm,
                                          MPI_Request* request) {
    return made_request(PMPI_Ineighbor_alltoallv(sendbuf, sendcounts, sdispls, sendtype, recvbuf,
                                                 recvcounts, rdispls, recvtype, comm, request),
                        request, "MPI_Ineighbor_alltoallv", comm, PEER_ANY, TAG_NONE);
}

OSTREL_EXPORT int MPI_Ineighbor_alltoallw(const void* sendbuf, const int sendcounts[],
                                          const MPI_Aint sdispls[], const MPI_Datatype sendtypes[],
                                          void* recvbuf, const int recvcounts[],
                                          const MPI_Aint rdispls[], const MPI_Datatype recvtypes[],
                                          MPI_Comm comm, MPI_Request* request) {
    return made_request(PMPI_Ineighbor_alltoallw(sendbuf, sendcounts, sdispls, sendtypes, recvbuf,
                                                 recvcounts, rdispls, recvtypes, comm, request),
                        request, "MPI_Ineighbor_alltoallw", comm, PEER_ANY, TAG_NONE);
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

OSTREL_EXPORT int MPI_Intercomm_create(MPI_Comm local_comm, int local_leader, MPI_Comm peer_comm,
                                       int remote_leader, int tag, MPI_Comm* newintercomm) {
    OSTREL_COMM_CONSTRUCTOR(MPI_Intercomm_create, local_comm, newintercomm,
                            PMPI_Intercomm_create(local_comm, local_leader, peer_comm,
                                                  remote_leader, tag, newintercomm));
}

// The new communicator is traced when the request completes: before, it may not be used.
OSTREL_EXPORT int MPI_Comm_idup(MPI_Comm comm, MPI_Comm* newcomm, MPI_Request* request) {
    const int rc = PMPI_Comm_idup(comm, newcomm, request);
    return made_request(rc, request, "MPI_Comm_idup", comm, PEER_ANY, TAG_NONE, false,
                        rc == MPI_SUCCESS && newcomm != nullptr ? *newcomm : MPI_COMM_NULL);
}

#if MPI_VERSION >= 4
OSTREL_EXPORT int MPI_Comm_idup_with_info(MPI_Comm comm, MPI_Info info, MPI_Comm* newcomm,
                                          MPI_Request* request) {
    const int rc = PMPI_Comm_idup_with_info(comm, info, newcomm, request);
    return made_request(rc, request, "MPI_Comm_idup_with_info", comm, PEER_ANY, TAG_NONE, false,
                        rc == MPI_SUCCESS && newcomm != nullptr ? *newcomm : MPI_COMM_NULL);
}

// Made from a group without a parent communicator: watched with no communicator named.
OSTREL_EXPORT int MPI_Comm_create_from_group(MPI_Group group, const char* stringtag, MPI_Info info,
                                             MPI_Errhandler errhandler, MPI_Comm* newcomm) {
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Comm_create_from_group, std::uintptr_t{0}, newcomm,
        PMPI_Comm_create_from_group(group, stringtag, info, errhandler, newcomm));
}

OSTREL_EXPORT int MPI_Intercomm_create_from_groups(MPI_Group local_group, int local_leader,
                                                   MPI_Group remote_group, int remote_leader,
                                                   const char* stringtag, MPI_Info info,
                                                   MPI_Errhandler errhandler,
                                                   MPI_Comm* newintercomm) {
    OSTREL_COMM_CONSTRUCTOR(
        MPI_Intercomm_create_from_groups, std::uintptr_t{0}, newintercomm,
        PMPI_Intercomm_create_from_groups(local_group, local_leader, remote_group, remote_leader,
                                          stringtag, info, errhandler, newintercomm));
}
#endif

OSTREL_EXPORT int MPI_Comm_free(MPI_Comm* comm) {
    const std::uintptr_t handle = comm != nullptr ? ostrel::handle_key(*comm) : 0;
    const std::optional<ostrel::CommInfo> info = ostrel::forget_comm(handle);
    const std::optional<ostrel::CollectiveTotals> totals = ostrel::collective_totals_of(handle);
    const int rc = PMPI_Comm_free(comm);
    ostrel::left_comm(info, totals);
    return rc;
}

// Waits for the communicator's pending communication, so it is watched like a collective.
OSTREL_EXPORT int MPI_Comm_disconnect(MPI_Comm* comm) {
    const std::uintptr_t handle = comm != nullptr ? ostrel::handle_key(*comm) : 0;
    int rc;
    {
        CallGuard guard("MPI_Comm_disconnect", handle, PEER_ANY, TAG_NONE);
        rc = PMPI_Comm_disconnect(comm);
    }
    // Forgotten only now, so that a record of a disconnect that hangs names the communicator.
    ostrel::left_comm(ostrel::forget_comm(handle), ostrel::collective_totals_of(handle));
    return rc;
}
