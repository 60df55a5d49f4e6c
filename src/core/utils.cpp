#include "core/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/unique_dir.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/command_line.h"
#include "core/log.h"

namespace {

// The precedence of the launchers' variables. MPICH's hydra sets PMI_RANK but no MPI_RANKID,
// so PMI_RANK comes last: it is read only when none of the others is set.
constexpr std::array<const char*, 3> LOCAL_RANK_VARS = {"OMPI_COMM_WORLD_LOCAL_RANK",
                                                        "MPI_LOCALRANKID", "SLURM_LOCALID"};
constexpr std::array<const char*, 4> GLOBAL_RANK_VARS = {"OMPI_COMM_WORLD_RANK", "MPI_RANKID",
                                                         "SLURM_PROCID", "PMI_RANK"};

template <std::size_t N>
std::optional<std::int64_t> lookup_rank(const std::array<const char*, N>& vars) {
    for (const char* var : vars) {
        std::optional<std::string> value = get_env(var);
        if (!value || value->empty()) {
            continue;
        }
        try {
            return to_integer(value);
        } catch (const RankError&) {
            throw RankError(fmt::format("{} is not a decimal integer: '{}'", var, *value));
        }
    }
    return std::nullopt;
}

bool is_ascii_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Compares a text of ASCII digits by its value, whatever its length, without converting it.
bool digits_within(std::string_view digits, long min, long max) {
    auto first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view{} : digits.substr(first);
    if (digits.size() > std::numeric_limits<long>::digits10) {
        return false;  // far above any limit in use
    }
    long value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value >= min && value <= max;
}

std::string quoted_errno_text(int error, const std::string& path) {
    return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path);
}

// Removes everything below the directory open as dir_fd, links as links. Never throws.
void remove_contents(int dir_fd) {
    std::vector<std::string> names;
    {
        // The listing gets a descriptor of its own, which closedir() closes.
        UniqueFd list_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!list_fd) {
            return;
        }
        const UniqueDir dir(::fdopendir(list_fd.get()));
        if (!dir) {
            return;
        }
        list_fd.release();
        while (dirent* entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
    }
    for (const std::string& name : names) {
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR) {
            continue;  // removed, or it resists removal and stays
        }
        UniqueFd child(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child) {
            remove_contents(child.get());
        }
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::optional<std::string> get_env(const char* var) {
    const char* value = std::getenv(var);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::int64_t> to_integer(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string_view digits = trim_unicode_whitespace(*text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!is_ascii_digits(digits)) {
        throw RankError(fmt::format("not a decimal integer: '{}'", *text));
    }
    // Accumulated negatively so that the most negative value fits too.
    std::int64_t value = 0;
    for (char c : digits) {
        int digit = c - '0';
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            throw RankError(fmt::format("integer out of range: '{}'", *text));
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<std::int64_t>::min()) {
            throw RankError(fmt::format("integer out of range: '{}'", *text));
        }
        value = -value;
    }
    return value;
}

std::optional<std::int64_t> get_local_rank() {
    return lookup_rank(LOCAL_RANK_VARS);
}

std::optional<std::int64_t> get_global_rank() {
    return lookup_rank(GLOBAL_RANK_VARS);
}

bool is_master_rank(std::optional<std::int64_t> rank) {
    return !rank || *rank == 0;
}

bool is_local_master() {
    return is_master_rank(get_local_rank());
}

std::int64_t get_local_master() {
    std::optional<std::int64_t> global = get_global_rank();
    std::optional<std::int64_t> local = get_local_rank();
    if (!global || !local) {
        throw RankError(
            fmt::format("the local master needs the global rank and the local rank "
                        "(global rank {}, local rank {})",
                        global ? std::to_string(*global) : "absent",
                        local ? std::to_string(*local) : "absent"));
    }
    return *global - *local;
}

std::int64_t get_pid() {
    return ::getpid();
}

std::string get_executable_directory() {
    // The kernel's link names the executable's file with every link already resolved;
    // canonical() resolves it like any other path should that ever change.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

std::string get_work_directory() {
    return std::filesystem::path(get_executable_directory()).parent_path().string();
}

void delete_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        return;
    }
    int error = errno;
    // ENOTDIR: a leading component is no directory, so nothing exists at path either.
    if (error == ENOENT || error == ENOTDIR || error == EISDIR) {
        LOG_DEBUG("{}", quoted_errno_text(error, path));
        return;
    }
    throw std::system_error(error, std::generic_category(), "cannot remove '" + path + "'");
}

void delete_dir(const std::string& path) {
    try {
        // O_NOFOLLOW: a link to a directory is not the directory, and neither is touched.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            return;
        }
        remove_contents(fd.get());
        fd.reset();
        ::rmdir(path.c_str());
    } catch (...) {
        // Removal is best effort; what resists stays in place.
    }
}

void pre_check_deadlock_interval(const std::string& deadlock_interval) {
    if (deadlock_interval.empty()) {
        return;
    }
    if (!check_param_is_natural_integer(deadlock_interval) ||
        !digits_within(deadlock_interval, MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL)) {
        throw InputCheckError(
            fmt::format("Invalid lock wait timeout. Enter an integer ranging from {} to {}.",
                        MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL));
    }
}

void pre_check_task_name(const std::string& task_name) {
    if (!check_task_name_is_valid(task_name)) {
        throw InputCheckError(
            "The task name can contain 1 to 64 characters, including only letters, digits, and "
            "special characters _-+.() and cannot start with a period (.).");
    }
}

void pre_check_ssh_port(const std::string& ssh_port) {
    if (!check_param_is_natural_integer(ssh_port) ||
        !digits_within(ssh_port, MIN_SSH_PORT, MAX_SSH_PORT)) {
        throw InputCheckError(
            fmt::format("Invalid port number. Enter an integer ranging from {} to {}.",
                        MIN_SSH_PORT, MAX_SSH_PORT));
    }
}

bool check_task_name_is_valid(const std::string& task_name) {
    // NAME_PATTERN matched against the whole text (a trailing line break fails too), written out
    // by hand: std::regex would need GCC 12's false "maybe-uninitialized" warning silenced around
    // its header under the sanitizers, and it recurses once per character. The unit test checks
    // that the two agree.
    auto allowed = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '+' || c == '-' || c == '(' || c == ')' || (c == '.' && !first);
    };
    if (task_name.empty() || task_name.size() > 64) {
        return false;
    }
    for (std::size_t i = 0; i < task_name.size(); ++i) {
        if (!allowed(task_name[i], i == 0)) {
            return false;
        }
    }
    return true;
}

bool check_param_is_natural_integer(const std::string& param) {
    return is_ascii_digits(param);
}

bool pre_check_for_agent_input() {
    try {
        pre_check_deadlock_interval(CommandLine::deadlock_interval.value_or(""));
        pre_check_task_name(CommandLine::task_name.value_or(""));
        pre_check_ssh_port(CommandLine::port.value_or(""));
        return true;
    } catch (const std::exception& error) {
        LOG_ERROR("{}", error.what());
        return false;
    }
}
