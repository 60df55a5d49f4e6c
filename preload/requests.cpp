#include "requests.h"

#include <bit>

namespace ostrel {

namespace {
constexpr std::size_t MASK = RequestTable::CAPACITY - 1;
static_assert((RequestTable::CAPACITY & MASK) == 0, "the capacity is a power of two");
constexpr int HASH_SHIFT = 64 - std::countr_zero(RequestTable::CAPACITY);
}  // namespace

std::size_t RequestTable::home(std::uintptr_t handle) noexcept {
    // Handles are pointers to aligned objects (Open MPI) or small numbers with kind bits on top
    // (MPICH): a multiplicative hash spreads both over the table.
    const std::uint64_t mixed = static_cast<std::uint64_t>(handle) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> HASH_SHIFT);
}

std::size_t RequestTable::position(std::uintptr_t handle) const noexcept {
    if (handle == 0) {
        return CAPACITY;
    }
    for (std::size_t at = home(handle);; at = (at + 1) & MASK) {
        const std::uintptr_t here = entries_[at].handle;
        if (here == handle) {
            return at;
        }
        if (here == 0) {
            return CAPACITY;
        }
    }
}

bool RequestTable::add(std::uintptr_t handle, const RequestInfo& info) noexcept {
    if (handle == 0) {
        return false;
    }
    std::size_t at = home(handle);
    for (; entries_[at].handle != 0; at = (at + 1) & MASK) {
        if (entries_[at].handle == handle) {
            entries_[at].info = info;
            return true;
        }
    }
    if (size_ >= LIMIT) {
        ++overflow_;
        return false;
    }
    entries_[at].handle = handle;
    entries_[at].info = info;
    ++size_;
    return true;
}

const RequestInfo* RequestTable::find(std::uintptr_t handle) const noexcept {
    const std::size_t at = position(handle);
    return at == CAPACITY ? nullptr : &entries_[at].info;
}

void RequestTable::start(std::uintptr_t handle) noexcept {
    const std::size_t at = position(handle);
    if (at != CAPACITY) {
        entries_[at].info.active = true;
    }
}

std::optional<RequestInfo> RequestTable::complete(std::uintptr_t handle) noexcept {
    const std::size_t at = position(handle);
    if (at == CAPACITY) {
        return std::nullopt;
    }
    RequestInfo info = entries_[at].info;
    if (info.persistent) {
        entries_[at].info.active = false;
    } else {
        erase_at(at);
    }
    return info;
}

void RequestTable::remove(std::uintptr_t handle) noexcept {
    const std::size_t at = position(handle);
    if (at != CAPACITY) {
        erase_at(at);
    }
}

// Backward-shift deletion: the entries after the hole that would no longer be found from their
// home move into it, so lookups never need tombstones.
void RequestTable::erase_at(std::size_t at) noexcept {
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & MASK; entries_[next].handle != 0;
         next = (next + 1) & MASK) {
        const std::size_t want = home(entries_[next].handle);
        // Does `want` lie cyclically in (hole, next]? Then the entry stays where it is.
        const bool stays =
            hole <= next ? (want > hole && want <= next) : (want > hole || want <= next);
        if (!stays) {
            entries_[hole] = entries_[next];
            hole = next;
        }
    }
    entries_[hole] = Entry{};
    --size_;
}

}  // namespace ostrel
