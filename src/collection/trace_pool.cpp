/*
 * Two mutex-guarded, byte-bounded string buffers that make room by discarding old entries.
 * TracePool is first in, first out, is also bounded by entry count, and evicts from its front.
 * NewestFirstBuffer hands out its latest entry first and evicts the oldest entry of whichever
 * owner holds the most bytes. In both, appends collect evicted strings in a local vector and count
 * them until take_dropped() reads and resets the count. The _locked helpers expect the caller to
 * hold the mutex.
 */
#include "collection/trace_pool.h"

#include <utility>

namespace {

// Adding and removing an entry both use this formula, so bytes_ stays exact only if it is computed
// while the string still has its text, before any move out of it.
std::size_t charge(const std::string& entry) {
    return entry.size() + buffer_bound::ENTRY_OVERHEAD;
}

}  // namespace

TracePool::TracePool(std::size_t max_len, std::size_t max_bytes)
    : max_len_(max_len), max_bytes_(max_bytes) {}

void TracePool::append_locked(std::string& element, std::vector<std::string>& dropped) {
    const std::size_t cost = charge(element);
    // Refused before evicting: an entry that can never fit would otherwise empty the pool first.
    if (max_len_ == 0 || cost > max_bytes_) {
        dropped.push_back(std::move(element));
        ++dropped_;
        return;
    }
    // Ends at the latest with an empty pool, where the check above guarantees that the entry fits.
    while (!pool.empty() && (pool.size() >= max_len_ || bytes_ + cost > max_bytes_)) {
        bytes_ -= charge(pool.front());
        dropped.push_back(std::move(pool.front()));
        pool.pop_front();
        ++dropped_;
    }
    bytes_ += cost;
    pool.push_back(std::move(element));
}

void TracePool::append(std::string element) {
    // The dropped traces are freed after the lock is released: connection threads append at a
    // high rate and should not wait on each other's deallocations.
    std::vector<std::string> dropped;
    // Declared after the vector, so it is destroyed first and the mutex is free when the strings
    // are.
    std::lock_guard lock(mutex_);
    append_locked(element, dropped);
}

// One lock covers the batch, which therefore stays contiguous; the caller's strings are left
// moved-from.
void TracePool::append_all(std::vector<std::string>& elements) {
    std::vector<std::string> dropped;
    std::lock_guard lock(mutex_);
    for (auto& element : elements) {
        append_locked(element, dropped);
    }
}

std::string TracePool::pop() {
    std::lock_guard lock(mutex_);
    if (pool.empty()) {
        return {};
    }
    std::string front = std::move(pool.front());
    pool.pop_front();
    // Charged from the local string, since the pool's own element was already moved out.
    bytes_ -= charge(front);
    return front;
}

std::size_t TracePool::size() const {
    std::lock_guard lock(mutex_);
    return pool.size();
}

std::size_t TracePool::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t TracePool::take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
}

NewestFirstBuffer::NewestFirstBuffer(std::size_t max_bytes) : max_bytes_(max_bytes) {}

namespace {

std::size_t held_cost(const std::string& entry) {
    return entry.size() + NewestFirstBuffer::ENTRY_OVERHEAD;
}

}  // namespace

// Keeps by_bytes_ ordered by (bytes, owner), with zero meaning the owner has no node. It finds the
// node by the old total, so callers pass holding.bytes before changing it.
void NewestFirstBuffer::charge_locked(Owner owner, std::size_t old_bytes, std::size_t new_bytes) {
    // The owner's node moves to its new place in the order without being freed and made again:
    // a flood of tiny records changes an owner's bytes on every append.
    if (old_bytes > 0 && new_bytes > 0) {
        auto node = by_bytes_.extract({old_bytes, owner});
        node.value().first = new_bytes;
        by_bytes_.insert(std::move(node));
    } else if (old_bytes > 0) {
        by_bytes_.erase({old_bytes, owner});
    } else if (new_bytes > 0) {
        by_bytes_.emplace(new_bytes, owner);
    }
}

void NewestFirstBuffer::append_locked(std::string& element, Owner owner,
                                      std::vector<std::string>& dropped) {
    const std::size_t cost = held_cost(element);
    if (cost > max_bytes_) {
        dropped.push_back(std::move(element));
        ++dropped_;
        return;
    }
    // With a limit of 100, owner A at 60 in entries of 20 and B at 30, a 20 from B evicts A's
    // oldest: A falls to 40, B rises to 50, and the total is 90.
    while (!items_.empty() && bytes_ + cost > max_bytes_) {
        // The largest owner gives way, the newcomer's own entries included when it is the one.
        const Owner largest = by_bytes_.rbegin()->second;
        Holding& holding = owners_.at(largest);
        const auto oldest = holding.entries.front();
        holding.entries.pop_front();
        const std::size_t freed = held_cost(oldest->text);
        charge_locked(largest, holding.bytes, holding.bytes - freed);
        holding.bytes -= freed;
        bytes_ -= freed;
        if (holding.entries.empty()) {
            owners_.erase(largest);
        }
        dropped.push_back(std::move(oldest->text));
        items_.erase(oldest);
        ++dropped_;
    }
    // Looked up only after the loop, which may have erased this owner's holding.
    Holding& holding = owners_[owner];
    charge_locked(owner, holding.bytes, holding.bytes + cost);
    holding.bytes += cost;
    bytes_ += cost;
    items_.push_back(Entry{std::move(element), owner});
    holding.entries.push_back(std::prev(items_.end()));
}

void NewestFirstBuffer::append(std::string element, Owner owner) {
    std::vector<std::string> dropped;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    append_locked(element, owner, dropped);
}

void NewestFirstBuffer::put_back(std::vector<std::string> entries) {
    std::vector<std::string> dropped;
    std::lock_guard lock(mutex_);
    // Walked backwards so that the first element ends up newest and is the next one
    // remove_newest() returns. All are charged to owner 0, whoever held them before.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        append_locked(*entry, 0, dropped);
    }
}

std::string NewestFirstBuffer::remove_newest() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return {};
    }
    Entry& newest = items_.back();
    const Owner owner = newest.owner;
    Holding& holding = owners_.at(owner);
    // An owner's entries are in the order of the whole buffer: the newest is its own newest.
    holding.entries.pop_back();
    // Measured before the text is moved out below.
    const std::size_t freed = held_cost(newest.text);
    charge_locked(owner, holding.bytes, holding.bytes - freed);
    holding.bytes -= freed;
    bytes_ -= freed;
    if (holding.entries.empty()) {
        owners_.erase(owner);
    }
    std::string text = std::move(newest.text);
    items_.pop_back();
    return text;
}

std::size_t NewestFirstBuffer::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t NewestFirstBuffer::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t NewestFirstBuffer::take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
}
