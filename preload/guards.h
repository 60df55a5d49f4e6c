// The hot path of every wrapper: the calling thread's state, the guards that mark a call in its
// watch slot (a blocking call, a collective with its fingerprint, a wait on requests), the
// request bookkeeping and the polls. Inline, so that each wrapper carries only what it needs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>

#include "mpi_glue.h"
#include "requests.h"

namespace ostrel {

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

inline int source_peer(int source) {
    return source == MPI_ANY_SOURCE ? PEER_ANY : source;
}
// The root of a collective; on an intercommunicator the root's group names MPI_ROOT or
// MPI_PROC_NULL instead, which point at no one in particular.
inline int root_peer(int root) {
    return root >= 0 ? root : PEER_UNKNOWN;
}
inline int tag_of(int tag) {
    return tag == MPI_ANY_TAG ? TAG_ANY : tag;
}

// The mark of a nonblocking collective that a thread started, for a wait on its request.
struct StartedCollective {
    std::uintptr_t request = 0;  // the request's handle: an entry overwritten since says so
    std::uint64_t seq = 0;
    std::uint64_t fingerprint = 0;
    const char* op = nullptr;
    std::int64_t bytes = NO_BYTES;
};

// What the library keeps for each thread of the program: its slot for the watchdog and its
// requests, and what its last collective asked, which the next one most often asks again. Made
// at the thread's first watched call.
struct ThreadState {
    // The marks of the latest nonblocking collectives started, in turn: a wait on one of more
    // than this many outstanding at once is reported without its place.
    static constexpr std::uint32_t STARTED = 64;

    Slot* slot = nullptr;
    RequestTable requests;
    std::array<StartedCollective, STARTED> started{};
    std::uint32_t next_started = 0;
    CollectiveCounts::Cursor last_comm;
    MPI_Datatype last_type{};
    int last_type_size = 0;
    std::uint64_t last_type_frees = ~std::uint64_t{0};  // never a count: nothing remembered
    MPI_Op last_op{};                                   // set when the state is made
    std::uint8_t last_op_index = NO_OP;
    const char* last_op_name = nullptr;

    // The size in bytes of `count` elements of `type`: 0 where PMPI_Type_size fails.
    std::int64_t bytes(int count, MPI_Datatype type) noexcept {
        if (count <= 0) {
            return 0;
        }
        const std::uint64_t frees = g_runtime->type_frees.load(std::memory_order_acquire);
        if (type != last_type || frees != last_type_frees) {
            return ask_bytes(count, type, frees);
        }
        return static_cast<std::int64_t>(count) * last_type_size;
    }
    __attribute__((noinline)) std::int64_t ask_bytes(int count, MPI_Datatype type,
                                                     std::uint64_t frees) noexcept {
        int size = 0;
        if (PMPI_Type_size(type, &size) != MPI_SUCCESS) {
            return 0;
        }
        last_type = type;
        last_type_size = size;
        last_type_frees = frees;
        return static_cast<std::int64_t>(count) * size;
    }
    // A reduction operation's index and name; predefined handles are never freed and any other
    // is a user's, so what is remembered never goes stale.
    std::uint8_t op(MPI_Op op, const char** name) noexcept {
        if (op != last_op) {
            last_op_index = op_index(op, &last_op_name);
            last_op = op;
        }
        *name = last_op_name;
        return last_op_index;
    }
};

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
    CallGuard(const char* call, std::uintptr_t comm, int peer, int tag) noexcept {
        ThreadState* state = thread_state();
        if (state != nullptr && state->slot->begin(call, comm, peer, tag)) {
            slot_ = state->slot;
        }
    }
    CallGuard(const char* call, MPI_Comm comm, int peer, int tag) noexcept
        : CallGuard(call, handle_key(comm), peer, tag) {}
};

// `count` elements of `type`: the part of a collective's signature that the members must agree
// on, its size in bytes. Worked out by the collective's guard, only while the library is active.
struct Amount {
    int count;
    MPI_Datatype type;
};
inline Amount bytes_of(int count, MPI_Datatype type) noexcept {
    return Amount{count, type};
}

// The amount a member gives to a gather or an all-to-all, or takes from a scatter (`own`), unless
// its buffer for it is MPI_IN_PLACE: then the amount of the other buffer stands for it.
inline Amount in_place_or(const void* buffer, Amount own, Amount other) noexcept {
    return buffer == MPI_IN_PLACE ? other : own;
}

// A blocking collective: counted in its communicator's sequence with its fingerprint, and
// watched like any blocking call, its record carrying both.
class CollectiveGuard : SlotHold {
  public:
    // Inlined into each wrapper, where the call's constant parts fold into its fingerprint.
    [[gnu::always_inline]] CollectiveGuard(const char* call, MPI_Comm comm, int peer,
                                           Collective what, int root, MPI_Op op,
                                           Amount amount) noexcept {
        if (ThreadState* state = thread_state(); state != nullptr) {
            begin(*state, call, comm, peer, what, root, op,
                  state->bytes(amount.count, amount.type));
        }
    }
    // A collective whose members need not agree on a size (NO_BYTES).
    [[gnu::always_inline]] CollectiveGuard(const char* call, MPI_Comm comm, int peer,
                                           Collective what, int root, MPI_Op op,
                                           std::int64_t bytes) noexcept {
        if (ThreadState* state = thread_state(); state != nullptr) {
            begin(*state, call, comm, peer, what, root, op, bytes);
        }
    }

  private:
    [[gnu::always_inline]] void begin(ThreadState& state, const char* call, MPI_Comm comm, int peer,
                                      Collective what, int root, MPI_Op op,
                                      std::int64_t bytes) noexcept {
        CallTarget target{call, handle_key(comm), peer, TAG_NONE, nullptr, {}};
        std::uint8_t op_id = NO_OP;
        if (op != MPI_OP_NULL) {
            op_id = state.op(op, &target.coll_op);
        }
        const CollectiveMark mark =
            g_runtime->collectives.count(state.last_comm, target.comm, what, root, op_id, bytes);
        target.coll_seq = mark.seq;
        target.coll_fp = mark.fingerprint;
        target.coll_bytes = bytes;
        if (state.slot->begin(target)) {
            slot_ = state.slot;
            if (sync_sends()) [[unlikely]] {
                synchronise(comm, what, bytes);
            }
        }
    }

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

// Keeps a new request's entry; a full table is told in the thread's slot.
inline void keep_request(ThreadState& state, std::uintptr_t handle,
                         const RequestInfo& info) noexcept {
    if (!state.requests.add(handle, info)) {
        state.slot->set_overflow(state.requests.overflow());
    }
}

// Records a request that a call has just made. Returns the call's result.
inline int made_request(int rc, const MPI_Request* request, const char* call, MPI_Comm comm,
                        int peer, int tag, bool persistent = false,
                        MPI_Comm new_comm = MPI_COMM_NULL) noexcept {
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
    keep_request(*state, handle_key(*request), info);
    return rc;
}

// A nonblocking collective: counted in its communicator's sequence at its start call, with its
// fingerprint, exactly as a blocking one (members call the collectives of a communicator in one
// order, blocking or not); the request keeps the mark, so that a wait on it is reported as the
// collective's own place in the sequence. Made before the MPI's call, as a blocking collective's
// guard is; `made()` then records the request.
class CollectiveStart {
  public:
    [[gnu::always_inline]] CollectiveStart(MPI_Comm comm, Collective what, int root, MPI_Op op,
                                           Amount amount) noexcept
        : state_(thread_state()) {
        if (state_ != nullptr) {
            count(comm, what, root, op, state_->bytes(amount.count, amount.type));
        }
    }
    // A collective whose members need not agree on a size (NO_BYTES).
    [[gnu::always_inline]] CollectiveStart(MPI_Comm comm, Collective what, int root, MPI_Op op,
                                           std::int64_t bytes) noexcept
        : state_(thread_state()) {
        if (state_ != nullptr) {
            count(comm, what, root, op, bytes);
        }
    }

    // Returns the call's result.
    int made(int rc, const MPI_Request* request, const char* call, int peer) noexcept {
        if (rc != MPI_SUCCESS || request == nullptr || state_ == nullptr) {
            return rc;
        }
        const std::uintptr_t handle = handle_key(*request);
        const std::uint32_t at = state_->next_started++ % ThreadState::STARTED;
        started_.request = handle;
        state_->started[at] = started_;
        RequestInfo info;
        info.call = call;
        info.comm = comm_;
        info.peer = peer;
        info.tag = TAG_NONE;
        info.coll_mark = at + 1;
        keep_request(*state_, handle, info);
        return rc;
    }

  private:
    [[gnu::always_inline]] void count(MPI_Comm comm, Collective what, int root, MPI_Op op,
                                      std::int64_t bytes) noexcept {
        std::uint8_t op_id = NO_OP;
        if (op != MPI_OP_NULL) {
            op_id = state_->op(op, &started_.op);
        }
        comm_ = handle_key(comm);
        const CollectiveMark mark =
            g_runtime->collectives.count(state_->last_comm, comm_, what, root, op_id, bytes);
        started_.seq = mark.seq;
        started_.fingerprint = mark.fingerprint;
        started_.bytes = bytes;
    }

    ThreadState* state_;
    std::uintptr_t comm_ = 0;
    StartedCollective started_;
};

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
// peer and tag; for a nonblocking collective its place in the sequence) and, for a call on
// several, the targets of all pending ones in `pending`.
inline CallTarget describe_wait(const char* call, std::span<const std::uintptr_t> handles,
                                bool several, const ThreadState& state,
                                std::array<WaitTarget, MAX_PENDING_TARGETS>& pending) noexcept {
    CallTarget target{call, 0, PEER_UNKNOWN, TAG_NONE, nullptr, {}};
    std::size_t count = 0;
    for (std::uintptr_t handle : handles) {
        const RequestInfo* info = state.requests.find(handle);
        if (info == nullptr || !info->active) {
            continue;
        }
        if (target.request_call == nullptr) {
            target.comm = info->comm;
            target.peer = info->peer;
            target.tag = info->tag;
            target.request_call = info->call;
            if (info->coll_mark != 0) {
                const StartedCollective& started = state.started[info->coll_mark - 1];
                if (started.request == handle) {
                    target.coll_seq = started.seq;
                    target.coll_fp = started.fingerprint;
                    target.coll_op = started.op;
                    target.coll_bytes = started.bytes;
                }
            }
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
        if (state->slot->begin(describe_wait(call, handles.all(), several, *state, pending))) {
            slot_ = state->slot;
        }
    }
};

// Requests that completed leave the table; a completed MPI_Comm_idup makes its communicator.
inline void completed(std::uintptr_t handle) noexcept {
    ThreadState* state = t_state;
    if (state == nullptr || handle == 0) {
        return;
    }
    const std::optional<RequestInfo> info = state->requests.complete(handle);
    if (info && info->new_comm != 0) {
        note_comm(handle_of<MPI_Comm>(info->new_comm), info->call, true);
    }
}
inline void completed_all(const Handles& handles) noexcept {
    for (std::uintptr_t handle : handles.all()) {
        completed(handle);
    }
}
inline void completed_some(const Handles& handles, int count, const int indices[]) noexcept {
    if (indices == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        completed(handles.at(indices[i]));
    }
}

// Polls: a run of unsuccessful ones on the same thing waits like a blocking call.
inline std::uint64_t poll_signature(const char* call,
                                    std::span<const std::uintptr_t> handles) noexcept {
    std::uint64_t hash = reinterpret_cast<std::uintptr_t>(call);
    for (std::uintptr_t handle : handles) {
        hash = (hash ^ handle) * 0x100000001B3ULL;
    }
    return hash;
}

inline void polled_requests(const char* call, const Handles& handles, bool several,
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
        return describe_wait(call, handles.all(), several, *state, pending);
    });
}

inline void polled_messages(const char* call, MPI_Comm comm, int source, int tag,
                            bool success) noexcept {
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

}  // namespace ostrel
