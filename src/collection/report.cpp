#include "collection/report.h"

#include <exception>
#include <string>

#include "backend/constant.h"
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

}  // namespace

ordered_json parse_trace(std::string_view trace) {
    ordered_json result = ordered_json::object();
    const std::string_view text = trim_unicode_whitespace(trace);
    std::size_t begin = 0;
    for (;;) {
        const std::size_t semicolon = text.find(';', begin);
        const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
        const std::string_view piece = trim_unicode_whitespace(text.substr(begin, end - begin));
        const std::size_t colon = piece.find(':');
        if (colon != std::string_view::npos &&
            piece.find(':', colon + 1) == std::string_view::npos) {
            // operator[] of an ordered object keeps a present key in its place.
            result[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        begin = semicolon + 1;
    }
    return result;
}

ordered_json take_group_batch(TracePool& buffer) {
    ordered_json batch = ordered_json::array();
    while (buffer.size() > 0 && batch.size() < BATCH_LIMIT) {
        batch.push_back(parse_trace(buffer.pop()));
    }
    return batch;
}

ordered_json take_deadlock_batch(NewestFirstBuffer& deadlock_buffer) {
    ordered_json batch = ordered_json::array();
    const bool debug = agent_log::LOGGER()->should_log(spdlog::level::debug);
    while (deadlock_buffer.count() > 0 && batch.size() < BATCH_LIMIT) {
        ordered_json record = parse_trace(deadlock_buffer.remove_newest());
        if (debug) {
            LOG_DEBUG("trace_param is {}",
                      record.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
        }
        batch.push_back(std::move(record));
    }
    return batch;
}

ordered_json take_status_batch(NewestFirstBuffer& status_buffer) {
    ordered_json batch = ordered_json::object();
    batch[constant::TASK_NAME] = "";
    batch[constant::RANK_INFO_LIST] = ordered_json::array();
    ordered_json& task_name = batch[constant::TASK_NAME];
    ordered_json& entries = batch[constant::RANK_INFO_LIST];
    while (status_buffer.count() > 0 && entries.size() < BATCH_LIMIT) {
        const std::string message = status_buffer.remove_newest();
        LOG_DEBUG("body_str is {}", message);
        ordered_json body = ordered_json::parse(message, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) {
            // Another agent's body is always an object; anything else is dropped so that one
            // odd peer cannot stop the node's reports.
            LOG_WARNING("Skipped a status message that is not a JSON object: {}",
                        preview(message, WARNING_PREVIEW_CHARACTERS));
            continue;
        }
        if (is_empty(task_name)) {
            const auto name = body.find(constant::TASK_NAME);
            task_name = name != body.end() ? *name : ordered_json(nullptr);
        }
        const auto list = body.find(constant::RANK_INFO_LIST);
        if (list != body.end() && list->is_array()) {
            for (auto& entry : *list) {
                entries.push_back(std::move(entry));
            }
        }
    }
    return batch;
}

void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept {
    try {
        ordered_json batch = take_group_batch(buffer);
        if (!batch.empty()) {
            client.update_group_info(std::move(batch));
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report group info: {}", e.what());
    }
}

void report_deadlock_info(NewestFirstBuffer& deadlock_buffer, MorvaneClient& client) noexcept {
    try {
        const ordered_json batch = take_deadlock_batch(deadlock_buffer);
        if (!batch.empty()) {
            client.update_deadlock_info(batch);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report deadlock info: {}", e.what());
    }
}

void report_status_once(NewestFirstBuffer& status_buffer, MorvaneClient& client) noexcept {
    try {
        const ordered_json batch = take_status_batch(status_buffer);
        if (!batch[constant::RANK_INFO_LIST].empty()) {
            client.batch_update_rank_info(batch);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report rank info: {}", e.what());
    }
}

}  // namespace report
