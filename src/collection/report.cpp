#include "collection/report.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "backend/constant.h"
#include "backend/json_text.h"
#include "backend/morvane_client.h"
#include "base/utf8.h"
#include "collection/trace_pool.h"
#include "core/log.h"

namespace report {
namespace {

using nlohmann::ordered_json;

// How much of an unreadable status message goes into the warning.
constexpr std::size_t WARNING_PREVIEW_CHARACTERS = 200;

// "Empty" as a task name: null, "", 0, false, [] or {}.
bool is_empty(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null:
            return true;
        case ordered_json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case ordered_json::value_t::boolean:
            return !value.get<bool>();
        case ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() == 0;
        case ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() == 0;
        case ordered_json::value_t::number_float:
            return value.get<double>() == 0.0;
        case ordered_json::value_t::array:
        case ordered_json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

// The first `characters` UTF-8 characters of text (continuation bytes do not start one).
std::string_view preview(std::string_view text, std::size_t characters) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == characters) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs of a trace in the order of their keys' first occurrence, each with its last value;
// views into `trace`. A hash index keeps this linear in the number of pieces.
Pairs trace_pairs(std::string_view trace) {
    Pairs pairs;
    std::unordered_map<std::string_view, std::size_t> index;
    const std::string_view text = trim_unicode_whitespace(trace);
    std::size_t begin = 0;
    for (;;) {
        const std::size_t semicolon = text.find(';', begin);
        const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
        const std::string_view piece = trim_unicode_whitespace(text.substr(begin, end - begin));
        const std::size_t colon = piece.find(':');
        if (colon != std::string_view::npos &&
            piece.find(':', colon + 1) == std::string_view::npos) {
            const std::string_view key = piece.substr(0, colon);
            const std::string_view value = piece.substr(colon + 1);
            if (const auto found = index.find(key); found != index.end()) {
                pairs[found->second].second = value;
            } else if (pairs.size() < MAX_TRACE_KEYS) {
                index.emplace(key, pairs.size());
                pairs.emplace_back(key, value);
            }
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        begin = semicolon + 1;
    }
    return pairs;
}

void add_item(TextBatch& batch, std::string item) {
    batch.bytes += item.size();
    batch.items.push_back(std::move(item));
}

bool has_room(const TextBatch& batch) {
    return batch.items.size() < BATCH_LIMIT && batch.bytes < BATCH_BYTES;
}

void warn_dropped(std::size_t dropped, const char* what) {
    if (dropped > 0) {
        LOG_WARNING("Dropped the {} oldest {}: the buffer is full", dropped, what);
    }
}

}  // namespace

ordered_json parse_trace(std::string_view trace) {
    ordered_json result = ordered_json::object();
    // The keys are unique already: they go straight into the vector beneath the ordered object,
    // whose own insertion would search them one by one.
    auto& members = static_cast<std::vector<std::pair<const std::string, ordered_json>>&>(
        *result.get_ptr<ordered_json::object_t*>());
    for (const auto& [key, value] : trace_pairs(trace)) {
        members.emplace_back(std::string(key), std::string(value));
    }
    return result;
}

std::string trace_text(std::string_view trace) {
    const Pairs pairs = trace_pairs(trace);
    if (pairs.empty()) {
        return "{}";
    }
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : pairs) {
        if (!first) {
            text += ", ";
        }
        first = false;
        append_json_string(text, key);
        text += ": ";
        append_json_string(text, value);
    }
    text += '}';
    return text;
}

TextBatch take_group_batch(TracePool& buffer) {
    TextBatch batch;
    while (buffer.size() > 0 && has_room(batch)) {
        add_item(batch, trace_text(buffer.pop()));
    }
    return batch;
}

TextBatch take_deadlock_batch(NewestFirstBuffer& deadlock_buffer) {
    TextBatch batch;
    while (deadlock_buffer.count() > 0 && has_room(batch)) {
        std::string record = trace_text(deadlock_buffer.remove_newest());
        LOG_DEBUG("trace_param is {}", record);
        add_item(batch, std::move(record));
    }
    return batch;
}

StatusBatch take_status_batch(NewestFirstBuffer& status_buffer) {
    StatusBatch batch;
    ordered_json task_name = "";
    while (status_buffer.count() > 0 && has_room(batch.entries)) {
        std::string message = status_buffer.remove_newest();
        LOG_DEBUG("body_str is {}", message);
        std::optional<ordered_json> body = peer_json::parse(message, STATUS_LIMITS);
        if (!body || !body->is_object()) {
            // Another agent's body is always an object of a few members; anything else is
            // dropped so that one odd peer cannot stop the node's reports.
            LOG_WARNING("Skipped a status message that is not a JSON object: {}",
                        preview(message, WARNING_PREVIEW_CHARACTERS));
            continue;
        }
        if (is_empty(task_name)) {
            const auto name = body->find(constant::TASK_NAME);
            task_name = name != body->end() ? std::move(*name) : ordered_json(nullptr);
        }
        const auto list = body->find(constant::RANK_INFO_LIST);
        if (list != body->end() && list->is_array() && !list->empty()) {
            for (const auto& entry : *list) {
                add_item(batch.entries, to_json_text(entry));
            }
            batch.messages.push_back(std::move(message));
        }
    }
    batch.task_name = to_json_text(task_name);
    return batch;
}

void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept {
    try {
        warn_dropped(buffer.take_dropped(), "group traces");
        TextBatch batch = take_group_batch(buffer);
        const std::size_t count = batch.items.size();
        if (count > 0 && !client.post_group_batch(batch.items)) {
            LOG_WARNING("Dropped {} group traces: their post failed", count);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report group info: {}", e.what());
    }
}

void report_deadlock_info(NewestFirstBuffer& deadlock_buffer, MorvaneClient& client) noexcept {
    try {
        warn_dropped(deadlock_buffer.take_dropped(), "deadlock records");
        TextBatch batch = take_deadlock_batch(deadlock_buffer);
        const std::size_t count = batch.items.size();
        if (count > 0 && !client.post_deadlock_batch(batch.items)) {
            LOG_WARNING("Dropped {} deadlock records: their post failed", count);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report deadlock info: {}", e.what());
    }
}

void report_status_once(NewestFirstBuffer& status_buffer, MorvaneClient& client) noexcept {
    try {
        warn_dropped(status_buffer.take_dropped(), "status messages");
        StatusBatch batch = take_status_batch(status_buffer);
        const std::size_t count = batch.entries.items.size();
        if (count > 0 && !client.post_rank_info_batch(batch.task_name, batch.entries.items)) {
            // The ranks run on, and a user can reach them only through these reports: they
            // are tried again next cycle, and the back end takes a repeated report as an update.
            LOG_WARNING("Failed to post the rank info of {} entries; it is tried again", count);
            status_buffer.put_back(std::move(batch.messages));
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report rank info: {}", e.what());
    }
}

}  // namespace report
