"""Jobs whose ranks are placed on the cluster's nodes in a given way, with the checks of the
placement tests and the scale runs: the launcher (Open MPI's mpirun, MPICH's mpiexec.hydra or
Slurm's srun), the development back end and the lldb clients on the login node, the installed
agent on the compute nodes.

In one kernel a Unix socket path is reachable from every namespace, so that an agent connects
proves nothing about its node: what the checks look at is which node's address posted each rank
(the back end records the poster) and which address each rank's attach command names.
"""

import os

from cluster_job import LOCK_WAIT, ClusterJobCase, deadlocks, rank_entries
from agent_harness import read  # noqa: I100
from dev_backend import DEADLOCK_INFO_URL
from job_control import tail

# From the last rank's continue to its deadlock record: every rank's MPI_Init, which waits on the
# launcher's exchange between the nodes, on a machine that the job's own start-up loads. 128
# ranks under srun have taken 250 s here without any error.
STARTUP_WAIT = 900


class PlacementJob(ClusterJobCase):
    """setUp makes nothing: each test makes a cluster of its own size (start_cluster)."""

    def start_cluster(self, nodes, slurm_cpus=None):
        super().start_cluster(nodes, slurm_cpus=slurm_cpus, prefix="pl")

    def run_job(self, kind, per_node, placement, attach="lldb", report_timeout=300):
        """Runs the deadlock example; checks that every rank runs and was posted by its own
        node's master with an attach command naming its own node; then continues every rank
        (attach: "lldb", a real lldb per rank; "continue", one gdb-remote "c" per rank from one
        small client) and checks that the deadlock records of every rank come from its own node.
        Returns the back end's records."""
        # -O: more tasks than the nodes' CPUs (the scale runs).
        job = self.start_job(kind, per_node=per_node, placement=placement, overcommit=True)
        ranks, node_of, master_of = job.ranks, job.node_of, job.master_of
        records = job.wait_for_reports(timeout=report_timeout)

        entries = rank_entries(records)
        # Every rank is reported once, by its own node's master, and runs.
        self.assertEqual(sorted(e["rank"] for _, e in entries), list(range(ranks)))
        self.assertEqual({e["rank"]: peer for peer, e in entries}, node_of)
        self.assertEqual([e for _, e in entries if e["status"] != 1], [])
        ports = {e["rank"]: e["port"] for _, e in entries}
        self.assertEqual(ports, {r: 10000 + 40 * job.local_of[r] for r in range(ranks)})
        # Each agent names the master it found; the masters' sockets lie where block placement
        # puts them, under the master's own rank.
        for rank in range(ranks):
            log = read(job.rank_log(rank))
            if master_of[rank] != rank:
                self.assertIn("The local master of host %s is rank %d" %
                              (self.hostname_of(node_of[rank]), master_of[rank]), log)
            self.assertEqual(os.path.exists(job.socket_path(rank)), master_of[rank] == rank, rank)

        commands = job.attach_commands()
        self.assertEqual(commands, {r: 'lldb -o "gdb-remote %s:%d"' % (node_of[r], ports[r])
                                    for r in range(ranks)})
        if attach == "lldb":
            job.attach(commands, timeout=300)
        else:
            job.continue_all(commands)

        # The program's deadlock records reach the back end through its own node's master:
        # the preload library found that master's socket through ROOT_DIR.
        wanted = {(str(q), node_of[q]) for q in range(ranks)}

        def seen(records):
            return {(d.get("global_rank"), peer) for d, peer in deadlocks(records)}

        def missing(records):
            posts = [r["status"] for r in records if r["path"] == DEADLOCK_INFO_URL]
            lost = sorted(wanted - seen(records), key=lambda pair: int(pair[0]))
            text = ["%d deadlock posts (statuses %s); %d of %d ranks have no record from their "
                    "node: %s" % (len(posts), sorted(set(posts)), len(lost), ranks, lost[:40])]
            if lost:
                first = int(lost[0][0])
                for rank in sorted({first, master_of[first]}):
                    text.append("rank %d's agent.log:\n%s" % (rank, tail(job.rank_log(rank), 30)))
            text.append("launcher:\n%s" % tail(job.launcher_log, 30))
            return "\n".join(text)
        records = job.wait_for_records(lambda records: seen(records) >= wanted,
                                       timeout=LOCK_WAIT + STARTUP_WAIT, describe=missing)
        self.assertEqual({d["global_rank"]: peer for d, peer in deadlocks(records)},
                         {str(r): node_of[r] for r in range(ranks)})
        return records
