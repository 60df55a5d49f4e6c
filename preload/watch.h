// Stuck-call detection. An intercepted blocking call marks its start and end in a slot of its
// own thread (a few plain stores, no lock, no system call); a watchdog thread looks at all slots
// once a second and reports a call that stays in progress for the whole deadlock interval. A
// thread that polls without success (MPI_Test, MPI_Iprobe, ...) is watched the same way.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel {

// A pending request of a wait on several: its communicator (raw handle) and peer.
// Left without member initializers: the wait family builds an array of these on every call.
struct WaitTarget {
    std::uintptr_t comm;
    int peer;
};
// A wait on more requests than this names the first ones only.
inline constexpr std::size_t MAX_PENDING_TARGETS = 16;

// What a call waits on, as the caller hands it in.
struct CallTarget {
    const char* call = nullptr;
    std::uintptr_t comm = 0;  // 0: the call names no communicator
    int peer = 0;
    int tag = 0;
    const char* request_call = nullptr;   // the call that made the awaited request, if any
    std::span<const WaitTarget> pending;  // a wait on several requests: all pending ones
    // A blocking collective: its number in the communicator's sequence of collectives (0: not
    // a collective, or not counted), its fingerprint, and the parts of it a record shows.
    std::uint64_t coll_seq = 0;
    std::uint64_t coll_fp = 0;
    const char* coll_op = nullptr;  // the reduction operation's name
    std::int64_t coll_bytes = -1;   // the size that all members must agree on; -1: none
};

// What a call waits on, as the watchdog reads it back. The communicator is kept as its raw MPI
// handle; the watchdog resolves it only when it reports.
struct CallSnapshot {
    const char* call = nullptr;
    std::uintptr_t comm = 0;  // 0: the call names no communicator
    int peer = 0;
    int tag = 0;
    const char* request_call = nullptr;
    bool polling = false;  // a run of unsuccessful polls, not one blocking call
    std::size_t pending_count = 0;
    std::array<WaitTarget, MAX_PENDING_TARGETS> pending{};
    std::uint64_t overflow = 0;  // requests of the thread that were never tracked
    std::uint64_t coll_seq = 0;
    std::uint64_t coll_fp = 0;
    const char* coll_op = nullptr;
    std::int64_t coll_bytes = -1;
};

// One thread's current call, written only by that thread. It holds either a blocking call in
// progress or a polling run: unsuccessful polls (MPI_Test, MPI_Iprobe, ...) of the same thing one
// after another, which together wait like one blocking call.
class Slot {
  public:
    // Returns false for a call made while another watched call of this thread is in progress
    // (an MPI library calling its own interface); that one is not tracked. A polling run ends
    // here: the thread has moved on to something else.
    //
    // A plain blocking call (point to point, a communicator's constructor): four fields, nothing
    // of waits or collectives, which every call would otherwise pay for.
    bool begin(const char* call, std::uintptr_t comm, int peer, int tag) noexcept {
        if (polling_) {
            end_polling();
        }
        const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
        if ((seq & 1U) != 0) {
            return false;
        }
        store_call(call, comm, peer, tag);
        seq_.store(seq + 1, std::memory_order_release);
        return true;
    }
    // A call described in full: a wait (the awaited requests), a collective (its place in the
    // communicator's sequence), or both parts empty.
    [[gnu::always_inline]] bool begin(const CallTarget& target) noexcept {
        if (polling_) {
            end_polling();
        }
        return start(target, false);
    }
    void end() noexcept {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // An unsuccessful poll of what `signature` identifies. The same signature as the poll before
    // continues the run (one relaxed counter store); another one starts a new run, described by
    // `describe()` (a CallTarget), only then evaluated. Inside a blocking call nothing is kept.
    // The continued run is inlined into the wrapper; the start of a run, which describes the
    // call, is not (inlined whole, it made the wrapper call it for every poll).
    template <typename Describe>
    [[gnu::always_inline]] void poll_failed(std::uint64_t signature, Describe&& describe) noexcept {
        if (polling_ && signature == poll_signature_) {
            polls_.store(polls_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            return;
        }
        start_polling(signature, describe);
    }
    // A poll that found what it looked for (or found nothing left to look for).
    void poll_succeeded() noexcept {
        if (polling_) {
            end_polling();
        }
    }
    bool polling() const noexcept { return polling_; }

    // Requests this thread could not track, for the records.
    void set_overflow(std::uint64_t count) noexcept {
        overflow_.store(count, std::memory_order_relaxed);
    }

    // The call in progress and its sequence number (odd), or false when the slot is idle or
    // changed while being read.
    bool read(std::uint64_t& seq, CallSnapshot& out) const noexcept;
    // Unsuccessful polls so far; the watchdog tells a thread that still polls from one that
    // polled once and went on to other work.
    std::uint64_t polls() const noexcept { return polls_.load(std::memory_order_relaxed); }

  private:
    friend class SlotList;

    template <typename Describe>
    [[gnu::noinline]] void start_polling(std::uint64_t signature, Describe& describe) noexcept {
        if (polling_) {
            end_polling();
        } else if ((seq_.load(std::memory_order_relaxed) & 1U) != 0) {
            return;
        }
        if (start(describe(), true)) {
            polling_ = true;
            poll_signature_ = signature;
            polls_.store(polls_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }

    [[gnu::always_inline]] bool start(const CallTarget& target, bool polling) noexcept {
        const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
        if ((seq & 1U) != 0) {
            return false;
        }
        store_call(target.call, target.comm, target.peer, target.tag);
        // Each group of fields is written only by a call that has it and marked with the call's
        // sequence number; the watchdog takes a group whose mark is not the call's as empty.
        if (polling || target.request_call != nullptr || !target.pending.empty()) {
            request_call_.store(target.request_call, std::memory_order_release);
            polling_flag_.store(polling, std::memory_order_release);
            const std::size_t count = std::min(target.pending.size(), MAX_PENDING_TARGETS);
            for (std::size_t i = 0; i < count; ++i) {
                pending_comm_[i].store(target.pending[i].comm, std::memory_order_release);
                pending_peer_[i].store(target.pending[i].peer, std::memory_order_release);
            }
            pending_count_.store(count, std::memory_order_release);
            wait_mark_.store(seq + 1, std::memory_order_release);
        }
        if (target.coll_seq != 0) {
            coll_seq_.store(target.coll_seq, std::memory_order_release);
            coll_fp_.store(target.coll_fp, std::memory_order_release);
            coll_op_.store(target.coll_op, std::memory_order_release);
            coll_bytes_.store(target.coll_bytes, std::memory_order_release);
            coll_mark_.store(seq + 1, std::memory_order_release);
        }
        seq_.store(seq + 1, std::memory_order_release);
        return true;
    }
    // Release stores: a watchdog that reads one of these values also sees the end of the
    // previous call, so it never mixes two calls (plain moves on x86).
    void store_call(const char* call, std::uintptr_t comm, int peer, int tag) noexcept {
        call_.store(call, std::memory_order_release);
        comm_.store(comm, std::memory_order_release);
        peer_.store(peer, std::memory_order_release);
        tag_.store(tag, std::memory_order_release);
    }
    void end_polling() noexcept {
        polling_ = false;
        end();
    }

    std::atomic<std::uint64_t> seq_{0};  // odd while a call is in progress
    std::atomic<const char*> call_{nullptr};
    std::atomic<std::uintptr_t> comm_{0};
    std::atomic<int> peer_{0};
    std::atomic<int> tag_{0};
    std::atomic<const char*> request_call_{nullptr};
    std::atomic<bool> polling_flag_{false};
    std::atomic<std::size_t> pending_count_{0};
    std::atomic<std::uint64_t> wait_mark_{0};  // the call (seq_) whose wait fields these are
    std::array<std::atomic<std::uintptr_t>, MAX_PENDING_TARGETS> pending_comm_{};
    std::array<std::atomic<int>, MAX_PENDING_TARGETS> pending_peer_{};
    std::atomic<std::uint64_t> coll_seq_{0};
    std::atomic<std::uint64_t> coll_fp_{0};
    std::atomic<const char*> coll_op_{nullptr};
    std::atomic<std::int64_t> coll_bytes_{-1};
    std::atomic<std::uint64_t> coll_mark_{0};  // the call (seq_) whose collective fields these are
    std::atomic<std::uint64_t> polls_{0};
    std::atomic<std::uint64_t> overflow_{0};
    // The owner thread's own state, never read by the watchdog.
    bool polling_ = false;
    std::uint64_t poll_signature_ = 0;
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

// A reported call that has since returned (or a reported polling run that stopped): the call as
// it was reported, and the seconds it waited in all.
using EndedCall = StuckCall;

// The watchdog's memory of what it saw. tick() is called about once a second; a call seen in
// progress at one tick and still the same call after `interval_seconds` more ticks is reported
// once. Counting ticks instead of reading a clock keeps time that the process spent stopped (in
// a debugger, for one) from counting as waiting. A polling run counts only while the thread
// keeps polling: one that has not polled for `interval_seconds` ticks starts counting anew.
//
// A reported call that is gone at a later tick has ended: take_ended() hands it over once, so
// that the record of its end follows the record of its wait.
class Watchdog {
  public:
    Watchdog(const SlotList& slots, std::uint64_t interval_seconds)
        : slots_(slots), interval_(interval_seconds) {}
    std::vector<StuckCall> tick();
    // Looks for reported calls that have ended without counting a second (the library stops).
    void sweep();
    // The reported calls seen ended since the last take, in the order they were seen.
    std::vector<EndedCall> take_ended() { return std::exchange(ended_, {}); }

  private:
    struct Seen {
        std::uint64_t seq = 0;
        std::uint64_t ticks = 0;
        bool reported = false;
        std::uint64_t polls = 0;       // a polling run: the poll count at the last tick
        std::uint64_t idle_ticks = 0;  // ticks since the count last grew
        CallSnapshot call;             // the call as reported, kept for the record of its end
    };
    void end_reported(Seen& seen) {
        if (seen.reported) {
            seen.reported = false;
            ended_.push_back(EndedCall{seen.call, seen.ticks});
        }
    }
    const SlotList& slots_;
    std::uint64_t interval_;
    std::unordered_map<const Slot*, Seen> seen_;
    std::vector<EndedCall> ended_;
};

}  // namespace ostrel
