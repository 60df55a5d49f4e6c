/*
 * Builds the English of the analysis from lists of ranks, calls and counts. Small local helpers
 * make the pieces (who waits, in which call, on which communicator), and the public functions join
 * them, choosing singular or plural by the size of a rank list. The functions hold no state, yet
 * some text is read again later: `summary_text` cuts an unmatched receive's text at its first "
 * (", and `wait_history` looks for a cycle's text inside the cause. A change to such wording has
 * to keep those matches working.
 */
#include "wait_sentences.h"

#include <algorithm>

namespace wait_for {
namespace {

std::string who_text(const WaitPlace& place) {
    return "rank " + place.rank + (place.polling ? " polls without end" : " waits");
}

// Starts with a space, so that it can follow a verb or a rank list directly.
std::string where_text(const WaitPlace& place) {
    return " in " + call_in_text(place.call, place.request_call);
}

// "rank 0 waits in MPI_Bcast on comm 1"
std::string lead_text(const WaitPlace& place) {
    return who_text(place) + where_text(place) + " on comm " +
           (place.comm.empty() ? "?" : place.comm);
}

// Where the members that a collective waits for are: not in that call, or, where their
// counted collective calls tell, that call made and further on, or not reached yet.
std::string place_text(const std::map<long long, std::vector<std::string>>& further,
                       const std::vector<std::string>& not_in_call) {
    // Without counted members one phrase covers them all, as the caller has already named the
    // ranks in front of it.
    if (further.empty()) {
        return ", not in that call";
    }
    const auto calls = [](long long n) {
        return n == 1 ? std::string("one collective") : std::to_string(n) + " collectives";
    };
    std::vector<std::string> parts;
    // The map runs from the furthest behind to the furthest ahead. With rank 3 at -2 and ranks 1
    // and 2 at 1, the result is ": rank 3 has not reached that call yet (2 collectives behind);
    // ranks 1, 2 made that call and are one collective further".
    for (const auto& [distance, ranks] : further) {
        const bool one = ranks.size() == 1;
        if (distance > 0) {
            parts.push_back(" made that call and " + std::string(one ? "is " : "are ") +
                            calls(distance) + " further");
        } else {
            parts.push_back(std::string(one ? " has" : " have") + " not reached that call yet (" +
                            calls(-distance) + " behind)");
        }
        parts.back() = ranks_text(ranks) + parts.back();
    }
    if (!not_in_call.empty()) {
        parts.push_back(ranks_text(not_in_call) + (not_in_call.size() == 1 ? " is" : " are") +
                        " not in that call");
    }
    // `further` is not empty here, so a single part is its only entry. The caller has just named
    // these ranks, so their name is cut off again by length: "ranks 1, 2" takes 10 characters off
    // the front. The prefix must therefore be made by `ranks_text` in both places.
    if (parts.size() == 1) {
        // "for ranks 1, 2, which made that call and are one collective further"
        const auto& ranks = further.begin()->second;
        return ", which" + parts.front().substr(ranks_text(ranks).size());
    }
    return ": " + join(parts, "; ");
}

std::string tag_text(const std::string& tag) {
    return tag == "any" ? "any tag" : "tag " + tag;
}

// A long cycle's arrows show this many ranks in full, else its first three and its last.
constexpr std::size_t ARROW_RANKS = 8;

std::string sides_text(const std::vector<Mismatch::Side>& sides) {
    std::vector<std::string> out;
    for (const auto& side : sides) {
        out.push_back(ranks_span_text(side.ranks) + " " + side.what);
    }
    return join(out, "; ");
}

}  // namespace

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        // The separator is added only when there is text already, so an empty item at the front
        // leaves none behind, while an empty item further on still gets one.
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

std::string ranks_text(const std::vector<std::string>& ranks) {
    // An empty list gives "ranks " with no number after it, which is why `wait_on_text` tests
    // `finalized` before naming its ranks.
    return (ranks.size() == 1 ? "rank " : "ranks ") + join(ranks);
}

std::string call_in_text(const std::string& call, const std::string& request_call) {
    return call + (request_call.empty() ? "" : " for its " + request_call);
}

std::string wait_on_text(const WaitPlace& place, const std::vector<std::string>& on, bool any_of,
                         const std::vector<std::string>& finalized) {
    // With `any_of` set and two candidates this reads "rank 0 waits on one of ranks 1, 2 in
    // MPI_Recv"; without it, the same list means that the rank waits on both.
    std::string text =
        who_text(place) + " on " + (any_of ? "one of " : "") + ranks_text(on) + where_text(place);
    if (!finalized.empty()) {
        text += " (" + ranks_text(finalized) + (finalized.size() == 1 ? " has" : " have") +
                " reached MPI_Finalize)";
    }
    return text;
}

std::string wait_on_unknown_peer_text(const WaitPlace& place) {
    return who_text(place) + where_text(place) + " on a peer that is not known";
}

std::string wait_on_any_source_text(const WaitPlace& place, bool members_known) {
    return lead_text(place) + " for a message from any rank" +
           (members_known ? "" : " (its members are not known)");
}

std::string wait_on_no_sender_text(const WaitPlace& place, const std::string& tag) {
    // Passing true leaves out the note on unknown members, so the reason follows the wait
    // directly.
    return wait_on_any_source_text(place, true) + ": no pending send matches it (" + tag_text(tag) +
           ")";
}

std::string unmatched_text(const std::string& rank, bool probe, const std::string& tag) {
    // The tag has to stay last and in parentheses, because `summary_text` keeps only what stands
    // before the first " (": for rank 1 that is "no pending send matches rank 1's receive".
    return "no pending send matches rank " + rank + "'s " + (probe ? "probe" : "receive") + " (" +
           tag_text(tag) + ")";
}

std::string collective_wait_text(const WaitPlace& place, const CollectiveWait& wait) {
    // `place_text` brings its own leading comma or colon, so nothing goes between it and the
    // ranks. With ranks 1 and 2 missing, no counts, and rank 2 blocked elsewhere, the whole reads
    // "rank 0 waits in MPI_Bcast on comm 1 for ranks 1, 2, not in that call (rank 2 is in MPI_Recv
    // on comm 0)".
    std::string text = lead_text(place) + " for " + ranks_text(wait.on) +
                       place_text(wait.further, wait.not_in_call);
    std::vector<std::string> notes;
    for (const auto& [where, ranks] : wait.elsewhere) {
        notes.push_back(ranks_text(ranks) + (ranks.size() == 1 ? " is in " : " are in ") + where);
    }
    if (!notes.empty()) {
        text += " (" + join(notes, "; ") + ")";
    }
    return text;
}

std::string collective_members_unknown_text(const WaitPlace& place) {
    return lead_text(place) + ", whose members are not known";
}

std::string collective_all_in_call_text(const WaitPlace& place) {
    return lead_text(place) + ", with every member in that call";
}

std::string elsewhere_text(const std::string& call, const std::string& request_call,
                           const std::string& comm) {
    return call_in_text(call, request_call) + " on comm " + comm;
}

std::string collective_call_text(const std::string& call, const std::string& root,
                                 const std::string& op, const std::string& bytes) {
    // Each detail is optional, and a call with none of them is told by its bare name, without
    // empty parentheses.
    std::vector<std::string> parts;
    if (!root.empty()) {
        parts.push_back("root " + root);
    }
    if (!op.empty()) {
        parts.push_back(op);
    }
    if (!bytes.empty()) {
        // The size arrives as text, so the singular is chosen by comparing with "1".
        parts.push_back(bytes + (bytes == "1" ? " byte" : " bytes"));
    }
    return call + (parts.empty() ? "" : " (" + join(parts) + ")");
}

std::string made_calls_text(const std::string& count, const std::string& fingerprint) {
    return "made " + count + " collective call" + (count == "1" ? "" : "s") + " (sequence " +
           fingerprint + ")";
}

std::string blocked_mismatch_text(const Mismatch& m) {
    return "collective mismatch on comm " + m.comm + " at its collective call " + m.seq + ": " +
           sides_text(m.sides);
}

std::string at_place_text(const std::string& call_text, const std::string& seq) {
    return "in " + call_text + " at its collective call " + seq;
}

std::string places_mismatch_text(const Mismatch& m) {
    return "collective mismatch on comm " + m.comm +
           ": its members wait at different places of its collective sequence: " +
           sides_text(m.sides);
}

std::string completed_mismatch_text(const Mismatch& m, bool counts_differ) {
    // `counts_differ` decides what may be claimed: either the numbers of calls differ, or they are
    // equal and the difference lies in the calls themselves.
    return counts_differ ? "collective calls on comm " + m.comm +
                               " differ in number at the end: " + sides_text(m.sides)
                         : "collective mismatch that completed on comm " + m.comm +
                               ": the members made as many calls but not the same calls, roots, "
                               "operations or sizes: " +
                               sides_text(m.sides);
}

std::string culprit_text(const Culprit& c, const std::string& in, Missed missed,
                         const Taker& taker) {
    const bool one = c.ranks.size() == 1;
    std::string why;
    // There is no default case, so a new `Missed` value needs its own case here; otherwise `why`
    // stays empty and the sentence ends in "()".
    switch (missed) {
        case Missed::BufferedMessage:
            why = one ? "it never received the buffered message"
                      : "they never received the buffered messages";
            break;
        case Missed::Call:
            why = one ? "it skipped that call" : "they skipped that call";
            break;
        case Missed::Send:
            why = one ? "it never sent the message" : "they never sent the message";
            break;
        case Missed::Receive:
            why = one ? "it never received the message" : "they never received the message";
            break;
        case Missed::Taken:
            // Only this case reads `taker`, so the other callers can leave it at its default. The
            // text says "may" because an earlier receive from any source is a possible taker, not
            // a proven one.
            why = std::string(one ? "its message" : "their messages") +
                  " may have been taken by rank " + taker.rank + "'s earlier " +
                  call_in_text(taker.call, taker.request_call) + " from any rank with " +
                  tag_text(taker.tag) + ": a message race";
            break;
    }
    // The verbs follow two different lists: the culprits, then their waiters. For culprit 2,
    // waiter 0 and a missed send in MPI_Recv this gives "rank 2 has reached MPI_Finalize; rank 0
    // waits for it in MPI_Recv (it never sent the message)".
    return ranks_span_text(c.ranks) + (one ? " has" : " have") + " reached MPI_Finalize; " +
           ranks_span_text(c.waited_by) + (c.waited_by.size() == 1 ? " waits" : " wait") + " for " +
           (one ? "it" : "them") + " in " + in + " (" + why + ")";
}

std::string not_blocked_text(const std::string& rank, const std::vector<std::string>& waiters) {
    return ranks_text(waiters) + (waiters.size() == 1 ? " waits" : " wait") + " on rank " + rank +
           ", which is not blocked in MPI";
}

std::string chain_text(const std::vector<Hop>& hops) {
    std::string text;
    for (std::size_t k = 0; k < hops.size(); ++k) {
        const Hop& h = hops[k];
        // The modulo closes the circle: with three hops, the last one (k = 2) names hop 0 as the
        // rank it waits for. A single hop names itself, and no hops give an empty text.
        std::string hop =
            call_in_text(h.call, h.request_call) + " for rank " + hops[(k + 1) % hops.size()].rank;
        // A single alternative would only repeat the next rank, so the note needs two or more. Up
        // to CHAIN_RANKS alternatives are listed by name; more are just counted.
        if (h.any_of.size() > 1) {
            hop += " (any of " +
                   (h.any_of.size() <= CHAIN_RANKS ? ranks_text(h.any_of)
                                                   : std::to_string(h.any_of.size()) + " ranks") +
                   " would do)";
        }
        text += k == 0 ? "rank " + h.rank + " waits in " + hop : ", which waits in " + hop;
    }
    return text;
}

std::string cycle_text(const std::vector<std::string>& ranks, const std::vector<Hop>& hops) {
    std::string text;
    if (hops.size() <= CHAIN_RANKS) {
        text = chain_text(hops);
    } else {
        std::vector<std::string> arrows;
        for (std::size_t k = 0; k < hops.size(); ++k) {
            // After three ranks the loop jumps to the last one. For 12 hops it adds hops 0, 1 and
            // 2, the ellipsis, then sets k to 11, adds that hop and ends. Cycles of 5 to 8 hops
            // are shown in full.
            if (hops.size() > ARROW_RANKS && k == 3) {
                arrows.push_back("\u2026");
                k = hops.size() - 1;
            }
            arrows.push_back(hops[k].rank);
        }
        // The first rank again, to show that the way closes. `front` is valid because this branch
        // has more than CHAIN_RANKS hops.
        arrows.push_back(hops.front().rank);
        // The ranks in each call, in the order of their first rank.
        std::vector<std::pair<std::string, std::vector<std::string>>> calls;
        for (const Hop& h : hops) {
            const std::string call = call_in_text(h.call, h.request_call);
            auto it = std::find_if(calls.begin(), calls.end(),
                                   [&](const auto& c) { return c.first == call; });
            if (it == calls.end()) {
                calls.emplace_back(call, std::vector<std::string>{});
                // `emplace_back` can invalidate iterators, so `it` must be set anew before the
                // rank is added through it.
                it = calls.end() - 1;
            }
            it->second.push_back(h.rank);
        }
        std::vector<std::string> parts;
        for (auto& [call, in] : calls) {
            // Hops come in the order of the cycle, not of the ranks. Each call's ranks are sorted
            // first, since the sort of the calls below compares their front elements; no list is
            // empty, as each call is added together with a rank.
            std::sort(in.begin(), in.end(), rank_less);
        }
        std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) {
            return rank_less(a.second.front(), b.second.front());
        });
        for (const auto& [call, in] : calls) {
            parts.push_back(ranks_span_text(in) + " in " + call);
        }
        text = "cycle of " + std::to_string(hops.size()) +
               " ranks, each waiting for the next: " + join(arrows, " -> ") + "; " +
               join(parts, "; ");
    }
    // The shortest way round can leave out ranks of the component: 3 hops among 5 ranks get this
    // note, while a cycle through all of them does not.
    if (hops.size() != ranks.size()) {
        text += " (one cycle among " + ranks_span_text(ranks) + ")";
    }
    return text;
}

std::string cycles_cause_text(const std::vector<Cycle>& cycles, std::size_t most) {
    // A lone cycle is told without a count, whatever `most` is.
    if (cycles.size() == 1) {
        return cycles.front().text;
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < cycles.size() && i < most; ++i) {
        texts.push_back(cycles[i].text);
    }
    // The leading number counts every cycle, including those not quoted: 5 cycles with `most` at 3
    // give "5 cycles of waits: ", three texts and "and 2 more".
    if (cycles.size() > most) {
        texts.push_back("and " + std::to_string(cycles.size() - most) + " more");
    }
    return std::to_string(cycles.size()) + " cycles of waits: " + join(texts, "; ");
}

std::string summary_text(const Analysis& a) {
    std::vector<std::string> notes;
    for (const auto& m : a.mismatches) {
        notes.push_back((m.completed ? "collective mismatch that completed on comm "
                                     : "collective mismatch on comm ") +
                        m.comm);
    }
    for (const auto& u : a.unmatched) {
        // If there is no " (", `find` returns `npos` and `substr` keeps the whole text.
        notes.push_back(u.text.substr(0, u.text.find(" (")));
    }
    for (const auto& c : a.culprits) {
        notes.push_back("waiting for " + ranks_span_text(c.ranks) +
                        (c.ranks.size() == 1 ? ", which has" : ", which have") +
                        " reached MPI_Finalize");
    }
    if (!a.cycles.empty()) {
        notes.push_back("in a cycle of waits");
        // "for them" points back to the note just added, so the two have to stay together and in
        // this order.
        if (!a.waiting_on_cycles.empty()) {
            notes.push_back(ranks_text(a.waiting_on_cycles) +
                            (a.waiting_on_cycles.size() == 1 ? " waits" : " wait") + " for them");
        }
    }
    for (const auto& n : a.not_blocked) {
        notes.push_back(n.text);
    }
    if (!a.polling.empty()) {
        notes.push_back(ranks_text(a.polling) + (a.polling.size() == 1 ? " polls" : " poll") +
                        " without end");
    }
    // Keeps the parentheses of both sentences below from being empty when nothing more specific is
    // known.
    if (notes.empty()) {
        notes.push_back("with a blocked call");
    }
    if (a.stuck.empty()) {
        // Only ranks in MPI_Finalize have records: what they wait for is outside MPI.
        return "No rank is stuck in a call of its own; " + ranks_span_text(a.finalizing) +
               (a.finalizing.size() == 1 ? " waits" : " wait") + " in MPI_Finalize  (" +
               join(notes, "; ") + ")";
    }
    // The ranks are joined without `ranks_text`, since "Stuck ranks: " already names them. The two
    // spaces before the parenthesis match `stuck_in_text`, so both kinds of summary look alike.
    return std::string(a.stuck.size() == 1 ? "Stuck rank: " : "Stuck ranks: ") + join(a.stuck) +
           "  (" + join(notes, "; ") + ")";
}

std::string start_text(const std::vector<std::string>& ranks, const std::string& call,
                       const std::string& seconds) {
    return ranks_span_text(ranks) + (ranks.size() == 1 ? " has" : " have") + " not finished " +
           call + " after " + seconds + " s (the launcher's start-up exchange)";
}

std::string finalize_left_text(const std::vector<std::string>& ranks, const std::string& seconds,
                               const std::vector<std::string>& ended) {
    // The two lists choose their verbs separately, as one rank may be left while several have
    // ended, or the other way round.
    return ranks_span_text(ranks) + (ranks.size() == 1 ? " has" : " have") +
           " not finished MPI_Finalize after " + seconds + " s, while " + ranks_span_text(ended) +
           (ended.size() == 1 ? " has" : " have") + " ended";
}

std::string stuck_in_text(const std::vector<std::string>& ranks, const std::string& where) {
    // `where` need not be a bare call name: `wait_history` passes "MPI_Finalize while the others
    // have ended", so it has to read well after "in".
    return std::string(ranks.size() == 1 ? "Stuck rank: " : "Stuck ranks: ") + join(ranks) +
           "  (in " + where + ")";
}

std::string completed_summary_text(const std::string& cause) {
    return "Completed with a collective mismatch: " + cause;
}

}  // namespace wait_for
