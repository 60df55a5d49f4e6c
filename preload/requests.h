// The requests one thread has made and not yet seen complete, by their MPI handle: what made
// each (the call, its communicator, peer and tag), so that a wait on requests can say what it
// waits for. Owned and used by one thread only, without a lock. Open addressing in a fixed array:
// adding, finding and removing touch one or two cache lines and never allocate; a thread with
// more requests outstanding than the table holds leaves the rest untracked and counts them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "format.h"

namespace ostrel {

struct RequestInfo {
    const char* call = nullptr;
    std::uintptr_t comm = 0;  // raw communicator handle, 0 when not known
    int peer = PEER_UNKNOWN;  // rank in the communicator, or PEER_ANY / PEER_UNKNOWN
    int tag = TAG_NONE;
    bool persistent = false;  // made by an *_init call: stays until freed
    bool active = true;       // a persistent request between its start and its completion
    // A nonblocking collective: 1 + where its thread keeps its mark (its place in the
    // communicator's sequence, its fingerprint); 0 for any other request. Kept apart so that
    // every other request's entry stays as small as it was.
    std::uint32_t coll_mark = 0;
    // MPI_Comm_idup: the new communicator (raw handle), usable once the request completes.
    std::uintptr_t new_comm = 0;
};

class RequestTable {
  public:
    static constexpr std::size_t CAPACITY = 512;
    // Kept below the capacity so that a probe finds a free place quickly.
    static constexpr std::size_t LIMIT = CAPACITY * 3 / 4;

    // Tracks a request (replacing what a reused handle said before). False when the table is
    // full; the request is then counted in overflow(). Handle 0 is never tracked.
    bool add(std::uintptr_t handle, const RequestInfo& info) noexcept;
    const RequestInfo* find(std::uintptr_t handle) const noexcept;
    // A persistent request started again.
    void start(std::uintptr_t handle) noexcept;
    // A request completed: a persistent one stays, inactive; any other one leaves the table.
    // Returns what it was, when it was tracked.
    std::optional<RequestInfo> complete(std::uintptr_t handle) noexcept;
    // A request freed: it leaves the table whatever it is.
    void remove(std::uintptr_t handle) noexcept;

    std::size_t size() const noexcept { return size_; }
    std::uint64_t overflow() const noexcept { return overflow_; }

  private:
    struct Entry {
        std::uintptr_t handle = 0;  // 0: free
        RequestInfo info;
    };
    static std::size_t home(std::uintptr_t handle) noexcept;
    std::size_t position(std::uintptr_t handle) const noexcept;  // CAPACITY when absent
    void erase_at(std::size_t at) noexcept;

    std::array<Entry, CAPACITY> entries_{};
    std::size_t size_ = 0;
    std::uint64_t overflow_ = 0;
};

}  // namespace ostrel
