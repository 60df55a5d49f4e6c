// The report loops' cycles: each takes one batch out of its buffer and posts it through the
// back-end client. The loops themselves (a cycle, then a pause, without end) belong to Agent;
// these functions are what one cycle does, usable without an agent.
//
// Everything here reads peer text, so every step is linear in it and bounded: a trace keeps at
// most MAX_TRACE_KEYS keys, a status message is read within STATUS_LIMITS, and a batch is text
// (each item written out as it leaves its buffer) bounded by BATCH_LIMIT items and BATCH_BYTES.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection/peer_json.h"
#include "collection/pending_rank_info.h"

class TracePool;
class NewestFirstBuffer;
class MorvaneClient;

namespace report {

// A batch takes a further item only while it holds fewer than this many.
inline constexpr std::size_t BATCH_LIMIT = 256;
// ... and while its items' text is shorter than this. One item may take it past the bound
// (an item is always taken whole), so a batch's text stays under BATCH_BYTES plus one item.
inline constexpr std::size_t BATCH_BYTES = std::size_t{4} << 20;
// Distinct keys kept of one trace; a real trace has about ten. Pieces that would add a further
// key are skipped (keys already present still take new values).
inline constexpr std::size_t MAX_TRACE_KEYS = 1024;
// A status message is one agent's rank info body: two keys and a few per rank entry, nested
// three deep. The limits leave room for a message of thousands of entries; a message beyond
// them is skipped like one that is not JSON.
inline constexpr peer_json::Limits STATUS_LIMITS{
    .max_depth = 64, .max_keys = 16384, .max_values = 65536};

// "key:value" pairs separated by ";" into an object of text keys and values. Pieces without
// exactly one colon are skipped; a repeated key keeps its first place and its last value.
nlohmann::ordered_json parse_trace(std::string_view trace);
// The JSON text of parse_trace(trace), written without building the object.
std::string trace_text(std::string_view trace);

// Items already written as JSON text, in the order they are posted.
struct TextBatch {
    std::vector<std::string> items;
    std::size_t bytes = 0;  // of the items' text
};

// Batch building; each removes what it takes from its buffer.
// Up to BATCH_LIMIT traces, oldest first (possibly none).
TextBatch take_group_batch(TracePool& buffer);
// Up to BATCH_LIMIT records, newest first (possibly none).
TextBatch take_deadlock_batch(NewestFirstBuffer& deadlock_buffer);

// One cycle each: build the batch and post it when it holds anything. Group traces and deadlock
// records of a failed post are dropped. Every warning of a cycle (drops for room in a buffer or
// by a failed post, skipped messages) is one line with its count. Never throw: a failure is
// logged and the cycle ends.
void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept;
void report_deadlock_info(NewestFirstBuffer& deadlock_buffer, MorvaneClient& client) noexcept;
// The status loop's cycle: the whole status buffer goes into pending (the newest entry of each
// rank; a message that is not a JSON object, or goes beyond STATUS_LIMITS, is skipped), then
// one batch of pending's newest entries is posted (see post_rank_info). Entries stay pending
// until delivered, or refused alone.
void report_status_once(NewestFirstBuffer& status_buffer, PendingRankInfo& pending,
                        MorvaneClient& client) noexcept;

// What became of the entries of one batch.
struct RankInfoPosted {
    std::size_t delivered = 0;
    std::size_t refused = 0;  // refused alone, and dropped
    std::size_t waiting = 0;  // left pending after a failure that may pass later
    std::size_t posts = 0;
};
// Posts the batch. A refused post is split in halves, each posted in turn, down to single
// entries; an entry refused alone is removed. A failed post ends the cycle: what it carried and
// what was not yet posted stay pending for the next cycle.
RankInfoPosted post_rank_info(PendingRankInfo& pending, const PendingRankInfo::Batch& batch,
                              MorvaneClient& client);

}  // namespace report
