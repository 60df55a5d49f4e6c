#include "wait_for.h"

#include "wait_graph.h"
#include "wait_sentences.h"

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

// A send and nothing else (MPI_Sendrecv's record is its receive's).
bool send_only(const std::string& call) {
    const std::string c = lower(call);
    return c.find("send") != std::string::npos && c.find("recv") == std::string::npos;
}

bool receive(const std::string& call) {
    const std::string c = lower(call);
    return c.find("recv") != std::string::npos || c.find("probe") != std::string::npos;
}

// MPI_Waitany, MPI_Waitsome and their test counterparts go on once one request completes.
bool needs_one(const std::string& call) {
    const std::string c = lower(call);
    return c.find("any") != std::string::npos || c.find("some") != std::string::npos;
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

// Both records count their collective calls, and they are at different places.
bool other_place(const Record& a, const Record& b) {
    const auto x = integer(a.coll_seq);
    const auto y = integer(b.coll_seq);
    return x && y && *x > 0 && *y > 0 && *x != *y;
}

// A tag that a message with `sent` could match a receive for.
bool tags_match(const std::string& wanted, const std::string& sent) {
    return wanted == "any" || sent.empty() || sent == wanted;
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
                history_[r.global_rank].push_back(&r);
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
            note_unmatched(out_.waits.back(), *record);
        }
        find_blocked_mismatches();
        find_completed_mismatches();
        if (out_.waits.empty()) {
            if (!out_.mismatches.empty()) {
                out_.cause = out_.mismatches.front().text;
                out_.summary = completed_summary_text(out_.cause);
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

    // What one blocked rank waits on, by the kind of its call: a multi-wait, a point-to-point
    // call, a collective.
    Wait describe(const std::string& rank, const Record& r) const {
        Wait w{rank,   r.call,    r.request_call,
               r.comm, r.tag,     {},
               false,  r.polling, finalizing_.count(rank) != 0,
               {}};
        const std::string call = effective_call(r);
        const Communicator* comm = communicator(r.comm, rank);
        const WaitPlace place{rank, r.call, r.request_call, r.comm, r.polling};

        if (!r.pending_peers.empty()) {
            w.on = pending_on(r, comm, rank);
            w.any_of = needs_one(r.call) && w.on.size() > 1;
        } else if (point_to_point(call)) {
            if (r.peer == "any") {
                w.on = senders(comm, rank, r);
                w.any_of = true;
                w.text = comm != nullptr && w.on.empty() && !r.tag.empty()
                             ? wait_on_no_sender_text(place, r.tag)
                             : wait_on_any_source_text(place, comm != nullptr);
                return w;
            }
            w.on = peer_of(r, comm);
        } else if (!r.comm.empty() && r.comm != "unknown") {
            w.text = collective(place, r, call, comm, w.on);
            return w;
        }
        w.text = w.on.empty() ? wait_on_unknown_peer_text(place)
                              : wait_on_text(place, w.on, w.any_of, finalizing_among(w.on));
        return w;
    }

    // The members that could still send what a receive from any source waits for: those not
    // blocked, and those blocked in a send that could match it (its communicator, its
    // destination, its tag). A rank in MPI_Finalize sends nothing more. Where the receive's
    // record carries no tag, every other member.
    std::vector<std::string> senders(const Communicator* comm, const std::string& rank,
                                     const Record& r) const {
        std::vector<std::string> out = others(comm, rank);
        if (r.tag.empty()) {
            return out;
        }
        std::erase_if(out, [&](const std::string& m) {
            const auto it = latest_.find(m);
            if (it == latest_.end()) {
                return false;
            }
            const Record& s = *it->second;
            const std::string call = effective_call(s);
            if (!s.pending_peers.empty() || lower(call).find("sendrecv") != std::string::npos) {
                return false;  // it may send with another of its requests, or its other half
            }
            if (!send_only(call)) {
                return true;  // blocked in another call, it sends nothing now
            }
            return s.comm != r.comm || (is_rank(s.peer) && s.peer != rank) ||
                   !tags_match(r.tag, s.tag);
        });
        return out;
    }

    // A receive from any source that no member can satisfy.
    void note_unmatched(const Wait& w, const Record& r) {
        const std::string call = effective_call(r);
        if (!w.on.empty() || r.peer != "any" || r.tag.empty() || !point_to_point(call) ||
            communicator(r.comm, w.rank) == nullptr || w.finalizing) {
            return;
        }
        const bool probe = lower(call).find("probe") != std::string::npos;
        out_.unmatched.push_back(
            Unmatched{w.rank, call, r.comm, r.tag, unmatched_text(w.rank, probe, r.tag)});
    }

    // The ranks of every pending request of a multi-wait; "any" stands for the others of its
    // communicator.
    static std::vector<std::string> pending_on(const Record& r, const Communicator* comm,
                                               const std::string& rank) {
        RankSet on;
        for (const auto& peer : split_list(r.pending_peers)) {
            if (is_rank(peer)) {
                on.insert(peer);
            } else if (peer == "any") {
                const auto all = others(comm, rank);
                on.insert(all.begin(), all.end());
            }
        }
        return sorted(on);
    }

    // The peer of a point-to-point call, or nobody when it cannot be named.
    static std::vector<std::string> peer_of(const Record& r, const Communicator* comm) {
        if (is_rank(r.peer)) {
            return {r.peer};
        }
        if (const auto index = integer(r.peer_comm_rank);
            comm != nullptr && index && *index >= 0 &&
            static_cast<std::size_t>(*index) < comm->members.size()) {
            // The library could not name the global rank; the group traces can.
            return {comm->members[static_cast<std::size_t>(*index)]};
        }
        return {};
    }

    // Those of `ranks` in MPI_Finalize: a message to them was never sent, or went out with
    // another tag or communicator; they have done all they were going to do.
    std::vector<std::string> finalizing_among(const std::vector<std::string>& ranks) const {
        std::vector<std::string> out;
        for (const auto& t : ranks) {
            if (finalizing_.count(t) != 0) {
                out.push_back(t);
            }
        }
        return out;
    }

    // A collective waits for the members of its communicator that are not in the same call;
    // where those are instead tells a mismatch.
    std::string collective(const WaitPlace& place, const Record& r, const std::string& call,
                           const Communicator* comm, std::vector<std::string>& on) const {
        if (comm == nullptr || comm->members.empty()) {
            return collective_members_unknown_text(place);
        }
        CollectiveWait wait;
        const auto own_seq = integer(r.coll_seq);
        for (const auto& m : comm->members) {
            if (m == place.rank) {
                continue;
            }
            const auto it = latest_.find(m);
            if (it != latest_.end() && effective_call(*it->second) == call &&
                it->second->comm == r.comm && !other_place(r, *it->second)) {
                continue;
            }
            wait.on.push_back(m);
            if (it == latest_.end()) {
                wait.not_in_call.push_back(m);
                continue;
            }
            const Record& there = *it->second;
            wait.elsewhere[elsewhere_text(there.call, there.request_call, there.comm)].push_back(m);
            const auto seq = integer(there.coll_seq);
            if (own_seq && seq && *own_seq > 0 && *seq > 0 && *seq != *own_seq &&
                there.comm == r.comm) {
                wait.further[*seq - *own_seq].push_back(m);
            } else {
                wait.not_in_call.push_back(m);
            }
        }
        on = wait.on;
        if (on.empty()) {
            return collective_all_in_call_text(place);
        }
        return collective_wait_text(place, wait);
    }

    // What one side of a mismatch called: "MPI_Reduce (root 3, MPI_SUM, 4 bytes)".
    static std::string call_text(const Record& r) {
        const bool rooted = is_rank(r.peer) && !point_to_point(effective_call(r));
        return collective_call_text(call_in_text(r.call, r.request_call), rooted ? r.peer : "",
                                    r.coll_op, r.coll_bytes);
    }

    static void sort_sides(Mismatch& m) {
        std::sort(m.sides.begin(), m.sides.end(), [](const auto& a, const auto& b) {
            return rank_less(a.ranks.front(), b.ranks.front());
        });
    }

    // Blocked members of one communicator at the same place of its collective sequence whose
    // calls differ: the MPI matches them with each other all the same, and they hang or, on
    // another MPI or job size, corrupt data.
    void find_blocked_mismatches() {
        // The members blocked in a counted collective of each communicator.
        std::map<std::string, std::pair<const Communicator*, std::map<std::string, const Record*>>>
            counted;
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
            counted[key].first = c;
            counted[key].second[rank] = r;
        }
        std::set<std::string> told;  // communicators with a mismatch at one place
        for (const auto& [key, place] : places) {
            if (place.by_fp.size() < 2) {
                continue;
            }
            told.insert(key.first);
            Mismatch m;
            m.comm = place.comm;
            m.seq = std::to_string(key.second);
            for (const auto& [fp, side] : place.by_fp) {
                m.sides.push_back(Mismatch::Side{sorted(side.first), side.second});
            }
            sort_sides(m);
            m.text = blocked_mismatch_text(m);
            out_.mismatches.push_back(std::move(m));
        }
        for (const auto& [key, members] : counted) {
            if (told.count(key) == 0) {
                find_places_mismatch(members.first, members.second);
            }
        }
    }

    // Every member of a communicator blocked in one of its collectives, but not all at the same
    // place of its sequence: each has completed the calls before its own, so those that lag
    // behind wait in a call whose messages the others' calls took. Their sequences differ.
    void find_places_mismatch(const Communicator* comm,
                              const std::map<std::string, const Record*>& at) {
        if (comm == nullptr || at.size() < 2 || at.size() != comm->members.size()) {
            return;
        }
        std::map<std::pair<long long, std::string>, RankSet> sides;  // (place, fp) -> ranks
        std::map<std::pair<long long, std::string>, std::string> what;
        std::set<long long> seqs;
        for (const auto& [rank, r] : at) {
            const long long seq = *integer(r->coll_seq);
            seqs.insert(seq);
            sides[{seq, r->coll_fp}].insert(rank);
            what[{seq, r->coll_fp}] = at_place_text(call_text(*r), r->coll_seq);
        }
        if (seqs.size() < 2) {
            return;
        }
        Mismatch m;
        m.comm = at.begin()->second->comm;
        for (const auto& [place, ranks] : sides) {
            m.sides.push_back(Mismatch::Side{sorted(ranks), what[place]});
        }
        sort_sides(m);
        m.text = places_mismatch_text(m);
        out_.mismatches.push_back(std::move(m));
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
                m.sides.push_back(
                    Mismatch::Side{sorted(ranks), made_calls_text(totals.first, totals.second)});
            }
            sort_sides(m);
            m.text = completed_mismatch_text(m, counts.size() > 1);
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
            const std::vector<std::string> gone = finalizing_among(w.on);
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
            // The waiters' call as they are in it: a wait names its request's call too.
            std::string in = call;
            for (const auto& w : out_.waits) {
                if (w.rank == c.waited_by.front() && !w.request_call.empty()) {
                    in = call_in_text(w.call, w.request_call);
                }
            }
            const Missed why = missed(call, waiters);
            const Record* taker = why == Missed::Send ? taken_by(waiters) : nullptr;
            c.text = taker == nullptr ? culprit_text(c, in, why)
                                      : culprit_text(c, in, Missed::Taken,
                                                     Taker{taker->global_rank, taker->call,
                                                           taker->request_call, taker->tag});
            out_.culprits.push_back(std::move(c));
        }
    }

    // What the culprits of waiters in `call` failed to do.
    Missed missed(const std::string& call, const RankSet& waiters) const {
        const bool detach = std::any_of(out_.waits.begin(), out_.waits.end(), [&](const Wait& w) {
            return waiters.count(w.rank) != 0 && w.call == "MPI_Buffer_detach";
        });
        if (detach) {
            // A detach waits until every buffered message has been received.
            return Missed::BufferedMessage;
        }
        if (!point_to_point(call)) {
            return Missed::Call;
        }
        if (lower(call).find("recv") != std::string::npos ||
            lower(call).find("probe") != std::string::npos) {
            return Missed::Send;
        }
        return Missed::Receive;
    }

    // An earlier record of a waiter in a receive from any source on the same communicator,
    // with a tag that the awaited message could match, that completed since: a message can only
    // be taken by its destination's receives, so that one may have taken it.
    const Record* taken_by(const RankSet& waiters) const {
        for (const auto& rank : waiters) {
            const auto latest = latest_.find(rank);
            const auto history = history_.find(rank);
            if (latest == latest_.end() || history == history_.end()) {
                continue;
            }
            const Record& now = *latest->second;
            for (const Record* e : history->second) {
                if (e == &now) {
                    break;
                }
                if (e->peer == "any" && receive(effective_call(*e)) && e->comm == now.comm &&
                    (tags_match(e->tag, now.tag) || now.tag == "any")) {
                    return e;
                }
            }
        }
        return nullptr;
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
            out_.not_blocked.push_back(NotBlocked{rank, waiters, not_blocked_text(rank, waiters)});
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

    // The hops of a cycle, from its lowest rank; through a collective and a point-to-point
    // call from the first rank in a point-to-point call ("rank 1 waits in MPI_Recv for rank 0,
    // which waits in MPI_Scan for rank 1": the point-to-point call is ordered against the
    // collective, which synchronises here, as an MPI may let any collective do).
    static std::vector<Hop> hops_of(const std::vector<std::string>& path,
                                    const std::unordered_map<std::string, const Wait*>& wait_of) {
        std::vector<const Wait*> waits;
        std::optional<std::size_t> first;
        bool collective = false;
        for (const auto& rank : path) {
            const Wait& w = *wait_of.at(rank);
            if (point_to_point(w.request_call.empty() ? w.call : w.request_call)) {
                if (!first || rank_less(rank, path[*first])) {
                    first = waits.size();
                }
            } else {
                collective = true;
            }
            waits.push_back(&w);
        }
        const std::size_t start = first && collective ? *first : 0;
        std::vector<Hop> hops;
        for (std::size_t k = 0; k < waits.size(); ++k) {
            const Wait& w = *waits[(start + k) % waits.size()];
            hops.push_back(
                Hop{w.rank, w.call, w.request_call, w.any_of ? w.on : std::vector<std::string>{}});
        }
        return hops;
    }

    // The ranks stuck for good, each edge to a rank it waits on that is stuck too.
    struct StuckGraph {
        std::vector<std::string> nodes;
        std::map<std::string, std::size_t> index;
        wait_graph::Graph edges;
    };

    StuckGraph stuck_graph() const {
        const RankSet free = might_go_on();
        StuckGraph g;
        for (const auto& w : out_.waits) {
            // A rank in MPI_Finalize waits there only because of the others: its wait closes
            // no cycle of its own.
            if (free.count(w.rank) == 0 && !w.finalizing) {
                g.index[w.rank] = g.nodes.size();
                g.nodes.push_back(w.rank);
            }
        }
        g.edges.resize(g.nodes.size());
        for (const auto& w : out_.waits) {
            const auto from = g.index.find(w.rank);
            if (from == g.index.end()) {
                continue;
            }
            for (const auto& t : w.on) {
                if (const auto to = g.index.find(t); to != g.index.end()) {
                    g.edges[from->second].push_back(to->second);
                }
            }
        }
        return g;
    }

    // One cycle: its ranks, and its text from the shortest way round from its lowest rank.
    Cycle name_cycle(const StuckGraph& g, const std::vector<std::size_t>& component,
                     const std::vector<std::size_t>& component_of, std::vector<std::size_t>& parent,
                     const std::unordered_map<std::string, const Wait*>& wait_of) const {
        Cycle cycle;
        for (const auto n : component) {
            cycle.ranks.push_back(g.nodes[n]);
        }
        std::sort(cycle.ranks.begin(), cycle.ranks.end(), rank_less);
        const auto path = wait_graph::shortest_cycle(g.edges, g.index.at(cycle.ranks.front()),
                                                     component_of, parent);
        std::vector<std::string> names;
        for (const auto n : path) {
            names.push_back(g.nodes[n]);
        }
        cycle.text = cycle_text(cycle.ranks, hops_of(names, wait_of));
        return cycle;
    }

    void find_cycles() {
        const StuckGraph g = stuck_graph();
        std::unordered_map<std::string, const Wait*> wait_of;
        for (const auto& w : out_.waits) {
            wait_of.emplace(w.rank, &w);
        }
        const auto all = wait_graph::components(g.edges);
        std::vector<std::size_t> component_of(g.nodes.size(), wait_graph::NONE);
        for (std::size_t c = 0; c < all.size(); ++c) {
            for (const auto n : all[c]) {
                component_of[n] = c;
            }
        }
        std::vector<bool> in_cycle(g.nodes.size(), false);
        std::vector<std::size_t> parent(g.nodes.size(), wait_graph::NONE);  // shortest_cycle's
        for (const auto& component : all) {
            if (!wait_graph::is_cycle(g.edges, component)) {
                continue;
            }
            for (const auto n : component) {
                in_cycle[n] = true;
            }
            out_.cycles.push_back(name_cycle(g, component, component_of, parent, wait_of));
            const auto& ranks = out_.cycles.back().ranks;
            out_.cycle_ranks.insert(out_.cycle_ranks.end(), ranks.begin(), ranks.end());
        }
        std::sort(out_.cycles.begin(), out_.cycles.end(), [](const Cycle& a, const Cycle& b) {
            return rank_less(a.ranks.front(), b.ranks.front());
        });
        std::sort(out_.cycle_ranks.begin(), out_.cycle_ranks.end(), rank_less);
        // Who reaches a cycle through its waits is held up by it.
        for (const auto n : wait_graph::reaching(g.edges, in_cycle)) {
            out_.waiting_on_cycles.push_back(g.nodes[n]);
        }
        std::sort(out_.waiting_on_cycles.begin(), out_.waiting_on_cycles.end(), rank_less);
    }

    // The ranks the summary names: those in a cycle and those a culprit holds up, or, without
    // a cycle, every blocked rank. Ranks in MPI_Finalize are where they should be: they are no
    // hang of their own.
    std::vector<std::string> stuck_ranks() const {
        if (out_.cycles.empty()) {
            std::vector<std::string> blocked_ranks;
            for (const auto& w : out_.waits) {
                if (!w.finalizing) {
                    blocked_ranks.push_back(w.rank);
                }
            }
            return blocked_ranks;
        }
        RankSet stuck(out_.cycle_ranks.begin(), out_.cycle_ranks.end());
        for (const auto& c : out_.culprits) {
            stuck.insert(c.waited_by.begin(), c.waited_by.end());
        }
        return sorted(stuck);
    }

    // The cause first: members that disagree on a collective, a rank that left the others
    // behind, a receive that no pending send matches, a cycle (every cycle is a hang of its own:
    // the cause names them all, up to CAUSE_CYCLES), a rank that went elsewhere.
    std::string cause() const {
        if (!out_.mismatches.empty()) {
            return out_.mismatches.front().text;
        }
        if (!out_.culprits.empty()) {
            return out_.culprits.front().text;
        }
        if (!out_.unmatched.empty()) {
            return out_.unmatched.front().text;
        }
        if (!out_.cycles.empty()) {
            return cycles_cause_text(out_.cycles, CAUSE_CYCLES);
        }
        if (!out_.not_blocked.empty()) {
            return out_.not_blocked.front().text;
        }
        return out_.summary;
    }

    void summarise() {
        out_.stuck = stuck_ranks();
        out_.summary = summary_text(out_);
        out_.cause = cause();
    }

    const std::vector<Communicator>& comms_;
    std::map<std::string, std::vector<const Communicator*>> by_id_;
    // For an id given more than once: the latest entry that holds each rank.
    std::map<std::string, std::unordered_map<std::string, const Communicator*>> holder_;
    std::map<std::string, const Record*, RankOrder> latest_;
    // Every rank's records in the order they arrived, its latest last.
    std::unordered_map<std::string, std::vector<const Record*>> history_;
    RankSet finalizing_;
    Analysis out_;
};

}  // namespace

std::optional<long long> integer(const std::string& s) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return value;
}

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
