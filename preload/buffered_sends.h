// The buffered sends of one process that a detach of its buffer still has to wait for, so that a
// detach that hangs names the ranks whose receives never came.
//
// Without the synchronous-send mode the MPI owns the attached buffer and says nothing about which
// buffered message was delivered: the table then keeps the sends made since the buffer was
// attached (or last detached), and those are the ones the record names. In the mode the library
// runs the buffer itself, as an MPI may: each buffered send is packed into the attached buffer and
// sent as a synchronous send, so it stays pending until a receive matches it, as it would with
// larger messages or another MPI, and the table knows which ones still are. Its place in the
// buffer is found here, first fit between the messages still pending.
//
// A fixed table: no allocation per call. The calls that use it are rare (buffered sends and the
// attach and detach of the buffer), and the caller serialises them with a lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ostrel {

struct BufferedSend {
    std::uintptr_t comm = 0;     // raw communicator handle
    int peer = 0;                // rank in the communicator
    const char* call = nullptr;  // MPI_Bsend or MPI_Ibsend
    std::uintptr_t request = 0;  // the library's synchronous send (mode only), 0: none
    std::size_t offset = 0;      // its place in the attached buffer (mode only)
    std::size_t bytes = 0;
};

class BufferedSends {
  public:
    static constexpr std::size_t CAPACITY = 64;
    // Places in the buffer start at multiples of this, so that packed data stays aligned.
    static constexpr std::size_t ALIGNMENT = 16;

    // The buffer that the library runs (mode only): its start and size. Without one, entries
    // carry no place in a buffer.
    void attach(void* base, std::size_t size) noexcept;
    bool attached() const noexcept { return base_ != nullptr; }
    void* base() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }
    // Forgets the buffer and every entry; returns the buffer.
    void* detach() noexcept;

    // A new entry for a message of `bytes`, placed in the attached buffer first fit between the
    // pending messages: the entry's index. None when the buffer or the table is full.
    std::optional<std::size_t> place(std::size_t bytes) noexcept;
    // A buffered send without a place in a buffer (the MPI buffers it). When the table is full
    // the oldest entry makes room and is counted in overflow().
    void note(std::uintptr_t comm, int peer, const char* call) noexcept;
    BufferedSend& at(std::size_t index) noexcept { return entries_[slot(index)]; }
    const BufferedSend& at(std::size_t index) const noexcept { return entries_[slot(index)]; }
    // The entry's message was delivered: its place is free again, and the entries after it move
    // down one index (none for the oldest: the entries are a ring).
    void release(std::size_t index) noexcept;
    // Forgets every entry (the buffer stays attached).
    void clear() noexcept { count_ = 0; }

    // The pending sends, oldest first, at indices 0 to pending() - 1.
    std::size_t pending() const noexcept { return count_; }
    std::uint64_t overflow() const noexcept { return overflow_; }

  private:
    std::optional<std::size_t> free_offset(std::size_t bytes) const noexcept;
    std::size_t slot(std::size_t index) const noexcept { return (head_ + index) % CAPACITY; }

    std::array<BufferedSend, CAPACITY> entries_{};
    std::size_t head_ = 0;  // where the oldest entry is
    std::size_t count_ = 0;
    std::uint64_t overflow_ = 0;
    void* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ostrel
