// The rank entries on their way from the status buffer to the back end, kept across the status
// loop's cycles until a post has delivered them.
//
// The back end keeps the last report it receives of a rank, so the queue keeps only the newest
// entry of each rank: a newer one replaces an older one still waiting, and since a rank has one
// entry here at most, no older entry of a rank can follow a newer one to the back end, however
// long an outage lasts. The queue is bounded by bytes; when full, the oldest entries give way
// (counted).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class NewestFirstBuffer;

class PendingRankInfo {
  public:
    // A node of thousands of ranks, each entry a few hundred bytes, fits many times over.
    static constexpr std::size_t DEFAULT_MAX_BYTES = std::size_t{4} << 20;

    explicit PendingRankInfo(std::size_t max_bytes = DEFAULT_MAX_BYTES);

    // What one call of take_all() found.
    struct Taken {
        std::size_t messages = 0;
        std::size_t entries = 0;
        std::size_t skipped = 0;    // messages that are not a JSON object (or beyond limits)
        std::string first_skipped;  // the first of them, for the log
    };
    // Empties the status buffer (newest message first) into the queue. Every message is taken:
    // one left behind would be older than the entries of its rank taken now.
    Taken take_all(NewestFirstBuffer& status_buffer);

    // The next batch: the newest entries that share the task name of the newest one, newest
    // first, at most `limit` entries and, beyond the first, `max_bytes` of text.
    struct Batch {
        std::string task_name;  // JSON text
        std::vector<std::uint64_t> ids;
    };
    Batch next_batch(std::size_t limit, std::size_t max_bytes) const;
    // The entries' JSON text, in the order of ids.
    std::vector<std::string> texts(const std::vector<std::uint64_t>& ids) const;
    // Removes the entries (delivered, or refused for good).
    void remove(const std::vector<std::uint64_t>& ids);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    // Entries dropped for room since the last call.
    std::size_t take_dropped();

  private:
    struct Entry {
        std::string key;  // the rank it reports
        std::string task_name;
        std::string text;
    };
    // Adds an entry older than every entry already added this round and newer than all before.
    void add(std::string key, std::string task_name, std::string text);
    static std::size_t charge(const Entry& entry);

    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    // Ids grow with age reversed within a round of take_all (newest first) and by a whole step
    // from one round to the next, so that ordering by id is ordering by age.
    std::uint64_t round_top_ = 0;
    std::uint64_t in_round_ = 0;
    std::map<std::uint64_t, Entry> entries_;  // oldest first
    std::unordered_map<std::string, std::uint64_t> by_key_;
    std::uint64_t unkeyed_ = 0;
};
