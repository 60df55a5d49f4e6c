// The report loops' cycles: each takes one batch out of its buffer and posts it through the
// back-end client. The loops themselves (a cycle, then a pause, without end) belong to Agent;
// these functions are what one cycle does, usable without an agent.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

class TracePool;
class NewestFirstBuffer;
class MorvaneClient;

namespace report {

// A batch takes a further item only while it holds fewer than this many.
inline constexpr std::size_t BATCH_LIMIT = 256;

// "key:value" pairs separated by ";" into an object of text keys and values. Pieces without
// exactly one colon are skipped; a repeated key keeps its first place and its last value.
nlohmann::ordered_json parse_trace(std::string_view trace);

// Batch building; each removes what it takes from its buffer.
// Up to BATCH_LIMIT parsed traces, oldest first (an array, possibly empty).
nlohmann::ordered_json take_group_batch(TracePool& buffer);
// Up to BATCH_LIMIT parsed records, newest first (an array, possibly empty).
nlohmann::ordered_json take_deadlock_batch(NewestFirstBuffer& deadlock_buffer);
// A rank info batch {"task_name", "rank_info_list"} merged from status messages, newest first,
// each message whole, until the buffer is empty or the list holds BATCH_LIMIT entries or more.
nlohmann::ordered_json take_status_batch(NewestFirstBuffer& status_buffer);

// One cycle each: build the batch and post it when it holds anything; the result is ignored.
// Never throw: a failure is logged and the cycle ends.
void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept;
void report_deadlock_info(NewestFirstBuffer& deadlock_buffer, MorvaneClient& client) noexcept;
void report_status_once(NewestFirstBuffer& status_buffer, MorvaneClient& client) noexcept;

}  // namespace report
