// Which agent is this node's local master, whatever the launcher's placement.
//
// The arithmetic "global rank minus local rank" names the node's local rank 0 only when each
// node holds consecutive global ranks (block placement). Launchers also place round robin
// (mpirun --map-by node, srun -m cyclic, hydra's -hosts without slot counts), and there it names
// a rank on another node, or one that is no master at all. So a local master records itself,
// and the node's other agents look the record up:
//
//   <root>/rank<M>/master      the master's own record (host name, job, rank); the master makes
//                              its work directory anew, so this is never older than its job
//   <root>/masters/<host name> the same text: the pointer from the host to its master; the
//                              root may be one file system shared by every node, so the host
//                              name is the key
//
// Both are written whole (a temporary file, then a rename), so a reader sees all or nothing.
// An agent takes the computed master when that master's record names this host and job;
// otherwise the master its host's pointer names, once that master's own record agrees. A
// record of another job (a launcher's job id where it gives one) is never taken, nor one of
// another host. Block placement thus keeps its paths: the socket is <root>/rank<M>/server.sock
// and the workload's ROOT_DIR <root>/rank<M>.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace placement {

inline constexpr const char* MASTERS_DIR = "masters";
inline constexpr const char* MASTER_RECORD = "master";
inline constexpr const char* SOCKET_FILE = "server.sock";
// How long an agent looks for its node's master before it reports its rank as failed. The
// master's start is an access check of the back end (three probes at most) and a socket.
inline constexpr std::chrono::seconds MASTER_WAIT{120};
inline constexpr std::chrono::seconds MASTER_RETRY_PAUSE{1};

struct Node {
    std::string host;  // this machine's host name
    std::string job;   // the launcher's id of the job (step) on this node; empty when none
};

// The host name and the job id from the environment: Open MPI's PMIX_NAMESPACE or
// OMPI_MCA_ess_base_jobid, Slurm's SLURM_JOB_ID.SLURM_STEP_ID, hydra's PMI_PORT; else empty.
Node this_node();

// The local master's global rank by the launcher's word: the first of SLURM_GTIDS (a node's
// global ranks in local rank order) when it agrees with this agent's ranks, else the global rank
// minus the local rank. Absent without both ranks. Throws RankError like the rank lookups.
std::optional<std::int64_t> computed_master();

// "<root>/rank<rank>" (the root "/" gives "/rank<rank>").
std::string rank_directory(const std::string& root, std::int64_t rank);

// Records the local master of global rank `rank`: its record in its work directory and its
// host's pointer. The error says why not (the pointer is left out for a host name
// that cannot be a file name).
Result<void> record_master(const std::string& root, std::int64_t rank, const Node& node);

// The global rank of this node's recorded master: the computed one when its record names this
// host and job, otherwise the host pointer's when that master's own record agrees. Absent when
// no such master has recorded itself (yet).
std::optional<std::int64_t> find_master(const std::string& root, const Node& node,
                                        std::optional<std::int64_t> computed);

struct Found {
    std::int64_t rank;
};
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// connect(socket path) -> whether the master's socket took the connection.
using Connect = std::function<bool(const std::string& socket_path)>;

// Looks for the node's master and connects to its socket, every MASTER_RETRY_PAUSE, until
// connected (the master's rank) or `bound` has passed (why not, for the rank's report).
Result<Found> wait_for_master(const std::string& root, const Node& node,
                              std::optional<std::int64_t> computed, std::chrono::milliseconds bound,
                              const Clock& now, const Sleeper& sleep, const Connect& connect);

}  // namespace placement
