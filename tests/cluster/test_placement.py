"""Ranks placed round robin over the nodes, under each launcher: every agent finds its own
node's local master, each rank is posted by that master from its node's address, its attach
command names its own node, and its program's deadlock records come through that master too.

mpirun --map-by node on two nodes puts ranks 0 and 2 on the first, 1 and 3 on the second:
rank 3's local rank is 1, and the arithmetic "global minus local rank" names rank 2, on the
other node and no master. Hydra with host names and no slot counts, and srun -m cyclic, place
the same way over three nodes.
"""

import unittest

from placement_jobs import PlacementJob


class CyclicPlacementTest(PlacementJob):
    def test_openmpi_mpirun_map_by_node(self):
        self.start_cluster(2)
        self.run_job("openmpi", per_node=2, placement="cyclic")

    def test_mpich_hydra_round_robin(self):
        self.start_cluster(3)
        self.run_job("hydra", per_node=2, placement="cyclic")

    def test_srun_cyclic(self):
        self.start_cluster(3, slurm_cpus=2)
        self.run_job("srun-pmix", per_node=2, placement="cyclic")


if __name__ == "__main__":
    unittest.main()
