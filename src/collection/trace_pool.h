// The collection buffers. Every single operation is atomic (one mutex per buffer, held for that
// operation alone); nothing is locked across a batch.
//
// Each buffer is bounded so that no peer can make the local master grow without limit; a full
// buffer drops its oldest entries and counts them, and the report loops log the count once per
// cycle. An entry is charged its length plus ENTRY_OVERHEAD, so that a flood of tiny entries
// (millions of one-byte deadlock records) is bounded as well as a few huge ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace buffer_bound {
// What one held entry costs beside its text: its string object in the container.
inline constexpr std::size_t ENTRY_OVERHEAD = sizeof(std::string);
}  // namespace buffer_bound

// Bounded by count and by bytes, oldest out first; a full pool drops its oldest traces.
class TracePool {
  public:
    // Room for 16 traces of the largest size one receive gives (1 MiB); real traces are a few
    // hundred bytes, so only a hostile or broken peer ever meets this bound.
    static constexpr std::size_t DEFAULT_MAX_BYTES = std::size_t{16} << 20;

    explicit TracePool(std::size_t max_len, std::size_t max_bytes = DEFAULT_MAX_BYTES);
    void append(std::string element);
    // The same as appending each in turn, under one lock; the elements are moved out.
    void append_all(std::vector<std::string>& elements);
    std::string pop();  // the oldest trace, or empty text when the pool is empty
    std::size_t size() const;
    std::size_t capacity() const { return max_len_; }
    std::size_t bytes() const;
    // Traces dropped for room since the last call.
    std::size_t take_dropped();

  private:
    // Under the lock; what is dropped goes to `dropped` to be freed after it is released.
    void append_locked(std::string& element, std::vector<std::string>& dropped);

    mutable std::mutex mutex_;
    std::size_t max_len_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    std::deque<std::string> pool;
};

// Bounded by bytes, newest out first (the status buffer and the deadlock buffer). Every entry
// has an owner, the connection it came from; a full buffer drops the oldest entry of its
// largest owner (the one holding the most bytes), so that one peer's volume pushes out only its
// own entries and never the few small reports of the others.
class NewestFirstBuffer {
  public:
    using Owner = std::uint64_t;  // 0: the agent's own entries and those put back
    // A node of 512 ranks sends 511 status messages of a few hundred bytes each (well under
    // 1 MiB in all); deadlock records are of the same size, one per blocked call and lock wait
    // timeout. 8 MiB holds every real report many times over and still fits a 1 MiB message.
    static constexpr std::size_t DEFAULT_MAX_BYTES = std::size_t{8} << 20;
    // What one held entry costs beside its text: its node in the list, with the string and the
    // owner, and its place in the owner's index.
    static constexpr std::size_t ENTRY_OVERHEAD = 96;

    explicit NewestFirstBuffer(std::size_t max_bytes = DEFAULT_MAX_BYTES);
    void append(std::string element, Owner owner = 0);
    // Entries removed earlier, in the order they were removed (newest first), go back so that
    // they are removed next, in that order again; owned by 0 (their senders are not known here).
    void put_back(std::vector<std::string> entries);
    std::string remove_newest();  // empty text when empty; the single remover checks count() first
    std::size_t count() const;
    std::size_t bytes() const;
    // Entries dropped for room since the last call.
    std::size_t take_dropped();

  private:
    struct Entry {
        std::string text;
        Owner owner;
    };
    using Entries = std::list<Entry>;
    struct Holding {
        std::size_t bytes = 0;
        std::deque<Entries::iterator> entries;  // oldest first
    };

    void append_locked(std::string& element, Owner owner, std::vector<std::string>& dropped);
    void charge_locked(Owner owner, std::size_t old_bytes, std::size_t new_bytes);

    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    Entries items_;  // oldest at the front
    std::unordered_map<Owner, Holding> owners_;
    std::set<std::pair<std::size_t, Owner>> by_bytes_;  // the largest owner last
};
