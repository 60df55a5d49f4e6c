/*
 * Looks up and resets the per-communicator entries of a lock-free hash table. home() picks the
 * first slot and find() probes linearly from there, claiming a free slot if asked to; marking,
 * reading and resetting all go through it. Keys are never removed, so a probe can stop at the
 * first free slot.
 */
#include "collectives.h"

namespace ostrel {
namespace {

// Fibonacci hashing: handles are pointers or small integers, and the top bits of their product
// with the golden ratio spread both over the table.
std::size_t home(std::uintptr_t comm) noexcept {
    // The shift by 54 keeps the top 10 bits, which index exactly 1024 slots; another capacity
    // needs another shift.
    static_assert(CollectiveCounts::CAPACITY == 1024);
    return static_cast<std::size_t>((static_cast<std::uint64_t>(comm) * 0x9e3779b97f4a7c15ULL) >>
                                    54);
}

}  // namespace

std::string fingerprint_text(std::uint64_t fingerprint) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(16, '0');
    for (std::size_t i = 16; i-- > 0;) {
        // Filled from the last digit backwards, so leading zeros stay: 0x2a ends in "2a" after
        // fourteen zeros.
        out[i] = DIGITS[fingerprint & 0xFU];
        fingerprint >>= 4;
    }
    return out;
}

// A comm of 0 would match a free slot, so callers must pass a nonzero handle.
CollectiveCounts::Entry* CollectiveCounts::find(std::uintptr_t comm, bool make) noexcept {
    for (std::size_t i = 0, at = home(comm); i < CAPACITY; ++i, at = (at + 1) % CAPACITY) {
        Entry& e = entries_[at];
        std::uintptr_t key = e.key.load(std::memory_order_acquire);
        if (key == comm) {
            return &e;
        }
        if (key != 0) {
            continue;
        }
        if (!make) {
            return nullptr;
        }
        // Two threads may make entries for different communicators at once.
        if (used_.fetch_add(1, std::memory_order_relaxed) >= LIMIT) {
            // The place was reserved before the limit of 768 was checked, so a refusal hands it
            // back.
            used_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        if (e.key.compare_exchange_strong(key, comm, std::memory_order_acq_rel)) {
            return &e;
        }
        used_.fetch_sub(1, std::memory_order_relaxed);
        // The failed exchange has loaded the winner's key: if another thread just entered this
        // same communicator, its entry is shared, otherwise probing goes on.
        if (key == comm) {
            return &e;
        }
    }
    return nullptr;
}

const CollectiveCounts::Entry* CollectiveCounts::find(std::uintptr_t comm) const noexcept {
    // With make false the search writes nothing, so casting const away changes no entry.
    return const_cast<CollectiveCounts*>(this)->find(comm, false);
}

void CollectiveCounts::mark_inter(std::uintptr_t comm) noexcept {
    if (Entry* e = find(comm, true); e != nullptr) {
        e->inter.store(true, std::memory_order_relaxed);
    }
}

std::optional<CollectiveTotals> CollectiveCounts::totals(std::uintptr_t comm) const noexcept {
    const Entry* e = find(comm);
    if (e == nullptr) {
        return std::nullopt;
    }
    return CollectiveTotals{e->count.load(std::memory_order_relaxed),
                            e->combined.load(std::memory_order_relaxed)};
}

std::optional<CollectiveTotals> CollectiveCounts::reset(std::uintptr_t comm) noexcept {
    Entry* e = find(comm, false);
    if (e == nullptr) {
        return std::nullopt;
    }
    const CollectiveTotals out{e->count.exchange(0, std::memory_order_relaxed),
                               e->combined.exchange(EMPTY_SEQUENCE, std::memory_order_relaxed)};
    // Cleared so that a reused handle is not taken for an intercommunicator.
    e->inter.store(false, std::memory_order_relaxed);
    return out;
}

}  // namespace ostrel
