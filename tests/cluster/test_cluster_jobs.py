"""The deadlock example across three nodes (deadlock_jobs.py) under Open MPI's mpirun and MPICH's
mpiexec.hydra, on the login node of a cluster on this machine (tools/cluster)."""

import unittest

from deadlock_jobs import DeadlockAcrossNodes


class ClusterJobTest(DeadlockAcrossNodes):
    def test_openmpi_mpirun_across_nodes(self):
        self.run_deadlock_job("openmpi")

    def test_mpich_hydra_across_nodes(self):
        self.run_deadlock_job("hydra")


if __name__ == "__main__":
    unittest.main()
