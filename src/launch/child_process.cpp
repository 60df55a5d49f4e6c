#include "launch/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

extern char** environ;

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

ChildProcess::StartError start_error(int error_number, const std::string& path) {
    return {error_number, "[Errno " + std::to_string(error_number) + "] " +
                              std::strerror(error_number) + ": '" + path + "'"};
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildProcess::ChildProcess(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err)
    : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)) {}

ChildProcess::StartResult ChildProcess::start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment) {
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

    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    // Whatever another thread opened without close-on-exec (an HTTPS connection) stays ours.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto args = c_strings(argv);
    auto env = c_strings(environment);
    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    if (rc != 0) {
        return start_error(rc, path);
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
    std::array<char, 4096> chunk{};
    bool out_open = static_cast<bool>(stdout_);
    bool err_open = static_cast<bool>(stderr_);
    while (out_open || err_open) {
        std::array<pollfd, 3> fds{{{out_open ? stdout_.get() : -1, POLLIN, 0},
                                   {err_open ? stderr_.get() : -1, POLLIN, 0},
                                   {deadline_fd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? out : err).append(chunk.data(), static_cast<std::size_t>(n));
            }
        }
        if (fds[2].revents != 0) {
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

std::vector<AdoptedOrphan> kill_adopted_orphans() {
    // Children are listed per thread; an adopted orphan may hang below any of ours.
    std::set<pid_t> children;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') {
                continue;
            }
            std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
            for (pid_t pid = 0; list >> pid;) {
                children.insert(pid);
            }
        }
        ::closedir(tasks);
    }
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
