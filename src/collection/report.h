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

struct StatusBatch {
    std::string task_name = R"("")";  // JSON text of the batch's "task_name"
    TextBatch entries;                // the rank entries, newest message first
    // The messages that gave the entries, newest first, to be put back when the post fails.
    std::vector<std::string> messages;
};

// Batch building; each removes what it takes from its buffer.
// Up to BATCH_LIMIT traces, oldest first (possibly none).
TextBatch take_group_batch(TracePool& buffer);
// Up to BATCH_LIMIT records, newest first (possibly none).
TextBatch take_deadlock_batch(NewestFirstBuffer& deadlock_buffer);
// The rank entries of status messages, newest first, each message whole, until the buffer is
// empty or the batch holds BATCH_LIMIT entries or more (or BATCH_BYTES of text). A message that
// is not a JSON object, or goes beyond STATUS_LIMITS, is skipped with a warning.
StatusBatch take_status_batch(NewestFirstBuffer& status_buffer);

// One cycle each: build the batch and post it when it holds anything. Group traces and deadlock
// records of a failed post are dropped; the messages of a failed rank info batch go back into
// the status buffer for the next cycle. Drops (for room in a buffer, or by a failed post) are
// logged as one warning per cycle. Never throw: a failure is logged and the cycle ends.
void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept;
void report_deadlock_info(NewestFirstBuffer& deadlock_buffer, MorvaneClient& client) noexcept;
void report_status_once(NewestFirstBuffer& status_buffer, MorvaneClient& client) noexcept;

}  // namespace report
