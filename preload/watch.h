// Stuck-call detection. An intercepted blocking call marks its start and end in a slot of its
// own thread (a few plain stores, no lock, no system call); a watchdog thread looks at all slots
// once a second and reports a call that stays in progress for the whole deadlock interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ostrel {

// What a call waits on, as the watchdog reads it back. The communicator is kept as its raw MPI
// handle; the watchdog resolves it only when it reports.
struct CallSnapshot {
    const char* call = nullptr;
    std::uintptr_t comm = 0;  // 0: the call names no communicator
    int peer = 0;
    int tag = 0;
};

class Slot {
  public:
    // Returns false for a call made while another watched call of this thread is in progress
    // (an MPI library calling its own interface); that one is not tracked.
    bool begin(const char* call, std::uintptr_t comm, int peer, int tag) noexcept {
        const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
        if ((seq & 1U) != 0) {
            return false;
        }
        // Release stores: a watchdog that reads one of these values also sees the end of the
        // previous call, so it never mixes two calls (plain moves on x86).
        call_.store(call, std::memory_order_release);
        comm_.store(comm, std::memory_order_release);
        peer_.store(peer, std::memory_order_release);
        tag_.store(tag, std::memory_order_release);
        seq_.store(seq + 1, std::memory_order_release);
        return true;
    }
    void end() noexcept {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // The call in progress and its sequence number (odd), or false when the slot is idle or
    // changed while being read.
    bool read(std::uint64_t& seq, CallSnapshot& out) const noexcept;

  private:
    friend class SlotList;
    std::atomic<std::uint64_t> seq_{0};  // odd while a call is in progress
    std::atomic<const char*> call_{nullptr};
    std::atomic<std::uintptr_t> comm_{0};
    std::atomic<int> peer_{0};
    std::atomic<int> tag_{0};
    std::atomic<bool> taken_{false};
    Slot* next_ = nullptr;
};

// All slots ever made; a slot is never freed, only handed to the next thread after its owner
// ended, so the watchdog can walk the list without a lock.
class SlotList {
  public:
    SlotList() = default;
    ~SlotList();
    SlotList(const SlotList&) = delete;
    SlotList& operator=(const SlotList&) = delete;

    Slot* acquire();
    static void release(Slot* slot) noexcept;

    template <typename F>
    void for_each(F&& f) const {
        for (Slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next_) {
            f(*s);
        }
    }

  private:
    std::atomic<Slot*> head_{nullptr};
};

struct StuckCall {
    CallSnapshot call;
    std::uint64_t waited_seconds = 0;
};

// The watchdog's memory of what it saw. tick() is called about once a second; a call seen in
// progress at one tick and still the same call after `interval_seconds` more ticks is reported
// once. Counting ticks instead of reading a clock keeps time that the process spent stopped (in
// a debugger, for one) from counting as waiting.
class Watchdog {
  public:
    Watchdog(const SlotList& slots, std::uint64_t interval_seconds)
        : slots_(slots), interval_(interval_seconds) {}
    std::vector<StuckCall> tick();

  private:
    struct Seen {
        std::uint64_t seq = 0;
        std::uint64_t ticks = 0;
        bool reported = false;
    };
    const SlotList& slots_;
    std::uint64_t interval_;
    std::unordered_map<const Slot*, Seen> seen_;
};

}  // namespace ostrel
