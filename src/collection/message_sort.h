// Where a message received by the node's socket server goes: a message that begins with "{"
// (after white space) is one status message kept whole; otherwise a message that contains
// "operation" is split into group traces for the trace pool, one that contains "deadlock" into
// deadlock records. A status message is kept only when it is a JSON object that the status loop
// can read (report::STATUS_LIMITS): anything else would only take the place of real reports in
// the bounded status buffer, so it is dropped on arrival and counted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

class TracePool;
class NewestFirstBuffer;

struct MessageBuffers {
    TracePool& traces;
    NewestFirstBuffer& status;
    NewestFirstBuffer& deadlock;
};

// One chunk as a connection receives it, before it is sorted: ASCII white space trimmed from
// both ends, or check_utf8()'s error when that is not well-formed UTF-8. An ill-formed or empty
// chunk ends the connection, any other is sorted.
Result<std::string_view> check_chunk(std::string_view chunk);

// blank: white space alone (take_chunk only), which ends the connection.
enum class MessageKind { group, deadlock, status, not_status, blank };

// text: one received message, not empty, ASCII white space already trimmed. owner: the
// connection it came from, which owns its entries in the status and deadlock buffers (0: none).
MessageKind sort_message(std::string_view text, const MessageBuffers& buffers,
                         std::uint64_t owner = 0);

// One chunk as a connection takes it: what check_chunk() and then sort_message() give (the
// former's error, blank for white space alone, else the kind sorted), with the bytes of a status
// message read once. The reader that checks a status message on arrival takes only well-formed
// UTF-8 (an ill-formed sequence in a string, or any byte above 0x7F outside one, is not JSON),
// so a status message that it keeps needs no UTF-8 check of its own; every other chunk is
// checked first (so is a status message that holds a NUL byte, where the reader stops), a status
// message that the reader rejects after it.
Result<MessageKind> take_chunk(std::string_view chunk, const MessageBuffers& buffers,
                               std::uint64_t owner = 0);

// Split a group message into traces / a deadlock message into records and append them.
void handle_group_msg(std::string_view text, TracePool& buffer);
void handle_deadlock_msg(std::string_view text, NewestFirstBuffer& deadlock_buffer,
                         std::uint64_t owner = 0);
