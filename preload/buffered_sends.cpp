/*
 * Keeps the pending buffered sends in a fixed ring of count_ entries starting at head_, so index 0
 * is the oldest. place() takes a gap in the attached buffer from free_offset() and refuses when
 * there is none, while note() records a send without a place and evicts the oldest entry when the
 * ring is full. attach() and detach() empty the ring but leave the overflow count as it is.
 */
#include "buffered_sends.h"

namespace ostrel {

void BufferedSends::attach(void* base, std::size_t size) noexcept {
    base_ = base;
    size_ = size;
    head_ = 0;
    count_ = 0;
}

void* BufferedSends::detach() noexcept {
    void* base = base_;
    base_ = nullptr;
    size_ = 0;
    head_ = 0;
    count_ = 0;
    return base;
}

std::optional<std::size_t> BufferedSends::free_offset(std::size_t bytes) const noexcept {
    // Candidates: the start of the buffer and the aligned end of every pending message; the
    // first that overlaps no pending message and fits in the buffer wins.
    auto fits = [&](std::size_t offset) {
        // Testing the offset first keeps the unsigned size_ - offset from wrapping.
        if (offset > size_ || bytes > size_ - offset) {
            return false;
        }
        for (std::size_t i = 0; i < count_; ++i) {
            const BufferedSend& e = at(i);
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
        const std::size_t end = at(i).offset + at(i).bytes;
        // Rounds up to a multiple of 16: an end of 20 gives 32, and 32 stays 32.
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
    at(count_) = BufferedSend{0, 0, nullptr, 0, *offset, bytes};
    return count_++;
}

void BufferedSends::note(std::uintptr_t comm, int peer, const char* call) noexcept {
    if (count_ == CAPACITY) {
        release(0);
        ++overflow_;
    }
    // With zero bytes at offset 0 the entry overlaps nothing in free_offset().
    at(count_++) = BufferedSend{comm, peer, call, 0, 0, 0};
}

void BufferedSends::release(std::size_t index) noexcept {
    if (index >= count_) {
        return;
    }
    if (index == 0) {
        head_ = slot(1);
    } else {
        for (std::size_t i = index; i + 1 < count_; ++i) {
            // Later entries shift down, so an index held for one of them must drop by one too.
            at(i) = at(i + 1);
        }
    }
    --count_;
}

}  // namespace ostrel
