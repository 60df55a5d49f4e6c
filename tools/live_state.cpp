/*
 * Collects what the ranks of running tasks post and renders it as one JSON document. ingest picks
 * a handler by path; the handler finds or makes the task and updates its ranks, communicators or
 * deadlock records. to_json walks the tasks and works the rows and the diagnosis out anew from
 * those records on each call. Both hold the mutex for their whole run, and the handlers and
 * builders under them take no lock, so they must be reached through these two. The functions at
 * the end derive the host and the command for attaching a debugger.
 */
#include "live_state.h"

#include "wait_for.h"
#include "wait_history.h"

#include <algorithm>
#include <functional>

namespace live_state {
namespace {

// Bounded memory: a long run posts traces every second.
constexpr std::size_t MAX_DEADLOCKS_PER_TASK = 2000;
// At this limit take_trace drops the oldest entry, whether or not it has been freed.
constexpr std::size_t MAX_COMMUNICATORS_PER_TASK = 1000;

// Trace values are text; anything else is shown as its JSON text, and a missing key as "".
std::string text(const Json& object, const char* key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    // dump() writes the number 1 as "1", so a caller's comparison with "1" holds whether the
    // sender wrote a number or a string.
    return it->is_string() ? it->get<std::string>() : it->dump();
}

using wait_for::rank_less;

using wait_for::split_list;

// The set iterates in text order, where "10" comes before "2", so the values are sorted again with
// rank_less.
Json sorted_array(const std::set<std::string>& values) {
    std::vector<std::string> v(values.begin(), values.end());
    std::sort(v.begin(), v.end(), rank_less);
    return Json(v);
}

// ordered_json finds a new key by comparing it with every key before it, which makes an object
// of a large communicator's members quadratic; keys from a map are distinct and go straight on
// the end.
Json object_of_distinct_keys(const std::map<std::string, std::string>& values) {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(values.size());
    for (const auto& [key, value] : values) {
        // The qualified name reaches the emplace_back of the vector beneath the ordered map, which
        // doesn't look for an equal key. Distinct keys are therefore the caller's duty; here the
        // map provides them.
        object.Json::object_t::Container::emplace_back(key, value);
    }
    return out;
}

// The rank-table key of an entry: its rank, or its pid for an entry without one.
std::string rank_key(const Json& entry) {
    // The number 3 and the string "3" give the same key, so a rank keeps one row however it is
    // written. The "pid:" prefix keeps process 3 apart from rank 3.
    const auto rank = entry.find("rank");
    if (rank != entry.end() && rank->is_number_integer()) {
        return std::to_string(rank->get<long long>());
    }
    if (rank != entry.end() && rank->is_string() && !rank->get<std::string>().empty()) {
        return rank->get<std::string>();
    }
    return "pid:" + text(entry, "pid");
}

// A deadlock record's fields as the analysis takes them.
wait_for::Record record_of(const Json& r) {
    // The first nine fields are filled by position, so these calls must stay in the order in which
    // Record declares its members. The later ones are set by name. A flag is true only for "1"; a
    // missing key makes it false.
    wait_for::Record out{
        text(r, "global_rank"),  text(r, "call"),           text(r, "comm"),
        text(r, "peer"),         text(r, "peer_comm_rank"), text(r, "tag"),
        text(r, "request_call"), text(r, "pending_peers"),  text(r, "polling") == "1"};
    out.coll_seq = text(r, "coll_seq");
    out.coll_fp = text(r, "coll_fp");
    out.coll_op = text(r, "coll_op");
    out.coll_bytes = text(r, "coll_bytes");
    out.waited = text(r, "waited");
    out.sync_sends = text(r, "sync_sends") == "1";
    return out;
}

// Starts from an explicit array, as the other list builders do: a default Json is null, and an
// analysis without waits would show as null instead of an empty list.
Json waits_json(const wait_for::Analysis& a) {
    Json waits = Json::array();
    for (const auto& w : a.waits) {
        waits.push_back(Json{{"rank", w.rank},
                             {"call", w.call},
                             {"request_call", w.request_call},
                             {"comm", w.comm},
                             {"tag", w.tag},
                             {"on", w.on},
                             {"any_of", w.any_of},
                             {"polling", w.polling},
                             {"finalizing", w.finalizing},
                             {"text", w.text}});
    }
    return waits;
}

Json cycles_json(const wait_for::Analysis& a) {
    Json cycles = Json::array();
    for (const auto& c : a.cycles) {
        cycles.push_back(Json{{"ranks", c.ranks}, {"text", c.text}});
    }
    return cycles;
}

Json not_blocked_json(const wait_for::Analysis& a) {
    Json not_blocked = Json::array();
    for (const auto& n : a.not_blocked) {
        not_blocked.push_back(Json{{"rank", n.rank}, {"waited_by", n.waited_by}, {"text", n.text}});
    }
    return not_blocked;
}

Json culprits_json(const wait_for::Analysis& a) {
    Json culprits = Json::array();
    for (const auto& c : a.culprits) {
        culprits.push_back(Json{{"ranks", c.ranks},
                                {"waited_by", c.waited_by},
                                {"call", c.call},
                                {"comm", c.comm},
                                {"text", c.text}});
    }
    return culprits;
}

Json unmatched_json(const wait_for::Analysis& a) {
    Json unmatched = Json::array();
    for (const auto& u : a.unmatched) {
        unmatched.push_back(Json{{"rank", u.rank},
                                 {"call", u.call},
                                 {"comm", u.comm},
                                 {"tag", u.tag},
                                 {"text", u.text}});
    }
    return unmatched;
}

Json mismatches_json(const wait_for::Analysis& a) {
    Json mismatches = Json::array();
    for (const auto& m : a.mismatches) {
        // A mismatch holds a list of its own, so the sides are gathered first and then nested in
        // its row.
        Json sides = Json::array();
        for (const auto& side : m.sides) {
            sides.push_back(Json{{"ranks", side.ranks}, {"what", side.what}});
        }
        mismatches.push_back(Json{{"comm", m.comm},
                                  {"seq", m.seq},
                                  {"completed", m.completed},
                                  {"sides", sides},
                                  {"text", m.text}});
    }
    return mismatches;
}

Json resolved_json(const std::vector<wait_history::Resolved>& resolved) {
    Json out = Json::array();
    for (const auto& r : resolved) {
        out.push_back(Json{{"ranks", r.ranks},
                           {"waited_by", r.waited_by},
                           {"call", r.call},
                           {"seconds", r.seconds},
                           {"resolved_at", r.resolved_at},
                           {"text", r.text}});
    }
    return out;
}

// The diagnosis section, built member by member, the cause first, then the evidence: an
// initializer list would copy the arrays.
Json analysis_json(const wait_for::Analysis& a) {
    // The first assignment by key turns the null value into an object, and the keys keep the order
    // in which they are assigned.
    Json out;
    out["cause"] = a.cause;
    out["summary"] = a.summary;
    out["mismatches"] = mismatches_json(a);
    out["culprits"] = culprits_json(a);
    out["unmatched"] = unmatched_json(a);
    out["finalizing"] = a.finalizing;
    out["stuck"] = a.stuck;
    out["cycles"] = cycles_json(a);
    out["cycle_ranks"] = a.cycle_ranks;
    out["waiting_on_cycles"] = a.waiting_on_cycles;
    out["not_blocked"] = not_blocked_json(a);
    out["polling"] = a.polling;
    out["waits"] = waits_json(a);
    return out;
}

}  // namespace

// The one account of a hang: what the page shows and the demo prints.
// It tells the present: the waits that go on, and the stalls that ended as history.
Json State::diagnosis_json(const Task& task) {
    // Records go in by order of arrival, each with its "ended" text and the time at which it was
    // taken in. take_deadlocks stores both "time" and "record" for each; the look-up of "record"
    // relies on that, because operator[] on a const object must not be given a missing key.
    std::vector<wait_history::Received> records;
    for (const auto& d : task.deadlocks) {
        const auto time = d.find("time");
        records.push_back(
            wait_history::Received{record_of(d["record"]), text(d["record"], "ended"),
                                   time != d.end() && time->is_number() ? time->get<double>() : 0});
    }
    std::vector<wait_for::Communicator> comms;
    for (const auto& c : task.communicators) {
        comms.push_back(wait_for::Communicator{c.comm, c.members, c.totals});
    }
    // A rank counts as ended only when its latest status is 2 and an earlier post had status 1.
    // Posts with 1 and then 2 put it in `ended`; a lone 2 doesn't. Entries without a rank, which
    // are keyed by pid, go into neither set.
    std::set<std::string> all_ranks;
    std::set<std::string> ended;
    for (const auto& [key, rank] : task.ranks) {
        const std::string id = text(rank.entry, "rank");
        if (!id.empty()) {
            all_ranks.insert(id);
            if (rank.ran && text(rank.entry, "status") == "2") {
                ended.insert(id);
            }
        }
    }
    const auto account = wait_history::account(records, ended, all_ranks, comms);
    // The analysis gives the first keys; the present and the history are appended after them.
    Json out = analysis_json(account.analysis);
    out["starting"] = account.present.starting;
    out["ended"] = account.present.ended_while_waiting;
    out["latent"] = account.latent;
    out["resolved"] = resolved_json(account.present.resolved);
    return out;
}

// Finds the task or appends a new one. An empty name is matched like any other, so posts without a
// task_name share one task. Setting `updated` even on a plain look-up matters, as task_for_rank
// picks the newest task by it.
State::Task& State::task_named(const std::string& name, double now) {
    auto it =
        std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.name == name; });
    if (it == tasks_.end()) {
        tasks_.push_back(Task{});
        tasks_.back().name = name;
        it = std::prev(tasks_.end());
    }
    it->updated = now;
    return *it;
}

// Deadlock records carry no task name: the task that knows the rank, the newest such one,
// else the task heard from last.
State::Task& State::task_for_rank(const std::string& global_rank, double now) {
    Task* best = nullptr;
    for (auto& task : tasks_) {
        // With >=, the later task in the list wins when two were updated at the same time.
        if (task.ranks.count(global_rank) != 0 &&
            (best == nullptr || task.updated >= best->updated)) {
            best = &task;
        }
    }
    if (best == nullptr) {
        for (auto& task : tasks_) {
            if (best == nullptr || task.updated >= best->updated) {
                best = &task;
            }
        }
    }
    if (best == nullptr) {
        // With no task at all yet, a nameless one is made so that the record isn't lost. Later
        // posts without a task_name join it.
        return task_named("", now);
    }
    best->updated = now;
    return *best;
}

// The way in for all posts. The lock is taken before the path is looked at and held until the
// version is raised, so to_json can't pair new data with an old version. An unknown path changes
// nothing and leaves the version alone.
void State::ingest(const std::string& path, const Json& body, double now, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path == RANK_INFO_PATH) {
        take_rank_info(body, now, peer);
    } else if (path == GROUP_INFO_PATH) {
        take_group_info(body, now);
    } else if (path == DEADLOCK_INFO_PATH) {
        take_deadlocks(body, now);
    } else {
        return;
    }
    // Goes up once for each post on a known path, even if its body held nothing usable, since the
    // task's time has changed by then.
    ++version_;
}

// The task is looked up before the body's shape is checked, so a malformed post still creates or
// refreshes its task. Entries that aren't objects are skipped one by one, and the rest of the list
// is still taken.
void State::take_rank_info(const Json& body, double now, const std::string& peer) {
    Task& task = task_named(text(body, "task_name"), now);
    if (!body.is_object()) {
        return;
    }
    const auto list = body.find("rank_info_list");
    if (list == body.end() || !list->is_array()) {
        return;
    }
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            continue;
        }
        Rank& rank = task.ranks[rank_key(entry)];
        // The new entry replaces the old one whole, and fields it lacks are gone. That is why
        // `ran` is kept outside it: once a status 1 has been seen it stays true, and
        // diagnosis_json needs it after the status has moved on to 2.
        rank.entry = entry;
        rank.ran = rank.ran || text(entry, "status") == "1";
        rank.node = node_address(peer);
        rank.updated = now;
    }
}

void State::take_group_info(const Json& body, double now) {
    Task& task = task_named(text(body, "task_name"), now);
    // For a body that isn't an object both sides of the next test are body.end(), so one check
    // covers a wrong body and a missing list. Either one counts as a probe.
    const auto list = body.is_object() ? body.find("group_info_list") : body.end();
    if (list == body.end() || !list->is_array()) {
        // The empty text in place of the list is the agent's access probe.
        ++task.probes;
        return;
    }
    for (const auto& trace : *list) {
        take_trace(task, trace, now);
    }
}

// Works in two steps: find the communicator entry that the trace belongs to, or append one, then
// merge the trace's fields into it. An operation other than comm_create, comm_free and coll_totals
// is only counted by name.
void State::take_trace(Task& task, const Json& trace, double now) {
    const std::string operation = text(trace, "operation");
    const bool create = operation == "comm_create";
    // The totals of a member's collective calls at MPI_Finalize, for a communicator it still
    // has; those of one it frees ride on its comm_free trace.
    const bool totals_only = operation == "coll_totals";
    if (!create && !totals_only && operation != "comm_free") {
        ++task.other_operations[operation.empty() ? "(none)" : operation];
        return;
    }
    // Traces without an id are gathered under "?" and matched among themselves by the same rules.
    std::string id = text(trace, "comm");
    if (id.empty()) {
        id = "?";
    }
    const std::string global_rank = text(trace, "global_rank");
    const auto members = split_list(text(trace, "members"));
    auto& comms = task.communicators;
    // Communicator ids may be reused once freed: a create goes to the oldest entry that the
    // rank has not created yet, a free to the oldest that it created and has not freed.
    Communicator* target = nullptr;
    // The search runs from the oldest entry and stops at the first fit. Say ranks 0 and 1 created
    // id A, and rank 0 freed it and creates A again: the first entry already has rank 0 in
    // created_by, so the create gets a new entry, while rank 1's late free still finds the first.
    for (auto& c : comms) {
        if (c.comm != id) {
            continue;
        }
        // Disjoint groups of one split may share an id: their member lists tell them apart.
        const bool same_group = members.empty() || c.members.empty() || members == c.members;
        // A coll_totals trace takes the second branch, like a free: its entry is one that the rank
        // has created and not freed.
        const bool fits =
            create ? same_group && c.created_by.count(global_rank) == 0
                   : c.created_by.count(global_rank) != 0 && c.freed_by.count(global_rank) == 0;
        if (fits) {
            target = &c;
            break;
        }
    }
    // No entry fits a create that starts a new communicator, nor a free or totals whose create
    // isn't on record; each gets an entry of its own. The pointer is taken only after the push,
    // because erasing and appending can move the elements.
    if (target == nullptr) {
        if (comms.size() >= MAX_COMMUNICATORS_PER_TASK) {
            comms.erase(comms.begin());
        }
        comms.push_back(Communicator{});
        target = &comms.back();
        target->comm = id;
        target->first_seen = now;
    }
    target->last_seen = now;
    // Size and members are overwritten only by values that are present, so a free that leaves them
    // out doesn't blank what the create told.
    if (const auto size = text(trace, "size"); !size.empty()) {
        target->size = size;
    }
    if (!members.empty()) {
        target->members = members;
    }
    // The `create &&` keeps the call of a free or a totals trace out of the set.
    if (const auto call = text(trace, "call"); create && !call.empty()) {
        target->calls.insert(call);
    }
    // Without a global_rank the totals of different ranks would overwrite one another under the
    // empty key, so they are left out. A later count from the same rank replaces the earlier one.
    if (const auto count = text(trace, "coll_count"); !count.empty() && !global_rank.empty()) {
        target->totals[global_rank] = wait_for::Totals{count, text(trace, "coll_fp")};
    }
    // Has to come before the sets below: `create` is false for totals, so going on would record
    // the rank as having freed the communicator.
    if (totals_only) {
        return;
    }
    if (!global_rank.empty()) {
        (create ? target->created_by : target->freed_by).insert(global_rank);
        // Here "rank" is the member's number within this communicator, kept by its global rank.
        if (const auto comm_rank = text(trace, "rank"); !comm_rank.empty()) {
            target->comm_rank_of[global_rank] = comm_rank;
        }
    }
}

// A lone record is wrapped as a list of one, so both shapes take the same path. The task is chosen
// anew for each record, so one post may reach several tasks.
void State::take_deadlocks(const Json& body, double now) {
    const Json list = body.is_array() ? body : Json::array({body});
    for (const auto& record : list) {
        const std::string from = text(record, "global_rank");
        Task& task = task_for_rank(from, now);
        // Only the stored record is dropped at the limit. Its row in wait_records stays, so a
        // row's count can exceed the number of records still kept.
        if (task.deadlocks.size() >= MAX_DEADLOCKS_PER_TASK) {
            task.deadlocks.erase(task.deadlocks.begin());
        }
        task.deadlocks.push_back(Json{{"time", now}, {"record", record}});

        Wait wait{from.empty() ? "?" : from, text(record, "peer"), text(record, "call"),
                  text(record, "comm"),      text(record, "tag"),  text(record, "waited")};
        if (wait.to.empty()) {
            wait.to = "?";
        }
        // wait_index maps a wait's sender, target, call, communicator and tag to its row's
        // position. The position offered is the current size, which is where the push below puts a
        // new row; an existing key keeps its old position. Positions stay right only as long as no
        // row is removed or reordered.
        const auto [slot, fresh] = task.wait_index.try_emplace(
            std::make_tuple(wait.from, wait.to, wait.call, wait.comm, wait.tag),
            task.wait_records.size());
        if (fresh) {
            task.wait_records.push_back(wait);
        }
        // Repeats fold into one row: two records of the same wait with "waited" 10 and then 20
        // leave one row with a count raised twice and the value 20. `ended` follows the latest
        // record too, so a wait that ended and then begins again on the same key shows as open.
        Wait& same = task.wait_records[slot->second];
        same.waited = wait.waited;
        same.ended = !text(record, "ended").empty();
        same.count += 1;
        same.last_time = now;
    }
}

// Puts a task's sections together in the order in which the keys appear. The ranks are sorted once
// and serve both the rank rows and the nodes.
Json State::task_json(const Task& task, const std::string& attach_host) {
    Json out;
    out["name"] = task.name;
    out["updated"] = task.updated;
    out["probes"] = task.probes;
    const auto ranks = sorted_ranks(task);
    out["ranks"] = ranks_json(task, ranks, attach_host);
    out["nodes"] = nodes_json(ranks, attach_host);
    out["communicators"] = communicators_json(task);
    out["deadlocks"] = deadlocks_json(task);
    out["wait_records"] = wait_records_json(task);
    out["diagnosis"] = diagnosis_json(task);
    out["other_operations"] = other_operations_json(task);
    return out;
}

// Holds pointers to the task's own entries, not copies, so the list is good only while the task
// stays unchanged, which to_json's lock ensures.
State::SortedRanks State::sorted_ranks(const Task& task) {
    SortedRanks ranks;
    for (const auto& r : task.ranks) {
        ranks.push_back(&r);
    }
    std::sort(ranks.begin(), ranks.end(),
              [](const auto* a, const auto* b) { return rank_less(a->first, b->first); });
    return ranks;
}

Json State::ranks_json(const Task& task, const SortedRanks& ranks, const std::string& attach_host) {
    // A rank is waiting as long as at least one of its rows hasn't ended, whatever its other rows
    // say.
    std::set<std::string> waiting;
    for (const auto& w : task.wait_records) {
        if (!w.ended) {
            waiting.insert(w.from);
        }
    }
    Json rank_rows = Json::array();
    for (const auto* r : ranks) {
        const Json& e = r->second.entry;
        Json row;
        for (const char* key : {"rank", "port", "pid", "status", "msg"}) {
            const auto it = e.find(key);
            // A missing key becomes null, so the rows have the same keys whatever the rank posted.
            row[key] = it == e.end() ? Json() : *it;
        }
        const auto port = e.find("port");
        // contains() has to come first, since operator[] on a const object must not be asked for a
        // missing key.
        const bool running = e.contains("status") && e["status"] == 1;
        // A command is made only for a status of 1 with a port that is an integer or a string that
        // isn't empty; otherwise "attach" is null.
        if (running && port != e.end() && (port->is_number_integer() || port->is_string()) &&
            !text(e, "port").empty()) {
            row["attach"] =
                attach_command(node_attach_host(r->second.node, attach_host), text(e, "port"));
        } else {
            row["attach"] = nullptr;
        }
        row["node"] = r->second.node.empty() ? Json() : Json(r->second.node);
        row["waiting"] = waiting.count(r->first) != 0;
        row["updated"] = r->second.updated;
        rank_rows.push_back(std::move(row));
    }
    return rank_rows;
}

// Nodes in the order of their lowest rank, which is the launchers' block placement.
Json State::nodes_json(const SortedRanks& ranks, const std::string& attach_host) {
    // The map would give the nodes in address order, so this list remembers the order of first
    // appearance instead. As the ranks come in sorted, a node first appears with its lowest rank.
    // Entries without an address share one node, shown with a null address.
    std::vector<std::string> node_order;
    std::map<std::string, Json> node_ranks;
    for (const auto* r : ranks) {
        const Json& e = r->second.entry;
        const auto rank = e.find("rank");
        auto [slot, fresh] = node_ranks.try_emplace(r->second.node, Json::array());
        if (fresh) {
            node_order.push_back(r->second.node);
        }
        slot->second.push_back(rank == e.end() ? Json() : *rank);
    }
    Json nodes = Json::array();
    for (const auto& node : node_order) {
        // Moving the ranks out is fine because a node enters node_order once only, when its slot
        // is new.
        nodes.push_back(Json{{"address", node.empty() ? Json() : Json(node)},
                             {"attach_host", node_attach_host(node, attach_host)},
                             {"ranks", std::move(node_ranks[node])}});
    }
    return nodes;
}

Json State::communicators_json(const Task& task) {
    Json comms = Json::array();
    for (const auto& c : task.communicators) {
        Json row;
        row["comm"] = c.comm;
        row["size"] = c.size;
        row["members"] = c.members;
        row["calls"] = Json(std::vector<std::string>(c.calls.begin(), c.calls.end()));
        row["created_by"] = sorted_array(c.created_by);
        row["freed_by"] = sorted_array(c.freed_by);
        row["comm_ranks"] = object_of_distinct_keys(c.comm_rank_of);
        Json totals = Json::object();
        for (const auto& [g, t] : c.totals) {
            totals[g] = Json{{"count", t.count}, {"fingerprint", t.fingerprint}};
        }
        row["coll_totals"] = totals;
        // std::includes needs both ranges sorted alike. The sets' own text order gives that; the
        // rank order of sorted_array applies to copies only. Created by 0 and 1 and freed by 0
        // gives "partly freed"; once 1 has freed it too, "freed". With no free at all it is
        // "active".
        const bool all_freed =
            !c.freed_by.empty() && std::includes(c.freed_by.begin(), c.freed_by.end(),
                                                 c.created_by.begin(), c.created_by.end());
        row["state"] = c.freed_by.empty() ? "active" : all_freed ? "freed" : "partly freed";
        comms.push_back(std::move(row));
    }
    return comms;
}

// The records go out as they were posted, each beside its time of arrival.
Json State::deadlocks_json(const Task& task) {
    Json deadlocks = Json::array();
    for (const auto& d : task.deadlocks) {
        deadlocks.push_back(d);
    }
    return deadlocks;
}

// Rows of ended waits stay in the list, told apart by their flag.
Json State::wait_records_json(const Task& task) {
    Json wait_records = Json::array();
    for (const auto& w : task.wait_records) {
        wait_records.push_back(Json{{"from", w.from},
                                    {"to", w.to},
                                    {"call", w.call},
                                    {"comm", w.comm},
                                    {"tag", w.tag},
                                    {"waited", w.waited},
                                    {"count", w.count},
                                    {"last_time", w.last_time},
                                    {"ended", w.ended}});
    }
    return wait_records;
}

// Starting from an explicit object shows a task without such operations as {} and not as null.
Json State::other_operations_json(const Task& task) {
    Json other = Json::object();
    for (const auto& [op, count] : task.other_operations) {
        other[op] = count;
    }
    return other;
}

// The document is built whole under the lock, so its tasks and its version belong to the same
// moment. Posts wait until it is done.
Json State::to_json(const std::string& attach_host) const {
    std::lock_guard<std::mutex> lock(mutex_);
    Json out;
    out["version"] = version_;
    out["attach_host"] = attach_host;
    Json tasks = Json::array();
    for (const auto& task : tasks_) {
        tasks.push_back(task_json(task, attach_host));
    }
    out["tasks"] = std::move(tasks);
    return out;
}

// Takes the host out of a Host header: "localhost:8080" gives "localhost" and "[::1]:8080" gives
// "::1", without the brackets. An opening bracket that is never closed leaves the host empty, and
// so does a text that starts with a colon; both end in the fallback.
std::string host_of(const std::string& host_header, const std::string& fallback) {
    std::string host;
    if (!host_header.empty() && host_header.front() == '[') {
        const auto end = host_header.find(']');
        if (end != std::string::npos) {
            host = host_header.substr(1, end - 1);
        }
    } else {
        host = host_header.substr(0, host_header.find(':'));
    }
    // The name ends up in a command that users paste into a shell: only host-name and
    // address characters may pass.
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '_';
    });
    // One character outside the set rejects the whole name; it isn't stripped, as that would yield
    // a different host.
    return host.empty() || !plain ? fallback : host;
}

std::string node_address(const std::string& peer) {
    // An IPv4 peer arrives in IPv6's mapped form on a dual-stack listener.
    const std::string mapped = "::ffff:";
    const bool ipv4 = peer.find('.') != std::string::npos;
    return ipv4 && peer.rfind(mapped, 0) == 0 ? peer.substr(mapped.size()) : peer;
}

// A loopback or empty address means something only on the server's own machine, so attach_host,
// the name that the caller supplies, stands in for it. Other addresses are used as they are.
std::string node_attach_host(const std::string& node, const std::string& attach_host) {
    const std::string address = node_address(node);
    const bool loopback = address.empty() || address == "::1" || address.rfind("127.", 0) == 0;
    return loopback ? attach_host : address;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart from
// the port's: "::1" and "5000" give lldb -o "gdb-remote [::1]:5000". The host must come without
// brackets, as host_of returns it.
std::string attach_command(const std::string& host, const std::string& port) {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "lldb -o \"gdb-remote " + h + ":" + port + "\"";
}

}  // namespace live_state
