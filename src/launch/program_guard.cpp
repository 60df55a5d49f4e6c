#include "launch/program_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Rounds of the search for marked processes after the agent's death: a process killed while it
// forks may leave a child the round before did not see.
constexpr int KILL_ROUNDS = 32;
// How long a killed process is waited for before the next one (in milliseconds).
constexpr int DEATH_WAIT_MS = 1000;

// Everything below runs in the keeper, forked from a process of many threads: system calls
// only, no allocation, no locks.

// "/proc/<pid>/environ" into path (room for 32 bytes).
void environ_path(char* path, long pid) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    constexpr std::string_view head = "/proc/";
    constexpr std::string_view tail = "/environ";
    char* out = path;
    out = std::copy(head.begin(), head.end(), out);
    while (count > 0) {
        *out++ = digits[--count];
    }
    out = std::copy(tail.begin(), tail.end(), out);
    *out = '\0';
}

// Whether one of the process's initial environment entries is exactly mark.
bool carries_mark(long pid, const char* mark, std::size_t length) {
    char path[32];
    environ_path(path, pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    // How much of mark the current entry has matched so far; SIZE_MAX once it cannot match.
    std::size_t matched = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            found = found || matched == length;
            break;
        }
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = chunk[i];
            if (c == '\0') {
                found = matched == length;
                matched = 0;
            } else if (matched < length && mark[matched] == c) {
                ++matched;
            } else {
                matched = SIZE_MAX;
            }
        }
        if (found) {
            break;
        }
    }
    ::close(fd);
    return found;
}

// One pass over /proc: kills each process that carries the mark and waits a moment for its end.
// True when one was found.
bool kill_marked(const char* mark, std::size_t length) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return false;
    }
    const long self = ::getpid();
    bool found = false;
    alignas(8) char entries[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t next;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + offset);
            offset += entry->length;
            long pid = 0;
            const char* c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c) {
                pid = pid * 10 + (*c - '0');
            }
            if (*c != '\0' || pid <= 0 || pid == self) {
                continue;
            }
            // The pidfd first: the process it names is the one looked at, or one that had
            // already ended (then the signal reaches nobody).
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                continue;
            }
            if (carries_mark(pid, mark, length)) {
                found = true;
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                pollfd ended{pidfd, POLLIN, 0};
                while (::poll(&ended, 1, DEATH_WAIT_MS) < 0 && errno == EINTR) {
                }
            }
            ::close(pidfd);
        }
    }
    ::close(proc);
    return found;
}

[[noreturn]] void keep(int pipe_fd, const char* mark, std::size_t length) {
    // Only SIGKILL ends the keeper: it outlives whatever ends the agent by a signal.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Nothing of the agent's is held: not its standard descriptors (a launcher waiting for their
    // end would wait for the keeper), not its working directory.
    if (pipe_fd > 0) {
        ::close_range(0, static_cast<unsigned>(pipe_fd) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(pipe_fd) + 1, ~0U, 0);
    [[maybe_unused]] const int moved = ::chdir("/");
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipe_fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        for (int round = 0; round < KILL_ROUNDS && kill_marked(mark, length); ++round) {
        }
    }
    ::_exit(0);
}

Result<std::string> random_value() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno_error(errno, "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string value;
    for (unsigned char b : bytes) {
        value += hex[b >> 4];
        value += hex[b & 0xf];
    }
    return value;
}

}  // namespace

Result<std::unique_ptr<ProgramGuard>> ProgramGuard::start() {
    const auto value = random_value();
    if (!value) {
        return value.error();
    }
    std::string mark = std::string(VARIABLE) + "=" + *value;
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return errno_error(errno, "keeper pipe");
    }
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        return errno_error(errno, "fork keeper");
    }
    if (keeper == 0) {
        ::setpgid(0, 0);
        write_end.release();  // closed by keep() with the rest
        keep(read_end.get(), mark.c_str(), mark.size());
    }
    // Here too, so that the keeper is in its own group before anything can signal the agent's.
    ::setpgid(keeper, keeper);
    return std::unique_ptr<ProgramGuard>(
        new ProgramGuard(std::move(mark), std::move(write_end), keeper));
}

ProgramGuard::ProgramGuard(std::string mark, UniqueFd pipe, pid_t keeper)
    : mark_(std::move(mark)), pipe_(std::move(pipe)), keeper_pid_(keeper) {}

ProgramGuard::~ProgramGuard() {
    pipe_.reset();
    wait_for_keeper();
}

std::vector<std::string> ProgramGuard::marked(std::vector<std::string> environment) const {
    const std::string_view name(mark_.data(), mark_.find('=') + 1);
    std::erase_if(environment,
                  [name](const std::string& entry) { return entry.starts_with(name); });
    environment.push_back(mark_);
    return environment;
}

void ProgramGuard::release() {
    if (pipe_) {
        const char go = 1;
        while (::write(pipe_.get(), &go, 1) < 0 && errno == EINTR) {
        }
        pipe_.reset();
    }
    wait_for_keeper();
}

void ProgramGuard::wait_for_keeper() {
    if (keeper_pid_ < 0) {
        return;
    }
    while (::waitpid(keeper_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    keeper_pid_ = -1;
}
