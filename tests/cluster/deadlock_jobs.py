"""The deadlock example across the nodes of a cluster on this machine, with the checks that every
launcher's job must pass (test_cluster_jobs: mpirun and mpiexec.hydra; test_slurm_jobs: srun):
two ranks of the installed agent on each of three compute nodes, the launcher, the development
back end and the lldb client on the login node.

What only several nodes show: a local master per node, the other agents reporting through
their own node's master, posts from each node's own address, the same lldb-server ports on
every node, a debugger attaching to ranks on other hosts, one communicator id across nodes,
and a node that loses its local master while the others go on reporting.
"""

import os
import time

from cluster_job import LOCK_WAIT, ClusterJobCase, deadlocks, rank_entries
from agent_harness import read, wait_until  # noqa: I100
from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, START_CALLS

NODES = 3
RANKS_PER_NODE = 2
RANKS = NODES * RANKS_PER_NODE


class DeadlockAcrossNodes(ClusterJobCase):
    """setUp makes the cluster of three compute nodes (with Slurm when SLURM is true)."""
    SLURM = False

    def setUp(self):
        self.start_cluster(NODES, slurm_cpus=RANKS_PER_NODE if self.SLURM else None)

    def run_deadlock_job(self, kind):
        # Recovery keeps the job up when one agent is killed: the test kills a local master.
        job = self.start_job(kind, per_node=RANKS_PER_NODE, keep_going=True)
        records = job.wait_for_reports(timeout=120)
        node_of = job.node_of

        # Each rank's report came from its own node, the node's local master's post.
        entries = rank_entries(records)
        self.assertEqual({e["rank"]: peer for peer, e in entries}, node_of)
        self.assertTrue(all(e["status"] == 1 for _, e in entries), entries)
        ports = {e["rank"]: e["port"] for _, e in entries}
        self.assertEqual(ports, {r: 10000 + 40 * (r % RANKS_PER_NODE) for r in range(RANKS)})
        probes = {r["peer"] for r in records
                  if r["path"] == GROUP_INFO_URL and r["body"]["group_info_list"] == ""}
        self.assertEqual(probes, set(self.cluster.compute))
        for rank in range(RANKS):
            self.assertEqual(os.path.exists(job.socket_path(rank)), rank % RANKS_PER_NODE == 0,
                             rank)

        # The page groups the ranks by node and attaches through each node's address.
        task = job.api_state()["tasks"][0]
        self.assertEqual(
            [(n["address"], n["ranks"]) for n in task["nodes"]],
            [(a, [i * RANKS_PER_NODE + k for k in range(RANKS_PER_NODE)])
             for i, a in enumerate(self.cluster.compute)])
        commands = {r["rank"]: r["attach"] for r in task["ranks"]}
        self.assertEqual(commands, {r: 'lldb -o "gdb-remote %s:%d"' % (node_of[r], ports[r])
                                    for r in range(RANKS)})

        page = job.page()
        # A header row per node, then the node's ranks.
        shown = [(e["attrs"].get("data-node"), e["attrs"].get("data-rank"))
                 for e in page.elements if e["tag"] == "tr" and
                 {"node-row", "rank-row"} & set(e["attrs"].get("class", "").split())]
        expected = []
        for first in range(0, RANKS, RANKS_PER_NODE):
            expected.append((node_of[first], None))
            expected += [(node_of[first + k], str(first + k)) for k in range(RANKS_PER_NODE)]
        self.assertEqual(shown, expected)
        self.assertEqual([c["text"] for c in page.elements if c["tag"] == "code"
                          and c["text"].startswith("lldb ")], list(commands.values()))

        logs = job.attach(commands, timeout=120)
        # Each program says where it is about to wait: it runs, past MPI_Init.
        for rank, log in logs.items():
            wait_until(lambda: "deadlock: rank %d " % rank in read(log), 120,
                       what="rank %d's program to run" % rank)
        # The second node loses its local master before the lock wait timeout has passed in
        # any rank; the job and the other nodes go on. A killed agent takes its rank along (its
        # keeper ends the program), and an Open MPI job under Slurm's PMIx ends with a lost
        # process: there the second node keeps its master.
        killed_at = 0
        if kind != "srun-pmix":
            master = next(e["pid"] for _, e in entries if e["rank"] == RANKS_PER_NODE)
            killed_at = time.time()
            os.kill(master, 9)

        def stuck(records):
            seen = {(d.get("global_rank"), d.get("call"), r["peer"]) for r in records
                    if r["path"] == DEADLOCK_INFO_URL and r["time"] > killed_at for d in r["body"]}
            return seen >= {("0", "MPI_Recv", node_of[0]), ("1", "MPI_Recv", node_of[1]),
                            ("4", "MPI_Barrier", node_of[4]),
                            ("5", "MPI_Barrier", node_of[5])}
        records = job.wait_for_records(stuck, timeout=LOCK_WAIT + 60)
        calls = [d for d, _ in deadlocks(records)]
        waits = {(d["global_rank"], d["peer"]) for d in calls
                 if d["call"] == "MPI_Recv"}
        self.assertEqual(waits, {("0", "1"), ("1", "0")})

        # One world, one id, however many nodes told of it.
        world = [(r["peer"], t) for r in records if r["path"] == GROUP_INFO_URL
                 and isinstance(r["body"]["group_info_list"], list)
                 for t in r["body"]["group_info_list"]
                 if t.get("call") == "MPI_Init" and t.get("size") == str(RANKS)]
        self.assertGreaterEqual({peer for peer, _ in world}, {node_of[0], node_of[4]})
        # (A start that outlasted the timeout while the ranks were continued has no
        # communicator yet.)
        ids = {t["comm"] for _, t in world} | {d["comm"] for d in calls
                                               if d["call"] not in START_CALLS}
        self.assertEqual(len(ids), 1, world)
        return job
