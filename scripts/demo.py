#!/usr/bin/env python3
"""The demo's driver: runs one MPI job under the installed agent against the development
back end and prints what the back end received.

scripts/demo builds and installs first, then runs this with the installed tree's directory:

    scripts/demo.py --prefix .demo/openmpi --dev-server build-demo/tools/morvane_dev_server

Everything it starts (the back end, the launcher with its agents, lldb-servers and workloads,
the lldb clients) is stopped when it ends, on Ctrl-C and on failure.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from dev_backend import (DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL,  # noqa: E402
                         DevBackend, DevBackendError)

EXAMPLES = ("deadlock", "ring", "collective_hang")
# Below the installed tree: the back end's files and the logs of one run.
RUN_DIR = "demo-run"
# A Unix socket path holds at most 107 bytes; the local master's is <prefix>/rank<G>/server.sock.
SOCKET_PATH_MAX = 107
# The agent's launch probe (5 s), the access check and the status loop's 5 s cycle, with room.
RANK_REPORT_TIMEOUT = 60
ATTACH_TIMEOUT = 60
# After the first deadlock record, the others of the same hang arrive within a report cycle
# or two; the wait ends once nothing new has come for this long.
SETTLE_SECONDS = 3.0
SETTLE_MAX = 15.0
POLL = 0.1
# Launcher variables that would make mpirun join an outer job or allocation instead of
# running the demo's ranks on this machine.
FOREIGN_PREFIXES = ("OMPI_", "PMI_", "PMIX_", "SLURM_", "MPI_LOCALRANKID", "MPI_RANKID",
                    "HYDRA_", "PRTE_")


class DemoError(Exception):
    pass


class Interrupted(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def progress(text):
    say("demo: " + text)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def tail(path, lines=20):
    text = read(path).rstrip("\n").splitlines()
    return "\n".join("    " + line for line in text[-lines:])


# ---------------------------------------------------------------------------------------
# Processes


def ancestors():
    """This process and every process above it (none of them may be swept)."""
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


def cwd_of(pid):
    try:
        return os.readlink("/proc/%s/cwd" % pid) + "/"
    except OSError:
        return ""


def processes_of_install(prefix):
    """Pids of the processes started from the installed tree: agents, lldb-servers and
    workloads, recognised by an argument that names one of the tree's programs, the demo's
    back end, by an argument in the demo's run directory, and the demo's lldb clients, which
    run in that directory."""
    programs = (os.path.join(prefix, "bin", "agent"), os.path.join(prefix, "lldb-server"))
    prefixes = (os.path.join(prefix, "examples") + "/", os.path.join(prefix, RUN_DIR) + "/")
    skip = ancestors()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in skip:
            continue
        raw = read("/proc/%s/cmdline" % entry)
        if not raw:
            continue
        args = raw.split("\0")
        if any(a in programs or a.startswith(prefixes) for a in args):
            found.append(int(entry))
        elif os.path.basename(args[0]).startswith("lldb") and \
                cwd_of(entry).startswith(prefixes[1]):
            found.append(int(entry))  # the demo's lldb clients
    return found


def kill_group(process):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def sweep(prefix, rounds=50):
    """SIGKILLs what is left of the job until nothing of the installed tree runs. The agents
    would otherwise sit out their 300 s exit delay."""
    for _ in range(rounds):
        pids = processes_of_install(prefix)
        if not pids:
            return []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.1)
    return processes_of_install(prefix)


def launcher_command(kind, np):
    if kind == "openmpi":
        cmd = ["mpirun", "-np", str(np), "--oversubscribe"]
        if os.geteuid() == 0:
            cmd.append("--allow-run-as-root")
        return cmd
    # Hydra hands each process its PMI connection as an inherited descriptor by default, which
    # no program under lldb-server receives (lldb-server passes on only the standard three), so
    # the ranks connect by port instead. In that mode hydra gives the rank as PMI_ID, not as
    # PMI_RANK: it becomes MPI_RANKID, one of the agent's rank variables.
    return ["mpiexec.hydra", "-pmi-port", "-n", str(np),
            "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"', "sh"]


def job_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith(FOREIGN_PREFIXES)}


# ---------------------------------------------------------------------------------------
# What the back end received


def rank_entries(records):
    """The latest entry of each rank, keyed by rank."""
    latest = {}
    for record in records:
        if record["path"] != RANK_INFO_URL or not isinstance(record["body"], dict):
            continue
        for entry in record["body"].get("rank_info_list") or []:
            if isinstance(entry, dict) and entry.get("rank") is not None:
                latest[entry["rank"]] = entry
    return latest


def group_traces(records):
    traces = []
    for record in records:
        if record["path"] != GROUP_INFO_URL or not isinstance(record["body"], dict):
            continue
        items = record["body"].get("group_info_list")
        if isinstance(items, list):
            traces += [t for t in items if isinstance(t, dict)]
    return traces


def deadlock_records(records):
    found = []
    for record in records:
        if record["path"] == DEADLOCK_INFO_URL and isinstance(record["body"], list):
            found += [d for d in record["body"] if isinstance(d, dict)]
    return found


def rank_sort_key(text):
    text = str(text)
    return (0, int(text), "") if text.lstrip("-").isdigit() else (1, 0, text)


def is_rank(text):
    return str(text).lstrip("-").isdigit()


def communicators(traces):
    """Communicators in the order they first appear, with what their traces said."""
    comms = {}
    for trace in traces:
        comm = str(trace.get("comm", "?"))
        c = comms.setdefault(comm, {"size": "", "members": "", "calls": set(), "freed": set(),
                                    "ranks": {}})
        g = str(trace.get("global_rank", "?"))
        if trace.get("operation") == "comm_free":
            c["freed"].add(g)
            continue
        c["size"] = trace.get("size", c["size"])
        c["members"] = trace.get("members", c["members"])
        if trace.get("call"):
            c["calls"].add(trace["call"])
        if "rank" in trace:
            c["ranks"][g] = str(trace["rank"])
    return comms


def receives_from_any(call):
    # A receive or probe whose source is MPI_ANY_SOURCE; elsewhere "any" stands for every
    # member of a collective.
    call = str(call).lower()
    return "recv" in call or "probe" in call


def waits(deadlocks, comms):
    """What each record waits on: (waiting rank, [awaited ranks], how it is described).
    A collective waits on the members of its communicator that are not in the same call."""
    result = []
    for d in deadlocks:
        rank, peer, call = str(d.get("global_rank", "?")), str(d.get("peer", "?")), d.get("call")
        comm = str(d.get("comm", "?"))
        if is_rank(peer):
            result.append((rank, [peer], "rank %s waits on rank %s in %s" % (rank, peer, call)))
        elif peer == "any" and receives_from_any(call):
            result.append((rank, [], "rank %s waits in %s for a message from any rank"
                           % (rank, call)))
        elif peer == "any":
            members = [m for m in str(comms.get(comm, {}).get("members", "")).split(",")
                       if is_rank(m)]
            inside = {str(o.get("global_rank")) for o in deadlocks
                      if o.get("call") == call and str(o.get("comm")) == comm}
            absent = [m for m in members if m not in inside]
            if absent:
                text = "rank %s waits in %s on comm %s for rank%s %s, not in that call" % (
                    rank, call, comm, "s" if len(absent) > 1 else "", ", ".join(absent))
            else:
                text = "rank %s waits in %s for every rank of comm %s" % (rank, call, comm)
            result.append((rank, absent, text))
        else:
            result.append((rank, [], "rank %s waits in %s (on %s)" % (rank, call, peer)))
    return result


def cycles(edges):
    """The distinct cycles of the wait graph, each as a list of ranks starting at its least."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    found = set()

    def walk(node, path):
        for nxt in sorted(graph.get(node, ()), key=rank_sort_key):
            if nxt in path:
                cycle = path[path.index(nxt):]
                low = min(range(len(cycle)), key=lambda i: rank_sort_key(cycle[i]))
                found.add(tuple(cycle[low:] + cycle[:low]))
            elif len(path) < 16:
                walk(nxt, path + [nxt])

    for start in sorted(graph, key=rank_sort_key):
        walk(start, [start])
    return sorted(found, key=lambda c: [rank_sort_key(x) for x in c])


def seconds(text):
    text = str(text)
    return text + " s" if re.fullmatch(r"[0-9.]+", text) else text


def print_ranks(entries, host):
    say("Ranks (one agent per rank; each rank's program runs under lldb-server):")
    say("  %-5s %-6s %-10s %-12s %s" % ("rank", "port", "agent pid", "status", "message"))
    for rank in sorted(entries, key=rank_sort_key):
        e = entries[rank]
        status = {1: "1 (running)", 2: "2 (not running)"}.get(e.get("status"), str(e.get("status")))
        msg = str(e.get("msg", "")).strip().replace("\n", " | ")
        say("  %-5s %-6s %-10s %-12s %s" % (rank, e.get("port", ""), e.get("pid", ""), status,
                                            msg))
    say()
    say("Attach a debugger to any rank:")
    for rank in sorted(entries, key=rank_sort_key):
        port = entries[rank].get("port")
        if isinstance(port, int):
            say('  rank %-3s lldb -o "gdb-remote %s:%d"' % (rank, host, port))
    say("  (an lldb-server serves one debugger at a time: here the demo's own lldb holds each")
    say("  rank, having continued it; on your own job that is the command you run instead)")


def print_communicators(comms, count):
    say("Communicators (from %d group traces):" % count)
    if not comms:
        say("  none received")
        return
    for comm, c in comms.items():
        line = "  comm %s  size %s  members %s" % (comm, c["size"] or "?", c["members"] or "?")
        if c["calls"]:
            line += "  (from %s)" % ", ".join(sorted(c["calls"]))
        say(line)
        mapping = ", ".join("%s->%s" % (c["ranks"][g], g)
                            for g in sorted(c["ranks"], key=lambda g: rank_sort_key(c["ranks"][g])))
        if mapping:
            say("      rank in comm -> global rank: " + mapping)
        if c["freed"]:
            say("      freed by global ranks " + ",".join(sorted(c["freed"], key=rank_sort_key)))


def print_deadlocks(deadlocks, comms, interval):
    if not deadlocks:
        say("Deadlock records: none (no MPI call stayed blocked for %s s)." % interval)
        return
    say("Deadlock records (MPI calls blocked for longer than %s s):" % interval)
    known = ("call", "global_rank", "comm", "rank", "peer", "tag", "waited")
    ordered = sorted(deadlocks, key=lambda d: rank_sort_key(d.get("global_rank", "")))
    for d in ordered:
        peer = str(d.get("peer", "?"))
        line = "  rank %-3s in %-13s on comm %s" % (d.get("global_rank", "?"), d.get("call", "?"),
                                                    d.get("comm", "?"))
        line += ", peer %s" % ("rank " + peer if is_rank(peer) else peer)
        if "tag" in d:
            line += ", tag %s" % d["tag"]
        if "waited" in d:
            line += ", waiting %s" % seconds(d["waited"])
        extra = ["%s %s" % (k, v) for k, v in d.items() if k not in known]
        if extra:
            line += " (" + ", ".join(extra) + ")"
        say(line)
    described = waits(ordered, comms)
    say()
    say("Who waits on whom:")
    for _, _, text in described:
        say("  " + text)
    found = cycles([(a, b) for a, targets, _ in described for b in targets])
    for cycle in found:
        say("  cycle: %s -> %s: none of them can go on" % (" -> ".join(cycle), cycle[0]))
    if found:
        stuck = {r for cycle in found for r in cycle}
        note = "in a cycle of waits"
    else:
        stuck = {a for a, _, _ in described}
        note = "with a blocked call"
    others = {a for a, _, _ in described} - stuck
    say()
    say("Stuck ranks: %s  (%s%s)" % (
        ", ".join(sorted(stuck, key=rank_sort_key)), note,
        "; ranks %s wait for them" % ", ".join(sorted(others, key=rank_sort_key)) if others
        else ""))


# ---------------------------------------------------------------------------------------
# The run


class Demo:
    def __init__(self, args):
        self.args = args
        self.prefix = os.path.realpath(args.prefix)
        self.run_dir = os.path.join(self.prefix, RUN_DIR)
        self.backend = None
        self.launcher = None
        self.launcher_log = os.path.join(self.run_dir, "launcher.log")
        self.lldbs = {}

    def check_install(self):
        needed = [os.path.join(self.prefix, "bin", "agent"),
                  os.path.join(self.prefix, "lldb-server"),
                  os.path.join(self.prefix, "libostrel.so"),
                  self.workload()]
        missing = [p for p in needed if not os.path.exists(p)]
        if missing:
            raise DemoError("the installed tree is incomplete, missing: " + ", ".join(missing))
        if not os.access(self.args.dev_server, os.X_OK):
            raise DemoError("no development back end at %s" % self.args.dev_server)
        longest = os.path.join(self.prefix, "rank%d" % (self.args.np - 1), "server.sock")
        if len(longest.encode()) > SOCKET_PATH_MAX:
            raise DemoError("the install directory's path is too long for the node's Unix "
                            "socket (%s): use a shorter --prefix" % longest)
        for tool in ("lldb", "mpirun" if self.args.launcher == "openmpi" else "mpiexec.hydra"):
            if shutil.which(tool) is None:
                raise DemoError("%s is not installed (scripts/setup installs it)" % tool)

    def workload(self):
        return os.path.join(self.prefix, "examples", self.args.example)

    def start_backend(self):
        progress("starting the development back end with throw-away certificates")
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        os.environ["DEV_SERVER"] = self.args.dev_server
        self.backend = DevBackend(os.path.join(self.run_dir, "backend"), http_page=True)
        try:
            self.backend.start()
        except DevBackendError as e:
            raise DemoError(str(e))
        ca = self.backend.copy_ca_into(self.prefix)
        progress("back end at %s (its CA copied to %s)" % (self.backend.url, ca))

    def start_job(self):
        np, interval = self.args.np, self.args.deadlock_interval
        command = launcher_command(self.args.launcher, np) + [
            os.path.join(self.prefix, "bin", "agent"), "-a", "127.0.0.1",
            "-p", str(self.backend.port), "-n", self.args.task, "-t", str(interval),
            self.workload()]
        progress("starting %d ranks: %s" % (np, shlex.join(command)))
        progress("the launcher's and the agents' output goes to %s" % self.launcher_log)
        with open(self.launcher_log, "wb") as log:
            self.launcher = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL, env=job_environment(),
                                             start_new_session=True)
        progress("each agent checks the back end, starts its rank under lldb-server and "
                 "watches it for 5 s (the launch probe) before it reports the rank")

    def job_failed(self, what):
        return DemoError("%s\n  launcher output (%s):\n%s\n  agents' logs: %s/rank*/agent.log"
                         % (what, self.launcher_log, tail(self.launcher_log), self.prefix))

    def wait_for_ranks(self):
        np = self.args.np
        deadline = time.monotonic() + RANK_REPORT_TIMEOUT
        shown = set()
        while True:
            entries = rank_entries(self.backend.records())
            for rank in sorted(set(entries) - shown, key=rank_sort_key):
                e = entries[rank]
                state = "running on port %s" % e.get("port") if e.get("status") == 1 else \
                    "FAILED: %s" % str(e.get("msg", "")).strip()
                progress("rank %s reported: %s" % (rank, state))
                shown.add(rank)
            failed = [r for r, e in entries.items() if e.get("status") != 1]
            if failed:
                raise self.job_failed("rank %s failed to start" % failed[0])
            if all(r in entries for r in range(np)):
                return entries
            if self.launcher.poll() is not None:
                raise self.job_failed("the launcher ended (status %s) before every rank was "
                                      "reported" % self.launcher.returncode)
            if time.monotonic() > deadline:
                raise self.job_failed("only %d of %d ranks were reported within %d s"
                                      % (len(entries), np, RANK_REPORT_TIMEOUT))
            time.sleep(POLL)

    def attach(self, entries):
        progress("attaching lldb to each rank's lldb-server and continuing the rank")
        for rank in sorted(entries, key=rank_sort_key):
            port = entries[rank]["port"]
            log_path = os.path.join(self.run_dir, "lldb-rank%s.log" % rank)
            with open(log_path, "wb") as log:
                self.lldbs[rank] = (subprocess.Popen(
                    ["lldb", "--batch", "-o", "gdb-remote 127.0.0.1:%d" % port, "-o", "continue"],
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    cwd=self.run_dir, start_new_session=True), log_path)
        deadline = time.monotonic() + ATTACH_TIMEOUT
        for rank, (process, log_path) in self.lldbs.items():
            # lldb echoes each command once the one before it has completed: the echo of
            # "continue" means the attach worked and the rank runs.
            while "(lldb) continue" not in read(log_path):
                if process.poll() is not None:
                    raise DemoError("lldb could not continue rank %s:\n%s" % (rank,
                                                                              tail(log_path)))
                if time.monotonic() > deadline:
                    raise DemoError("lldb did not continue rank %s within %d s:\n%s"
                                    % (rank, ATTACH_TIMEOUT, tail(log_path)))
                time.sleep(POLL)
        progress("all %d ranks continued; lldb-server passes each rank's output to its lldb, "
                 "in %s/lldb-rank<N>.log" % (len(self.lldbs), self.run_dir))

    def workloads_ended(self):
        return all(p.poll() is not None for p, _ in self.lldbs.values())

    def wait_for_outcome(self):
        interval = self.args.deadlock_interval
        progress("waiting for the hang to be detected: the preload library reports an MPI call "
                 "blocked for more than %s s (-t %s), so this takes about %d-%d s"
                 % (interval, interval, interval, interval + 10))
        deadline = time.monotonic() + interval + 50
        while True:
            records = self.backend.records()
            if deadlock_records(records):
                progress("deadlock records arrived; collecting the rest of them")
                break
            if self.workloads_ended():
                progress("every rank's program has ended, without a hang")
                break
            if time.monotonic() > deadline:
                raise self.job_failed("no deadlock records and no end of the program within "
                                      "%d s" % (interval + 50))
            time.sleep(POLL)
        # Let the rest arrive: other stuck ranks' records, the last group traces.
        start = last_change = time.monotonic()
        count = len(self.backend.records())
        while time.monotonic() - last_change < SETTLE_SECONDS and \
                time.monotonic() - start < SETTLE_MAX:
            time.sleep(POLL)
            now = len(self.backend.records())
            if now != count:
                count, last_change = now, time.monotonic()
        return self.backend.records()

    def report(self, records):
        say()
        print_ranks(rank_entries(records), "127.0.0.1")
        say()
        traces = group_traces(records)
        comms = communicators(traces)
        print_communicators(comms, len(traces))
        say()
        print_deadlocks(deadlock_records(records), comms, self.args.deadlock_interval)
        if self.workloads_ended():
            say()
            failed = False
            for rank, (_, log_path) in sorted(self.lldbs.items(), key=lambda i: rank_sort_key(i[0])):
                m = re.search(r"exited with status = (-?\d+)", read(log_path))
                failed = failed or not m or m.group(1) != "0"
                say("rank %s's program %s" % (rank, "exited with status %s" % m.group(1) if m
                                              else "ended (see %s)" % log_path))
            if failed:
                say("  (the MPI library's own messages are in %s)" % self.launcher_log)
        say()
        say("Live page: %s  (also %s/ over TLS with the demo's CA)"
            % (self.backend.page_url, self.backend.url))
        if not self.args.keep:
            say("  (it goes away with the demo in a moment: run scripts/demo --keep to look at it)")
        say("Back end's records: %s" % self.backend.record_path)
        say("Ranks' output: %s/lldb-rank<N>.log    launcher's output: %s"
            % (self.run_dir, self.launcher_log))
        say("Agents' logs: %s/rank<G>/agent.log" % self.prefix)

    def keep(self):
        say()
        progress("--keep: the job and the back end stay up; press Ctrl-C to stop them")
        while True:
            time.sleep(1)

    def run(self):
        self.check_install()
        stale = processes_of_install(self.prefix)
        if stale:
            # An earlier run that was killed outright: its agents would hold the ports and the
            # node's socket.
            progress("stopping %d processes left from an earlier run" % len(stale))
            sweep(self.prefix)
        self.start_backend()
        self.start_job()
        entries = self.wait_for_ranks()
        self.attach(entries)
        records = self.wait_for_outcome()
        self.report(records)
        if self.args.keep:
            self.keep()

    def cleanup(self):
        for process, _ in self.lldbs.values():
            kill_group(process)
        kill_group(self.launcher)
        if self.backend is not None:
            self.backend.stop()
        left = sweep(self.prefix)
        if left:
            progress("could not stop processes %s" % left)
        elif self.launcher is not None:
            progress("stopped the back end, the launcher, the agents, lldb-servers and ranks")


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Runs an MPI job under the agent against the development back end.")
    parser.add_argument("--example", choices=EXAMPLES, default="deadlock",
                        help="the MPI program to run (default: deadlock)")
    parser.add_argument("-n", "--np", type=int, default=4, help="number of ranks (default 4)")
    parser.add_argument("--launcher", choices=("openmpi", "hydra"), default="openmpi",
                        help="Open MPI's mpirun or MPICH's mpiexec.hydra (default openmpi)")
    parser.add_argument("-t", "--deadlock-interval", type=int, default=10,
                        help="the agent's lock wait timeout, 10 to 60 s (default 10)")
    parser.add_argument("--task", default="demo", help="the task name (default demo)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the job, the back end and its live page until Ctrl-C")
    parser.add_argument("--prefix", default=os.path.join(REPO, ".demo", "openmpi"),
                        help="the installed tree to run")
    parser.add_argument("--dev-server",
                        default=os.path.join(REPO, "build-demo", "tools", "morvane_dev_server"),
                        help="the development back end's executable")
    args = parser.parse_args(argv)
    if args.np < 2:
        parser.error("--np needs at least 2 ranks")
    if not 10 <= args.deadlock_interval <= 60:
        parser.error("--deadlock-interval must lie from 10 to 60")
    return args


def main(argv):
    args = parse_args(argv)

    def interrupt(signum, frame):
        raise Interrupted(signal.Signals(signum).name)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    demo = Demo(args)
    status = 0
    try:
        demo.run()
    except Interrupted as e:
        say()
        progress("interrupted (%s), stopping everything" % e)
        status = 130
    except DemoError as e:
        progress("failed: %s" % e)
        status = 1
    finally:
        # Nothing may cut the clean-up short.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        demo.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
