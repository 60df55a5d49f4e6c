"""Scale: eight nodes of sixteen ranks, 128 ranks started at once under mpirun and under srun,
on this machine of two cores (label "scale": they run alone, once). Every rank runs, each posted
by its own node's master, and the deadlock example's records come from every node."""

import unittest

from placement_jobs import PlacementJob

NODES = 8
RANKS_PER_NODE = 16
# 128 lldb-servers start on two cores before the last rank is reported.
REPORT_TIMEOUT = 900


class ScaleTest(PlacementJob):
    def test_openmpi_mpirun_128_ranks_on_8_nodes(self):
        self.start_cluster(NODES)
        self.run_job("openmpi", per_node=RANKS_PER_NODE, placement="block",
                     attach="continue", report_timeout=REPORT_TIMEOUT)

    def test_srun_128_ranks_on_8_nodes(self):
        self.start_cluster(NODES, slurm_cpus=RANKS_PER_NODE)
        self.run_job("srun-pmix", per_node=RANKS_PER_NODE, placement="block",
                     attach="continue", report_timeout=REPORT_TIMEOUT)


if __name__ == "__main__":
    unittest.main()
