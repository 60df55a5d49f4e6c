#include "core/placement.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "core/root_layout.h"
#include "core/utils.h"

namespace placement {
namespace {

constexpr std::size_t RECORD_LIMIT = 4096;
// How far up the tree of processes the session's leader is looked for.
constexpr int ANCESTRY_LIMIT = 64;

std::string process_text(const std::optional<ProcessId>& process) {
    return process ? fmt::format("{}@{}", process->pid, process->started) : std::string();
}

std::string record_text(const Node& node, std::int64_t rank) {
    return fmt::format("host={}\njob={}\nrank={}\nstarted={}\nlauncher={}\n", node.host, node.job,
                       rank, process_text(node.agent), process_text(node.launcher));
}

// A record as read: the fields of record_text().
struct Record {
    std::string host;
    std::string job;
    std::int64_t rank = 0;
    std::optional<ProcessId> agent;
    std::optional<ProcessId> launcher;
};

std::optional<std::uint64_t> to_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "<pid>@<start>", or empty for none; absent when it is neither.
std::optional<std::optional<ProcessId>> parse_process(std::string_view text) {
    if (text.empty()) {
        return std::optional<ProcessId>();
    }
    const auto at = text.find('@');
    const auto pid = to_unsigned(text.substr(0, at));
    const auto started =
        at == std::string_view::npos ? std::nullopt : to_unsigned(text.substr(at + 1));
    if (!pid || !started) {
        return std::nullopt;
    }
    return std::optional(ProcessId{static_cast<std::int64_t>(*pid), *started});
}

// Exactly the lines of record_text(), in its order.
std::optional<Record> parse_record(const std::string& text) {
    static constexpr std::string_view keys[] = {"host=", "job=", "rank=", "started=", "launcher="};
    std::string_view rest(text);
    std::string_view values[std::size(keys)];
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos || !rest.starts_with(keys[i])) {
            return std::nullopt;
        }
        values[i] = rest.substr(keys[i].size(), end - keys[i].size());
        rest.remove_prefix(end + 1);
    }
    const auto rank = to_unsigned(values[2]);
    const auto agent = parse_process(values[3]);
    const auto launcher = parse_process(values[4]);
    if (!rest.empty() || !rank || !agent || !launcher) {
        return std::nullopt;
    }
    return Record{std::string(values[0]), std::string(values[1]), static_cast<std::int64_t>(*rank),
                  *agent, *launcher};
}

// Whether a master with this record can be of this node's job. The job ids decide where the
// launcher gives one; without, a master that another launcher started, or that was running before
// this agent's launcher started, is of another job. What is not known does not exclude.
bool same_job(const Record& record, const Node& node) {
    if (record.host != node.host || record.job != node.job) {
        return false;
    }
    if (!node.job.empty() || !node.launcher) {
        return true;
    }
    if (record.launcher && *record.launcher != *node.launcher) {
        return false;
    }
    return !record.agent || record.agent->started >= node.launcher->started;
}

// A host name names a file directly under masters/ only when it is one plain component.
bool usable_as_file_name(const std::string& host) {
    return !host.empty() && host != "." && host != ".." &&
           host.find_first_of("/\n") == std::string::npos;
}

// Opened without blocking (a FIFO would block a plain open for ever) and without following a
// link; anything but a regular file is no record.
std::optional<std::string> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > RECORD_LIMIT) {
            return std::nullopt;
        }
    }
}

Error file_error(int error, const std::string& what, const std::string& path) {
    return Error{
        error, fmt::format("cannot {} {}: {} (errno {})", what, path, std::strerror(error), error)};
}

// Written whole or not at all: readers on every node see either the old text or the new. The
// text is synced before the rename: a file system that finds itself full only when the data
// goes out (a network one) fails the write here instead of leaving an empty record.
Result<void> write_whole(const std::string& path, const std::string& text) {
    const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
    UniqueFd fd(::open(
        temporary.c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd) {
        return file_error(errno, "create", temporary);
    }
    const auto fail = [&temporary](int error, const char* what) {
        ::unlink(temporary.c_str());
        return file_error(error, what, temporary);
    };
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Something that is no file stood in the temporary's place: it goes.
        return fail(errno != 0 ? errno : EEXIST, "create");
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t put = ::write(fd.get(), data, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return fail(put == 0 ? EIO : errno, "write");
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    if (::fsync(fd.get()) != 0) {
        return fail(errno, "write");
    }
    if (::close(fd.release()) != 0 && errno != EINTR) {
        return fail(errno, "write");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error{error, fmt::format("cannot rename {} to {}: {} (errno {})", temporary, path,
                                        std::strerror(error), error)};
    }
    return {};
}

bool record_says(const std::string& path, const Node& node, std::int64_t rank) {
    const auto text = read_small_file(path);
    const auto record = text ? parse_record(*text) : std::nullopt;
    return record && record->rank == rank && same_job(*record, node);
}

// The rank that a host pointer names, when it is this node's and job's.
std::optional<std::int64_t> pointer_rank(const std::string& path, const Node& node) {
    const auto text = read_small_file(path);
    const auto record = text ? parse_record(*text) : std::nullopt;
    if (!record || !same_job(*record, node)) {
        return std::nullopt;
    }
    return record->rank;
}

bool is_socket(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

Node this_node() {
    Node node;
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        node.host = name;
    }
    // Only the agents of one node compare their job ids, so an id that is the same on one node
    // (hydra's proxy port) serves as well as one that is the same across the job.
    auto value = [](const char* var) { return get_env(var).value_or(""); };
    if (!value("PMIX_NAMESPACE").empty()) {
        node.job = "pmix:" + value("PMIX_NAMESPACE");
    } else if (!value("OMPI_MCA_ess_base_jobid").empty()) {
        node.job = "ompi:" + value("OMPI_MCA_ess_base_jobid");
    } else if (!value("SLURM_JOB_ID").empty()) {
        node.job = "slurm:" + value("SLURM_JOB_ID") + "." + value("SLURM_STEP_ID");
    } else if (!value("PMI_PORT").empty()) {
        node.job = "pmi:" + value("PMI_PORT");
    }
    // The record is line-based: a value with a line break in it could pose as another line.
    if (node.job.find('\n') != std::string::npos) {
        node.job.clear();
    }
    if (const auto self = read_process(::getpid())) {
        node.agent = self->id;
    }
    node.launcher = session_launcher(::getpid());
    return node;
}

std::optional<ProcessEntry> read_process(std::int64_t pid) {
    const auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
    // The name in parentheses may hold anything; the fields follow its last ')'.
    const auto name_end = text ? text->rfind(')') : std::string::npos;
    if (name_end == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // From the state (field 3): the parent is field 4, the session 6, the start time 22.
    if (fields.size() < 20) {
        return std::nullopt;
    }
    const auto parent = to_unsigned(fields[1]);
    const auto session = to_unsigned(fields[3]);
    const auto started = to_unsigned(fields[19]);
    if (!parent || !session || !started) {
        return std::nullopt;
    }
    return ProcessEntry{
        {pid, *started}, static_cast<std::int64_t>(*parent), static_cast<std::int64_t>(*session)};
}

std::optional<ProcessId> session_launcher(std::int64_t pid) {
    auto process = read_process(pid);
    if (!process || process->session <= 0) {
        return std::nullopt;
    }
    const std::int64_t leader = process->session;
    for (int step = 0; process && step < ANCESTRY_LIMIT; ++step) {
        if (process->id.pid == leader) {
            const auto launcher = read_process(process->parent);
            // Read after the leader: the leader's parent then is still the process that was
            // its parent when this one was read, unless it ended meanwhile.
            if (!launcher || process->parent <= 0) {
                return std::nullopt;
            }
            const auto again = read_process(leader);
            if (!again || again->parent != process->parent) {
                return std::nullopt;
            }
            return launcher->id;
        }
        if (process->parent <= 0) {
            return std::nullopt;
        }
        process = read_process(process->parent);
    }
    return std::nullopt;
}

std::optional<std::int64_t> computed_master() {
    const auto global = get_global_rank();
    const auto local = get_local_rank();
    if (!global || !local) {
        return std::nullopt;
    }
    // Slurm lists the node's global ranks in local rank order: its first is the master, however
    // the ranks were placed. Taken only when it agrees with this agent's own ranks.
    const auto gtids = get_env("SLURM_GTIDS");
    if (gtids && *local >= 0) {
        std::vector<std::int64_t> ranks;
        try {
            std::size_t start = 0;
            while (start <= gtids->size()) {
                std::size_t end = gtids->find(',', start);
                if (end == std::string::npos) {
                    end = gtids->size();
                }
                ranks.push_back(*to_integer(gtids->substr(start, end - start)));
                start = end + 1;
            }
        } catch (const RankError&) {
            ranks.clear();
        }
        const auto index = static_cast<std::size_t>(*local);
        if (index < ranks.size() && ranks[index] == *global) {
            return ranks.front();
        }
    }
    return *global - *local;
}

Result<void> record_master(const std::string& root, std::int64_t rank, const Node& node) {
    if (node.host.find('\n') != std::string::npos || node.job.find('\n') != std::string::npos) {
        return Error{0, "the host name or the job id holds a line break"};
    }
    const RootLayout layout(root);
    const std::string text = record_text(node, rank);
    if (auto written = write_whole(layout.master_record(rank), text); !written) {
        return written;
    }
    if (!usable_as_file_name(node.host)) {
        return Error{
            0, fmt::format("the host name '{}' cannot name a file: the node's other agents find "
                           "this master only where the placement is block",
                           node.host)};
    }
    const std::string masters = layout.masters_directory();
    if (::mkdir(masters.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{errno, fmt::format("cannot create {}: {}", masters, std::strerror(errno))};
    }
    return write_whole(layout.host_pointer(node.host), text);
}

bool record_until_written(const std::function<Result<void>()>& record, std::string failure,
                          const std::function<void(const std::string&)>& tell,
                          const std::function<bool()>& pause) {
    for (int tries = 2; pause(); ++tries) {
        const auto recorded = record();
        if (recorded) {
            tell(fmt::format("This local master is recorded for its host now, at try {}", tries));
            return true;
        }
        if (recorded.error().text != failure) {
            failure = recorded.error().text;
            tell("This local master is still not recorded for its host: " + failure);
        }
    }
    return false;
}

std::optional<std::int64_t> find_master(const std::string& root, const Node& node,
                                        std::optional<std::int64_t> computed) {
    const RootLayout layout(root);
    if (computed && record_says(layout.master_record(*computed), node, *computed)) {
        return computed;
    }
    if (!usable_as_file_name(node.host)) {
        return std::nullopt;
    }
    const auto pointed = pointer_rank(layout.host_pointer(node.host), node);
    // The pointer may be left from an earlier job on this host whose master's rank is now
    // another agent: only a master's own record, made anew with its directory, confirms it.
    if (pointed && record_says(layout.master_record(*pointed), node, *pointed)) {
        return pointed;
    }
    return std::nullopt;
}

Result<Found> wait_for_master(const std::string& root, const Node& node,
                              std::optional<std::int64_t> computed, std::chrono::milliseconds bound,
                              const TimeSource::Clock& now, const TimeSource::Pause& sleep,
                              const Connect& connect) {
    const RootLayout layout(root);
    const auto deadline = now() + bound;
    for (;;) {
        const auto master = find_master(root, node, computed);
        if (master && connect(layout.socket(*master))) {
            return Found{*master};
        }
        if (now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
            if (master) {
                return Error{
                    0, fmt::format(
                           "the local master of host {} (rank {}) did not take a connection on {} "
                           "within {} s",
                           node.host, *master, layout.socket(*master), seconds)};
            }
            std::string text = fmt::format(
                "no local master of host {} appeared within {} s (looked for {} and {})", node.host,
                seconds,
                computed ? layout.master_record(*computed) : std::string("no computed master"),
                layout.host_pointer(node.host));
            // A master that is up but could not write its record (a full disk) leaves its socket.
            if (computed && is_socket(layout.socket(*computed))) {
                text += fmt::format(
                    "; rank {}'s socket {} exists, but no record of this host and job stands "
                    "beside it: that master could not write its record, or is of another job",
                    *computed, layout.socket(*computed));
            }
            return Error{0, std::move(text)};
        }
        sleep(MASTER_RETRY_PAUSE);
    }
}

}  // namespace placement
