#include "buffered_sends.h"

#include <algorithm>

namespace ostrel {

void BufferedSends::attach(void* base, std::size_t size) noexcept {
    base_ = base;
    size_ = size;
    count_ = 0;
}

void* BufferedSends::detach() noexcept {
    void* base = base_;
    base_ = nullptr;
    size_ = 0;
    count_ = 0;
    return base;
}

std::optional<std::size_t> BufferedSends::free_offset(std::size_t bytes) const noexcept {
    // Candidates: the start of the buffer and the aligned end of every pending message; the
    // first that overlaps no pending message and fits in the buffer wins.
    auto fits = [&](std::size_t offset) {
        if (offset > size_ || bytes > size_ - offset) {
            return false;
        }
        for (std::size_t i = 0; i < count_; ++i) {
            const BufferedSend& e = entries_[i];
            if (offset < e.offset + e.bytes && e.offset < offset + bytes) {
                return false;
            }
        }
        return true;
    };
    std::optional<std::size_t> best;
    auto consider = [&](std::size_t offset) {
        if ((!best || offset < *best) && fits(offset)) {
            best = offset;
        }
    };
    consider(0);
    for (std::size_t i = 0; i < count_; ++i) {
        const std::size_t end = entries_[i].offset + entries_[i].bytes;
        consider((end + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
    }
    return best;
}

std::optional<std::size_t> BufferedSends::place(std::size_t bytes) noexcept {
    if (base_ == nullptr || count_ == CAPACITY) {
        return std::nullopt;
    }
    const std::optional<std::size_t> offset = free_offset(bytes);
    if (!offset) {
        return std::nullopt;
    }
    entries_[count_] = BufferedSend{0, 0, nullptr, 0, *offset, bytes};
    return count_++;
}

void BufferedSends::note(std::uintptr_t comm, int peer, const char* call) noexcept {
    if (count_ == CAPACITY) {
        release(0);
        ++overflow_;
    }
    entries_[count_++] = BufferedSend{comm, peer, call, 0, 0, 0};
}

void BufferedSends::release(std::size_t index) noexcept {
    if (index >= count_) {
        return;
    }
    std::move(entries_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
              entries_.begin() + static_cast<std::ptrdiff_t>(count_),
              entries_.begin() + static_cast<std::ptrdiff_t>(index));
    --count_;
}

}  // namespace ostrel
