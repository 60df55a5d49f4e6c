#include "collection/pending_rank_info.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/constant.h"
#include "backend/json_text.h"
#include "collection/peer_json.h"
#include "collection/report.h"
#include "collection/trace_pool.h"
#include "core/log.h"

namespace {

using nlohmann::ordered_json;

// Far more entries than one round ever takes (the status buffer's bound allows a few hundred
// thousand), so the rounds' ids never overlap.
constexpr std::uint64_t ROUND_STEP = std::uint64_t{1} << 32;

// Which rank an entry reports: its "rank", or for an entry without one (an agent that has no
// rank) its "pid". An entry with neither replaces nothing.
std::optional<std::string> rank_key(const ordered_json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    if (const auto rank = entry.find("rank"); rank != entry.end() && !rank->is_null()) {
        return "rank " + to_json_text(*rank);
    }
    if (const auto pid = entry.find("pid"); pid != entry.end() && !pid->is_null()) {
        return "pid " + to_json_text(*pid);
    }
    return std::nullopt;
}

}  // namespace

PendingRankInfo::PendingRankInfo(std::size_t max_bytes) : max_bytes_(max_bytes) {}

std::size_t PendingRankInfo::charge(const Entry& entry) {
    // The key is held twice (the entry and the index), each in a node of its container.
    return 2 * entry.key.size() + entry.task_name.size() + entry.text.size() + 4 * sizeof(Entry);
}

PendingRankInfo::Taken PendingRankInfo::take_all(NewestFirstBuffer& status_buffer) {
    Taken taken;
    round_top_ += ROUND_STEP;
    in_round_ = 0;
    while (status_buffer.count() > 0) {
        std::string message = status_buffer.remove_newest();
        ++taken.messages;
        LOG_DEBUG("body_str is {}", message);
        std::optional<ordered_json> body = peer_json::parse(message, report::STATUS_LIMITS);
        if (!body || !body->is_object()) {
            // Another agent's body is always an object of a few members; anything else is
            // dropped so that one odd peer cannot stop the node's reports.
            if (taken.skipped++ == 0) {
                taken.first_skipped = agent_log::peer_text(message);
            }
            continue;
        }
        const auto name = body->find(constant::TASK_NAME);
        const std::string task_name = to_json_text(name != body->end() ? *name : nullptr);
        const auto list = body->find(constant::RANK_INFO_LIST);
        if (list == body->end() || !list->is_array()) {
            continue;
        }
        for (const auto& entry : *list) {
            std::optional<std::string> key = rank_key(entry);
            std::string full_key =
                task_name + '\n' + (key ? *key : "#" + std::to_string(unkeyed_++));
            add(std::move(full_key), task_name, to_json_text(entry));
            ++taken.entries;
        }
    }
    return taken;
}

void PendingRankInfo::add(std::string key, std::string task_name, std::string text) {
    const std::uint64_t id = round_top_ - in_round_;
    if (const auto found = by_key_.find(key); found != by_key_.end()) {
        if (found->second > round_top_ - ROUND_STEP) {
            return;  // taken this round already, from a newer message
        }
        const auto old = entries_.find(found->second);
        bytes_ -= charge(old->second);
        entries_.erase(old);
        by_key_.erase(found);
    }
    ++in_round_;
    Entry entry{std::move(key), std::move(task_name), std::move(text)};
    const std::size_t cost = charge(entry);
    by_key_.emplace(entry.key, id);
    entries_.emplace(id, std::move(entry));
    bytes_ += cost;
    while (bytes_ > max_bytes_ && !entries_.empty()) {
        const auto oldest = entries_.begin();
        bytes_ -= charge(oldest->second);
        by_key_.erase(oldest->second.key);
        entries_.erase(oldest);
        ++dropped_;
    }
}

PendingRankInfo::Batch PendingRankInfo::next_batch(std::size_t limit, std::size_t max_bytes) const {
    Batch batch;
    if (entries_.empty()) {
        return batch;
    }
    batch.task_name = entries_.rbegin()->second.task_name;
    std::size_t bytes = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (batch.ids.size() >= limit || bytes >= max_bytes) {
            break;
        }
        if (it->second.task_name == batch.task_name) {
            batch.ids.push_back(it->first);
            bytes += it->second.text.size();
        }
    }
    return batch;
}

std::vector<std::string> PendingRankInfo::texts(const std::vector<std::uint64_t>& ids) const {
    std::vector<std::string> result;
    result.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        result.push_back(entries_.at(id).text);
    }
    return result;
}

void PendingRankInfo::remove(const std::vector<std::uint64_t>& ids) {
    for (const std::uint64_t id : ids) {
        const auto found = entries_.find(id);
        if (found != entries_.end()) {
            bytes_ -= charge(found->second);
            by_key_.erase(found->second.key);
            entries_.erase(found);
        }
    }
}

std::size_t PendingRankInfo::take_dropped() {
    return std::exchange(dropped_, 0);
}
