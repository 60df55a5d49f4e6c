"""Slurm jobs across the nodes of a cluster on this machine: slurmctld and munged on the login
node, one slurmd per compute node (tests/cluster/slurm.py), srun on the login node with the
development back end and the lldb client, two ranks of the installed agent on each of three
compute nodes. Open MPI programs run under --mpi=pmix; MPICH programs under --mpi=pmi2, whose
inherited PMI_FD the agent relays to them. The checks are those of the mpirun and hydra jobs
(deadlock_jobs.py)."""

import os
import time
import unittest

from deadlock_jobs import NODES, RANKS_PER_NODE, DeadlockAcrossNodes
from agent_harness import read, wait_until  # noqa: I100
from cluster_harness import processes_naming

# What Slurm waits between the SIGTERM and the SIGKILL of a job that is cancelled whole.
KILL_WAIT = 30


class SlurmJobTest(DeadlockAcrossNodes):
    SLURM = True

    def end_job_step(self):
        """scancel -s KILL JOB.STEP: the agents end at once, their exit delay notwithstanding."""
        queue = self.slurm.run("login", ["squeue", "-h", "-n", "agentjob", "-o", "%i"])
        job = queue.stdout.strip()
        self.assertTrue(job, queue.stderr)
        agents = os.path.join(self.tmp, "r", "bin", "agent")
        cancelled = time.monotonic()
        result = self.slurm.run("login", ["scancel", "-s", "KILL", job + ".0"])
        self.assertEqual(result.returncode, 0, result.stderr)
        wait_until(lambda: not processes_naming(agents), KILL_WAIT, what="the agents to end")
        self.assertLess(time.monotonic() - cancelled, KILL_WAIT)

    def test_srun_pmix_open_mpi_across_nodes(self):
        self.run_deadlock_job("srun-pmix")
        self.end_job_step()

    def test_srun_pmi2_mpich_across_nodes(self):
        job = self.run_deadlock_job("srun-pmi2")
        for rank in range(NODES * RANKS_PER_NODE):
            self.assertIn("The program reaches PMI_FD ", read(job.rank_log(rank)))
        self.end_job_step()


if __name__ == "__main__":
    unittest.main()
