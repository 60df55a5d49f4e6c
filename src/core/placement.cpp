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
#include "core/utils.h"

namespace placement {
namespace {

constexpr std::size_t RECORD_LIMIT = 4096;

std::string record_text(const Node& node, std::int64_t rank) {
    return fmt::format("host={}\njob={}\nrank={}\n", node.host, node.job, rank);
}

// A host name names a file directly under masters/ only when it is one plain component.
bool usable_as_file_name(const std::string& host) {
    return !host.empty() && host != "." && host != ".." &&
           host.find_first_of("/\n") == std::string::npos;
}

std::optional<std::string> read_small_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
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

// Written whole or not at all: readers on every node see either the old text or the new.
Result<void> write_whole(const std::string& path, const std::string& text) {
    const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return Error{errno, fmt::format("cannot create {}: {}", temporary, std::strerror(errno))};
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t put = ::write(fd.get(), data, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            return Error{error,
                         fmt::format("cannot write {}: {}", temporary, std::strerror(error))};
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return Error{error, fmt::format("cannot rename {} to {}: {}", temporary, path,
                                        std::strerror(error))};
    }
    return {};
}

bool record_says(const std::string& path, const Node& node, std::int64_t rank) {
    const auto text = read_small_file(path);
    return text && *text == record_text(node, rank);
}

// The rank that a host pointer names, when it is this node's and job's.
std::optional<std::int64_t> pointer_rank(const std::string& path, const Node& node) {
    const auto text = read_small_file(path);
    const std::string head = fmt::format("host={}\njob={}\nrank=", node.host, node.job);
    if (!text || !text->starts_with(head) || !text->ends_with("\n")) {
        return std::nullopt;
    }
    try {
        return to_integer(text->substr(head.size(), text->size() - head.size() - 1));
    } catch (const RankError&) {
        return std::nullopt;
    }
}

std::string under_root(const std::string& root, const std::string& name) {
    return (root == "/" ? std::string() : root) + "/" + name;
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
    return node;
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

std::string rank_directory(const std::string& root, std::int64_t rank) {
    return under_root(root, "rank" + std::to_string(rank));
}

Result<void> record_master(const std::string& root, std::int64_t rank, const Node& node) {
    if (node.host.find('\n') != std::string::npos || node.job.find('\n') != std::string::npos) {
        return Error{0, "the host name or the job id holds a line break"};
    }
    const std::string text = record_text(node, rank);
    if (auto written = write_whole(rank_directory(root, rank) + "/" + MASTER_RECORD, text);
        !written) {
        return written;
    }
    if (!usable_as_file_name(node.host)) {
        return Error{
            0, fmt::format("the host name '{}' cannot name a file: the node's other agents find "
                           "this master only where the placement is block",
                           node.host)};
    }
    const std::string masters = under_root(root, MASTERS_DIR);
    if (::mkdir(masters.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{errno, fmt::format("cannot create {}: {}", masters, std::strerror(errno))};
    }
    return write_whole(masters + "/" + node.host, text);
}

std::optional<std::int64_t> find_master(const std::string& root, const Node& node,
                                        std::optional<std::int64_t> computed) {
    if (computed &&
        record_says(rank_directory(root, *computed) + "/" + MASTER_RECORD, node, *computed)) {
        return computed;
    }
    if (!usable_as_file_name(node.host)) {
        return std::nullopt;
    }
    const auto pointed = pointer_rank(under_root(root, MASTERS_DIR) + "/" + node.host, node);
    // The pointer may be left from an earlier job on this host whose master's rank is now
    // another agent: only a master's own record, made anew with its directory, confirms it.
    if (pointed &&
        record_says(rank_directory(root, *pointed) + "/" + MASTER_RECORD, node, *pointed)) {
        return pointed;
    }
    return std::nullopt;
}

Result<Found> wait_for_master(const std::string& root, const Node& node,
                              std::optional<std::int64_t> computed, std::chrono::milliseconds bound,
                              const Clock& now, const Sleeper& sleep, const Connect& connect) {
    const auto deadline = now() + bound;
    for (;;) {
        const auto master = find_master(root, node, computed);
        if (master && connect(rank_directory(root, *master) + "/" + SOCKET_FILE)) {
            return Found{*master};
        }
        if (now() >= deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
            if (master) {
                return Error{
                    0, fmt::format(
                           "the local master of host {} (rank {}) did not take a connection on {} "
                           "within {} s",
                           node.host, *master, rank_directory(root, *master) + "/" + SOCKET_FILE,
                           seconds)};
            }
            return Error{
                0, fmt::format(
                       "no local master of host {} appeared within {} s (looked for {} and {})",
                       node.host, seconds,
                       computed ? rank_directory(root, *computed) + "/" + MASTER_RECORD
                                : std::string("no computed master"),
                       under_root(root, MASTERS_DIR) + "/" + node.host)};
        }
        sleep(MASTER_RETRY_PAUSE);
    }
}

}  // namespace placement
