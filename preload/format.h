// Text forms of what the preload library sends to the node's collection socket: group traces
// ("operation:NAME;key:value;...") and deadlock records ("deadlock key:value;..."). The receiving
// side splits messages at the words "operation" and "deadlock" and pairs at ";" and ":", so every
// key and value written here is escaped to hold none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectives.h"

namespace ostrel {

// One write on the socket carries one whole trace or record and never more than this.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 65536;
// Larger communicators are traced without their member list.
inline constexpr std::size_t MAX_LISTED_MEMBERS = 1024;
inline constexpr int DEFAULT_DEADLOCK_INTERVAL = 60;

// Keeps printable ASCII other than ";", ":", "%" and the blank; everything else becomes %XX.
// The first letter of every "operation" and "deadlock" is written as %XX as well, which leaves
// no occurrence of either word behind.
std::string escape_text(std::string_view text);

// The id of a communicator, equal on all of its members without talking to them: a hash of the
// members' global ranks in communicator rank order, and the number of communicators with exactly
// these members that were made before it (a dup of the world has the world's members).
std::string make_comm_id(std::span<const int> members, std::uint64_t ordinal);
// The hash part of the id alone, 16 hexadecimal digits.
std::string members_digest(std::span<const int> members);
std::string make_comm_id(std::string_view digest, std::uint64_t ordinal);

// Seconds from DEADLOCK_INTERVAL: a whole positive decimal number, otherwise the default.
int parse_deadlock_interval(const char* text);

// An on/off setting of the environment: on for "1", "yes", "on" and "true" (in any case).
bool parse_switch(const char* text);

// Builds one message pair by pair and keeps it within MAX_MESSAGE_BYTES, minus room for the
// drop count that the sender may append.
class MessageWriter {
  public:
    static MessageWriter group(std::string_view operation);
    static MessageWriter deadlock();

    // Appends an escaped pair; false (and nothing appended) when it would not fit.
    bool add(std::string_view key, std::string_view value);
    bool add(std::string_view key, long long value);
    const std::string& text() const { return text_; }

  private:
    explicit MessageWriter(std::string head, bool first_pair_pending)
        : text_(std::move(head)), first_pair_pending_(first_pair_pending) {}
    std::string text_;
    bool first_pair_pending_;
};

// Room kept free in every message for the ";dropped:N" that the sender appends.
inline constexpr std::size_t DROP_SUFFIX_RESERVE = 32;

// The message with the number of earlier messages that were dropped appended as a pair, when
// there were any; the message unchanged when the pair would not fit.
std::string with_drop_count(std::string_view message, std::uint64_t dropped);

struct CommInfo {
    std::string id;
    int rank = 0;              // this process's rank in the communicator
    int global_rank = 0;       // this process's rank in the world
    std::vector<int> members;  // global ranks in communicator rank order
    // An intercommunicator lists both groups in `members` (the group holding the lower global
    // rank first, so that both sides agree), `rank` being this process's place in that list;
    // the ranks that point-to-point calls name are those of the remote group, kept here.
    std::vector<int> remote_members;
};

std::string comm_create_trace(const CommInfo& comm, std::string_view call);
// The totals of the collective calls on the communicator, when known, ride on the trace as
// "coll_count" and "coll_fp".
std::string comm_free_trace(const CommInfo& comm,
                            const std::optional<CollectiveTotals>& totals = std::nullopt);
// At MPI_Finalize, for a communicator still in use: "operation:coll_totals" with its id, the
// process's ranks and the totals.
std::string collective_totals_trace(const CommInfo& comm, const CollectiveTotals& totals);

// Where a stuck call waits. Peers and tags other than the real ones use these values.
inline constexpr int PEER_ANY = -1;      // any source, or every member of a collective
inline constexpr int PEER_UNKNOWN = -2;  // a wait on requests: not known here
inline constexpr int TAG_ANY = -1;
inline constexpr int TAG_NONE = -2;  // the call has no tag

// The global rank that `peer` (a rank in the communicator, or PEER_ANY) names as text: "any",
// the number, or nothing when the communicator or the rank is not known.
std::optional<std::string> global_peer(const std::optional<CommInfo>& comm, int peer);

struct StuckReport {
    std::string_view call;
    int global_rank = 0;
    std::optional<CommInfo> comm;  // absent: a communicator made outside the watched calls
    int peer = PEER_UNKNOWN;       // rank in the communicator, or PEER_ANY / PEER_UNKNOWN
    int tag = TAG_NONE;
    std::uint64_t waited_seconds = 0;
    std::string_view request_call;  // a wait on a request: the call that made it
    // A wait on several requests: the global peers of all pending ones (global_peer's texts);
    // repeats are written once.
    std::vector<std::string> pending_peers;
    bool polling = false;        // the call is the latest of a run of unsuccessful polls
    std::uint64_t overflow = 0;  // requests of the thread that were not tracked
    bool sync_sends = false;     // standard sends ran as synchronous ones
    // A collective: its number in the communicator's sequence (0: none), its fingerprint, its
    // reduction operation (empty: none) and the size its members must agree on (-1: none).
    std::uint64_t coll_seq = 0;
    std::uint64_t coll_fp = 0;
    std::string_view coll_op;
    std::int64_t coll_bytes = -1;
    // The record of the end of a reported wait: the same pairs, `waited` being the whole wait,
    // and "ended" with it again, which marks the end.
    bool ended = false;
};

std::string deadlock_record(const StuckReport& report);

}  // namespace ostrel
