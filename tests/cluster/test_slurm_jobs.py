"""Slurm jobs across the nodes of a cluster on this machine: slurmctld and munged on the login
node, one slurmd per compute node (tests/cluster/slurm.py), srun on the login node with the
development back end and the lldb client, two ranks of the installed agent on each of three
compute nodes. Open MPI programs run under --mpi=pmix; MPICH programs under --mpi=pmi2, whose
inherited PMI_FD the agent relays to them. The checks are those of the mpirun and hydra jobs."""

import os
import time
import unittest

import test_cluster_jobs
from agent_harness import read, wait_until
from cluster_harness import processes_naming
from slurm import Slurm
from test_cluster_jobs import NODES, RANKS_PER_NODE

# What Slurm waits between the SIGTERM and the SIGKILL of a job that is cancelled whole.
KILL_WAIT = 30


class SlurmJobTest(test_cluster_jobs.ClusterJobTest):
    # The mpirun and hydra jobs are test_cluster_jobs' own.
    test_openmpi_mpirun_across_nodes = None
    test_mpich_hydra_across_nodes = None

    def setUp(self):
        super().setUp()
        compute = [(n["hostname"], n["address"]) for n in self.cluster.nodes[1:]]
        self.slurm = Slurm(self.tmp, lambda node, argv: self.cluster.prefix(node) + list(argv),
                           compute, cpus_per_node=RANKS_PER_NODE,
                           login=self.cluster.nodes[0]["hostname"],
                           login_address=self.cluster.login)
        self.addCleanup(self.slurm.stop)
        self.slurm.start()

    def launcher(self, kind, hosts):
        # Block distribution, as the agent needs: ranks 0 and 1 on node1, and so on.
        mpi = kind.split("-", 1)[1]
        return ["env", "SLURM_CONF=" + self.slurm.conf, "srun", "--mpi=" + mpi,
                "-N", str(NODES), "--ntasks-per-node", str(RANKS_PER_NODE),
                "--distribution=block", "--job-name", "agentjob"]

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
        self.run_deadlock_job("srun-pmi2")
        for rank in range(NODES * RANKS_PER_NODE):
            self.assertIn("The program reaches PMI_FD ",
                          read(os.path.join(self.tmp, "r", "rank%d" % rank, "agent.log")))
        self.end_job_step()


if __name__ == "__main__":
    unittest.main()
