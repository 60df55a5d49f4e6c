/*
 * Moves records from the in-memory buffers to the back end, one batch per cycle. Group and
 * deadlock traces are rewritten as JSON text while they leave their buffers, then posted once,
 * whatever the outcome. Rank entries take a longer path: the status buffer is emptied into the
 * pending queue, a batch of ids is chosen from it, and entries leave the queue only after the back
 * end has answered for them. The ids of a batch are therefore valid only while nothing else
 * changes the queue between choosing and posting.
 */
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

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs of a trace in the order of their keys' first occurrence, each with its last value;
// views into `trace`. A hash index keeps this linear in the number of pieces.
Pairs trace_pairs(std::string_view trace) {
    // For "a:1;b:2;x;a:3" the result is a with 3, then b with 2: "x" has no colon and is skipped,
    // and the second a overwrites the value at position 0.
    Pairs pairs;
    std::unordered_map<std::string_view, std::size_t> index;
    const std::string_view text = trim_unicode_whitespace(trace);
    std::size_t begin = 0;
    // Runs at least once, so empty text gives one empty piece, which has no colon and adds
    // nothing. A trailing semicolon ends the same way, with begin equal to the text's size, which
    // substr still accepts.
    for (;;) {
        const std::size_t semicolon = text.find(';', begin);
        const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
        // Only the ends of a piece are trimmed: "a : 1" gives the key "a " and the value " 1",
        // spaces kept.
        const std::string_view piece = trim_unicode_whitespace(text.substr(begin, end - begin));
        const std::size_t colon = piece.find(':');
        // A second colon rules the piece out, so a value that itself contains one, as in
        // "t:10:30", is skipped whole and not cut.
        if (colon != std::string_view::npos &&
            piece.find(':', colon + 1) == std::string_view::npos) {
            const std::string_view key = piece.substr(0, colon);
            const std::string_view value = piece.substr(colon + 1);
            // The lookup comes before the limit check, so that a full list still takes new values
            // for keys it holds.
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

// Asked before an item is taken, when its size is not yet known; this is why the text may pass
// BATCH_BYTES by one item.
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
        // The views are copied into owned strings here, so the result does not depend on the
        // trace's memory.
        members.emplace_back(std::string(key), std::string(value));
    }
    return result;
}

// Writes the spacing of ", " and ": " between members, so "a:1;b:2" becomes {"a": "1", "b": "2"}.
// Values stay strings even when they look like numbers. The views from trace_pairs are used up
// before returning, so a caller may pass a temporary.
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

void report_group_info(TracePool& buffer, MorvaneClient& client) noexcept {
    try {
        // Reading the count also resets it, so each drop is reported in one cycle only.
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

namespace {

// Posts ids[first, last) and, when refused, its halves; false once a post has failed.
bool post_span(PendingRankInfo& pending, const std::string& task_name,
               const std::vector<std::uint64_t>& ids, std::size_t first, std::size_t last,
               MorvaneClient& client, RankInfoPosted& posted) {
    // The half-open range keeps the batch's newest-first order, so the first half of a split holds
    // the newer entries.
    const std::vector<std::uint64_t> span(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                          ids.begin() + static_cast<std::ptrdiff_t>(last));
    // The ids must still be pending, since texts() throws for an unknown one. That holds here
    // because a span removes only its own ids, and the two halves of a split do not overlap.
    std::vector<std::string> texts = pending.texts(span);
    ++posted.posts;
    switch (client.post_rank_info_batch(task_name, texts)) {
        case PostOutcome::delivered:
            pending.remove(span);
            posted.delivered += span.size();
            return true;
        case PostOutcome::refused:
            // A single entry cannot be split further. Removing it keeps it from being refused
            // again each cycle, and returning true lets the remaining spans go on.
            if (span.size() == 1) {
                pending.remove(span);
                ++posted.refused;
                return true;
            }
            {
                // The back end will refuse this body again (too large, or an entry it cannot
                // take): smaller bodies find what it takes.
                const std::size_t middle = first + (last - first) / 2;
                // The && stops at the first failed post, so the second half is not sent once the
                // first has failed, and its entries stay pending.
                return post_span(pending, task_name, ids, first, middle, client, posted) &&
                       post_span(pending, task_name, ids, middle, last, client, posted);
            }
        case PostOutcome::failed:
            break;
    }
    return false;
}

}  // namespace

RankInfoPosted post_rank_info(PendingRankInfo& pending, const PendingRankInfo::Batch& batch,
                              MorvaneClient& client) {
    RankInfoPosted posted;
    if (!batch.ids.empty() &&
        !post_span(pending, batch.task_name, batch.ids, 0, batch.ids.size(), client, posted)) {
        // Worked out by subtraction, so it covers both the failed span and those never tried: of
        // 10 entries with 5 delivered and 1 refused, 4 wait. Without a failure it stays 0.
        posted.waiting = batch.ids.size() - posted.delivered - posted.refused;
    }
    return posted;
}

void report_status_once(NewestFirstBuffer& status_buffer, PendingRankInfo& pending,
                        MorvaneClient& client) noexcept {
    try {
        warn_dropped(status_buffer.take_dropped(), "status messages");
        const PendingRankInfo::Taken taken = pending.take_all(status_buffer);
        if (taken.skipped > 0) {
            LOG_WARNING("Skipped {} status messages that are not JSON objects; the first: {}",
                        taken.skipped, taken.first_skipped);
        }
        // Read after take_all(), because adding entries is what pushes the oldest out; the count
        // then includes this cycle's drops.
        if (const std::size_t dropped = pending.take_dropped(); dropped > 0) {
            LOG_WARNING("Dropped the {} oldest rank entries waiting for the back end: no room",
                        dropped);
        }
        // Runs even when the status buffer was empty, which is how entries left by an earlier
        // failure are tried again. One batch carries one task name, so entries of another task
        // wait for a later cycle.
        const RankInfoPosted posted =
            post_rank_info(pending, pending.next_batch(BATCH_LIMIT, BATCH_BYTES), client);
        // Checked apart from waiting, as one batch can have both: some entries refused alone
        // before a later post failed.
        if (posted.refused > 0) {
            LOG_WARNING(
                "Dropped {} rank entries that the back end refused, each alone in its post (a "
                "4xx answer)",
                posted.refused);
        }
        if (posted.waiting > 0) {
            // The ranks run on, and a user can reach them only through these reports: they are
            // tried again next cycle, each rank's newest entry alone.
            LOG_WARNING("Failed to post the rank info of {} entries; they are tried again",
                        posted.waiting);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to report rank info: {}", e.what());
    }
}

}  // namespace report
