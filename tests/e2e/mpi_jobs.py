"""The kit of the end-to-end tests of MPI jobs: a job of the installed agent under a real launcher,
against the development back end, each rank continued by the real lldb client.

    class MyChecks:                         # the checks, once for both MPIs
        def test_something(self):
            by_rank, world = self.hang("deadlock")      # every rank's deadlock record
            self.assert_record(by_rank[0], call="MPI_Recv", comm=world, peer="1")
            diagnosis = self.diagnosis("Stuck ranks: ...")  # the back end's account

    class MyOpenMpiTest(MyChecks, HangRun):  # Open MPI's mpirun, the installed library
        pass

    class MyMpichTest(MyChecks, MpichRun):   # MPICH's mpiexec.hydra
        EXAMPLES = ("deadlock",)             # the examples built against MPICH

DebugSession starts a job (start_job) and attaches lldb to every rank (attach_all); HangRun
runs an example until every rank has a deadlock record (hang), to its end (run_to_end) or
without the agent (run_plain); MpichRun is HangRun with MPICH's launcher, examples and library.
"""

import os
import subprocess

from agent_harness import (AgentTestCase, agent_args, clean_env, launcher_command, make_root,
                           mpich_tree, rank_entries, read, stage, wait_until, workload_env)
from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, START_CALLS

NP = 4
TIMEOUT = 10  # the lock wait timeout given to the agents (-t)
SYNC_SENDS = {"OSTREL_SYNC_SENDS": "1"}


def latent_exchange(a, b):
    """Why the exchange of ranks a and b, each sending first, hangs in the synchronous-send
    mode."""
    return ("a latent hang: the program relies on the MPI buffering its standard sends "
            "(MPI_Send), which the MPI standard does not promise: rank %d calls MPI_Send to rank "
            "%d before its receive from rank %d; rank %d calls MPI_Send to rank %d before its "
            "receive from rank %d" % (a, b, b, b, a, a))


def example(name):
    return os.path.join(stage(), "examples", name)


class DebugSession(AgentTestCase):
    """A job under the agent against the development back end, each rank continued by lldb."""

    def start_job(self, program, np=4, extra=(), launcher="openmpi", library=None, env=None):
        """library: a preload library in place of the installed one (one built against MPICH
        for launcher "hydra"); env: variables for every rank's environment."""
        self.backend = self.start_backend()
        root = make_root(self.tmp, library=library is None)
        if library is not None:
            os.symlink(library, os.path.join(root, "libostrel.so"))
        self.backend.copy_ca_into(root)
        self.start(launcher_command(launcher, np) + workload_env(launcher, env or {}) +
                   agent_args(root, self.backend.port, program, extra=extra))
        records = self.backend.wait_for(
            lambda rs: len({e["rank"] for e in rank_entries(rs)}) == np, timeout=90)
        ports = {e["rank"]: e["port"] for e in rank_entries(records)}
        self.assertTrue(all(e["status"] == 1 for e in rank_entries(records)), records)
        return root, ports

    def attach_all(self, ports):
        """One lldb per rank: attach through the reported port and continue the rank."""
        self.lldbs = {}
        for rank, port in ports.items():
            log = os.path.join(self.tmp, "lldb%d.log" % rank)
            with open(log, "wb") as out:
                process = subprocess.Popen(
                    ["lldb", "--batch", "-o", "gdb-remote 127.0.0.1:%d" % port, "-o", "continue"],
                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    start_new_session=True)
            self.lldbs[rank] = (process, log)
        for rank, (process, log) in self.lldbs.items():
            wait_until(lambda: "(lldb) continue" in read(log), 60,
                       what="lldb to continue rank %d" % rank)

    def tearDown(self):
        # The job first, while its ranks are still below the launcher: an lldb that goes first
        # lets its lldb-server end, and the program under it would then belong to init.
        for run in self.runs:
            run.kill()
        self.runs = []
        for process, _ in getattr(self, "lldbs", {}).values():
            if process.poll() is None:
                process.kill()
                process.wait()
        super().tearDown()

    def group_traces(self):
        return [t for r in self.backend.records() if r["path"] == GROUP_INFO_URL
                and isinstance(r["body"]["group_info_list"], list)
                for t in r["body"]["group_info_list"]]

    def deadlock_records(self):
        return [d for r in self.backend.records() if r["path"] == DEADLOCK_INFO_URL
                for d in r["body"]]

    def wait_records(self):
        """The records of the waits of the program itself: not those of a start that a loaded
        machine made outlast the timeout (the ranks are continued one by one), nor ends."""
        return [d for d in self.deadlock_records() if "ended" not in d
                and d.get("call") not in START_CALLS]

    def world_traces(self, np):
        members = ",".join(str(r) for r in range(np))
        return [t for t in self.group_traces() if t.get("operation") == "comm_create"
                and t.get("call") == "MPI_Init" and t.get("members") == members]


class HangRun(DebugSession):
    """Runs examples under the agent with one launcher and the preload library built for its
    MPI."""
    LAUNCHER = "openmpi"

    def program(self, name):
        return example(name)

    def library(self):
        return None  # the installed one

    def hang(self, name, env=None):
        """Runs the example until every rank has a record; returns the records by global rank
        and the id of the world."""
        _, ports = self.start_job(self.program(name), np=NP, extra=("-t", str(TIMEOUT)),
                                  launcher=self.LAUNCHER, library=self.library(), env=env)
        self.attach_all(ports)
        # The library waits the lock wait timeout, then its watchdog looks once a second; the
        # limit is generous for a loaded machine (how soon is not what this checks).
        records = wait_until(
            lambda: self.wait_records()
            if len({d.get("global_rank") for d in self.wait_records()}) == NP else None,
            120, what="deadlock records of all %d ranks of %s" % (NP, name))
        by_rank = {}
        for record in records:
            rank = int(record["global_rank"])
            self.assertNotIn(rank, by_rank, "one record per stuck call: %s" % records)
            by_rank[rank] = record
            self.assertGreaterEqual(int(record["waited"]), TIMEOUT, record)
        world = self.world_traces(NP)
        self.assertEqual(len({t["comm"] for t in world}), 1, world)
        return by_rank, world[0]["comm"]

    def run_to_end(self, name, env=None, quiet=False):
        """Runs the example under the agent to its end; returns rank 0's output. quiet: a
        program that must give no record, run with the default lock wait timeout (a minute): on
        a loaded machine one rank can fall TIMEOUT seconds behind the others in a correct
        program, and its waits then are rightly reported."""
        extra = () if quiet else ("-t", str(TIMEOUT))
        _, ports = self.start_job(self.program(name), np=NP, extra=extra,
                                  launcher=self.LAUNCHER, library=self.library(), env=env)
        self.attach_all(ports)
        for rank, (process, log) in self.lldbs.items():
            process.wait(timeout=180)
            self.assertIn("exited with status = 0", read(log), rank)
        return read(self.lldbs[0][1])

    def run_plain(self, name, env=None):
        """The example without the agent or the preload library."""
        result = subprocess.run(launcher_command(self.LAUNCHER, NP) +
                                workload_env(self.LAUNCHER, env or {}) + [self.program(name)],
                                capture_output=True, text=True, timeout=120, env=clean_env(),
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def assert_record(self, record, **expected):
        for key, value in expected.items():
            self.assertEqual(record.get(key), value, "%s in %s" % (key, record))
        for key in ("request_call", "pending_peers", "polling", "overflow", "sync_sends"):
            if key not in expected:
                self.assertNotIn(key, record)

    def check_skipped_barrier(self, name="collective_hang", coll_seq="2"):
        """coll_seq: the skipped barrier's place among the world's collective calls (the second
        in collective_hang)."""
        by_rank, world = self.hang(name)
        for rank in range(NP - 1):
            # The same collective call on every rank.
            self.assert_record(by_rank[rank], call="MPI_Barrier", comm=world, rank=str(rank),
                               peer="any", coll_seq=coll_seq, coll_fp=by_rank[0]["coll_fp"])
        self.assert_record(by_rank[NP - 1], call="MPI_Finalize", comm=world, peer="any")
        # The cause first: the last rank left the others behind in the barrier.
        diagnosis = self.diagnosis(
            "Stuck ranks: 0, 1, 2  (waiting for rank 3, which has reached MPI_Finalize)")
        self.assertEqual(diagnosis["cause"], "rank 3 has reached MPI_Finalize; ranks 0\u20132 "
                         "wait for it in MPI_Barrier (it skipped that call)")
        self.assertEqual(diagnosis["cycles"], [])
        self.assertEqual(diagnosis["culprits"][0]["ranks"], ["3"])

    def diagnosis_where(self, test, what):
        """The back end's account once test(account) holds."""
        last = {}

        def matches():
            state = self.backend.task_state("job")
            last.update(state["diagnosis"] if state else {})
            return test(last)
        wait_until(matches, 30, interval=0.5, what=what + ": %s" % last)
        return last

    def coll_totals(self):
        return [t for t in self.group_traces() if t.get("operation") == "coll_totals"]


class MpichRun(HangRun):
    """Examples built against MPICH (EXAMPLES, in the MPICH tree) under MPICH's mpiexec.hydra,
    with the preload library built against MPICH."""
    LAUNCHER = "hydra"
    EXAMPLES = ()
    tree = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tree = mpich_tree(cls.EXAMPLES)

    def program(self, name):
        return os.path.join(self.tree[1], name)

    def library(self):
        return self.tree[0]
