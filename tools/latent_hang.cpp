/*
 * Explains a cycle of waiting ranks by the calls in it that the synchronous mode changed. The
 * waits are indexed by rank, then a walk from the lowest rank follows each one's first wait on
 * another member and records the order. The calls met on the way are sorted into standard sends
 * and collectives, which give the sentence's first half; the same order, read with its neighbours,
 * gives the second. An empty string comes back when a wait can't be followed or none of the calls
 * was changed.
 */
#include "latent_hang.h"

#include "wait_sentences.h"

#include <algorithm>
#include <map>
#include <set>

namespace latent_hang {

namespace {

// Standard sends: synchronous in the mode.
bool standard_send(const std::string& call) {
    return call == "MPI_Send" || call == "MPI_Isend" || call == "MPI_Send_init" ||
           call == "MPI_Sendrecv";
}

bool receive(const std::string& call) {
    return call == "MPI_Recv" || call == "MPI_Irecv" || call == "MPI_Recv_init" ||
           call == "MPI_Mrecv" || call == "MPI_Imrecv" || call == "MPI_Sendrecv" ||
           call == "MPI_Sendrecv_replace";
}

bool send(const std::string& call) {
    return standard_send(call) || call == "MPI_Ssend" || call == "MPI_Issend" ||
           call == "MPI_Bsend" || call == "MPI_Ibsend" || call == "MPI_Rsend" ||
           call == "MPI_Irsend" || call == "MPI_Sendrecv_replace";
}

// Collectives that an MPI may let a member leave before all have called them, which the mode
// makes wait for all.
bool may_leave_early(const std::string& call) {
    static const std::set<std::string> calls = {"MPI_Bcast",   "MPI_Reduce",  "MPI_Gather",
                                                "MPI_Gatherv", "MPI_Scatter", "MPI_Scatterv",
                                                "MPI_Scan",    "MPI_Exscan"};
    return calls.count(call) != 0;
}

// The call that a wait is judged by: MPI_Wait with the request_call MPI_Isend counts as MPI_Isend,
// and so as a standard send.
std::string effective(const wait_for::Wait& w) {
    return w.request_call.empty() ? w.call : w.request_call;
}

// What `w`, a rank's wait, is: "MPI_Send to rank 1", "MPI_Recv from rank 0", "MPI_Bcast".
std::string what(const wait_for::Wait& w, const std::string& next) {
    // A call that does both, such as MPI_Sendrecv, is told as a receive: "MPI_Sendrecv from rank
    // 2".
    const std::string call = effective(w);
    if (send(call) && !receive(call)) {
        return call + " to rank " + next;
    }
    if (receive(call)) {
        return call + " from rank " + next;
    }
    return call;
}

// What the rank's next call is for `previous`, which waits on it in `w`.
std::string awaited(const wait_for::Wait& w, const std::string& previous) {
    // Receives are tested first, as in what(), so both halves of the sentence take MPI_Sendrecv
    // for a receive.
    const std::string call = effective(w);
    if (receive(call)) {
        return "its send to rank " + previous;
    }
    if (send(call)) {
        return "its receive from rank " + previous;
    }
    return call;
}

}  // namespace

std::string explain(const wait_for::Cycle& cycle, const std::vector<wait_for::Wait>& waits) {
    // An empty cycle has to leave here, as the result of min_element is dereferenced below.
    if (cycle.ranks.size() < 2) {
        return {};
    }
    std::map<std::string, const wait_for::Wait*> wait_of;
    for (const auto& w : waits) {
        // The first wait of a rank is the one kept, since emplace doesn't replace. The pointers
        // lead into the caller's vector, which outlives the map.
        wait_of.emplace(w.rank, &w);
    }
    const std::set<std::string> members(cycle.ranks.begin(), cycle.ranks.end());
    // The cycle's order: from its lowest rank, each rank's first wait on another member.
    std::vector<const wait_for::Wait*> order;
    // Starting from the lowest rank makes the text independent of the order in which the cycle
    // lists its members.
    std::string rank =
        *std::min_element(cycle.ranks.begin(), cycle.ranks.end(), wait_for::rank_less);
    // The number of members bounds the walk, so it ends even if it never gets back to its start.
    while (order.size() < cycle.ranks.size()) {
        const auto it = wait_of.find(rank);
        if (it == wait_of.end() || it->second->any_of) {
            return {};
        }
        const auto next = std::find_if(it->second->on.begin(), it->second->on.end(),
                                       [&](const std::string& r) { return members.count(r); });
        if (next == it->second->on.end()) {
            return {};
        }
        order.push_back(it->second);
        rank = *next;
    }
    if (rank != order.front()->rank) {
        return {};  // the walk closed a smaller cycle
    }
    std::vector<std::string> sends;
    std::vector<std::string> collectives;
    // Keeps the order of first appearance and names a call once, however many ranks make it.
    const auto add = [](std::vector<std::string>& list, const std::string& call) {
        if (std::find(list.begin(), list.end(), call) == list.end()) {
            list.push_back(call);
        }
    };
    // Receives and sends such as MPI_Ssend go into neither list, so a cycle made of them alone
    // ends in the empty text below.
    for (const auto* w : order) {
        const std::string call = effective(*w);
        if (standard_send(call)) {
            add(sends, call);
        } else if (may_leave_early(call)) {
            add(collectives, call);
        }
    }
    std::vector<std::string> relies;
    if (!sends.empty()) {
        relies.push_back("the MPI buffering its standard sends (" + wait_for::join(sends) + ")");
    }
    if (!collectives.empty()) {
        relies.push_back(wait_for::join(collectives) + " not synchronising " +
                         (collectives.size() == 1 ? "its" : "their") + " members");
    }
    if (relies.empty()) {
        return {};
    }
    std::string text = "a latent hang: the program relies on ";
    for (std::size_t i = 0; i < relies.size(); ++i) {
        text += (i == 0 ? "" : " and on ") + relies[i];
    }
    text += ", which the MPI standard does not promise: ";
    const std::size_t n = order.size();
    // Ranks 0 and 1 both in MPI_Send give "rank 0 calls MPI_Send to rank 1 before its receive from
    // rank 1; rank 1 calls MPI_Send to rank 0 before its receive from rank 0". Adding n before
    // taking 1 away keeps the unsigned index from wrapping at i = 0.
    for (std::size_t i = 0; i < n; ++i) {
        const auto& w = *order[i];
        const auto& next = order[(i + 1) % n]->rank;
        const auto& previous = *order[(i + n - 1) % n];
        text += (i == 0 ? "" : "; ") + std::string("rank ") + w.rank + " calls " + what(w, next) +
                " before " + awaited(previous, previous.rank);
    }
    return text;
}

}  // namespace latent_hang
