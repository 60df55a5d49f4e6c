#include "collection/message_sort.h"

#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "collection/peer_json.h"
#include "collection/report.h"
#include "collection/trace_pool.h"
#include "collection/word_finder.h"
#include "core/log.h"

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";
constexpr WordFinder OPERATION_FINDER{OPERATION};
constexpr WordFinder DEADLOCK_FINDER{DEADLOCK};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_ascii_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Keeps a status message that the status loop can read as an object.
bool keep_status(std::string_view text, const MessageBuffers& buffers, std::uint64_t owner) {
    if (!peer_json::is_object(text, report::STATUS_LIMITS)) {
        return false;
    }
    buffers.status.append(std::string(text), owner);
    return true;
}

}  // namespace

Result<std::string_view> check_chunk(std::string_view chunk) {
    const std::string_view text = trim_ascii_whitespace(chunk);
    if (auto checked = check_utf8(text); !checked) {
        return checked.error();
    }
    return text;
}

MessageKind sort_message(std::string_view text, const MessageBuffers& buffers,
                         std::uint64_t owner) {
    // A status message is always a JSON object, and no trace or record ever begins with "{":
    // the words may well occur inside one (a task name such as "deadlock_test", a message
    // text), and must not send another rank's report to the traces or the records.
    const bool status_like = trim_unicode_whitespace(text).starts_with('{');
    if (!status_like && OPERATION_FINDER.occurs_in(text)) {
        handle_group_msg(text, buffers.traces);
        return MessageKind::group;
    }
    if (!status_like && DEADLOCK_FINDER.occurs_in(text)) {
        handle_deadlock_msg(text, buffers.deadlock, owner);
        return MessageKind::deadlock;
    }
    return keep_status(text, buffers, owner) ? MessageKind::status : MessageKind::not_status;
}

Result<MessageKind> take_chunk(std::string_view chunk, const MessageBuffers& buffers,
                               std::uint64_t owner) {
    const std::string_view text = trim_ascii_whitespace(chunk);
    // A status message: the JSON reader's pass is the UTF-8 check of a message it keeps. The
    // reader takes a NUL byte for the end of its input and reads no further, so a message that
    // holds one is checked in full first.
    const bool read_first = text.starts_with('{') && text.find('\0') == std::string_view::npos;
    if (read_first && keep_status(text, buffers, owner)) {
        return MessageKind::status;
    }
    if (auto checked = check_utf8(text); !checked) {
        return checked.error();
    }
    if (text.empty()) {
        return MessageKind::blank;
    }
    if (read_first) {
        return MessageKind::not_status;  // what sort_message() says of it too
    }
    return sort_message(text, buffers, owner);
}

void handle_group_msg(std::string_view text, TracePool& buffer) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    // Calls f(piece) for every non-empty piece between occurrences of the word, in order.
    auto for_each_piece = [&](auto&& f) {
        std::size_t begin = 0;
        for (;;) {
            const std::size_t hit = OPERATION_FINDER.find(trimmed, begin);
            const std::size_t end = hit == std::string_view::npos ? trimmed.size() : hit;
            if (end > begin) {
                f(trimmed.substr(begin, end - begin));
            }
            if (hit == std::string_view::npos) {
                return;
            }
            begin = hit + OPERATION.size();
        }
    };
    auto make_trace = [](std::string_view piece) {
        std::string trace;
        trace.reserve(OPERATION.size() + piece.size());
        trace.append(OPERATION).append(piece);
        return trace;
    };

    if (agent_log::LOGGER()->should_log(spdlog::level::debug)) {
        for_each_piece([&](std::string_view piece) {
            std::string trace = make_trace(piece);
            LOG_DEBUG("Recevied trace: [{}]", trace);
            buffer.append(std::move(trace));
        });
        return;
    }
    const std::size_t capacity = buffer.capacity();
    if (capacity == 0) {
        return;  // every trace would be dropped at once
    }
    // A message holding more traces than the pool can keep would push its own first traces
    // out again at once: only the last `capacity` pieces are kept, found from the message's
    // end (the word cannot overlap itself, so these are the pieces a split from the front
    // ends with), built and put in under one lock. Both vectors live with the connection's
    // thread, so that a message costs no allocation beyond its traces.
    thread_local std::vector<std::string_view> pieces;
    thread_local std::vector<std::string> traces;
    pieces.clear();
    traces.clear();
    std::size_t end = trimmed.size();
    while (pieces.size() < capacity) {
        const std::size_t hit = OPERATION_FINDER.rfind(trimmed, end);
        const std::size_t begin = hit == std::string_view::npos ? 0 : hit + OPERATION.size();
        if (end > begin) {
            pieces.push_back(trimmed.substr(begin, end - begin));
        }
        if (hit == std::string_view::npos) {
            break;
        }
        end = hit;
    }
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        traces.push_back(make_trace(*piece));
    }
    buffer.append_all(traces);
    constexpr std::size_t KEEP_AT_MOST = 4096;
    if (pieces.capacity() > KEEP_AT_MOST) {
        pieces = {};
        traces = {};
    }
}

void handle_deadlock_msg(std::string_view text, NewestFirstBuffer& deadlock_buffer,
                         std::uint64_t owner) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    std::size_t begin = 0;
    for (;;) {
        const std::size_t hit = DEADLOCK_FINDER.find(trimmed, begin);
        const std::size_t end = hit == std::string_view::npos ? trimmed.size() : hit;
        const std::string_view piece = trimmed.substr(begin, end - begin);
        LOG_DEBUG("deadlock_info data: {}", piece);
        if (!piece.empty()) {
            deadlock_buffer.append(std::string(piece), owner);
        }
        if (hit == std::string_view::npos) {
            break;
        }
        begin = hit + DEADLOCK.size();
    }
}
