"""A whole debugging session: MPI programs under the agent with the real lldb-server, each rank
continued by the real lldb client, the preload library reporting through the local master."""

import os
import subprocess
import unittest

from agent_harness import (AgentTestCase, agent_args, clean_env, launcher_command, make_root,
                           rank_entries, read, wait_until)
from mpi_jobs import DebugSession, example


class DebugSessionTest(DebugSession):
    def test_deadlock_is_reported_with_the_stuck_ranks_and_their_peers(self):
        _, ports = self.start_job(example("deadlock"), extra=("-t", "10"))
        self.attach_all(ports)

        def stuck_pair():
            records = self.deadlock_records()
            return {(d.get("global_rank"), d.get("peer")) for d in records
                    if d.get("call") == "MPI_Recv"} >= {("0", "1"), ("1", "0")}
        wait_until(stuck_pair, 120, what="deadlock records of ranks 0 and 1")
        # The records come after the lock wait timeout given (10 s), not the library's default
        # of 60 s: the earliest record of each stuck rank tells how long it had waited.
        earliest = {}
        for d in self.deadlock_records():
            rank, waited = d.get("global_rank"), int(d.get("waited", "0"))
            earliest[rank] = min(waited, earliest.get(rank, waited))
        for rank in ("0", "1"):
            self.assertGreaterEqual(earliest[rank], 10, earliest)
            self.assertLess(earliest[rank], 60, earliest)
        world = self.world_traces(4)
        self.assertEqual(sorted(t["global_rank"] for t in world), ["0", "1", "2", "3"])
        self.assertEqual(len({t["comm"] for t in world}), 1)
        # The back end names ranks 0 and 1 as the cycle; 2 and 3 only wait for them.
        diagnosis = self.diagnosis(
            "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)")
        self.assertEqual([c["text"] for c in diagnosis["cycles"]],
                         ["rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0"])

    def test_ring_runs_to_completion_with_unchanged_output(self):
        plain = subprocess.run(launcher_command("openmpi", 4) + [example("ring")],
                               capture_output=True, text=True, timeout=120, env=clean_env(),
                               stdin=subprocess.DEVNULL)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        expected = [line for line in plain.stdout.splitlines() if line.startswith(("ring", "rank"))]
        self.assertTrue(expected)

        _, ports = self.start_job(example("ring"))
        self.attach_all(ports)
        for rank, (process, log) in self.lldbs.items():
            process.wait(timeout=120)
            self.assertIn("exited with status = 0", read(log), rank)
        output = read(self.lldbs[0][1]).splitlines()
        self.assertEqual([line for line in output if line.startswith(("ring", "rank"))], expected)
        wait_until(lambda: len(self.world_traces(4)) == 4, 20, what="the world's group traces")
        # A correct program: nothing ever waited for as long as the lock wait timeout.
        self.assertEqual(self.wait_records(), [])


class MpichUnderHydraTest(AgentTestCase):
    """MPICH's programs reach their process manager through an inherited descriptor (PMI_FD),
    which lldb-server does not pass on: the agent relays it to them by address."""

    def test_an_mpich_program_runs_under_hydra_without_pmi_port(self):
        ring = os.path.join(self.tmp, "ring")
        subprocess.run(["mpicc.mpich", "-o", ring,
                        os.path.join(os.path.dirname(__file__), "..", "..", "examples", "ring.c")],
                       check=True, timeout=120)
        plain = subprocess.run(launcher_command("hydra", 3) + [ring], capture_output=True,
                               text=True, timeout=120, env=clean_env(), stdin=subprocess.DEVNULL)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        expected = [line for line in plain.stdout.splitlines() if line.startswith(("ring", "rank"))]
        self.assertTrue(expected)

        self.backend = self.start_backend()
        # The preload library of this tree is built against Open MPI, not MPICH: left out.
        root = make_root(self.tmp, library=False)
        self.backend.copy_ca_into(root)
        self.start(launcher_command("hydra", 3) + agent_args(root, self.backend.port, ring))
        records = self.backend.wait_for(
            lambda rs: len({e["rank"] for e in rank_entries(rs)}) == 3, timeout=90)
        ports = {e["rank"]: e["port"] for e in rank_entries(records)}
        logs = {}
        processes = []
        for rank, port in ports.items():
            logs[rank] = os.path.join(self.tmp, "lldb%d.log" % rank)
            with open(logs[rank], "wb") as out:
                processes.append(subprocess.Popen(
                    ["lldb", "--batch", "-o", "gdb-remote 127.0.0.1:%d" % port, "-o", "continue"],
                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    start_new_session=True))
        try:
            for process in processes:
                process.wait(timeout=120)
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        for rank, log in logs.items():
            self.assertIn("exited with status = 0", read(log), read(log))
        output = read(logs[0]).splitlines()
        self.assertEqual([line for line in output if line.startswith(("ring", "rank"))], expected)
        for rank in ports:
            self.assertIn("The program reaches PMI_FD ",
                          read(os.path.join(root, "rank%d" % rank, "agent.log")))


if __name__ == "__main__":
    unittest.main()
