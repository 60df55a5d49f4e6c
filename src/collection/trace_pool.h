// The collection buffers. Every single operation is atomic (one mutex per buffer, held for that
// operation alone); nothing is locked across a batch.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Bounded, oldest out first. Overflow policy: a full pool drops its oldest trace, uncounted.
class TracePool {
  public:
    explicit TracePool(std::size_t max_len);
    void append(std::string element);
    // The same as appending each in turn, under one lock; the elements are moved out.
    void append_all(std::vector<std::string>& elements);
    std::string pop();  // the oldest trace, or empty text when the pool is empty
    std::size_t size() const;
    std::size_t capacity() const { return max_len_; }

  private:
    mutable std::mutex mutex_;
    std::size_t max_len_;
    std::deque<std::string> pool;
};

// Unbounded, newest out first (the status buffer and the deadlock buffer).
class NewestFirstBuffer {
  public:
    void append(std::string element);
    std::string remove_newest();  // empty text when empty; the single remover checks count() first
    std::size_t count() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};
