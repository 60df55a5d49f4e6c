// Where a message received by the node's socket server goes: a message that contains
// "operation" is split into group traces for the trace pool, one that contains "deadlock" into
// deadlock records, anything else is one status message kept whole.
#pragma once

#include <string_view>

class TracePool;
class NewestFirstBuffer;

struct MessageBuffers {
    TracePool& traces;
    NewestFirstBuffer& status;
    NewestFirstBuffer& deadlock;
};

// text: one received message, not empty, ASCII white space already trimmed.
void sort_message(std::string_view text, const MessageBuffers& buffers);

// Split a group message into traces / a deadlock message into records and append them.
void handle_group_msg(std::string_view text, TracePool& buffer);
void handle_deadlock_msg(std::string_view text, NewestFirstBuffer& deadlock_buffer);
