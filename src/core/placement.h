// Which agent is this node's local master, whatever the launcher's placement.
//
// The arithmetic "global rank minus local rank" names the node's local rank 0 only when each
// node holds consecutive global ranks (block placement). Launchers also place round robin
// (mpirun --map-by node, srun -m cyclic, hydra's -hosts without slot counts), and there it names
// a rank on another node, or one that is no master at all. So a local master records itself,
// and the node's other agents look the record up:
//
//   <root>/rank<M>/master      the master's own record (host name, job, rank, its start time and
//                              its launcher); the master makes its work directory anew, so this
//                              is never older than its job
//   <root>/masters/<host name> the same text: the pointer from the host to its master; the
//                              root may be one file system shared by every node, so the host
//                              name is the key
//
// Both are written whole (a temporary file, synced, then a rename), so a reader sees all or
// nothing; a reader opens them without blocking and without following a link, and takes regular
// files only.
// An agent takes the computed master when that master's record names this host and job;
// otherwise the master its host's pointer names, once that master's own record agrees. A
// record of another job (a launcher's job id where it gives one) is never taken, nor one of
// another host. Without a job id (hydra's default PMI form) the launcher decides: the process
// that started the session this agent runs in (hydra gives each rank a session of its own), by
// pid and start time; a master of another launcher, or one that started before this agent's
// launcher did, is of another job. Block placement thus keeps its paths: the socket is
// <root>/rank<M>/server.sock and the workload's ROOT_DIR <root>/rank<M>.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time_source.h"

namespace placement {

// How long an agent looks for its node's master before it reports its rank as failed. The
// master's start is an access check of the back end (three probes at most) and a socket.
inline constexpr std::chrono::seconds MASTER_WAIT{120};
inline constexpr std::chrono::seconds MASTER_RETRY_PAUSE{1};

// A process by pid and start time (clock ticks after boot), which together never name another.
struct ProcessId {
    std::int64_t pid = 0;
    std::uint64_t started = 0;
    bool operator==(const ProcessId&) const = default;
};

struct Node {
    std::string host;  // this machine's host name
    std::string job;   // the launcher's id of the job (step) on this node; empty when none
    // This agent, and the process that started its session's leader (the launcher), when known.
    std::optional<ProcessId> agent{};
    std::optional<ProcessId> launcher{};
};

// The host name and the job id from the environment: Open MPI's PMIX_NAMESPACE or
// OMPI_MCA_ess_base_jobid, Slurm's SLURM_JOB_ID.SLURM_STEP_ID, hydra's PMI_PORT; else empty.
// With this process and its launcher from /proc.
Node this_node();

// The process as /proc/<pid>/stat gives it, and its parent's pid; absent when it cannot be read.
struct ProcessEntry {
    ProcessId id;
    std::int64_t parent = 0;
    std::int64_t session = 0;
};
std::optional<ProcessEntry> read_process(std::int64_t pid);
// The parent of the leader of this process's session, when that leader is this process or one of
// its ancestors: the process that started the session (hydra's proxy starts each rank in a
// session of its own).
std::optional<ProcessId> session_launcher(std::int64_t pid);

// The local master's global rank by the launcher's word: the first of SLURM_GTIDS (a node's
// global ranks in local rank order) when it agrees with this agent's ranks, else the global rank
// minus the local rank. Absent without both ranks. Throws RankError like the rank lookups.
std::optional<std::int64_t> computed_master();

// Records the local master of global rank `rank`: its record in its work directory and its
// host's pointer. The error says why not (the pointer is left out for a host name
// that cannot be a file name); its code is the errno value of a failed write (0 when trying
// again cannot help).
Result<void> record_master(const std::string& root, std::int64_t rank, const Node& node);

// After a first try that failed with `failure` (which the caller told): tries record() again,
// a pause() apart, until it succeeds or pause() returns false (asked to stop). tell() gets each
// failure whose text differs from the one before, and a line once the record is written. True
// once recorded.
bool record_until_written(const std::function<Result<void>()>& record, std::string failure,
                          const std::function<void(const std::string&)>& tell,
                          const std::function<bool()>& pause);

// The global rank of this node's recorded master: the computed one when its record names this
// host and job, otherwise the host pointer's when that master's own record agrees. Absent when
// no such master has recorded itself (yet).
std::optional<std::int64_t> find_master(const std::string& root, const Node& node,
                                        std::optional<std::int64_t> computed);

struct Found {
    std::int64_t rank;
};
// connect(socket path) -> whether the master's socket took the connection.
using Connect = std::function<bool(const std::string& socket_path)>;

// Looks for the node's master and connects to its socket, every MASTER_RETRY_PAUSE, until
// connected (the master's rank) or `bound` has passed (why not, for the rank's report).
Result<Found> wait_for_master(const std::string& root, const Node& node,
                              std::optional<std::int64_t> computed, std::chrono::milliseconds bound,
                              const TimeSource::Clock& now, const TimeSource::Pause& sleep,
                              const Connect& connect);

}  // namespace placement
