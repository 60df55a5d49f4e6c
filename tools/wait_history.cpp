#include "wait_history.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

namespace wait_history {

namespace {

std::optional<long long> seconds_of(const std::string& text) {
    try {
        std::size_t used = 0;
        const long long value = std::stoll(text, &used);
        if (used == text.size() && value >= 0) {
            return value;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::vector<std::string> sorted_ranks(std::vector<std::string> ranks) {
    std::sort(ranks.begin(), ranks.end(), wait_for::rank_less);
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

struct Ended {
    const Received* end;
};

Resolved resolved_by(const std::vector<std::string>& holders, std::vector<std::string> waited_by,
                     const std::map<std::string, Ended>& ends) {
    Resolved out;
    out.ranks = sorted_ranks(holders);
    out.waited_by = sorted_ranks(std::move(waited_by));
    for (const auto& rank : out.waited_by) {
        const Received& end = *ends.at(rank).end;
        out.seconds = std::max(out.seconds, seconds_of(end.ended).value_or(0));
        out.resolved_at = std::max(out.resolved_at, end.time);
        if (out.call.empty()) {
            out.call = end.record.call;
        } else if (out.call != end.record.call) {
            out.call = "several calls";
        }
    }
    const std::string when =
        " for " + std::to_string(out.seconds) + " s; resolved at " + clock_text(out.resolved_at);
    if (!out.ranks.empty()) {
        out.text = wait_for::ranks_span_text(out.ranks) + " held " +
                   wait_for::ranks_span_text(out.waited_by) + when;
    } else {
        out.text = wait_for::ranks_span_text(out.waited_by) + " waited in " + out.call + when;
    }
    return out;
}

}  // namespace

std::string clock_text(double time) {
    const auto seconds = static_cast<std::time_t>(std::floor(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[16];
    std::strftime(text, sizeof(text), "%H:%M:%S", &utc);
    return std::string(text) + " UTC";
}

Present split(const std::vector<Received>& records, const std::set<std::string>& ended_ranks,
              const std::vector<wait_for::Communicator>& comms) {
    Present out;
    // Each rank's latest record, and its latest end.
    std::map<std::string, const Received*> latest;
    std::map<std::string, Ended> ends;
    for (const auto& r : records) {
        latest[r.record.global_rank] = &r;
        if (!r.ended.empty()) {
            ends[r.record.global_rank] = Ended{&r};
        }
    }
    std::set<std::string> waiting;
    for (const auto& [rank, r] : latest) {
        if (!r->ended.empty()) {
            continue;
        }
        if (ended_ranks.count(rank) != 0) {
            out.ended_while_waiting.push_back(rank);
            continue;
        }
        waiting.insert(rank);
    }
    // A rank's records before its latest end tell of a wait that is over.
    for (const auto& r : records) {
        const auto end = ends.find(r.record.global_rank);
        const bool over = end != ends.end() && &r <= end->second.end;
        if (!over && waiting.count(r.record.global_rank) != 0) {
            out.current.push_back(r.record);
        }
    }
    out.ended_while_waiting = sorted_ranks(std::move(out.ended_while_waiting));

    // The waits that ended, each rank's latest, read as if they still held: who held whom. A
    // wait in MPI_Finalize that ended is the end of the program, not a stall.
    std::vector<wait_for::Record> past;
    for (const auto& [rank, end] : ends) {
        if (end.end->record.call != "MPI_Finalize") {
            past.push_back(end.end->record);
        }
    }
    if (past.empty()) {
        return out;
    }
    // The ranks that still wait were waiting then as well.
    std::vector<wait_for::Record> then_records = out.current;
    then_records.insert(then_records.end(), past.begin(), past.end());
    const wait_for::Analysis then = wait_for::analyse(then_records, comms);
    // Each ended wait's holders: the ranks not blocked then that it waited on. Waits with the
    // same holders are told together.
    std::map<std::string, std::vector<std::string>> holders_of;
    for (const auto& n : then.not_blocked) {
        for (const auto& rank : n.waited_by) {
            if (ends.count(rank) != 0) {
                holders_of[rank].push_back(n.rank);
            }
        }
    }
    std::map<std::vector<std::string>, std::vector<std::string>> by_holders;
    std::set<std::string> told;
    for (auto& [rank, holders] : holders_of) {
        by_holders[sorted_ranks(holders)].push_back(rank);
        told.insert(rank);
    }
    for (auto& [holders, waited_by] : by_holders) {
        out.resolved.push_back(resolved_by(holders, std::move(waited_by), ends));
    }
    // The rest (waits on one another, or on nobody that can be named), by call.
    std::map<std::string, std::vector<std::string>> by_call;
    for (const auto& record : past) {
        if (told.count(record.global_rank) == 0) {
            by_call[record.call].push_back(record.global_rank);
        }
    }
    for (auto& [call, ranks] : by_call) {
        out.resolved.push_back(resolved_by({}, std::move(ranks), ends));
    }
    std::sort(out.resolved.begin(), out.resolved.end(),
              [](const Resolved& a, const Resolved& b) { return a.resolved_at < b.resolved_at; });
    return out;
}

}  // namespace wait_history
