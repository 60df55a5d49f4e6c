/*
 * Reads the calls that threads publish without locks and turns those that stay in progress too
 * long into reports. An odd sequence number marks a call in progress, and a snapshot counts only
 * if that number is unchanged after the fields were copied. The list pushes new slots at its head
 * and reuses released ones. tick() compares each slot with what it remembered under the slot's
 * address; both it and sweep() queue reported calls that ended for take_ended().
 */
#include "watch.h"

#include <algorithm>
#include <utility>

namespace ostrel {

bool Slot::read(std::uint64_t& seq, CallSnapshot& out) const noexcept {
    const std::uint64_t before = seq_.load(std::memory_order_acquire);
    if ((before & 1U) == 0) {
        return false;
    }
    out.call = call_.load(std::memory_order_acquire);
    out.comm = comm_.load(std::memory_order_acquire);
    out.peer = peer_.load(std::memory_order_acquire);
    out.tag = tag_.load(std::memory_order_acquire);
    // start() marks the group with the odd number its call is about to get, so a mark left by an
    // earlier call differs. After a wait numbered 7, a plain call gets 9 while the mark stays 7,
    // and the old wait fields read as empty.
    if (wait_mark_.load(std::memory_order_acquire) == before) {
        out.request_call = request_call_.load(std::memory_order_acquire);
        out.polling = polling_flag_.load(std::memory_order_acquire);
        out.pending_count =
            std::min(pending_count_.load(std::memory_order_acquire), MAX_PENDING_TARGETS);
        for (std::size_t i = 0; i < out.pending_count; ++i) {
            out.pending[i].comm = pending_comm_[i].load(std::memory_order_acquire);
            out.pending[i].peer = pending_peer_[i].load(std::memory_order_acquire);
        }
    } else {
        out.request_call = nullptr;
        out.polling = false;
        out.pending_count = 0;
    }
    out.overflow = overflow_.load(std::memory_order_relaxed);
    if (coll_mark_.load(std::memory_order_acquire) == before) {
        out.coll_seq = coll_seq_.load(std::memory_order_acquire);
        out.coll_fp = coll_fp_.load(std::memory_order_acquire);
        out.coll_op = coll_op_.load(std::memory_order_acquire);
        out.coll_bytes = coll_bytes_.load(std::memory_order_acquire);
    } else {
        out.coll_seq = 0;
        out.coll_fp = 0;
        out.coll_op = nullptr;
        out.coll_bytes = -1;
    }
    // A field written by a later call would make this read see that call's start or end too.
    if (seq_.load(std::memory_order_relaxed) != before) {
        return false;
    }
    seq = before;
    return true;
}

SlotList::~SlotList() {
    Slot* s = head_.load(std::memory_order_acquire);
    while (s != nullptr) {
        // Moves s on before the delete, since next_ lies in the memory being freed.
        delete std::exchange(s, s->next_);
    }
}

Slot* SlotList::acquire() {
    for (Slot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next_) {
        bool expected = false;
        // The load skips slots in use without a costlier exchange; the exchange decides between
        // threads that want the same slot. Its acquire pairs with the store in release(), so the
        // new owner sees the last owner's non-atomic polling state.
        if (!s->taken_.load(std::memory_order_relaxed) &&
            s->taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return s;
        }
    }
    auto* slot = new Slot;
    // Taken before it is linked, so that no other thread can claim it from the list.
    slot->taken_.store(true, std::memory_order_relaxed);
    Slot* head = head_.load(std::memory_order_relaxed);
    do {
        // A failed exchange loads the current head into head, so the link is set again on each
        // try.
        slot->next_ = head;
    } while (!head_.compare_exchange_weak(head, slot, std::memory_order_release,
                                          std::memory_order_relaxed));
    return slot;
}

void SlotList::release(Slot* slot) noexcept {
    // The next thread that takes the slot starts idle.
    slot->poll_succeeded();
    slot->taken_.store(false, std::memory_order_release);
}

std::vector<StuckCall> Watchdog::tick() {
    std::vector<StuckCall> stuck;
    slots_.for_each([&](const Slot& slot) {
        std::uint64_t seq = 0;
        CallSnapshot call;
        if (!slot.read(seq, call)) {
            // Idle, or changed while read: either way the call seen before has returned.
            if (const auto it = seen_.find(&slot); it != seen_.end()) {
                end_reported(it->second);
                seen_.erase(it);
            }
            return;
        }
        auto [it, first_time] = seen_.try_emplace(&slot);
        Seen& seen = it->second;
        // With an interval of 3, a call first seen at tick 10 starts at 0 and is reported at tick
        // 13.
        if (first_time || seen.seq != seq) {
            end_reported(seen);
            seen = Seen{seq, 0, false, slot.polls(), 0, {}};
            return;
        }
        ++seen.ticks;
        if (call.polling) {
            const std::uint64_t polls = slot.polls();
            if (polls == seen.polls) {
                ++seen.idle_ticks;
            } else {
                // A pause shorter than the interval stays in the count as waiting.
                if (seen.idle_ticks >= interval_) {
                    seen.ticks = 0;  // polling again after a pause: counts from here
                }
                seen.idle_ticks = 0;
            }
            seen.polls = polls;
            if (seen.idle_ticks >= interval_) {
                // Polled once and went on to other work: not waiting in the poll. A reported run
                // ended when the polls stopped.
                if (seen.reported) {
                    // With an interval of 3, a run that counted 5 ticks and then stopped polling
                    // arrives here with 8 ticks, 3 of them idle, so 5 are recorded.
                    seen.ticks -= seen.idle_ticks;
                    end_reported(seen);
                }
                // The entry stays because the slot's number is still odd; zero keeps the paused
                // run from being reported.
                seen.ticks = 0;
                return;
            }
        }
        if (!seen.reported && seen.ticks >= interval_) {
            seen.reported = true;
            // Copied now because the slot may describe another call by the time this one's end is
            // noticed.
            seen.call = call;
            stuck.push_back(StuckCall{call, seen.ticks});
        }
    });
    return stuck;
}

void Watchdog::sweep() {
    slots_.for_each([&](const Slot& slot) {
        const auto it = seen_.find(&slot);
        if (it == seen_.end() || !it->second.reported) {
            return;
        }
        std::uint64_t seq = 0;
        CallSnapshot call;
        // Unreported entries and tick counts stay untouched, so a later tick() goes on as before.
        if (!slot.read(seq, call) || seq != it->second.seq) {
            end_reported(it->second);
            seen_.erase(it);
        }
    });
}

}  // namespace ostrel
