"""The Fortran examples under the agent, each rank continued by the real lldb client, under Open
MPI's mpirun and MPICH's mpiexec.hydra: their records and the back end's account name the same
ranks, calls, peers and tags as those of their C twins (deadlock, collective_hang), through each
Fortran interface (`use mpi` and `use mpi_f08`), and each Fortran call is watched exactly once:
a communicator made once is traced once per rank, and its collectives are counted once each."""

import unittest

from agent_harness import wait_until
from mpi_jobs import NP, HangRun, MpichRun


class FortranHangs:
    def check_receive_cycle(self, name):
        by_rank, world = self.hang(name)
        for rank in (0, 1):
            self.assert_record(by_rank[rank], call="MPI_Recv", comm=world, rank=str(rank),
                               peer=str(1 - rank), tag="7")
        for rank in range(2, NP):
            # The first collective call on the world: counted once, not once per binding.
            self.assert_record(by_rank[rank], call="MPI_Barrier", comm=world, rank=str(rank),
                               peer="any", coll_seq="1", coll_fp=by_rank[2]["coll_fp"])
        diagnosis = self.diagnosis(
            "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)")
        self.assertEqual([c["text"] for c in diagnosis["cycles"]],
                         ["rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0"])

    def test_a_receive_cycle_through_use_mpi(self):
        self.check_receive_cycle("deadlock_f")

    def test_a_receive_cycle_through_use_mpi_f08(self):
        self.check_receive_cycle("deadlock_f08")

    def test_a_skipped_barrier_through_use_mpi_f08(self):
        # A barrier, an allreduce in place, then the barrier that the last rank skips.
        self.check_skipped_barrier("collective_hang_f08", coll_seq="3")

    def test_a_correct_program_completes_with_each_call_seen_once(self):
        output = self.run_to_end("ring_f", quiet=True)
        self.assertIn("ring_f: token 100, sum of ranks 6, last gathered rank 3", output)
        wait_until(lambda: len([t for t in self.group_traces()
                                if t.get("operation") == "comm_free"]) == NP, 30,
                   what="the duplicate's comm_free traces")
        dups = [t for t in self.group_traces() if t.get("call") == "MPI_Comm_dup"]
        self.assertEqual(sorted(t["global_rank"] for t in dups), [str(r) for r in range(NP)])
        self.assertEqual(len({t["comm"] for t in dups}), 1, dups)
        # MPI_Bcast, MPI_Allreduce and MPI_Gather (the root's in place), each counted once and
        # alike on every rank.
        freed = [t for t in self.group_traces() if t.get("operation") == "comm_free"]
        self.assertEqual({(t["comm"], t["coll_count"], t["coll_fp"]) for t in freed},
                         {(dups[0]["comm"], "3", freed[0]["coll_fp"])})
        self.assertEqual(self.wait_records(), [])
        self.assertEqual(self.backend.task_state("job")["diagnosis"]["summary"], "")


class OpenMpiFortranTest(FortranHangs, HangRun):
    """Built with Open MPI's mpifort, under mpirun, with the installed library."""


class MpichFortranTest(FortranHangs, MpichRun):
    """Built with MPICH's mpifort, under mpiexec.hydra, with the library built against MPICH."""
    EXAMPLES = ("deadlock_f", "deadlock_f08", "collective_hang_f08", "ring_f")


if __name__ == "__main__":
    unittest.main()
