/*
 * Turns communicator data, collective totals and stuck-call reports into single-line messages, and
 * parses two kinds of setting. The trace and record functions each start a MessageWriter, add
 * pairs in a fixed order and return its text; escaping and the size limit are applied in the
 * writer's add, so callers pass raw values. They ignore add's result, so a pair that does not fit
 * is missing from the message while later, shorter ones may still go in. Nothing here keeps state
 * between calls.
 */
#include "format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::string_view GROUP_WORD = "operation";
constexpr std::string_view DEADLOCK_WORD = "deadlock";

void append_percent(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0F]);
}

// The lower bound excludes the blank and control characters, the upper one DEL and all non-ASCII
// bytes. "%" must be escaped too, or a literal "%3B" in the input would look like an escaped ";".
bool plain(unsigned char c) {
    return c > 0x20 && c < 0x7F && c != ';' && c != ':' && c != '%';
}

template <typename Int>
std::string decimal(Int value) {
    // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run
    // out of room and its error code can be ignored.
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    (void)ec;
    return std::string(buf.data(), end);
}

}  // namespace

// Looks for the two words at each position of the original text, not of the output, and escapes
// just the letter where one starts: "deadlock" becomes "%64eadlock". The match is case-sensitive,
// so "Deadlock" passes unchanged.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i);
        if (!plain(c) || rest.starts_with(GROUP_WORD) || rest.starts_with(DEADLOCK_WORD)) {
            append_percent(out, c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string members_digest(std::span<const int> members) {
    // FNV-1a over the ranks' bytes in a fixed order, so that every member computes the same value.
    std::uint64_t hash = 14695981039346656037ULL;
    // Shifting takes the low byte first whatever the machine's byte order, so hosts of different
    // endianness agree.
    auto mix = [&hash](std::uint32_t word) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (word >> shift) & 0xFFU;
            hash *= 1099511628211ULL;
        }
    };
    mix(static_cast<std::uint32_t>(members.size()));
    for (int member : members) {
        mix(static_cast<std::uint32_t>(member));
    }
    std::array<char, 17> hex{};
    // Filled from the last digit backwards, because the lowest four bits come off first. Leading
    // zeros stay, which keeps the digest at 16 characters.
    for (int i = 15; i >= 0; --i) {
        hex[static_cast<std::size_t>(i)] = "0123456789abcdef"[hash & 0xFU];
        hash >>= 4;
    }
    return std::string(hex.data(), 16);
}

std::string make_comm_id(std::string_view digest, std::uint64_t ordinal) {
    return std::string(digest) + "-" + decimal(ordinal);
}

std::string make_comm_id(std::span<const int> members, std::uint64_t ordinal) {
    return make_comm_id(members_digest(members), ordinal);
}

int parse_deadlock_interval(const char* text) {
    if (text == nullptr || *text == '\0') {
        return DEFAULT_DEADLOCK_INTERVAL;
    }
    const std::size_t len = std::strlen(text);
    int value = 0;
    auto [end, ec] = std::from_chars(text, text + len, value);
    // Requiring the parse to reach the end rejects "60s"; from_chars itself refuses a leading
    // blank or "+", and reports a number too large for int through ec. All of these give the
    // default, as do 0 and negative numbers.
    if (ec != std::errc() || end != text + len || value <= 0) {
        return DEFAULT_DEADLOCK_INTERVAL;
    }
    return value;
}

bool parse_switch(const char* text) {
    if (text == nullptr) {
        return false;
    }
    std::string value(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == "1" || value == "yes" || value == "on" || value == "true";
}

MessageWriter MessageWriter::group(std::string_view operation) {
    // The head already ends in a value, so the first pair needs a ";" before it; after the blank
    // that ends the deadlock head it must not have one.
    return MessageWriter(std::string(GROUP_WORD) + ":" + escape_text(operation), false);
}

MessageWriter MessageWriter::deadlock() {
    return MessageWriter(std::string(DEADLOCK_WORD) + " ", true);
}

bool MessageWriter::add(std::string_view key, std::string_view value) {
    std::string pair = first_pair_pending_ ? std::string() : std::string(";");
    pair += escape_text(key);
    pair += ':';
    pair += escape_text(value);
    // Measured after escaping, which can triple a text's length. The limit is 65536 - 32 = 65504
    // bytes. On refusal the pending flag stays as it was, so the next pair that fits still gets
    // the right separator.
    if (text_.size() + pair.size() + DROP_SUFFIX_RESERVE > MAX_MESSAGE_BYTES) {
        return false;
    }
    text_ += pair;
    first_pair_pending_ = false;
    return true;
}

bool MessageWriter::add(std::string_view key, long long value) {
    return add(key, decimal(value));
}

std::string with_drop_count(std::string_view message, std::uint64_t dropped) {
    std::string out(message);
    if (dropped == 0) {
        return out;
    }
    // At most 9 + 20 = 29 bytes, within the 32 that MessageWriter leaves free, so the pair fits on
    // any message built there.
    std::string suffix = ";dropped:" + decimal(dropped);
    if (out.size() + suffix.size() <= MAX_MESSAGE_BYTES) {
        out += suffix;
    }
    return out;
}

std::string comm_create_trace(const CommInfo& comm, std::string_view call) {
    auto writer = MessageWriter::group("comm_create");
    writer.add("comm", comm.id);
    writer.add("rank", comm.rank);
    writer.add("global_rank", comm.global_rank);
    writer.add("size", static_cast<long long>(comm.members.size()));
    writer.add("call", call);
    // At the limit, 1024 ranks of up to ten digits with their commas take about 11 KB, far below
    // the message limit.
    if (comm.members.size() <= MAX_LISTED_MEMBERS) {
        std::string list;
        for (std::size_t i = 0; i < comm.members.size(); ++i) {
            if (i > 0) {
                list += ',';
            }
            list += decimal(comm.members[i]);
        }
        // A list too long for one message is left out rather than cut.
        writer.add("members", list);
    }
    return writer.text();
}

namespace {
void add_totals(MessageWriter& writer, const CollectiveTotals& totals) {
    writer.add("coll_count", static_cast<long long>(totals.count));
    writer.add("coll_fp", fingerprint_text(totals.combined));
}
}  // namespace

std::string comm_free_trace(const CommInfo& comm, const std::optional<CollectiveTotals>& totals) {
    auto writer = MessageWriter::group("comm_free");
    writer.add("comm", comm.id);
    writer.add("rank", comm.rank);
    writer.add("global_rank", comm.global_rank);
    if (totals) {
        add_totals(writer, *totals);
    }
    return writer.text();
}

std::string collective_totals_trace(const CommInfo& comm, const CollectiveTotals& totals) {
    auto writer = MessageWriter::group("coll_totals");
    writer.add("comm", comm.id);
    writer.add("rank", comm.rank);
    writer.add("global_rank", comm.global_rank);
    add_totals(writer, totals);
    return writer.text();
}

namespace {
// For an intercommunicator, peers index the remote group; `members` holds both groups there and
// would give the wrong process.
const std::vector<int>& peer_ranks(const CommInfo& comm) {
    return comm.remote_members.empty() ? comm.members : comm.remote_members;
}
}  // namespace

std::optional<std::string> global_peer(const std::optional<CommInfo>& comm, int peer) {
    // Tested before the communicator, so "any" comes back even when that is unknown. PEER_UNKNOWN
    // is negative and ends in nullopt below. With members {4, 7} and no remote group, peer 1 gives
    // "7" and peer 2 nullopt.
    if (peer == PEER_ANY) {
        return "any";
    }
    if (!comm || peer < 0 || static_cast<std::size_t>(peer) >= peer_ranks(*comm).size()) {
        return std::nullopt;
    }
    return decimal(peer_ranks(*comm)[static_cast<std::size_t>(peer)]);
}

std::string deadlock_record(const StuckReport& report) {
    auto writer = MessageWriter::deadlock();
    writer.add("call", report.call);
    writer.add("global_rank", report.global_rank);
    if (report.comm) {
        writer.add("comm", report.comm->id);
        writer.add("rank", report.comm->rank);
    } else {
        writer.add("comm", "unknown");
    }
    const std::optional<std::string> peer = global_peer(report.comm, report.peer);
    if (peer) {
        writer.add("peer", *peer);
    } else if (report.peer == PEER_UNKNOWN) {
        writer.add("peer", "unknown");
    } else {
        // Without the member list the rank cannot be turned into a global one.
        writer.add("peer", "unknown");
        writer.add("peer_comm_rank", report.peer);
    }
    // A call without a tag gets no "tag" pair at all, unlike an unknown peer, which is written
    // out.
    if (report.tag == TAG_ANY) {
        writer.add("tag", "any");
    } else if (report.tag != TAG_NONE) {
        writer.add("tag", report.tag);
    }
    writer.add("waited", static_cast<long long>(report.waited_seconds));
    if (!report.request_call.empty()) {
        writer.add("request_call", report.request_call);
    }
    if (!report.pending_peers.empty()) {
        // The views point into report.pending_peers, which outlives this block. First occurrences
        // keep their order: "3", "any", "3" is written as "3,any".
        std::vector<std::string_view> seen;
        std::string list;
        for (const std::string& p : report.pending_peers) {
            if (std::find(seen.begin(), seen.end(), p) != seen.end()) {
                continue;
            }
            seen.push_back(p);
            if (!list.empty()) {
                list += ',';
            }
            list += p;
        }
        writer.add("pending_peers", list);
    }
    if (report.polling) {
        writer.add("polling", 1);
    }
    if (report.overflow != 0) {
        writer.add("overflow", static_cast<long long>(report.overflow));
    }
    if (report.sync_sends) {
        writer.add("sync_sends", 1);
    }
    // Sequence number 0 means no collective, and then none of the coll_ pairs is written, whatever
    // the other fields hold.
    if (report.coll_seq != 0) {
        writer.add("coll_seq", static_cast<long long>(report.coll_seq));
        writer.add("coll_fp", fingerprint_text(report.coll_fp));
        if (!report.coll_op.empty()) {
            writer.add("coll_op", report.coll_op);
        }
        // Zero is a real size and is written; only negative values mean that there is none.
        if (report.coll_bytes >= 0) {
            writer.add("coll_bytes", static_cast<long long>(report.coll_bytes));
        }
    }
    if (report.ended) {
        writer.add("ended", static_cast<long long>(report.waited_seconds));
    }
    return writer.text();
}

}  // namespace ostrel
