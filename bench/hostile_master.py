#!/usr/bin/env python3
"""Resident memory of a local master under hostile peer input.

Runs the installed agent of a build tree as a node's local master (a stand-in lldb-server, the
development back end) and feeds its socket, phase by phase, what a hostile or broken node can
send; after each phase it prints the master's resident memory (VmRSS) and its peak so far
(VmHWM, kept by the kernel):

  traces    244 group traces of 184 KiB (45 MB), then until they are posted
  deadlock  200 MiB of "deadlock;" on one connection (23 million empty records)
  status    511 peers' status messages, a 60,000-deep message, messages of 14,000 and 60,000 keys,
            with the back end down for two status cycles, then until every report is posted
  small     16,000 connections of 100 bytes each, all held open (the master takes at most
            4,096 at once and refuses the rest), then closed
  large     4,096 connections of 1 MiB each (group text), written 32 at a time and held open,
            then closed

After "small" and "large" it prints the resident memory again once the connections have closed.
Each phase starts with the peak reset (/proc/PID/clear_refs), so that its VmHWM is its own.

    bench/hostile_master.py BUILD_DIR [PHASE...]   (default: every phase, in the order above)

    (after `ctest --test-dir BUILD_DIR -R stage_install`)
"""

import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))


def configure(build):
    os.environ["AGENT_STAGE"] = os.path.join(build, "stage")
    os.environ["DEV_SERVER"] = os.path.join(build, "tools", "morvane_dev_server")
    os.environ["FIXTURE_BIN"] = os.path.join(build, "tests")


def memory_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    phases = sys.argv[2:] or ["traces", "deadlock", "status", "small", "large"]
    configure(os.path.abspath(sys.argv[1]))
    from agent_harness import (AgentRun, agent_args, clean_env, connect, fixture, kill_all,
                               make_root, rank_entries, short_tempdir, wait_until)
    from dev_backend import DevBackend, GROUP_INFO_URL
    from peer_messages import SamePortBackend, deep_message, key_rich_message, status_message

    tmp = short_tempdir("hm")
    backend = DevBackend(os.path.join(tmp, "be")).start()
    root = make_root(tmp, lldb_server=fixture("fake_lldb_server"))
    backend.copy_ca_into(root)
    master = AgentRun(tmp, agent_args(root, backend.port, fixture("workload"), "sleep", "600"),
                      clean_env(OMPI_COMM_WORLD_RANK=0))
    path = os.path.join(root, "rank0", "server.sock")
    try:
        wait_until(lambda: [e for e in rank_entries(backend.records()) if e["rank"] == 0], 60,
                   what="the master's report")
        def report(phase, started):
            print("%-12s %6.1f s  VmRSS %7.1f MiB  peak VmHWM %7.1f MiB" % (
                phase, time.monotonic() - started, memory_kib(master.pid, "VmRSS") / 1024,
                memory_kib(master.pid, "VmHWM") / 1024), flush=True)

        report("idle", time.monotonic())

        def reset_peak():
            with open("/proc/%d/clear_refs" % master.pid, "w") as f:
                f.write("5")

        def reset_peak():
            with open("/proc/%d/clear_refs" % master.pid, "w") as f:
                f.write("5")

        if "traces" in phases:
            reset_peak()
            started = time.monotonic()
            trace = b"operation:comm_create;members:" + b"1," * (184 * 512)
            for _ in range(244):
                peer = connect(path)
                peer.sendall(trace)
                peer.close()
            wait_until(lambda: sum(len(r["body"]["group_info_list"])
                                   for r in backend.records_for(GROUP_INFO_URL)
                                   if r["body"]["group_info_list"]) >= 1, 60, interval=0.5,
                       what="group posts")
            time.sleep(5)
            report("traces", started)

        if "deadlock" in phases:
            reset_peak()
            started = time.monotonic()
            peer = connect(path)
            chunk = b"deadlock;" * (1 << 20)
            for _ in range(22):
                peer.sendall(chunk)
            peer.close()
            time.sleep(5)
            report("deadlock", started)

        if "status" in phases:
            reset_peak()
            started = time.monotonic()
            port = backend.port
            backend.stop()
            hostile = connect(path)
            hostile.sendall(deep_message())
            for message in (key_rich_message(), key_rich_message(60000)):
                other = connect(path)
                other.sendall(message)
                other.close()
            for rank in range(1, 512):
                peer = connect(path)
                peer.sendall(status_message(rank))
                peer.close()
            time.sleep(11)
            backend = SamePortBackend(os.path.join(tmp, "be2"), port, backend.cert_dir).start()
            wait_until(lambda: {e["rank"] for e in rank_entries(backend.records())}
                       >= set(range(1, 512)), 120, interval=0.5, what="every rank report")
            hostile.close()
            report("status", started)

        def connections(phase, count, payload, writers):
            reset_peak()
            started = time.monotonic()

            def open_one(_):
                peer = connect(path)
                try:
                    peer.sendall(payload)
                except OSError:
                    pass  # refused: the master holds as many as it takes
                return peer

            with ThreadPoolExecutor(writers) as pool:
                peers = list(pool.map(open_one, range(count)))
            time.sleep(5)
            report(phase, started)
            for peer in peers:
                peer.close()
            time.sleep(5)
            report(phase + " closed", started)

        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
        if "small" in phases:
            connections("small", 16000, b"operation:small;" + b"x" * 84, 1)
        if "large" in phases:
            connections("large", 4096, b"operation:large;" + b"x" * ((1 << 20) - 16), 32)
        with open(os.path.join(root, "rank0", "agent.log")) as log:
            refusals = [line.strip() for line in log if "Refused" in line]
        print("refusals logged: %d lines, %d connections" % (
            len(refusals), sum(int(line.split("Refused ")[1].split()[0]) for line in refusals)))
        return 0 if master.running() else 1
    finally:
        master.kill()
        kill_all(naming=tmp, rounds=3)
        backend.stop(check=False)


if __name__ == "__main__":
    sys.exit(main())
