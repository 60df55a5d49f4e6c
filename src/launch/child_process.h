// A child process started by path (no shell, no PATH search) with its standard output and
// error on pipes of their own and its standard input inherited.
//
// The child is tracked through a pidfd, so kill() can never reach a process that has been
// collected and whose id was reused. The owner serialises kill()/try_collect() with a lock of its
// own when several threads use one child; wait_until_ended() only watches and never collects.
// Destroying an uncollected child kills and collects it: no zombie and no stray process remain.
//
// The child also ends when the thread that started it ends (SIGKILL through the kernel's
// parent-death signal), so an agent that is killed leaves no lldb-server behind. That signal
// follows the starting *thread*, not the process: start children from a thread that lives as
// long as the process (the agent's main thread). lldb-server, killed, detaches from its program
// and lets it run on: the program's guard (program_guard.h) covers that.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

// lldb-server starts the workload before it binds its port, and when the port is taken it exits
// and leaves the workload running on its own: with MPI, a second copy of the rank that breaks
// the job's start-up. Making the agent the reaper of its orphaned descendants lets it find and
// end such leftovers once their lldb-server has gone.
void adopt_orphaned_descendants();
// A child of this process that was not started as one: the program that its lldb-server left.
struct AdoptedOrphan {
    int pid;
    // How it ended: by itself before it was looked at (ended_before), else by the SIGKILL sent
    // here. Text as describe_ending() gives it.
    std::string ending;
    bool ended_before;
};
// Ends and collects every child of this process but `spared` (the program's keeper): called once
// lldb-server has been collected, these are the orphans it left. Those still running get SIGKILL.
std::vector<AdoptedOrphan> kill_adopted_orphans(pid_t spared = -1);

// "exit status N", or "signal N (SIGNAME)" with ", core dumped" when it was: a child's end as
// waitid() gives it (si_code, si_status).
std::string describe_ending(int code, int status);

class ChildProcess {
  public:
    // argv[0] is the program's path. A start that fails is an Error whose code is the errno
    // value and whose text is "[Errno N] <description>: '<path>'". The child gets exactly its three
    // standard descriptors, an empty signal mask, the default dispositions of SIGPIPE and SIGXFSZ
    // and, when given, descriptor_limit as its RLIMIT_NOFILE (the limit this process was started
    // with, before it raised its own).
    static Result<std::unique_ptr<ChildProcess>> start(
        const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        std::optional<rlimit> descriptor_limit = std::nullopt);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // Reads both pipes until each reaches end of file, then waits for the child to end, all
    // before deadline_fd becomes readable (a timer). True when all of that completed; output
    // read so far is kept either way.
    bool communicate(int deadline_fd, std::string& out, std::string& err);

    // Whether the child has ended, without blocking and without collecting it.
    bool has_ended() const;
    // Blocks until the child has ended, without collecting it.
    void wait_until_ended() const;
    // Collects the child when it has ended; true once it has been collected.
    bool try_collect();
    bool collected() const { return collected_; }
    // How the child ended, once collected (describe_ending()); empty before.
    const std::string& ending() const { return ending_; }
    // SIGKILL, unless the child has been collected.
    void kill();

    // The pipes, handed over to whoever keeps reading them after the launch.
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

  private:
    ChildProcess(int pid, UniqueFd pidfd, UniqueFd out, UniqueFd err);

    int pid_;
    UniqueFd pidfd_;
    UniqueFd stdout_;
    UniqueFd stderr_;

    bool collected_ = false;
    std::string ending_;
};
