"""Jobs whose ranks are placed on the cluster's nodes in a given way, for the placement tests and
the scale runs: the launcher (Open MPI's mpirun, MPICH's mpiexec.hydra or Slurm's srun), the
development back end and the lldb clients on the login node, the installed agent on the compute
nodes.

In one kernel a Unix socket path is reachable from every namespace, so that an agent connects
proves nothing about its node: what the checks look at is which node's address posted each rank
(the back end records the poster) and which address each rank's attach command names.
"""

import os
import shutil
import tempfile
import unittest

from cluster_harness import SCRIPT, Cluster, api_state, wait_gone  # first: it finds the e2e helpers
from agent_harness import clean_env, make_root, mpich_tree, read, stage, wait_until  # noqa: I100
from dev_backend import DEADLOCK_INFO_URL, DevBackend
from slurm import Slurm
from job_control import tail
from test_cluster_jobs import MPICH_LAUNCHERS, SUBNET, rank_entries

LOCK_WAIT = 10
# From the last rank's continue to its deadlock record: every rank's MPI_Init, which waits on the
# launcher's exchange between the nodes, on a machine that the job's own start-up loads. 128
# ranks under srun have taken 250 s here without any error.
STARTUP_WAIT = 900


class PlacementJob(unittest.TestCase):
    """setUp makes nothing: each test makes a cluster of its own size (start_cluster)."""

    def start_cluster(self, nodes, slurm_cpus=None):
        stage()
        self.tmp = tempfile.mkdtemp(prefix="pl", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.cluster = Cluster(self.tmp, nodes)
        self.cluster.__enter__()
        self.addCleanup(self.check_nothing_left)
        self.addCleanup(self.cluster.down)
        self.slurm = None
        if slurm_cpus:
            compute = [(n["hostname"], n["address"]) for n in self.cluster.nodes[1:]]
            self.slurm = Slurm(self.tmp, lambda node, argv: self.cluster.prefix(node) + list(argv),
                               compute, cpus_per_node=slurm_cpus,
                               login=self.cluster.nodes[0]["hostname"],
                               login_address=self.cluster.login)
            self.addCleanup(self.slurm.stop)
            self.slurm.start()

    def check_nothing_left(self):
        self.assertEqual(self.cluster.leftovers(), [], "namespaces or links left behind")
        self.assertEqual(wait_gone(self.tmp), [], "processes of the job left behind")

    def hostname_of(self, address):
        return next(n["hostname"] for n in self.cluster.nodes if n["address"] == address)

    def launcher(self, kind, ranks, per_node, placement):
        """The launcher's command for `ranks` ranks, `per_node` on each compute node, placed
        "block" or "cyclic" (round robin over the nodes)."""
        compute = self.cluster.compute
        if kind == "openmpi":
            hosts = ",".join("%s:%d" % (a, per_node) for a in compute)
            return (["mpirun", "--allow-run-as-root", "--mca", "plm_rsh_agent", SCRIPT,
                     "--host", hosts, "--mca", "oob_tcp_if_include", SUBNET,
                     "--mca", "btl", "self,vader,tcp", "--mca", "btl_tcp_if_include", SUBNET] +
                    (["--map-by", "node"] if placement == "cyclic" else []) + ["-np", str(ranks)])
        if kind == "hydra":
            # Host names without slot counts: hydra places round robin, one rank per turn.
            hosts = ",".join(compute if placement == "cyclic" else
                             ["%s:%d" % (a, per_node) for a in compute])
            return ["mpiexec.hydra", "-launcher", "ssh", "-launcher-exec", SCRIPT,
                    "-iface", "eth0", "-hosts", hosts, "-pmi-port", "-n", str(ranks),
                    "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"', "sh"]
        mpi = kind.split("-", 1)[1]
        # -O: more tasks than the nodes' CPUs (the scale runs).
        return ["env", "SLURM_CONF=" + self.slurm.conf, "srun", "--mpi=" + mpi, "-O",
                "-N", str(len(compute)), "-n", str(ranks), "--ntasks-per-node", str(per_node),
                "--distribution=" + placement, "--job-name", "agentjob"]

    def run_job(self, kind, per_node, placement, attach="lldb", report_timeout=300):
        """Runs the deadlock example; checks that every rank runs and was posted by its own
        node's master with an attach command naming its own node; then continues every rank
        (attach: "lldb", a real lldb per rank; "continue", one gdb-remote "c" per rank from one
        small client) and checks that the deadlock records of every rank come from its own node.
        Returns the back end's records."""
        compute = self.cluster.compute
        ranks = per_node * len(compute)
        if placement == "cyclic":
            node_of = {r: compute[r % len(compute)] for r in range(ranks)}
            local_of = {r: r // len(compute) for r in range(ranks)}
        else:
            node_of = {r: compute[r // per_node] for r in range(ranks)}
            local_of = {r: r % per_node for r in range(ranks)}
        master_of = {r: min(q for q in range(ranks) if node_of[q] == node_of[r])
                     for r in range(ranks)}

        root = make_root(self.tmp)
        program = os.path.join(stage(), "examples", "deadlock")
        if kind in MPICH_LAUNCHERS:
            library, examples = mpich_tree(["deadlock"])
            os.unlink(os.path.join(root, "libostrel.so"))
            os.symlink(library, os.path.join(root, "libostrel.so"))
            program = os.path.join(examples, "deadlock")
        backend = DevBackend(os.path.join(self.tmp, "backend"), host=self.cluster.login,
                             prefix=self.cluster.prefix("login"), http_page=True)
        backend.start()
        self.addCleanup(backend.stop)
        backend.copy_ca_into(root)
        command = self.launcher(kind, ranks, per_node, placement) + [
            os.path.join(root, "bin", "agent"), "-a", self.cluster.login, "-p", str(backend.port),
            "-n", "job", "-t", str(LOCK_WAIT), program]
        launcher_log = os.path.join(self.tmp, "launcher.log")
        launcher = self.cluster.popen("login", command, launcher_log,
                                      env=clean_env(CLUSTER_STATE=self.cluster.state_dir))

        def all_reported(records):
            if launcher.poll() is not None:
                raise AssertionError("the launcher ended with status %s" % launcher.returncode)
            return len({e["rank"] for _, e in rank_entries(records)}) == ranks
        try:
            records = backend.wait_for(all_reported, timeout=report_timeout)
        except AssertionError as error:
            raise AssertionError("%s\nlauncher:\n%s" % (error, read(launcher_log)[-3000:]))

        entries = rank_entries(records)
        # Every rank is reported once, by its own node's master, and runs.
        self.assertEqual(sorted(e["rank"] for _, e in entries), list(range(ranks)))
        self.assertEqual({e["rank"]: peer for peer, e in entries}, node_of)
        self.assertEqual([e for _, e in entries if e["status"] != 1], [])
        ports = {e["rank"]: e["port"] for _, e in entries}
        self.assertEqual(ports, {r: 10000 + 40 * local_of[r] for r in range(ranks)})
        # Each agent names the master it found; the masters' sockets lie where block placement
        # puts them, under the master's own rank.
        for rank in range(ranks):
            log = read(os.path.join(root, "rank%d" % rank, "agent.log"))
            if master_of[rank] != rank:
                self.assertIn("The local master of host %s is rank %d" %
                              (self.hostname_of(node_of[rank]), master_of[rank]), log)
            self.assertEqual(os.path.exists(os.path.join(root, "rank%d" % rank, "server.sock")),
                             master_of[rank] == rank, rank)

        task = api_state(self.cluster, backend)["tasks"][0]
        commands = {r["rank"]: r["attach"] for r in task["ranks"]}
        self.assertEqual(commands, {r: 'lldb -o "gdb-remote %s:%d"' % (node_of[r], ports[r])
                                    for r in range(ranks)})
        if attach == "lldb":
            self.attach(commands)
        else:
            self.continue_all(commands)

        # The program's deadlock records reach the back end through its own node's master:
        # the preload library found that master's socket through ROOT_DIR.
        wanted = {(str(q), node_of[q]) for q in range(ranks)}

        def deadlocks(records):
            return [(d, r["peer"]) for r in records if r["path"] == DEADLOCK_INFO_URL
                    for d in r["body"]]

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
                    text.append("rank %d's agent.log:\n%s" % (rank, tail(
                        os.path.join(root, "rank%d" % rank, "agent.log"), 30)))
            text.append("launcher:\n%s" % tail(launcher_log, 30))
            return "\n".join(text)
        records = backend.wait_for(lambda records: seen(records) >= wanted,
                                   timeout=LOCK_WAIT + STARTUP_WAIT, describe=missing)
        self.assertEqual({d["global_rank"]: peer for d, peer in deadlocks(records)},
                         {str(r): node_of[r] for r in range(ranks)})
        return records

    def continue_all(self, commands):
        """Continues every rank with a bare gdb-remote "c" from one process on the login node,
        which keeps the connections open. A real lldb per rank takes 65 MB and more of its own
        memory: 128 of them beside 128 lldb-servers and programs would not fit this machine."""
        targets = [c.split('"')[1].split()[1] for c in commands.values()]
        script = (
            "import socket, sys, time\n"
            "held = []\n"
            "for target in sys.argv[1:]:\n"
            "    host, port = target.rsplit(':', 1)\n"
            "    s = socket.create_connection((host, int(port)), timeout=60)\n"
            "    s.sendall(b'+$c#63')\n"
            "    held.append(s)\n"
            "print('continued', len(held), flush=True)\n"
            "time.sleep(3600)\n")
        log = os.path.join(self.tmp, "continue.log")
        self.cluster.popen("login", ["python3", "-c", script] + targets, log)
        wait_until(lambda: "continued %d" % len(targets) in read(log), 300,
                   what="every rank to be continued")

    def attach(self, commands):
        """One real lldb on the login node per rank, each continuing its rank."""
        logs = {}
        for rank, command in commands.items():
            target = command.split('"')[1]  # lldb -o "gdb-remote HOST:PORT"
            logs[rank] = os.path.join(self.tmp, "lldb%d.log" % rank)
            self.cluster.popen("login", ["lldb", "--batch", "-o", target, "-o", "continue"],
                               logs[rank])
        for rank, log in logs.items():
            wait_until(lambda: "(lldb) continue" in read(log), 300,
                       what="lldb to continue rank %d" % rank)
