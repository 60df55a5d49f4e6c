#!/usr/bin/env python3
"""How long a job takes to start under the agent on one node, against the same ranks under bare
lldb-server, and what each process of a rank costs in memory.

For each rank count N, one after the other in the same run (so that both meet the same load):
- agent: `mpirun -np N <root>/bin/agent ... PROGRAM` with the development back end; the time
  from the launcher's start to the post in which the last rank is reported running (the back
  end's record of it);
- bare: `mpirun -np N lldb-server g 0.0.0.0:PORT -- PROGRAM`, each rank on the port the agent
  would give it; the time from the launcher's start until every port listens (/proc/net/tcp,
  looked at every 20 ms). This is the machine's limit for the agent.
Then, with every rank of the agent's job up: the proportional set size (Pss of
/proc/PID/smaps_rollup) of the local master, of the other agents and of their lldb-servers; and
from the agents' debug logs, per rank, how long the agent took from its start to lldb-server's
start, how long lldb-server took to listen, and how long after that the rank was reported.

Nobody attaches: every program stays stopped at its entry. The load average is printed with
every figure (the machine is shared). Run it as root in a network namespace of its own, so that
the ports are this run's alone:

    ctest --test-dir build -R stage_install
    tests/e2e/own_network bench/launch_scale.py build --ranks 4,16,64
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from dev_backend import RANK_INFO_URL, DevBackend  # noqa: E402
from job_control import clean_env, kill_all, kill_group, launcher_command  # noqa: E402

PORT_BASE = 10000  # the agent's lldb-server ports: PORT_BASE + local rank * PORTS_PER_RANK
PORTS_PER_RANK = 40
TIMEOUT = 600


def load():
    return "%.1f" % os.getloadavg()[0]


def listening_ports():
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            items = f.read().split(b"\0")
    except OSError:
        return {}
    return dict(i.decode(errors="replace").split("=", 1) for i in items if b"=" in i)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def pids_running(path):
    """Processes whose program (first argument) is `path`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv0 = f.read().split(b"\0")[0].decode(errors="replace")
            except OSError:
                continue
            if argv0 == path:
                found.append(int(entry))
    return found


def make_root(stage, parent):
    root = os.path.join(parent, "r")
    os.makedirs(os.path.join(root, "bin"))
    shutil.copy2(os.path.join(stage, "bin", "agent"), os.path.join(root, "bin", "agent"))
    os.symlink(os.path.realpath(os.path.join(stage, "lldb-server")),
               os.path.join(root, "lldb-server"))
    os.symlink(os.path.join(stage, "libostrel.so"), os.path.join(root, "libostrel.so"))
    return root


def mean(values):
    return sum(values) / len(values) if values else float("nan")


def listened_after(root, rank):
    """From a rank's agent log (debug): how long its lldb-server took to listen, in seconds."""
    try:
        with open(os.path.join(root, "rank%d" % rank, "agent.log"), errors="replace") as f:
            for line in f:
                if "listened " in line and "after lldb-server's start" in line:
                    return float(line.split("listened ")[1].split(" s")[0])
    except (OSError, ValueError):
        pass
    return None


BOOT_TIME = None


def started_at(pid):
    """A process's start as Unix time (to the kernel's clock tick)."""
    global BOOT_TIME
    if BOOT_TIME is None:
        # /proc/stat's btime is whole seconds: too coarse.
        BOOT_TIME = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return BOOT_TIME + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("nan")
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def agent_run(stage, program, n, work):
    backend = DevBackend(os.path.join(work, "be"))
    backend.start()
    root = make_root(stage, work)
    backend.copy_ca_into(root)
    out = open(os.path.join(work, "launcher.out"), "wb")
    command = launcher_command("openmpi", n) + [
        os.path.join(root, "bin", "agent"), "-a", "127.0.0.1", "-p", str(backend.port), "-n",
        "bench", "-d", program]
    result = {"ranks": n, "load_start": load()}
    started = time.time()
    launcher = subprocess.Popen(command, env=clean_env(), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        running, failed = {}, {}
        deadline = time.monotonic() + TIMEOUT
        while len(running) < n:
            if (time.monotonic() > deadline or launcher.poll() is not None or
                    len(running) + len(failed) == n):
                raise RuntimeError("%d of %d ranks running, %d failed (%s) after %.0f s" % (
                    len(running), n, len(failed), "; ".join(sorted(set(failed.values()))),
                    time.time() - started))
            for record in backend.records():
                if record["path"] != RANK_INFO_URL:
                    continue
                for entry in record["body"].get("rank_info_list") or []:
                    if entry.get("status") == 1:
                        running.setdefault(entry["rank"], record["time"])
                    elif entry.get("status") == 2:
                        failed.setdefault(entry["rank"], entry.get("msg", ""))
            time.sleep(0.2)
        result["last_running_s"] = max(running.values()) - started
        result["first_running_s"] = min(running.values()) - started
        result["load_end"] = load()

        agents = pids_running(os.path.join(root, "bin", "agent"))
        servers = pids_running(os.path.join(root, "lldb-server"))
        masters = [p for p in agents if environ(p).get("OMPI_COMM_WORLD_LOCAL_RANK") == "0"]
        others = [p for p in agents if p not in masters]
        result["pss_master_kib"] = mean([pss_kib(p) for p in masters])
        result["pss_agent_kib"] = mean([pss_kib(p) for p in others])
        result["pss_lldb_server_kib"] = mean([pss_kib(p) for p in servers])
        result["processes"] = {"agents": len(agents), "lldb-servers": len(servers)}
        # CPU time (user + system) each has used so far, the start included.
        result["cpu_master_s"] = round(mean([cpu_seconds(p) for p in masters]), 3)
        result["cpu_agent_s"] = round(mean([cpu_seconds(p) for p in others]), 3)
        result["cpu_lldb_server_s"] = round(mean([cpu_seconds(p) for p in servers]), 3)

        # Where each rank's start went: the launcher until the agent runs, the agent until it
        # starts lldb-server (its own start-up and the environment it builds), lldb-server until
        # it listens, and from then until the back end has the rank as running (the probe's
        # floor, the check interval, the local master's next status post).
        phases = {"launcher_to_agent_s": [], "agent_to_server_s": [],
                  "server_to_listening_s": [], "listening_to_reported_s": []}
        server_of = {parent_of(s): s for s in servers}
        for pid in agents:
            rank = int(environ(pid).get("OMPI_COMM_WORLD_RANK", "-1"))
            agent_start, server = started_at(pid), server_of.get(pid)
            listened = listened_after(root, rank)
            if rank not in running or server is None or listened is None:
                continue
            server_start = started_at(server)
            phases["launcher_to_agent_s"].append(agent_start - started)
            phases["agent_to_server_s"].append(server_start - agent_start)
            phases["server_to_listening_s"].append(listened)
            phases["listening_to_reported_s"].append(running[rank] - server_start - listened)
        for name, values in phases.items():
            result[name] = round(mean(values), 2)
        result["ranks_timed"] = len(phases["agent_to_server_s"])
    finally:
        kill_group(launcher)
        kill_all(inside=root, naming=root)
        out.close()
        backend.stop()
    return result


def bare_run(program, n, work):
    out = open(os.path.join(work, "bare.out"), "wb")
    # Each rank on the port the agent would give it first.
    command = launcher_command("openmpi", n) + [
        "/bin/sh", "-c", 'exec lldb-server g "0.0.0.0:$((%d + %d * $OMPI_COMM_WORLD_LOCAL_RANK))" '
        '-- "$@"' % (PORT_BASE, PORTS_PER_RANK), "sh", program]
    ports = {PORT_BASE + PORTS_PER_RANK * r for r in range(n)}
    result = {"ranks": n, "load_start": load()}
    started = time.time()
    launcher = subprocess.Popen(command, env=clean_env(), stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        first = None
        listened = {}  # port -> when it was first seen listening
        while True:
            listening = ports & listening_ports()
            now = time.time()
            for port in listening:
                listened.setdefault(port, now)
            if listening and first is None:
                first = now - started
            if listening == ports:
                break
            if time.monotonic() > deadline or launcher.poll() is not None:
                raise RuntimeError("%d of %d ports listening after %.0f s" % (
                    len(listening), n, now - started))
            time.sleep(0.02)
        result["last_listening_s"] = now - started
        result["first_listening_s"] = first
        result["load_end"] = load()
        servers = [p for p in pids_running("lldb-server") if program in cmdline(p)]
        result["pss_lldb_server_kib"] = mean([pss_kib(p) for p in servers])
        result["cpu_lldb_server_s"] = round(mean([cpu_seconds(p) for p in servers]), 3)
        # As for the agent: the launcher until lldb-server runs (through a shell that execs it).
        result["launcher_to_server_s"] = round(mean([started_at(p) - started for p in servers]), 2)
        to_listen = []
        for pid in servers:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    port = int(f.read().split(b"\0")[2].rsplit(b":", 1)[1])
            except (OSError, IndexError, ValueError):
                continue
            if port in listened:
                to_listen.append(listened[port] - started_at(pid))
        result["server_to_listening_s"] = round(mean(to_listen), 2)
    finally:
        kill_group(launcher)
        kill_all(naming="-- " + program)
        out.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build tree, after `ctest -R stage_install`")
    parser.add_argument("--ranks", default="4,16,64")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--program", help="the ranks' program (default: the ring example)")
    args = parser.parse_args()
    stage = os.path.join(os.path.abspath(args.build), "stage")
    os.environ.setdefault("DEV_SERVER", os.path.join(os.path.abspath(args.build), "tools",
                                                     "morvane_dev_server"))
    program = args.program or os.path.join(stage, "examples", "ring")
    results = []
    for _ in range(args.rounds):
        for n in [int(x) for x in args.ranks.split(",")]:
            for kind in ("bare", "agent"):
                work = tempfile.mkdtemp(prefix="ls", dir="/tmp")
                try:
                    result = (bare_run(program, n, work) if kind == "bare"
                              else agent_run(stage, program, n, work))
                except RuntimeError as e:
                    result = {"ranks": n, "error": str(e), "load_start": load()}
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                result["kind"] = kind
                print(json.dumps(result), flush=True)
                results.append(result)
                time.sleep(5)  # let what was killed go before the next run
    return 0


if __name__ == "__main__":
    sys.exit(main())
