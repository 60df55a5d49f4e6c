/*
 * Sorts received deadlock records into waits that go on and waits that are over, and builds the
 * account of both. `account` is the way in: it calls `split`, runs `wait_for::analyse` on the
 * records left in `current`, and then overrides parts of that result for latent cycles, for ranks
 * in the MPI's start and for ranks left in MPI_Finalize. `split` runs the analysis too, on the
 * ended waits together with the current ones, to find which ranks held the others. Nothing is kept
 * between calls, but the order of `records` matters, since it decides which record of a rank is
 * its latest.
 */
#include "wait_history.h"

#include "latent_hang.h"
#include "wait_sentences.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

namespace wait_history {

namespace {

// Gives no value for a negative number or for text that `integer` cannot read, so that callers
// choose the fallback; here they use 0, which cannot win a maximum over a longer wait.
std::optional<long long> seconds_of(const std::string& text) {
    const auto value = wait_for::integer(text);
    return value && *value >= 0 ? value : std::nullopt;
}

// `unique` drops only equal neighbours, so the sort has to come first. `split` also uses the
// sorted form as a map key.
std::vector<std::string> sorted_ranks(std::vector<std::string> ranks) {
    std::sort(ranks.begin(), ranks.end(), wait_for::rank_less);
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    return ranks;
}

bool is_start(const std::string& call) {
    return call == "MPI_Init" || call == "MPI_Init_thread";
}

// Every rank in `waited_by` needs an entry in `ends`, or `at` throws; both calls in `split` pass
// only such ranks. The group gets its longest wait and its latest end: waits of 12 s and 41 s are
// told as 41 s.
Resolved resolved_by(const std::vector<std::string>& holders, std::vector<std::string> waited_by,
                     const std::map<std::string, const Received*>& ends) {
    Resolved out;
    out.ranks = sorted_ranks(holders);
    out.waited_by = sorted_ranks(std::move(waited_by));
    for (const auto& rank : out.waited_by) {
        const Received& end = *ends.at(rank);
        out.seconds = std::max(out.seconds, seconds_of(end.ended).value_or(0));
        out.resolved_at = std::max(out.resolved_at, end.time);
        // The first wait sets the call. Once two differ it becomes "several calls", which is no
        // MPI call's name, so it stays that way for the rest of the group.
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
        // Groups without holders come from `by_call`, so `out.call` is one call's name here.
        out.text = wait_for::ranks_span_text(out.waited_by) + " waited in " + out.call + when;
    }
    return out;
}

}  // namespace

std::string clock_text(double time) {
    // Rounding down keeps a fraction from showing the next second: 20412.7 becomes 20412, told as
    // 05:40:12.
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
    std::map<std::string, const Received*> ends;
    // The maps point into `records` instead of copying it. The loop runs in arrival order, so a
    // later record of a rank replaces its earlier one.
    for (const auto& r : records) {
        latest[r.record.global_rank] = &r;
        if (!r.ended.empty()) {
            ends[r.record.global_rank] = &r;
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
    long long start_seconds = -1;
    for (const auto& r : records) {
        const auto end = ends.find(r.record.global_rank);
        // The pointers refer to elements of one vector, so comparing addresses compares arrival.
        // Of a wait, its end and a new wait by the same rank, the first two are over and the third
        // goes on to the checks below.
        const bool over = end != ends.end() && &r <= end->second;
        if (over || waiting.count(r.record.global_rank) == 0) {
            continue;
        }
        // A start record counts only as the rank's latest. If the rank has since reported another
        // call it has left the start, and neither branch takes the old record.
        if (latest[r.record.global_rank] == &r && is_start(r.record.call)) {
            out.starting.push_back(r.record.global_rank);
            out.start_call = out.start_call.empty() || out.start_call == r.record.call
                                 ? r.record.call
                                 : "MPI_Init";
            // An unreadable time counts as 0, so -1 still means that no rank is starting.
            start_seconds = std::max(start_seconds, seconds_of(r.record.waited).value_or(0));
        } else if (!is_start(r.record.call)) {
            out.current.push_back(r.record);
        }
    }
    out.starting = sorted_ranks(std::move(out.starting));
    if (start_seconds >= 0) {
        out.start_seconds = std::to_string(start_seconds);
    }
    out.ended_while_waiting = sorted_ranks(std::move(out.ended_while_waiting));

    // The waits that ended, each rank's latest, read as if they still held: who held whom. A
    // wait in MPI_Finalize that ended is the end of the program, not a stall.
    std::vector<wait_for::Record> past;
    for (const auto& [rank, end] : ends) {
        if (end->record.call != "MPI_Finalize") {
            past.push_back(end->record);
        }
    }
    if (past.empty()) {
        return out;
    }
    // The ranks that still wait were waiting then as well.
    std::vector<wait_for::Record> then_records = out.current;
    // A rank that still waits has to be among these records, or it could be taken for an unblocked
    // holder of the others.
    then_records.insert(then_records.end(), past.begin(), past.end());
    const wait_for::Analysis then = wait_for::analyse(then_records, comms);
    // Each ended wait's holders: the ranks not blocked then that it waited on. Waits with the
    // same holders are told together.
    std::map<std::string, std::vector<std::string>> holders_of;
    for (const auto& n : then.not_blocked) {
        for (const auto& rank : n.waited_by) {
            // Waiters without an end are left out, as `resolved_by` looks up each one in `ends`.
            if (ends.count(rank) != 0) {
                holders_of[rank].push_back(n.rank);
            }
        }
    }
    std::map<std::vector<std::string>, std::vector<std::string>> by_holders;
    std::set<std::string> told;
    for (auto& [rank, holders] : holders_of) {
        // Sorting makes the key independent of the order in which the holders were found. If ranks
        // 0, 1 and 3 each waited on rank 2 alone, the key {2} collects all three and a single
        // `Resolved` tells them.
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
    // Oldest first, across both kinds of group; equal times have no fixed order.
    std::sort(out.resolved.begin(), out.resolved.end(),
              [](const Resolved& a, const Resolved& b) { return a.resolved_at < b.resolved_at; });
    return out;
}

Account account(const std::vector<Received>& records, const std::set<std::string>& ended_ranks,
                const std::set<std::string>& all_ranks,
                const std::vector<wait_for::Communicator>& comms) {
    Account out;
    out.present = split(records, ended_ranks, comms);
    wait_for::Analysis& a = out.analysis;
    a = wait_for::analyse(out.present.current, comms);
    const bool sync_sends = std::any_of(out.present.current.begin(), out.present.current.end(),
                                        [](const wait_for::Record& r) { return r.sync_sends; });
    if (sync_sends) {
        for (auto& cycle : a.cycles) {
            const std::string latent = latent_hang::explain(cycle, a.waits);
            if (latent.empty()) {
                continue;
            }
            const std::string told = cycle.text + "; " + latent;
            // The search needs the old `cycle.text`, so it has to come before the assignment
            // below. A cause that does not quote this cycle stays as it is.
            if (const auto at = a.cause.find(cycle.text); at != std::string::npos) {
                a.cause.replace(at, cycle.text.size(), told);
            }
            cycle.text = told;
            out.latent.push_back(latent);
        }
    }
    if (!out.present.starting.empty()) {
        a.cause = wait_for::start_text(out.present.starting, out.present.start_call,
                                       out.present.start_seconds);
        // Ranks blocked elsewhere stay in `stuck` beside the starting ones, though cause and
        // summary speak of the start alone. Returning here keeps the MPI_Finalize case from
        // replacing that cause.
        std::vector<std::string> stuck = out.present.starting;
        stuck.insert(stuck.end(), a.stuck.begin(), a.stuck.end());
        a.stuck = sorted_ranks(std::move(stuck));
        a.summary = wait_for::stuck_in_text(out.present.starting, out.present.start_call);
        return out;
    }
    // Ranks left in MPI_Finalize, every other rank of the job ended.
    const bool only_finalizing =
        !a.waits.empty() && std::all_of(a.waits.begin(), a.waits.end(),
                                        [](const wait_for::Wait& w) { return w.finalizing; });
    // Others ended, so what it waits for is no rank's call: the end of the MPI.
    if (only_finalizing) {
        std::vector<std::string> others;
        bool all_ended = true;
        // One rank that is neither in MPI_Finalize nor ended is enough to rule this case out.
        for (const auto& rank : all_ranks) {
            if (std::find(a.finalizing.begin(), a.finalizing.end(), rank) != a.finalizing.end()) {
                continue;
            }
            others.push_back(rank);
            all_ended = all_ended && ended_ranks.count(rank) != 0;
        }
        // With the whole job in MPI_Finalize `others` is empty, and the result of `analyse`
        // stands.
        if (all_ended && !others.empty()) {
            long long seconds = 0;
            for (const auto& r : out.present.current) {
                seconds = std::max(seconds, seconds_of(r.waited).value_or(0));
            }
            a.cause = wait_for::finalize_left_text(a.finalizing, std::to_string(seconds),
                                                   sorted_ranks(std::move(others)));
            a.stuck = a.finalizing;
            a.not_blocked.clear();
            a.summary =
                wait_for::stuck_in_text(a.stuck, "MPI_Finalize while the others have ended");
        }
    }
    return out;
}

}  // namespace wait_history
