#include "wait_for.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace wait_for {
namespace {

// The most cycles that the cause names one by one.
constexpr std::size_t CAUSE_CYCLES = 8;

std::optional<long long> integer(const std::string& s) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return value;
}

bool is_rank(const std::string& s) {
    const auto value = integer(s);
    return value && *value >= 0;
}

struct RankOrder {
    bool operator()(const std::string& a, const std::string& b) const { return rank_less(a, b); }
};
using RankSet = std::set<std::string, RankOrder>;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool point_to_point(const std::string& call) {
    const std::string c = lower(call);
    return c.find("send") != std::string::npos || c.find("recv") != std::string::npos ||
           c.find("probe") != std::string::npos;
}

// MPI_Waitany, MPI_Waitsome and their test counterparts go on once one request completes.
bool needs_one(const std::string& call) {
    const std::string c = lower(call);
    return c.find("any") != std::string::npos || c.find("some") != std::string::npos;
}

std::string join(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

// "rank 3" or "ranks 2, 3".
std::string ranks_text(const std::vector<std::string>& ranks) {
    return (ranks.size() == 1 ? "rank " : "ranks ") + join(ranks);
}

template <class Set>
std::vector<std::string> sorted(const Set& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end(), rank_less);
    return out;
}

// The call a rank's progress hangs on: a wait's or a test's request tells what it waits for.
std::string effective_call(const Record& r) {
    return r.request_call.empty() ? r.call : r.request_call;
}

class Builder {
  public:
    Builder(const std::vector<Record>& records, const std::vector<Communicator>& comms)
        : comms_(comms) {
        for (auto c = comms.rbegin(); c != comms.rend(); ++c) {
            by_id_[c->id].push_back(&*c);
        }
        for (const auto& [id, entries] : by_id_) {
            if (entries.size() > 1) {
                auto& holders = holder_[id];
                for (const auto* c : entries) {
                    for (const auto& m : c->members) {
                        holders.try_emplace(m, c);
                    }
                }
            }
        }
        for (const auto& r : records) {
            if (!r.global_rank.empty()) {
                latest_[r.global_rank] = &r;
            }
        }
        for (const auto& [rank, record] : latest_) {
            if (record->call == "MPI_Finalize") {
                finalizing_.insert(rank);
                out_.finalizing.push_back(rank);
            }
        }
    }

    Analysis run() {
        for (const auto& [rank, record] : latest_) {
            out_.waits.push_back(describe(rank, *record));
        }
        find_blocked_mismatches();
        find_completed_mismatches();
        if (out_.waits.empty()) {
            if (!out_.mismatches.empty()) {
                out_.cause = out_.mismatches.front().text;
                out_.summary = "Completed with a collective mismatch: " + out_.cause;
            }
            return std::move(out_);
        }
        find_not_blocked();
        find_culprits();
        find_cycles();
        for (const auto& w : out_.waits) {
            if (w.polling) {
                out_.polling.push_back(w.rank);
            }
        }
        summarise();
        return std::move(out_);
    }

  private:
    bool blocked(const std::string& rank) const { return latest_.count(rank) != 0; }

    const Communicator* communicator(const std::string& id, const std::string& rank) const {
        const auto found = by_id_.find(id);
        if (found == by_id_.end()) {
            return nullptr;
        }
        if (const auto holders = holder_.find(id); holders != holder_.end()) {
            if (const auto c = holders->second.find(rank); c != holders->second.end()) {
                return c->second;
            }
        }
        return found->second.front();  // latest first
    }

    static std::vector<std::string> others(const Communicator* comm, const std::string& rank) {
        std::vector<std::string> out;
        if (comm != nullptr) {
            for (const auto& m : comm->members) {
                if (m != rank) {
                    out.push_back(m);
                }
            }
        }
        return out;
    }

    Wait describe(const std::string& rank, const Record& r) const {
        Wait w{rank,   r.call,    r.request_call,
               r.comm, r.tag,     {},
               false,  r.polling, finalizing_.count(rank) != 0,
               {}};
        const std::string call = effective_call(r);
        const Communicator* comm = communicator(r.comm, rank);
        const std::string who = "rank " + rank + (r.polling ? " polls without end" : " waits");
        std::string where = " in " + r.call;
        if (!r.request_call.empty()) {
            where += " for its " + r.request_call;
        }
        const std::string on_comm = " on comm " + (r.comm.empty() ? "?" : r.comm);

        if (!r.pending_peers.empty()) {
            RankSet on;
            for (const auto& peer : split_list(r.pending_peers)) {
                if (is_rank(peer)) {
                    on.insert(peer);
                } else if (peer == "any") {
                    const auto all = others(comm, rank);
                    on.insert(all.begin(), all.end());
                }
            }
            w.on = sorted(on);
            w.any_of = needs_one(r.call) && w.on.size() > 1;
        } else if (point_to_point(call)) {
            if (is_rank(r.peer)) {
                w.on = {r.peer};
            } else if (r.peer == "any") {
                w.on = others(comm, rank);
                w.any_of = true;
                w.text = who + where + on_comm + " for a message from any rank" +
                         (comm == nullptr ? " (its members are not known)" : "");
                return w;
            } else if (const auto index = integer(r.peer_comm_rank);
                       comm != nullptr && index && *index >= 0 &&
                       static_cast<std::size_t>(*index) < comm->members.size()) {
                // The library could not name the global rank; the group traces can.
                w.on = {comm->members[static_cast<std::size_t>(*index)]};
            }
        } else if (!r.comm.empty() && r.comm != "unknown") {
            w.text = collective(rank, r, call, comm, who + where + on_comm, w.on);
            return w;
        }

        if (w.on.empty()) {
            w.text = who + where + " on a peer that is not known";
        } else {
            w.text = who + " on " + (w.any_of ? "one of " : "") + ranks_text(w.on) + where;
            // A message that was never sent, or went out with another tag or communicator:
            // the peer has done all it was going to do.
            std::vector<std::string> finalizing;
            for (const auto& t : w.on) {
                const auto it = latest_.find(t);
                if (it != latest_.end() && it->second->call == "MPI_Finalize") {
                    finalizing.push_back(t);
                }
            }
            if (!finalizing.empty()) {
                w.text += " (" + ranks_text(finalizing) +
                          (finalizing.size() == 1 ? " has" : " have") + " reached MPI_Finalize)";
            }
        }
        return w;
    }

    // A collective waits for the members of its communicator that are not in the same call;
    // where those are instead tells a mismatch.
    std::string collective(const std::string& rank, const Record& r, const std::string& call,
                           const Communicator* comm, const std::string& lead,
                           std::vector<std::string>& on) const {
        if (comm == nullptr || comm->members.empty()) {
            return lead + ", whose members are not known";
        }
        std::map<std::string, std::vector<std::string>> elsewhere;  // "MPI_X on comm Y" -> ranks
        // Members whose collective calls on this communicator are counted: how many calls
        // further (or, negative, behind) they are -> ranks. The others: not in that call.
        std::map<long long, std::vector<std::string>> further;
        std::vector<std::string> not_in_call;
        const auto own_seq = integer(r.coll_seq);
        for (const auto& m : comm->members) {
            if (m == rank) {
                continue;
            }
            const auto it = latest_.find(m);
            if (it != latest_.end() && effective_call(*it->second) == call &&
                it->second->comm == r.comm) {
                continue;
            }
            on.push_back(m);
            if (it == latest_.end()) {
                not_in_call.push_back(m);
                continue;
            }
            const Record& there = *it->second;
            elsewhere[there.call +
                      (there.request_call.empty() ? "" : " for its " + there.request_call) +
                      " on comm " + there.comm]
                .push_back(m);
            const auto seq = integer(there.coll_seq);
            if (own_seq && seq && *own_seq > 0 && *seq > 0 && *seq != *own_seq &&
                there.comm == r.comm) {
                further[*seq - *own_seq].push_back(m);
            } else {
                not_in_call.push_back(m);
            }
        }
        if (on.empty()) {
            return lead + ", with every member in that call";
        }
        std::string text = lead + " for " + ranks_text(on) + place_text(further, not_in_call);
        std::vector<std::string> notes;
        for (const auto& [place, ranks] : elsewhere) {
            notes.push_back(ranks_text(ranks) + (ranks.size() == 1 ? " is in " : " are in ") +
                            place);
        }
        if (!notes.empty()) {
            text += " (" + join(notes, "; ") + ")";
        }
        return text;
    }

    // Where the members that a collective waits for are: not in that call, or, where their
    // counted collective calls tell, that call made and further on, or not reached yet.
    static std::string place_text(const std::map<long long, std::vector<std::string>>& further,
                                  const std::vector<std::string>& not_in_call) {
        if (further.empty()) {
            return ", not in that call";
        }
        const auto calls = [](long long n) {
            return n == 1 ? std::string("one collective") : std::to_string(n) + " collectives";
        };
        std::vector<std::string> parts;
        for (const auto& [distance, ranks] : further) {
            const bool one = ranks.size() == 1;
            if (distance > 0) {
                parts.push_back(" made that call and " + std::string(one ? "is " : "are ") +
                                calls(distance) + " further");
            } else {
                parts.push_back(std::string(one ? " has" : " have") +
                                " not reached that call yet (" + calls(-distance) + " behind)");
            }
            parts.back() = ranks_text(ranks) + parts.back();
        }
        if (!not_in_call.empty()) {
            parts.push_back(ranks_text(not_in_call) + (not_in_call.size() == 1 ? " is" : " are") +
                            " not in that call");
        }
        if (parts.size() == 1) {
            // "for ranks 1, 2, which made that call and are one collective further"
            const auto& ranks = further.begin()->second;
            return ", which" + parts.front().substr(ranks_text(ranks).size());
        }
        return ": " + join(parts, "; ");
    }

    // What one side of a mismatch called: "MPI_Reduce (root 3, MPI_SUM, 4 bytes)".
    static std::string call_text(const Record& r) {
        std::vector<std::string> parts;
        if (is_rank(r.peer) && !point_to_point(r.call)) {
            parts.push_back("root " + r.peer);
        }
        if (!r.coll_op.empty()) {
            parts.push_back(r.coll_op);
        }
        if (!r.coll_bytes.empty()) {
            parts.push_back(r.coll_bytes + (r.coll_bytes == "1" ? " byte" : " bytes"));
        }
        return r.call + (parts.empty() ? "" : " (" + join(parts) + ")");
    }

    static std::string sides_text(const std::vector<Mismatch::Side>& sides) {
        std::vector<std::string> out;
        for (const auto& side : sides) {
            out.push_back(ranks_span_text(side.ranks) + " " + side.what);
        }
        return join(out, "; ");
    }

    // Blocked members of one communicator at the same place of its collective sequence whose
    // calls differ: the MPI matches them with each other all the same, and they hang or, on
    // another MPI or job size, corrupt data.
    void find_blocked_mismatches() {
        struct Place {
            std::string comm;
            std::map<std::string, std::pair<RankSet, std::string>> by_fp;  // fp -> ranks, call
        };
        std::map<std::pair<std::string, long long>, Place> places;
        for (const auto& [rank, r] : latest_) {
            const auto seq = integer(r->coll_seq);
            if (!seq || *seq <= 0 || r->coll_fp.empty() || finalizing_.count(rank) != 0) {
                continue;
            }
            // Disjoint groups of one split share an id: the group tells them apart.
            const Communicator* c = communicator(r->comm, rank);
            const std::string key = r->comm + "/" + (c != nullptr ? join(c->members, ",") : "");
            Place& place = places[{key, *seq}];
            place.comm = r->comm;
            auto& side = place.by_fp[r->coll_fp];
            side.first.insert(rank);
            side.second = "in " + call_text(*r);
        }
        for (const auto& [key, place] : places) {
            if (place.by_fp.size() < 2) {
                continue;
            }
            Mismatch m;
            m.comm = place.comm;
            m.seq = std::to_string(key.second);
            for (const auto& [fp, side] : place.by_fp) {
                m.sides.push_back(Mismatch::Side{sorted(side.first), side.second});
            }
            std::sort(m.sides.begin(), m.sides.end(), [](const auto& a, const auto& b) {
                return rank_less(a.ranks.front(), b.ranks.front());
            });
            m.text = "collective mismatch on comm " + m.comm + " at its collective call " + m.seq +
                     ": " + sides_text(m.sides);
            out_.mismatches.push_back(std::move(m));
        }
    }

    // The totals that members report at the end: a different count or sequence fingerprint
    // shows a mismatch even where the calls completed.
    void find_completed_mismatches() {
        for (const auto& c : comms_) {
            if (c.totals.size() < 2) {
                continue;
            }
            std::map<std::pair<std::string, std::string>, RankSet> groups;
            for (const auto& [rank, t] : c.totals) {
                groups[{t.count, t.fingerprint}].insert(rank);
            }
            if (groups.size() < 2) {
                continue;
            }
            Mismatch m;
            m.comm = c.id;
            m.completed = true;
            std::set<std::string> counts;
            for (const auto& [totals, ranks] : groups) {
                counts.insert(totals.first);
                m.sides.push_back(Mismatch::Side{
                    sorted(ranks), std::string(ranks.size() == 1 ? "made " : "made ") +
                                       totals.first + " collective call" +
                                       (totals.first == "1" ? "" : "s") + " (sequence " +
                                       totals.second + ")"});
            }
            std::sort(m.sides.begin(), m.sides.end(), [](const auto& a, const auto& b) {
                return rank_less(a.ranks.front(), b.ranks.front());
            });
            m.text = counts.size() > 1
                         ? "collective calls on comm " + m.comm +
                               " differ in number at the end: " + sides_text(m.sides)
                         : "collective mismatch that completed on comm " + m.comm +
                               ": the members made as many calls but not the same calls, roots, "
                               "operations or sizes: " +
                               sides_text(m.sides);
            out_.mismatches.push_back(std::move(m));
        }
    }

    // Ranks in MPI_Finalize that blocked ranks wait on: they will never join the call or send
    // or receive the message, so they, not the waiters, are what went wrong. Waiters that wait
    // in the same call for the same finalized ranks are told together.
    void find_culprits() {
        // (call, comm, finalized ranks waited on) -> the waiters
        std::map<std::tuple<std::string, std::string, std::vector<std::string>>, RankSet> groups;
        for (const auto& w : out_.waits) {
            if (w.finalizing) {
                continue;
            }
            std::vector<std::string> gone;
            for (const auto& t : w.on) {
                if (finalizing_.count(t) != 0) {
                    gone.push_back(t);
                }
            }
            // A wait that one of several would end is not held by the finalized ones alone.
            if (gone.empty() || (w.any_of && gone.size() < w.on.size())) {
                continue;
            }
            const std::string call = w.request_call.empty() ? w.call : w.request_call;
            groups[{call, w.comm, gone}].insert(w.rank);
        }
        for (const auto& [key, waiters] : groups) {
            const auto& [call, comm, gone] = key;
            Culprit c{gone, sorted(waiters), call, comm, {}};
            const bool one = gone.size() == 1;
            std::string why;
            const bool detach =
                std::any_of(out_.waits.begin(), out_.waits.end(), [&](const Wait& w) {
                    return waiters.count(w.rank) != 0 && w.call == "MPI_Buffer_detach";
                });
            if (detach) {
                // A detach waits until every buffered message has been received.
                why = one ? "it never received the buffered message"
                          : "they never received the buffered messages";
            } else if (!point_to_point(call)) {
                why = one ? "it skipped that call" : "they skipped that call";
            } else if (lower(call).find("recv") != std::string::npos ||
                       lower(call).find("probe") != std::string::npos) {
                why = one ? "it never sent the message" : "they never sent the message";
            } else {
                why = one ? "it never received the message" : "they never received the message";
            }
            // The waiters' call as they are in it: a wait names its request's call too.
            std::string in = call;
            for (const auto& w : out_.waits) {
                if (w.rank == c.waited_by.front() && !w.request_call.empty()) {
                    in = w.call + " for its " + w.request_call;
                }
            }
            c.text = ranks_span_text(gone) + (one ? " has" : " have") + " reached MPI_Finalize; " +
                     ranks_span_text(c.waited_by) + (c.waited_by.size() == 1 ? " waits" : " wait") +
                     " for " + (one ? "it" : "them") + " in " + in + " (" + why + ")";
            out_.culprits.push_back(std::move(c));
        }
    }

    void find_not_blocked() {
        std::map<std::string, RankSet, RankOrder> waited_by;
        for (const auto& w : out_.waits) {
            for (const auto& t : w.on) {
                if (!blocked(t)) {
                    waited_by[t].insert(w.rank);
                }
            }
        }
        for (const auto& [rank, by] : waited_by) {
            const auto waiters = sorted(by);
            out_.not_blocked.push_back(
                NotBlocked{rank, waiters,
                           ranks_text(waiters) + (waiters.size() == 1 ? " waits" : " wait") +
                               " on rank " + rank + ", which is not blocked in MPI"});
        }
    }

    // The ranks that might still go on: those not blocked, and a blocked rank once all it waits
    // on (one of them, for a wait that needs one) might. The others are stuck for good.
    // Worked off a queue, each wait counting down the ranks it still needs, so that a long
    // chain of waits costs one step per link.
    RankSet might_go_on() const {
        std::unordered_map<std::string, std::vector<std::size_t>> waiters;  // rank -> waits on it
        std::vector<std::size_t> missing(out_.waits.size());
        for (std::size_t i = 0; i < out_.waits.size(); ++i) {
            const auto& w = out_.waits[i];
            missing[i] = w.any_of ? 1 : w.on.size();
            for (const auto& t : w.on) {
                waiters[t].push_back(i);
            }
        }
        RankSet free;
        std::deque<std::string> todo;
        for (const auto& w : out_.waits) {
            for (const auto& t : w.on) {
                if (!blocked(t) && free.insert(t).second) {
                    todo.push_back(t);
                }
            }
        }
        while (!todo.empty()) {
            const auto found = waiters.find(todo.front());
            todo.pop_front();
            if (found == waiters.end()) {
                continue;
            }
            for (const auto i : found->second) {
                if (missing[i] != 0 && --missing[i] == 0 &&
                    free.insert(out_.waits[i].rank).second) {
                    todo.push_back(out_.waits[i].rank);
                }
            }
        }
        return free;
    }

    // A cycle through a collective and a point-to-point call, told hop by hop from the first
    // rank in a point-to-point call: "rank 1 waits in MPI_Recv for rank 0, which waits in
    // MPI_Scan for rank 1". The point-to-point call is ordered against the collective; the
    // collective synchronises here (as an MPI may let any collective do). Nothing for a cycle of
    // one kind of call, or through a wait that any of several ranks would end.
    static std::optional<std::string> mixed_chain(
        const std::vector<std::string>& path,
        const std::unordered_map<std::string, const Wait*>& wait_of) {
        std::vector<const Wait*> waits;
        std::optional<std::size_t> first;
        bool collective = false;
        for (const auto& rank : path) {
            const auto it = wait_of.find(rank);
            if (it == wait_of.end()) {
                return std::nullopt;
            }
            const Wait& w = *it->second;
            if (w.any_of) {
                return std::nullopt;  // it waits on this rank or on another one
            }
            if (point_to_point(w.request_call.empty() ? w.call : w.request_call)) {
                if (!first || rank_less(rank, path[*first])) {
                    first = waits.size();
                }
            } else {
                collective = true;
            }
            waits.push_back(&w);
        }
        if (!first || !collective) {
            return std::nullopt;
        }
        std::string text;
        for (std::size_t k = 0; k < waits.size(); ++k) {
            const Wait& w = *waits[(*first + k) % waits.size()];
            const std::string& next = waits[(*first + k + 1) % waits.size()]->rank;
            const std::string hop = w.call +
                                    (w.request_call.empty() ? "" : " for its " + w.request_call) +
                                    " for rank " + next;
            text += k == 0 ? "rank " + w.rank + " waits in " + hop : ", which waits in " + hop;
        }
        return text;
    }

    void find_cycles() {
        const RankSet free = might_go_on();
        std::unordered_map<std::string, const Wait*> wait_of;
        for (const auto& w : out_.waits) {
            wait_of.emplace(w.rank, &w);
        }
        // The graph of the ranks stuck for good, each edge to a rank it waits on that is stuck too.
        std::vector<std::string> nodes;
        std::map<std::string, std::size_t> index;
        for (const auto& w : out_.waits) {
            // A rank in MPI_Finalize waits there only because of the others: its wait closes
            // no cycle of its own.
            if (free.count(w.rank) == 0 && !w.finalizing) {
                index[w.rank] = nodes.size();
                nodes.push_back(w.rank);
            }
        }
        std::vector<std::vector<std::size_t>> edges(nodes.size());
        for (const auto& w : out_.waits) {
            const auto from = index.find(w.rank);
            if (from == index.end()) {
                continue;
            }
            for (const auto& t : w.on) {
                if (const auto to = index.find(t); to != index.end()) {
                    edges[from->second].push_back(to->second);
                }
            }
        }

        std::vector<bool> in_cycle(nodes.size(), false);
        constexpr std::size_t NONE = static_cast<std::size_t>(-1);
        std::vector<std::size_t> component_of(nodes.size(), NONE);
        std::vector<std::size_t> parent(nodes.size(), NONE);  // scratch of shortest_cycle
        const auto all = components(edges);
        for (std::size_t c = 0; c < all.size(); ++c) {
            const auto& component = all[c];
            const std::size_t first = component.front();
            const bool self_loop =
                std::find(edges[first].begin(), edges[first].end(), first) != edges[first].end();
            if (component.size() < 2 && !self_loop) {
                continue;
            }
            Cycle cycle;
            for (const auto n : component) {
                in_cycle[n] = true;
                component_of[n] = c;
                cycle.ranks.push_back(nodes[n]);
            }
            std::sort(cycle.ranks.begin(), cycle.ranks.end(), rank_less);
            const auto path =
                shortest_cycle(edges, index.at(cycle.ranks.front()), component_of, parent);
            std::vector<std::string> names;
            for (const auto n : path) {
                names.push_back(nodes[n]);
            }
            names.push_back(names.front());
            const std::string arrows = join(names, " -> ");
            names.pop_back();
            if (const auto chain = mixed_chain(names, wait_of)) {
                cycle.text = *chain;
                if (path.size() != component.size()) {
                    cycle.text += " (one cycle among ranks " + join(cycle.ranks) + ")";
                }
            } else {
                cycle.text = path.size() == component.size()
                                 ? "cycle: " + arrows + ": none of them can go on"
                                 : "cycle of ranks " + join(cycle.ranks) + " (for instance " +
                                       arrows + "): none of them can go on";
            }
            out_.cycle_ranks.insert(out_.cycle_ranks.end(), cycle.ranks.begin(), cycle.ranks.end());
            out_.cycles.push_back(std::move(cycle));
        }
        std::sort(out_.cycles.begin(), out_.cycles.end(), [](const Cycle& a, const Cycle& b) {
            return rank_less(a.ranks.front(), b.ranks.front());
        });
        std::sort(out_.cycle_ranks.begin(), out_.cycle_ranks.end(), rank_less);

        // Who reaches a cycle through its waits is held up by it.
        std::vector<std::vector<std::size_t>> reverse(nodes.size());
        for (std::size_t from = 0; from < nodes.size(); ++from) {
            for (const auto to : edges[from]) {
                reverse[to].push_back(from);
            }
        }
        std::vector<bool> held(in_cycle);
        std::deque<std::size_t> todo;
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (in_cycle[n]) {
                todo.push_back(n);
            }
        }
        while (!todo.empty()) {
            const auto n = todo.front();
            todo.pop_front();
            for (const auto waiter : reverse[n]) {
                if (!held[waiter]) {
                    held[waiter] = true;
                    out_.waiting_on_cycles.push_back(nodes[waiter]);
                    todo.push_back(waiter);
                }
            }
        }
        std::sort(out_.waiting_on_cycles.begin(), out_.waiting_on_cycles.end(), rank_less);
    }

    // Strongly connected components (Tarjan's algorithm without recursion: a hang of thousands
    // of ranks would otherwise go deep).
    static std::vector<std::vector<std::size_t>> components(
        const std::vector<std::vector<std::size_t>>& edges) {
        constexpr std::size_t NONE = static_cast<std::size_t>(-1);
        const std::size_t n = edges.size();
        std::vector<std::size_t> order(n, NONE), low(n, 0);
        std::vector<bool> on_stack(n, false);
        std::vector<std::size_t> stack;
        std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
        std::vector<std::vector<std::size_t>> out;
        std::size_t counter = 0;
        for (std::size_t root = 0; root < n; ++root) {
            if (order[root] != NONE) {
                continue;
            }
            calls.emplace_back(root, 0);
            while (!calls.empty()) {
                auto& [v, next] = calls.back();
                if (next == 0 && order[v] == NONE) {
                    order[v] = low[v] = counter++;
                    stack.push_back(v);
                    on_stack[v] = true;
                }
                if (next < edges[v].size()) {
                    const std::size_t w = edges[v][next++];
                    if (order[w] == NONE) {
                        calls.emplace_back(w, 0);
                    } else if (on_stack[w]) {
                        low[v] = std::min(low[v], order[w]);
                    }
                    continue;
                }
                const std::size_t done = v;
                calls.pop_back();
                if (!calls.empty()) {
                    low[calls.back().first] = std::min(low[calls.back().first], low[done]);
                }
                if (low[done] == order[done]) {
                    std::vector<std::size_t> component;
                    std::size_t w = NONE;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        on_stack[w] = false;
                        component.push_back(w);
                    } while (w != done);
                    out.push_back(std::move(component));
                }
            }
        }
        return out;
    }

    // The shortest way from `start` back to itself through ranks of its own component. It looks
    // at that component only, and `parent` (all NONE) is scratch that it leaves as it found it,
    // so that a hang of many small cycles costs no more than one large one.
    static std::vector<std::size_t> shortest_cycle(
        const std::vector<std::vector<std::size_t>>& edges, std::size_t start,
        const std::vector<std::size_t>& component_of, std::vector<std::size_t>& parent) {
        constexpr std::size_t NONE = static_cast<std::size_t>(-1);
        std::vector<std::size_t> seen{start};  // what the search went through, in order
        std::vector<std::size_t> path{start};
        for (std::size_t next = 0; next < seen.size(); ++next) {
            const auto v = seen[next];
            const auto back = std::find(edges[v].begin(), edges[v].end(), start);
            if (back != edges[v].end()) {
                path.clear();
                for (std::size_t x = v; x != start; x = parent[x]) {
                    path.push_back(x);
                }
                path.push_back(start);
                std::reverse(path.begin(), path.end());
                break;
            }
            for (const auto w : edges[v]) {
                if (component_of[w] == component_of[start] && parent[w] == NONE && w != start) {
                    parent[w] = v;
                    seen.push_back(w);
                }
            }
        }
        for (const auto v : seen) {
            parent[v] = NONE;
        }
        return path;
    }

    // Every cycle is a hang of its own: the cause names them all, up to CAUSE_CYCLES.
    std::string cycles_cause() const {
        const auto& cycles = out_.cycles;
        if (cycles.size() == 1) {
            return cycles.front().text;
        }
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < cycles.size() && i < CAUSE_CYCLES; ++i) {
            texts.push_back(cycles[i].text);
        }
        if (cycles.size() > CAUSE_CYCLES) {
            texts.push_back("and " + std::to_string(cycles.size() - CAUSE_CYCLES) + " more");
        }
        return std::to_string(cycles.size()) + " cycles of waits: " + join(texts, "; ");
    }

    void summarise() {
        // Ranks in MPI_Finalize are where they should be: they are no hang of their own.
        std::vector<std::string> blocked_ranks;
        for (const auto& w : out_.waits) {
            if (!w.finalizing) {
                blocked_ranks.push_back(w.rank);
            }
        }
        RankSet held_by_culprits;
        for (const auto& c : out_.culprits) {
            held_by_culprits.insert(c.waited_by.begin(), c.waited_by.end());
        }
        std::vector<std::string> notes;
        for (const auto& m : out_.mismatches) {
            notes.push_back((m.completed ? "collective mismatch that completed on comm "
                                         : "collective mismatch on comm ") +
                            m.comm);
        }
        for (const auto& c : out_.culprits) {
            notes.push_back("waiting for " + ranks_span_text(c.ranks) +
                            (c.ranks.size() == 1 ? ", which has" : ", which have") +
                            " reached MPI_Finalize");
        }
        if (!out_.cycles.empty()) {
            RankSet stuck(out_.cycle_ranks.begin(), out_.cycle_ranks.end());
            stuck.insert(held_by_culprits.begin(), held_by_culprits.end());
            out_.stuck = sorted(stuck);
            notes.push_back("in a cycle of waits");
            if (!out_.waiting_on_cycles.empty()) {
                notes.push_back(ranks_text(out_.waiting_on_cycles) +
                                (out_.waiting_on_cycles.size() == 1 ? " waits" : " wait") +
                                " for them");
            }
        } else {
            out_.stuck = blocked_ranks;
        }
        for (const auto& n : out_.not_blocked) {
            notes.push_back(n.text);
        }
        if (!out_.polling.empty()) {
            notes.push_back(ranks_text(out_.polling) +
                            (out_.polling.size() == 1 ? " polls" : " poll") + " without end");
        }
        if (notes.empty()) {
            notes.push_back("with a blocked call");
        }
        if (out_.stuck.empty()) {
            // Only ranks in MPI_Finalize have records: what they wait for is outside MPI.
            out_.summary = "No rank is stuck in a call of its own; " +
                           ranks_span_text(out_.finalizing) +
                           (out_.finalizing.size() == 1 ? " waits" : " wait") +
                           " in MPI_Finalize  (" + join(notes, "; ") + ")";
        } else {
            out_.summary = std::string(out_.stuck.size() == 1 ? "Stuck rank: " : "Stuck ranks: ") +
                           join(out_.stuck) + "  (" + join(notes, "; ") + ")";
        }
        // The cause first: members that disagree on a collective, a rank that left the others
        // behind, a cycle, a rank that went elsewhere.
        if (!out_.mismatches.empty()) {
            out_.cause = out_.mismatches.front().text;
        } else if (!out_.culprits.empty()) {
            out_.cause = out_.culprits.front().text;
        } else if (!out_.cycles.empty()) {
            out_.cause = cycles_cause();
        } else if (!out_.not_blocked.empty()) {
            out_.cause = out_.not_blocked.front().text;
        } else {
            out_.cause = out_.summary;
        }
    }

    const std::vector<Communicator>& comms_;
    std::map<std::string, std::vector<const Communicator*>> by_id_;
    // For an id given more than once: the latest entry that holds each rank.
    std::map<std::string, std::unordered_map<std::string, const Communicator*>> holder_;
    std::map<std::string, const Record*, RankOrder> latest_;
    RankSet finalizing_;
    Analysis out_;
};

}  // namespace

bool rank_less(const std::string& a, const std::string& b) {
    const auto x = integer(a);
    const auto y = integer(b);
    if (x && y) {
        return *x < *y;
    }
    if (x || y) {
        return x.has_value();
    }
    return a < b;
}

std::string ranks_span_text(const std::vector<std::string>& ranks) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < ranks.size();) {
        std::size_t j = i;
        const auto first = integer(ranks[i]);
        while (first && j + 1 < ranks.size()) {
            const auto next = integer(ranks[j + 1]);
            if (!next || *next != *first + static_cast<long long>(j + 1 - i)) {
                break;
            }
            ++j;
        }
        if (j - i >= 2) {
            parts.push_back(ranks[i] + "\u2013" + ranks[j]);
        } else {
            for (std::size_t k = i; k <= j; ++k) {
                parts.push_back(ranks[k]);
            }
        }
        i = j + 1;
    }
    return (ranks.size() == 1 ? "rank " : "ranks ") + join(parts);
}

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        const auto end = comma == std::string::npos ? list.size() : comma;
        std::string item = list.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) {
            out.push_back(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

Analysis analyse(const std::vector<Record>& records, const std::vector<Communicator>& comms) {
    return Builder(records, comms).run();
}

}  // namespace wait_for
