#!/usr/bin/env python3
"""The demo's driver: runs one MPI job under the installed agent against the development back
end and prints what the back end's /api/state says of it.

scripts/demo builds and installs first, then runs this with the installed tree's directory:

    scripts/demo.py --prefix .demo/openmpi --dev-server build-demo/tools/morvane_dev_server

Everything it starts (the back end, the launcher with its agents, lldb-servers and workloads,
the lldb clients) is stopped when it ends, on Ctrl-C and on failure.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLUSTER = os.path.join(REPO, "tools", "cluster")
# The cluster's addresses (tools/cluster): the login node runs the launcher, the back
# end and the lldb clients, the compute nodes the ranks.
LOGIN = "192.0.2.10"
sys.path.insert(0, os.path.join(REPO, "tools"))

from dev_backend import START_CALLS, DevBackend, DevBackendError  # noqa: E402
from job_control import (LldbClients, clean_env, kill_all, kill_group,  # noqa: E402
                         launcher_command, processes, tail, workload_env)

# Every C and Fortran file in examples/ is one example that the tree builds and installs under
# its name.
EXAMPLES = sorted(os.path.splitext(name)[0] for name in os.listdir(os.path.join(REPO, "examples"))
                  if name.endswith((".c", ".f90")))
# Below the installed tree: the back end's files and the logs of one run.
RUN_DIR = "demo-run"
# A Unix socket path holds at most 107 bytes; the local master's is <prefix>/rank<G>/server.sock.
SOCKET_PATH_MAX = 107
# The agent's launch probe (5 s), the access check and the status loop's 5 s cycle, with room;
# each rank beyond the first four adds to the load of the start.
RANK_REPORT_TIMEOUT = 60
ATTACH_TIMEOUT = 60
SECONDS_PER_EXTRA_RANK = 3
# What one rank takes: an agent, an lldb-server (12 MiB) and the MPI program. Beyond this many
# ranks per core, or the memory available, a start takes minutes and the demo stops asking
# (64 ranks took 106 to 137 s to start on two loaded cores).
RANKS_PER_CORE = 8
MIB_PER_RANK = 64
# The variable that turns on the preload library's synchronous-send mode (docs/preload.md).
SYNC_SENDS = "OSTREL_SYNC_SENDS"
# After the first deadlock record, the others of the same hang arrive within a report cycle
# or two; the wait ends once nothing new has come for this long.
SETTLE_SECONDS = 3.0
SETTLE_MAX = 15.0
POLL = 0.2


class DemoError(Exception):
    pass


class Interrupted(Exception):
    pass


def say(text=""):
    print(text, flush=True)


def progress(text):
    say("demo: " + text)


def cluster_launcher_command(kind, np, nodes):
    """The launcher on the login node, starting its daemons through the cluster script."""
    per_node = -(-np // nodes)
    hosts = ",".join("192.0.2.%d:%d" % (11 + i, per_node) for i in range(nodes))
    if kind == "openmpi":
        return ["mpirun", "--allow-run-as-root", "--mca", "plm_rsh_agent", CLUSTER,
                "--host", hosts, "-np", str(np), "--mca", "oob_tcp_if_include", "192.0.2.0/24",
                "--mca", "btl", "self,vader,tcp", "--mca", "btl_tcp_if_include", "192.0.2.0/24"]
    return ["mpiexec.hydra", "-launcher", "ssh", "-launcher-exec", CLUSTER, "-hosts", hosts,
            "-n", str(np), "-iface", "eth0", "-pmi-port",
            "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"', "sh"]


def print_ranks(task):
    say("Ranks (one agent per rank; each rank's program runs under lldb-server):")
    say("  %-5s %-6s %-10s %-12s %s" % ("rank", "port", "agent pid", "status", "message"))
    for r in task["ranks"]:
        status = {1: "1 (running)", 2: "2 (not running)"}.get(r["status"], str(r["status"]))
        msg = str(r["msg"] or "").strip().replace("\n", " | ")
        say("  %-5s %-6s %-10s %-12s %s" % (r["rank"], r["port"], r["pid"], status, msg))
    say()
    say("Attach a debugger to any rank:")
    for r in task["ranks"]:
        if r["attach"]:
            say("  rank %-3s %s" % (r["rank"], r["attach"]))
    say("  (an lldb-server serves one debugger at a time: here the demo's own lldb holds each")
    say("  rank, having continued it; on your own job that is the command you run instead)")


def print_communicators(task):
    comms = task["communicators"]
    say("Communicators (from the group traces):")
    if not comms:
        say("  none received")
    for c in comms:
        line = "  comm %s  size %s  members %s" % (c["comm"], c["size"] or "?",
                                                   ",".join(c["members"]) or "?")
        if c["calls"]:
            line += "  (from %s)" % ", ".join(c["calls"])
        say(line)
        mapping = ", ".join("%s->%s" % (local, g) for g, local in
                            sorted(c["comm_ranks"].items(), key=lambda i: int(i[1])))
        if mapping:
            say("      rank in comm -> global rank: " + mapping)
        if c["freed_by"]:
            say("      freed by global ranks " + ",".join(c["freed_by"]))


def program_waits(task):
    """The deadlock records of the program's own calls, not of the MPI's start."""
    return [d for d in task["deadlocks"]
            if d["record"].get("call") not in START_CALLS]


def print_cause(task, interval, sync_sends, rerun):
    """The report's first lines: the cause and the stuck ranks, or that no call stayed blocked.
    rerun: the demo's command line with the synchronous-send mode."""
    records = task["deadlocks"]
    diagnosis = task["diagnosis"]
    resolved = diagnosis.get("resolved", [])
    if not program_waits(task) and not diagnosis.get("starting"):
        if not records:
            say("Deadlock records: none (no MPI call stayed blocked for %s s)." % interval)
        else:
            say("Deadlock records: none of the program's calls (no MPI call after the MPI's start "
                "stayed blocked for %s s)." % interval)
        # A collective mismatch that completed is told by the totals alone.
        if diagnosis.get("cause"):
            say("Cause: " + diagnosis["cause"])
        if not sync_sends:
            say("The synchronous-send mode looks for hangs that this run did not show (sends that "
                "only the MPI's buffering let through): %s" % rerun)
        # A start that outlasted the timeout while the ranks were continued one by one.
        for r in resolved:
            say("Resolved: " + r["text"])
        return
    if not diagnosis.get("stuck") and not diagnosis.get("cause"):
        # Every reported wait ended: the stalls are history, not a hang.
        say("No current hang: every reported wait has ended.")
    else:
        say("Cause: " + diagnosis["cause"])
        say(diagnosis["summary"])
    for r in resolved:
        say("Resolved: " + r["text"])


def print_evidence(task, interval):
    """The deadlock records and who waits on whom: what the cause is read from."""
    records = [d["record"] for d in task["deadlocks"]]
    if not records:
        return
    diagnosis = task["diagnosis"]
    say("Deadlock records (MPI calls blocked for longer than %s s):" % interval)
    for d in sorted(records, key=lambda d: int(d["global_rank"]) if
                    str(d.get("global_rank")).isdigit() else -1):
        say("  " + ", ".join("%s %s" % (k, v) for k, v in d.items()))
    say()
    say("Who waits on whom:")
    for line in ([c["text"] for c in diagnosis.get("culprits", [])] +
                 [w["text"] for w in diagnosis["waits"]] +
                 [c["text"] for c in diagnosis["cycles"]] +
                 [n["text"] for n in diagnosis["not_blocked"]]):
        say("  " + line)
    say()


def machine_rank_limit():
    """The ranks this machine runs in a demo's time: by its cores and the memory available."""
    cores = os.cpu_count() or 1
    available = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) // 1024
    except OSError:
        pass
    limit = RANKS_PER_CORE * cores
    if available is not None:
        limit = min(limit, max(2, available // MIB_PER_RANK))
    return limit, cores, available


class Demo:
    def __init__(self, args):
        self.args = args
        self.prefix = os.path.realpath(args.prefix)
        self.run_dir = os.path.join(self.prefix, RUN_DIR)
        self.backend = None
        self.launcher = None
        self.launcher_log = os.path.join(self.run_dir, "launcher.log")
        self.lldbs = None
        self.rank_hosts = None
        self.cluster_state = os.path.join(self.run_dir, "cluster")
        self.cluster_up = False
        self.backend_host = LOGIN if args.nodes else "127.0.0.1"

    def on_login(self, argv):
        """argv as it runs on the login node of the demo's cluster (or here without one)."""
        if not self.args.nodes:
            return argv
        return ["env", "CLUSTER_STATE=" + self.cluster_state, CLUSTER, "run", "login"] + argv

    def start_cluster(self):
        progress("making a cluster of %d compute nodes and a login node in network namespaces "
                 "(tools/cluster)" % self.args.nodes)
        self.cluster_up = True
        result = subprocess.run([CLUSTER, "up", str(self.args.nodes)], capture_output=True,
                                text=True, env=dict(os.environ, CLUSTER_STATE=self.cluster_state),
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise DemoError("the cluster could not be made: " + result.stderr.strip())
        with open(os.path.join(self.cluster_state, "cluster.json")) as f:
            progress("cluster id %s; its namespaces and links carry it in their names"
                     % json.load(f)["id"])
        for line in result.stdout.splitlines():
            progress("  node " + line)

    def workload(self):
        return os.path.join(self.prefix, "examples", self.args.example)

    def check_install(self):
        needed = [os.path.join(self.prefix, "bin", "agent"),
                  os.path.join(self.prefix, "lldb-server"),
                  os.path.join(self.prefix, "libostrel.so"), self.workload()]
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

    def job_processes(self):
        # The job's processes name the installed tree; the lldb clients run in the run directory.
        return dict(naming=self.prefix + "/", inside=self.run_dir, program="lldb")

    def start_backend(self):
        progress("starting the development back end with throw-away certificates")
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        if self.args.nodes:
            self.start_cluster()
        self.backend = DevBackend(os.path.join(self.run_dir, "backend"), http_page=True,
                                  dev_server=self.args.dev_server, host=self.backend_host,
                                  prefix=self.on_login([]))
        try:
            self.backend.start()
        except DevBackendError as e:
            raise DemoError(str(e))
        ca = self.backend.copy_ca_into(self.prefix)
        progress("back end at %s (its CA copied to %s)" % (self.backend.url, ca))

    def start_job(self):
        launcher = cluster_launcher_command(self.args.launcher, self.args.np, self.args.nodes) \
            if self.args.nodes else \
            launcher_command(self.args.launcher, self.args.np, pmi_by_port=True)
        if self.args.sync_sends:
            # The launcher's own options end where the program it starts (a shell) begins.
            cut = launcher.index("/bin/sh") if "/bin/sh" in launcher else len(launcher)
            launcher = launcher[:cut] + workload_env(self.args.launcher, {SYNC_SENDS: 1}) + \
                launcher[cut:]
        command = launcher + [
            os.path.join(self.prefix, "bin", "agent"), "-a", self.backend_host,
            "-p", str(self.backend.port), "-n", self.args.task,
            "-t", str(self.args.deadlock_interval), self.workload()]
        progress("starting %d ranks: %s" % (self.args.np, shlex.join(command)))
        progress("the launcher's and the agents' output goes to %s" % self.launcher_log)
        with open(self.launcher_log, "wb") as log:
            self.launcher = subprocess.Popen(
                self.on_login(command), stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, env=clean_env(CLUSTER_STATE=self.cluster_state),
                start_new_session=True)
        progress("each agent checks the back end, starts its rank under lldb-server and "
                 "watches it for 5 s (the launch probe) before it reports the rank")
        if self.args.sync_sends:
            progress("%s=1: every send waits until its receive has started, and the collectives "
                     "that an MPI may leave early synchronise (docs/preload.md)" % SYNC_SENDS)

    def job_failed(self, what):
        return DemoError("%s\n  launcher output (%s):\n%s\n  agents' logs: %s/rank*/agent.log"
                         % (what, self.launcher_log, tail(self.launcher_log), self.prefix))

    def task(self):
        return self.backend.task_state(self.args.task) or {"ranks": [], "deadlocks": []}

    def extra_seconds(self):
        return SECONDS_PER_EXTRA_RANK * max(0, self.args.np - 4)

    def wait_for_ranks(self):
        timeout = RANK_REPORT_TIMEOUT + self.extra_seconds()
        deadline = time.monotonic() + timeout
        shown = set()
        while True:
            ranks = self.task()["ranks"]
            for r in ranks:
                if r["rank"] not in shown:
                    shown.add(r["rank"])
                    progress("rank %s reported: %s" % (r["rank"], "running on port %s" % r["port"]
                                                       if r["status"] == 1 else "FAILED: %s"
                                                       % str(r["msg"]).strip()))
            failed = [r["rank"] for r in ranks if r["status"] != 1]
            if failed:
                raise self.job_failed("rank %s failed to start" % failed[0])
            if len(ranks) >= self.args.np:
                # A debugger reaches each rank on its node's address.
                self.rank_hosts = {r["rank"]: r.get("node") or "127.0.0.1" for r in ranks} \
                    if self.args.nodes else None
                return {r["rank"]: r["port"] for r in ranks}
            if self.launcher.poll() is not None:
                raise self.job_failed("the launcher ended (status %s) before every rank was "
                                      "reported" % self.launcher.returncode)
            if time.monotonic() > deadline:
                raise self.job_failed("only %d of %d ranks were reported within %d s"
                                      % (len(ranks), self.args.np, timeout))
            time.sleep(POLL)

    def attach(self, ports):
        progress("attaching lldb to each rank's lldb-server and continuing the rank")
        self.lldbs = LldbClients(ports, self.run_dir, cwd=self.run_dir, hosts=self.rank_hosts,
                                 prefix=self.on_login([]))
        try:
            self.lldbs.wait_continued(ATTACH_TIMEOUT + self.extra_seconds())
        except AssertionError as e:
            raise DemoError(str(e))
        progress("all %d ranks continued; lldb-server passes each rank's output to its lldb, "
                 "in %s/lldb-rank<N>.log" % (len(ports), self.run_dir))

    def wait_for_outcome(self):
        interval = self.args.deadlock_interval
        progress("waiting for the hang to be detected: the preload library reports an MPI call "
                 "blocked for more than %s s (-t %s), so this takes about %d-%d s"
                 % (interval, interval, interval, interval + 10))
        deadline = time.monotonic() + interval + 50
        # The records of the program's own calls: the ranks are continued one by one, and a
        # loaded machine can make the others' start outlast the timeout meanwhile.
        while not program_waits(self.task()):
            if self.lldbs.ended():
                progress("every rank's program has ended, without a hang")
                break
            if time.monotonic() > deadline:
                if self.task()["deadlocks"]:
                    break  # ranks that never finished their start: the report says so
                raise self.job_failed("no deadlock records and no end of the program within "
                                      "%d s" % (interval + 50))
            time.sleep(POLL)
        else:
            progress("deadlock records arrived; collecting the rest of them")
        # Let the rest arrive: other stuck ranks' records, the last group traces.
        start = last_change = time.monotonic()
        version = self.backend.state()["version"]
        while time.monotonic() - last_change < SETTLE_SECONDS and \
                time.monotonic() - start < SETTLE_MAX:
            time.sleep(POLL)
            now = self.backend.state()["version"]
            if now != version:
                version, last_change = now, time.monotonic()

    def report(self):
        task = self.task()
        # The cause first, then the evidence it is read from.
        say()
        print_cause(task, self.args.deadlock_interval, self.args.sync_sends,
                    "scripts/demo --sync-sends --example " + self.args.example)
        say()
        print_ranks(task)
        say()
        print_communicators(task)
        say()
        print_evidence(task, self.args.deadlock_interval)
        if self.lldbs.ended():
            say()
            failed = False
            for rank in sorted(self.lldbs.clients):
                m = re.search(r"exited with status = (-?\d+)", self.lldbs.log(rank))
                failed = failed or not m or m.group(1) != "0"
                say("rank %s's program %s" % (rank, "exited with status %s" % m.group(1) if m
                                              else "ended (see its lldb log)"))
            if failed:
                say("  (the MPI library's own messages are in %s)" % self.launcher_log)
            say()
        say("Live page: %s  (also %s/ over TLS with the demo's CA)"
            % (self.backend.page_url, self.backend.url))
        if self.args.nodes:
            say("  (on the login node, which only the cluster's nodes reach: for instance")
            say("  CLUSTER_STATE=%s tools/cluster run login curl -s %sapi/state)"
                % (self.cluster_state, self.backend.page_url))
        if not self.args.keep:
            say("  (it goes away with the demo in a moment: run scripts/demo --keep to look at it)")
        say("Back end's records: %s" % self.backend.record_path)
        say("Ranks' output: %s/lldb-rank<N>.log    launcher's output: %s"
            % (self.run_dir, self.launcher_log))
        say("Agents' logs: %s/rank<G>/agent.log" % self.prefix)

    def run(self):
        self.check_install()
        # An earlier run that was killed outright: its agents would hold the ports and the
        # node's socket.
        stale = processes(**self.job_processes())
        if stale:
            progress("stopping %d processes left from an earlier run" % len(stale))
            kill_all(**self.job_processes())
        self.start_backend()
        self.start_job()
        self.attach(self.wait_for_ranks())
        self.wait_for_outcome()
        self.report()
        if self.args.keep:
            say()
            progress("--keep: the job and the back end stay up; press Ctrl-C to stop them")
            while True:
                time.sleep(1)

    def cleanup(self):
        if self.lldbs is not None:
            self.lldbs.stop()
        kill_group(self.launcher)
        if self.backend is not None:
            self.backend.stop()
        left = kill_all(**self.job_processes())
        if self.cluster_up:
            # Ends whatever still runs on the nodes and removes the namespaces and links.
            result = subprocess.run([CLUSTER, "down"], capture_output=True, text=True,
                                    env=dict(os.environ, CLUSTER_STATE=self.cluster_state))
            if result.returncode != 0:
                progress("could not remove the cluster: " + result.stderr.strip())
            else:
                progress("removed the cluster")
        if left:
            progress("could not stop processes %s" % left)
        elif self.launcher is not None:
            progress("stopped the back end, the launcher, the agents, lldb-servers and ranks")


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="scripts/demo",
        description="Runs an MPI job under the agent against the development back end.")
    parser.add_argument("--example", choices=EXAMPLES, default="deadlock", metavar="EXAMPLE",
                        help="the MPI program to run, one of the installed examples: %s "
                             "(default: deadlock)" % ", ".join(EXAMPLES))
    parser.add_argument("-n", "--np", type=int, default=None,
                        help="number of ranks (default 4, or 2 per node with --nodes)")
    parser.add_argument("--nodes", type=int, default=0,
                        help="run on a cluster of this many compute nodes made of network "
                             "namespaces on this machine (root only)")
    parser.add_argument("--launcher", choices=("openmpi", "hydra"), default="openmpi",
                        help="Open MPI's mpirun or MPICH's mpiexec.hydra (default openmpi)")
    parser.add_argument("-t", "--deadlock-interval", type=int, default=10,
                        help="the agent's lock wait timeout, 10 to 60 s (default 10)")
    parser.add_argument("--task", default="demo", help="the task name (default demo)")
    parser.add_argument("--sync-sends", action="store_true",
                        help="run the ranks in the preload library's synchronous-send mode "
                             "(%s=1): sends wait for their receives and the collectives "
                             "synchronise, so that a hang that the MPI's buffering hides shows "
                             "(try --example buffered_exchange)" % SYNC_SENDS)
    parser.add_argument("--no-rank-limit", action="store_true",
                        help="start -n ranks even beyond what this machine runs in a demo's "
                             "time (%d per core, %d MiB each)" % (RANKS_PER_CORE, MIB_PER_RANK))
    parser.add_argument("--keep", action="store_true",
                        help="keep the job, the back end and its live page until Ctrl-C")
    parser.add_argument("--skip-build", action="store_true",
                        help="run the installed tree at --prefix as it is, without "
                             "scripts/setup, the build and the install")
    parser.add_argument("--prefix", default=os.path.join(REPO, ".demo", "openmpi"),
                        help="the installed tree to run")
    parser.add_argument("--dev-server",
                        default=os.path.join(REPO, "build-demo", "tools", "morvane_dev_server"),
                        help="the development back end's executable")
    # scripts/demo checks the options with this before it builds.
    parser.add_argument("--check-options", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.nodes and os.geteuid() != 0:
        parser.error("--nodes needs root: the cluster's nodes are network namespaces, which "
                     "only root can make; run it as root or without --nodes")
    if args.nodes and not 1 <= args.nodes <= 8:
        parser.error("--nodes must lie from 1 to 8")
    if args.np is None:
        args.np = 2 * args.nodes if args.nodes else 4
    if args.np < 2:
        parser.error("--np needs at least 2 ranks")
    limit, cores, available = machine_rank_limit()
    if args.np > limit and not args.no_rank_limit:
        parser.error("-n %d is more ranks than this machine runs in a demo's time: %d cores%s "
                     "carry about %d (each rank is an agent, an lldb-server and the program). "
                     "Use -n %d or fewer, or add --no-rank-limit to start them all the same"
                     % (args.np, cores, "" if available is None else
                        " and %d MiB available" % available, limit, limit))
    if not 10 <= args.deadlock_interval <= 60:
        parser.error("--deadlock-interval must lie from 10 to 60")
    return args


def main(argv):
    args = parse_args(argv)
    if args.check_options:
        return 0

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
