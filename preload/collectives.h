// The collective calls of each communicator, counted by this process: how many it made and a
// fingerprint of their sequence, so that members that called different collectives (or one with
// another root, operation or size) at the same place of the sequence can be told apart.
//
// A fixed table, open addressing on the raw communicator handle: counting a call finds or makes
// its entry with a probe or two and a few plain stores, never allocates and never locks. The
// standard has the members call the collectives of one communicator in one order, and a
// threaded program must not call two of them at once on the same communicator, so an entry's
// count is never written by two threads at the same time; a communicator handle beyond the
// table's capacity is counted as untracked.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// The collective calls that are fingerprinted; the value is part of the fingerprint and must
// stay the same in every build.
enum class Collective : std::uint8_t {
    barrier = 1,
    bcast,
    reduce,
    allreduce,
    gather,
    gatherv,
    scatter,
    scatterv,
    allgather,
    allgatherv,
    alltoall,
    alltoallv,
    reduce_scatter,
    reduce_scatter_block,
    scan,
    exscan,
    // The nonblocking ones, counted at their start call: they take their place in the same
    // sequence, and never match a blocking one.
    ibarrier,
    ibcast,
    ireduce,
    iallreduce,
    igather,
    igatherv,
    iscatter,
    iscatterv,
    iallgather,
    iallgatherv,
    ialltoall,
    ialltoallv,
    ialltoallw,
    ireduce_scatter,
    ireduce_scatter_block,
    iscan,
    iexscan,
    ineighbor_allgather,
    ineighbor_allgatherv,
    ineighbor_alltoall,
    ineighbor_alltoallv,
    ineighbor_alltoallw,
};

// Where a part of a collective's signature does not apply or need not match across members.
inline constexpr int NO_ROOT = -1;
inline constexpr std::uint8_t NO_OP = 0;
inline constexpr std::uint8_t USER_OP = 255;  // handles of user operations differ across members
inline constexpr std::int64_t NO_BYTES = -1;

// Mixes 64 bits well (the finaliser of splitmix64): cheap, and a one-bit change in the input
// changes half the output bits.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// What all members of a communicator must agree on in one collective call: the parts packed and
// mixed once.
constexpr std::uint64_t call_fingerprint(Collective call, int root, std::uint8_t op,
                                         std::int64_t bytes) noexcept {
    return mix64((static_cast<std::uint64_t>(call) << 56) ^ (static_cast<std::uint64_t>(op) << 48) ^
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(root)) << 16) ^
                 (static_cast<std::uint64_t>(bytes) * 0x9e3779b97f4a7c15ULL));
}

// The fingerprint of a sequence of calls, one call added: a rotation and a multiplication keep
// the order (A then B differs from B then A) at a few instructions per call.
constexpr std::uint64_t combine(std::uint64_t sequence, std::uint64_t call) noexcept {
    return (((sequence << 7) | (sequence >> 57)) ^ call) * 0xff51afd7ed558ccdULL;
}
inline constexpr std::uint64_t EMPTY_SEQUENCE = 0;

// Whether an MPI may let a member leave the collective before every member has called it: then
// a point-to-point call that one member makes before the collective and another after it hangs
// only where the MPI happens to synchronise. A barrier never lets one go early; neither does a
// reduction to all, gather to all, all-to-all or reduce-scatter-block of an intracommunicator in
// which every member sends data (each member's result needs every member's data). Everything
// else may: the rooted ones, the scans, the variants with counts per member (which may be zero),
// calls that move no data, and any collective on an intercommunicator (where one group may only
// send).
constexpr bool may_leave_early(Collective call, std::int64_t bytes, bool inter) noexcept {
    switch (call) {
        case Collective::barrier:
            return false;
        case Collective::allreduce:
        case Collective::allgather:
        case Collective::alltoall:
        case Collective::reduce_scatter_block:
            return inter || bytes <= 0;
        default:
            return true;
    }
}

// 16 hexadecimal digits.
std::string fingerprint_text(std::uint64_t fingerprint);

// One counted call: its number in the communicator's sequence (from 1; 0 when the
// communicator could not be tracked) and its fingerprint.
struct CollectiveMark {
    std::uint64_t seq = 0;
    std::uint64_t fingerprint = 0;
};

struct CollectiveTotals {
    std::uint64_t count = 0;
    std::uint64_t combined = EMPTY_SEQUENCE;
};

class CollectiveCounts {
    struct Entry;

  public:
    static constexpr std::size_t CAPACITY = 1024;
    // Kept below the capacity so that a probe finds a free place quickly.
    static constexpr std::size_t LIMIT = CAPACITY * 3 / 4;

    // One thread's last communicator and its entry, which saves the probe while the thread
    // stays on it. An entry keeps its communicator handle for good (it is only reset), so the
    // pair never goes stale.
    struct Cursor {
        std::uintptr_t comm = 0;
        Entry* entry = nullptr;
    };

    // Counts one call on `comm` (never 0). On an intercommunicator only the call counts: its two
    // groups name the root differently and may send and receive different sizes.
    CollectiveMark count(std::uintptr_t comm, Collective call, int root, std::uint8_t op,
                         std::int64_t bytes) noexcept {
        return count(find(comm, true), call, root, op, bytes);
    }
    // The same, for a thread that keeps its last communicator in `last`.
    [[gnu::always_inline]] CollectiveMark count(Cursor& last, std::uintptr_t comm, Collective call,
                                                int root, std::uint8_t op,
                                                std::int64_t bytes) noexcept {
        if (last.comm != comm || last.entry == nullptr) {
            last = Cursor{comm, find(comm, true)};
        }
        return count(last.entry, call, root, op, bytes);
    }
    // `comm` is an intercommunicator, until it is reset.
    void mark_inter(std::uintptr_t comm) noexcept;
    std::optional<CollectiveTotals> totals(std::uintptr_t comm) const noexcept;
    // The communicator is freed: its totals, and its entry starts again from nothing, for the
    // next communicator that gets the same handle.
    std::optional<CollectiveTotals> reset(std::uintptr_t comm) noexcept;
    std::uint64_t untracked() const noexcept { return untracked_.load(std::memory_order_relaxed); }

    template <typename F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_) {
            const std::uintptr_t key = e.key.load(std::memory_order_acquire);
            if (key != 0) {
                f(key, CollectiveTotals{e.count.load(std::memory_order_relaxed),
                                        e.combined.load(std::memory_order_relaxed)});
            }
        }
    }

  private:
    struct Entry {
        std::atomic<std::uintptr_t> key{0};  // 0: free; never freed once taken
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> combined{EMPTY_SEQUENCE};
        std::atomic<bool> inter{false};
    };
    Entry* find(std::uintptr_t comm, bool make) noexcept;
    const Entry* find(std::uintptr_t comm) const noexcept;
    [[gnu::always_inline]] CollectiveMark count(Entry* e, Collective call, int root,
                                                std::uint8_t op, std::int64_t bytes) noexcept {
        if (e == nullptr) {
            untracked_.store(untracked_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
            return CollectiveMark{0, call_fingerprint(call, root, op, bytes)};
        }
        const std::uint64_t fingerprint = e->inter.load(std::memory_order_relaxed)
                                              ? call_fingerprint(call, NO_ROOT, op, NO_BYTES)
                                              : call_fingerprint(call, root, op, bytes);
        // Plain load and store: only one thread counts on a communicator at a time.
        const std::uint64_t seq = e->count.load(std::memory_order_relaxed) + 1;
        e->combined.store(combine(e->combined.load(std::memory_order_relaxed), fingerprint),
                          std::memory_order_relaxed);
        e->count.store(seq, std::memory_order_relaxed);
        return CollectiveMark{seq, fingerprint};
    }

    std::array<Entry, CAPACITY> entries_{};
    std::atomic<std::size_t> used_{0};
    std::atomic<std::uint64_t> untracked_{0};
};

}  // namespace ostrel
