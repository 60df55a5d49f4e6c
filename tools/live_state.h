// What the development back end has received, kept in memory for the live page.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/routes.h"
#include "wait_for.h"

namespace live_state {

using Json = nlohmann::ordered_json;

// Paths the state reacts to; any other path is ignored.
inline const std::string& RANK_INFO_PATH = routes::RANK_INFO;
inline const std::string& GROUP_INFO_PATH = routes::GROUP_INFO;
inline const std::string& DEADLOCK_INFO_PATH = routes::DEADLOCK_INFO;

class State {
  public:
    // Takes one accepted post: `path` is its URL path, `body` its parsed JSON, `peer` the
    // address it came from (a node's local master posts for every rank of its node). Bodies
    // of an unexpected shape are taken as far as they make sense and never throw.
    void ingest(const std::string& path, const Json& body, double now,
                const std::string& peer = {});
    // The /api/state answer. A rank's attach command names its node's address; ranks of a
    // node on this machine itself (a loopback peer) or of no known node get `attach_host`.
    Json to_json(const std::string& attach_host) const;

  private:
    struct Rank {
        Json entry;
        std::string node;  // the address its last report came from
        double updated = 0;
        bool ran = false;  // reported running once: a later failure is the program's end
    };
    struct Communicator {
        std::string comm;
        std::string size;
        std::vector<std::string> members;
        std::map<std::string, std::string> comm_rank_of;  // global rank -> rank in comm
        std::set<std::string> calls;                      // the calls that made it
        std::set<std::string> created_by;
        std::set<std::string> freed_by;
        std::map<std::string, wait_for::Totals> totals;  // global rank -> collective totals
        double first_seen = 0;
        double last_seen = 0;
    };
    struct Wait {
        std::string from, to, call, comm, tag, waited;
        std::uint64_t count = 0;
        double last_time = 0;
        bool ended = false;  // its latest record told its end
    };
    struct Task {
        std::string name;
        double updated = 0;
        std::uint64_t probes = 0;
        std::map<std::string, Rank> ranks;  // keyed for display order, see rank_key
        std::vector<Communicator> communicators;
        std::deque<Json> deadlocks;
        std::vector<Wait> wait_records;  // one per distinct wait the records give
        // from, to, call, comm, tag -> its entry in `wait_records`
        std::map<std::tuple<std::string, std::string, std::string, std::string, std::string>,
                 std::size_t>
            wait_index;
        std::map<std::string, std::uint64_t> other_operations;
    };

    Task& task_named(const std::string& name, double now);
    Task& task_for_rank(const std::string& global_rank, double now);
    void take_rank_info(const Json& body, double now, const std::string& peer);
    void take_group_info(const Json& body, double now);
    void take_deadlocks(const Json& body, double now);
    static void take_trace(Task& task, const Json& trace, double now);
    // /api/state's entry of one task, one function per section.
    static Json task_json(const Task& task, const std::string& attach_host);
    // The task's ranks in display order, sorted once for the sections that list them.
    using SortedRanks = std::vector<const std::pair<const std::string, Rank>*>;
    static SortedRanks sorted_ranks(const Task& task);
    static Json ranks_json(const Task& task, const SortedRanks& ranks,
                           const std::string& attach_host);
    static Json nodes_json(const SortedRanks& ranks, const std::string& attach_host);
    static Json communicators_json(const Task& task);
    static Json deadlocks_json(const Task& task);
    static Json wait_records_json(const Task& task);
    static Json other_operations_json(const Task& task);
    static Json diagnosis_json(const Task& task);

    mutable std::mutex mutex_;
    std::vector<Task> tasks_;  // in the order they first appeared
    std::uint64_t version_ = 0;
};

// The host name a browser used (from its Host header), without the port; `fallback` when
// the header is empty.
std::string host_of(const std::string& host_header, const std::string& fallback);

// A post's peer address as a node's address (IPv4 without the IPv6-mapped prefix).
std::string node_address(const std::string& peer);

// The host a debugger reaches a node's lldb-servers on: the node's own address, or
// `attach_host` for a node that is this machine itself or unknown.
std::string node_attach_host(const std::string& node, const std::string& attach_host);

// The command that attaches lldb to an lldb-server on host:port.
std::string attach_command(const std::string& host, const std::string& port);

// The live page: HTML with its CSS and JavaScript inline.
const std::string& page();

}  // namespace live_state
