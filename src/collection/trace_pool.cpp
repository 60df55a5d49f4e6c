#include "collection/trace_pool.h"

#include <utility>

TracePool::TracePool(std::size_t max_len) : max_len_(max_len) {}

void TracePool::append(std::string element) {
    // The dropped trace is freed after the lock is released: connection threads append at a
    // high rate and should not wait on each other's deallocations.
    std::string dropped;
    {
        std::lock_guard lock(mutex_);
        if (max_len_ == 0) {
            dropped = std::move(element);
        } else {
            if (pool.size() >= max_len_) {
                dropped = std::move(pool.front());
                pool.pop_front();
            }
            pool.push_back(std::move(element));
        }
    }
}

void TracePool::append_all(std::vector<std::string>& elements) {
    std::vector<std::string> dropped;
    {
        std::lock_guard lock(mutex_);
        for (auto& element : elements) {
            if (max_len_ == 0) {
                dropped.push_back(std::move(element));
                continue;
            }
            if (pool.size() >= max_len_) {
                dropped.push_back(std::move(pool.front()));
                pool.pop_front();
            }
            pool.push_back(std::move(element));
        }
    }
}

std::string TracePool::pop() {
    std::lock_guard lock(mutex_);
    if (pool.empty()) {
        return {};
    }
    std::string front = std::move(pool.front());
    pool.pop_front();
    return front;
}

std::size_t TracePool::size() const {
    std::lock_guard lock(mutex_);
    return pool.size();
}

void NewestFirstBuffer::append(std::string element) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(element));
}

std::string NewestFirstBuffer::remove_newest() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return {};
    }
    std::string newest = std::move(items_.back());
    items_.pop_back();
    return newest;
}

std::size_t NewestFirstBuffer::count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}
