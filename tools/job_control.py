"""Running MPI jobs of the installed agent on this machine: the launcher command lines, the lldb
clients that continue the ranks, and finding and ending what a job left running. Shared by the
end-to-end tests and the demo."""

import os
import signal
import subprocess
import time

# Launcher variables that would make a launcher join an outer job or allocation instead of
# running its ranks here, and the agent's own rank variables.
FOREIGN_PREFIXES = ("OMPI_", "PMI_", "PMIX_", "SLURM_", "MPI_LOCALRANKID", "MPI_RANKID",
                    "HYDRA_", "PRTE_")


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        # Also a process that ended while its /proc entry was being read.
        return ""


def tail(path, lines=20):
    text = read(path).rstrip("\n").splitlines()
    return "\n".join("    " + line for line in text[-lines:])


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def clean_env(**extra):
    """This process's environment without any launcher's variables, plus extra."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(FOREIGN_PREFIXES)}
    env.update({k: str(v) for k, v in extra.items()})
    return env


def launcher_command(kind, np, pmi_by_port=False):
    """The command that starts np ranks with Open MPI's mpirun ("openmpi") or MPICH's
    mpiexec.hydra ("hydra")."""
    if kind == "openmpi":
        cmd = ["mpirun", "-np", str(np), "--oversubscribe"]
        if os.geteuid() == 0:
            cmd.append("--allow-run-as-root")
        return cmd
    if not pmi_by_port:
        return ["mpiexec.hydra", "-n", str(np)]
    # Hydra hands each process its PMI connection as an inherited descriptor by default, which
    # no program under lldb-server receives (lldb-server passes on only the standard three), so
    # MPI programs connect by port instead. In that mode hydra gives the rank as PMI_ID, not as
    # PMI_RANK: it becomes MPI_RANKID, one of the agent's rank variables.
    return ["mpiexec.hydra", "-pmi-port", "-n", str(np),
            "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"', "sh"]


def workload_env(kind, variables):
    """The launcher options that set variables in every rank's environment (and so in the
    agent's, which hands them on to the program)."""
    out = []
    for key, value in variables.items():
        out += ["-x", "%s=%s" % (key, value)] if kind == "openmpi" else ["-env", key, str(value)]
    return out


class LldbClients:
    """One real lldb client per rank that attaches to the rank's lldb-server and continues it;
    each client's session (with the rank's output, which lldb-server passes to it) goes to
    <log_dir>/lldb-rank<N>.log."""

    def __init__(self, ports, log_dir, host="127.0.0.1", cwd=None, hosts=None, prefix=()):
        # hosts: each rank's own host (its node's address) in place of host; prefix: a
        # command that runs lldb elsewhere (on a cluster's login node).
        self.clients = {}
        for rank, port in sorted(ports.items()):
            log_path = os.path.join(log_dir, "lldb-rank%s.log" % rank)
            target = "gdb-remote %s:%d" % ((hosts or {}).get(rank, host), port)
            with open(log_path, "wb") as log:
                process = subprocess.Popen(
                    list(prefix) + ["lldb", "--batch", "-o", target, "-o", "continue"],
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=cwd,
                    start_new_session=True)
            self.clients[rank] = (process, log_path)

    def wait_continued(self, timeout):
        """Waits until every rank runs; raises AssertionError with the client's log if one
        fails or the time runs out."""
        deadline = time.monotonic() + timeout
        for rank, (process, log_path) in self.clients.items():
            # lldb echoes each command once the one before it has completed: the echo of
            # "continue" means the attach worked and the rank runs.
            while "(lldb) continue" not in read(log_path):
                if process.poll() is not None:
                    raise AssertionError("lldb could not continue rank %s:\n%s"
                                         % (rank, tail(log_path)))
                if time.monotonic() > deadline:
                    raise AssertionError("lldb did not continue rank %s within %d s:\n%s"
                                         % (rank, timeout, tail(log_path)))
                time.sleep(0.1)

    def ended(self):
        return all(p.poll() is not None for p, _ in self.clients.values())

    def log(self, rank):
        return read(self.clients[rank][1])

    def stop(self):
        for process, _ in self.clients.values():
            kill_group(process)


def kill_group(process, timeout=10):
    """SIGKILLs a process started with start_new_session and everything in its group."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


def ancestors():
    """This process and every process above it."""
    pids = set()
    pid = os.getpid()
    while pid > 1 and pid not in pids:
        pids.add(pid)
        stat = read("/proc/%d/stat" % pid)
        try:
            pid = int(stat.rsplit(")", 1)[1].split()[1])
        except (IndexError, ValueError):
            break
    return pids


def processes(naming=None, inside=None, program=""):
    """Pids of the processes, this one and its ancestors aside, whose command line contains the
    text `naming`, or that run a program whose name starts with `program` in the directory
    `inside`."""
    skip = ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        args = read("/proc/%s/cmdline" % entry).split("\0")
        if naming and naming in " ".join(args):
            found.append(int(entry))
            continue
        if inside and os.path.basename(args[0]).startswith(program):
            try:
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if (cwd + "/").startswith(inside.rstrip("/") + "/"):
                found.append(int(entry))
    return found


def kill_all(rounds=50, **which):
    """SIGKILLs what processes(**which) finds until nothing is left (an agent started by a dying
    launcher appears late); gives what could not be ended."""
    for _ in range(rounds):
        pids = processes(**which)
        if not pids:
            return []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.1)
    return processes(**which)
