#include "launch/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <system_error>

#include "base/unique_dir.h"
#include "launch/output_pipes.h"

namespace {

// Straight system calls: this glibc's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
void send_kill(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (const auto& s : strings) {
        result.push_back(const_cast<char*>(s.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

Error start_error(int error_number, const std::string& path) {
    return {error_number, "[Errno " + std::to_string(error_number) + "] " +
                              std::strerror(error_number) + ": '" + path + "'"};
}

[[noreturn]] void exit_with_error(int error_fd, int error_number) {
    while (::write(error_fd, &error_number, sizeof error_number) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Between fork and exec in a process of many threads: system calls only, nothing that could
// wait on a lock another thread held at the fork (no allocation, no stdio). A failure goes to
// the parent as the error number on the error pipe; nothing else is ever written there.
[[noreturn]] void exec_child(pid_t parent, const char* path, char* const* argv, char* const* envp,
                             int out_fd, int err_fd, int error_pipe,
                             const std::optional<rlimit>& descriptor_limit) {
    // Above the standard three, where the dup2s below cannot land on it.
    const int error_fd = error_pipe > STDERR_FILENO
                             ? error_pipe
                             : ::fcntl(error_pipe, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    auto fail = [error_fd](int error_number) { exit_with_error(error_fd, error_number); };
    // The agent may die at any moment, the child with it. A parent that died before the request
    // was made no longer signals: the parent recorded before the fork tells.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail(errno);
    }
    if (::getppid() != parent) {
        ::_exit(127);
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGXFSZ, &default_action, nullptr);
    // Above the standard three first, so that a pipe that got one of their numbers (the agent's
    // own stdout closed) is not overwritten by the other's dup2.
    const int out_copy = ::fcntl(out_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int err_copy = ::fcntl(err_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (out_copy < 0 || err_copy < 0 || ::dup2(out_copy, STDOUT_FILENO) < 0 ||
        ::dup2(err_copy, STDERR_FILENO) < 0) {
        fail(errno);
    }
    // Whatever another thread opened without close-on-exec (an HTTPS connection) stays ours;
    // the error pipe closes at exec by itself.
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(error_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(error_fd) + 1, ~0U, 0);
    if (descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*descriptor_limit) != 0) {
        fail(errno);
    }
    ::execve(path, argv, envp);
    exit_with_error(error_fd, errno);
}

}  // namespace

ChildProcess::ChildProcess(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment,
    std::optional<rlimit> descriptor_limit) {
    const std::string& path = argv.at(0);
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
        return start_error(errno, path);
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        return start_error(errno, path);
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    std::array<int, 2> error_pipe{};
    if (::pipe2(error_pipe.data(), O_CLOEXEC) != 0) {
        return start_error(errno, path);
    }
    UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

    auto args = c_strings(argv);
    auto env = c_strings(environment);
    // fork and exec rather than posix_spawn: the parent-death signal has to be asked for in the
    // child itself, and posix_spawn has no step for it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return start_error(errno, path);
    }
    if (pid == 0) {
        exec_child(parent, path.c_str(), args.data(), env.data(), out_write.get(), err_write.get(),
                   error_write.get(), descriptor_limit);
    }
    error_write.reset();
    out_write.reset();
    err_write.reset();
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        return start_error(exec_error, path);
    }
    // The child cannot be collected before we wait for it, so the pidfd names exactly this child.
    int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        int error_number = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return start_error(error_number, path);
    }
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(pid, UniqueFd(pidfd), std::move(out_read), std::move(err_read)));
}

ChildProcess::~ChildProcess() {
    if (!collected_) {
        kill();
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), nullptr, WEXITED);
    }
}

bool ChildProcess::communicate(int deadline_fd, std::string& out, std::string& err) {
    OutputPipes pipes(stdout_ ? stdout_.get() : -1, stderr_ ? stderr_.get() : -1);
    while (pipes.any_open()) {
        if (pipes.wait(deadline_fd) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        pipes.read_ready([&out, &err](std::size_t i, std::string_view bytes) {
            (i == 0 ? out : err).append(bytes);
        });
        if (pipes.woken()) {
            return false;
        }
    }
    std::array<pollfd, 2> fds{{{pidfd_.get(), POLLIN, 0}, {deadline_fd, POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return fds[0].revents != 0;
}

bool ChildProcess::has_ended() const {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
}

void ChildProcess::wait_until_ended() const {
    pollfd ended{pidfd_.get(), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

bool ChildProcess::try_collect() {
    if (collected_) {
        return true;
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
        collected_ = true;
        ending_ = describe_ending(info.si_code, info.si_status);
    }
    return collected_;
}

void ChildProcess::kill() {
    if (!collected_) {
        send_kill(pidfd_.get());
    }
}

void adopt_orphaned_descendants() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::string describe_ending(int code, int status) {
    if (code == CLD_EXITED) {
        return "exit status " + std::to_string(status);
    }
    const char* name = ::sigabbrev_np(status);
    std::string text = "signal " + std::to_string(status);
    if (name != nullptr) {
        text += std::string(" (SIG") + name + ")";
    }
    if (code == CLD_DUMPED) {
        text += ", core dumped";
    }
    return text;
}

std::vector<AdoptedOrphan> kill_adopted_orphans(pid_t spared) {
    // Children are listed per thread; an adopted orphan may hang below any of ours.
    std::set<pid_t> children;
    if (const UniqueDir tasks = open_dir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks.get())) {
            if (task->d_name[0] == '.') {
                continue;
            }
            std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
            for (pid_t pid = 0; list >> pid;) {
                children.insert(pid);
            }
        }
    }
    children.erase(spared);
    std::vector<AdoptedOrphan> orphans;
    for (pid_t pid : children) {
        // Still our child until collected here, so the pid cannot have been reused.
        siginfo_t info{};
        bool ended_before =
            ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == pid;
        if (!ended_before) {
            ::kill(pid, SIGKILL);
            info = siginfo_t{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
                continue;
            }
        }
        orphans.push_back({pid, describe_ending(info.si_code, info.si_status), ended_before});
    }
    return orphans;
}
