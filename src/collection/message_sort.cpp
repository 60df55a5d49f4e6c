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
    if (!peer_json::is_object(text, report::STATUS_LIMITS)) {
        return MessageKind::not_status;
    }
    buffers.status.append(std::string(text), owner);
    return MessageKind::status;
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
    // out again at once: only the last `capacity` pieces are kept (in a ring), built and put
    // in under one lock. Both vectors live with the connection's thread, so that a message
    // costs no allocation beyond its traces.
    thread_local std::vector<std::string_view> ring;
    thread_local std::vector<std::string> traces;
    ring.clear();
    traces.clear();
    std::size_t count = 0;
    for_each_piece([&](std::string_view piece) {
        if (ring.size() < capacity) {
            ring.push_back(piece);
        } else {
            ring[count % capacity] = piece;
        }
        ++count;
    });
    const std::size_t kept = ring.size();
    for (std::size_t i = count - kept; i < count; ++i) {
        traces.push_back(make_trace(ring[i % capacity]));
    }
    buffer.append_all(traces);
    constexpr std::size_t KEEP_AT_MOST = 4096;
    if (ring.capacity() > KEEP_AT_MOST) {
        ring = {};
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
