"""MPI jobs across the nodes of a cluster on this machine (tools/cluster): the launcher,
the development back end and the lldb client on the login node, two ranks of the installed
agent on each of three compute nodes, under Open MPI's mpirun and MPICH's mpiexec.hydra.

What only several nodes show: a local master per node, the other agents reporting through
their own node's master, posts from each node's own address, the same lldb-server ports on
every node, a debugger attaching to ranks on other hosts, one communicator id across nodes,
and a node that loses its local master while the others go on reporting.
"""

import os
import shutil
import tempfile
import time
import unittest

from cluster_harness import SCRIPT, Cluster, api_state, wait_gone
from agent_harness import clean_env, make_root, mpich_tree, read, stage, wait_until
from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL, DevBackend
from test_dev_backend import CHROMIUM, PageParser

NODES = 3
RANKS_PER_NODE = 2
RANKS = NODES * RANKS_PER_NODE
SUBNET = "192.0.2.0/24"
LOCK_WAIT = 10
# Launchers whose jobs run MPICH programs.
MPICH_LAUNCHERS = ("hydra", "srun-pmi2")


def rank_entries(records):
    return [(r["peer"], e) for r in records if r["path"] == RANK_INFO_URL and r["status"] == 200
            for e in r["body"]["rank_info_list"]]


class ClusterJobTest(unittest.TestCase):
    def setUp(self):
        stage()
        self.tmp = tempfile.mkdtemp(prefix="cl", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.cluster = Cluster(self.tmp, NODES)
        self.cluster.__enter__()
        self.addCleanup(self.check_nothing_left)
        self.addCleanup(self.cluster.down)
        self.node_of = {rank: self.cluster.compute[rank // RANKS_PER_NODE]
                        for rank in range(RANKS)}

    def check_nothing_left(self):
        self.assertEqual(self.cluster.leftovers(), [], "namespaces or links left behind")
        self.assertEqual(wait_gone(self.tmp), [], "processes of the job left behind")

    def start_backend(self):
        backend = DevBackend(os.path.join(self.tmp, "backend"), host=self.cluster.login,
                             prefix=self.cluster.prefix("login"), http_page=True)
        backend.start()
        self.addCleanup(backend.stop)
        return backend

    def launcher(self, kind, hosts):
        if kind == "openmpi":
            # Recovery keeps the job up when one agent is killed: the test kills a local master.
            return ["mpirun", "--allow-run-as-root", "--mca", "plm_rsh_agent",
                    SCRIPT, "--host", hosts,
                    "--mca", "oob_tcp_if_include", SUBNET, "--mca", "btl", "self,vader,tcp",
                    "--mca", "btl_tcp_if_include", SUBNET, "--enable-recovery", "-np", str(RANKS)]
        # The nodes have no names that resolve: hydra's proxies reach it through eth0's address.
        # -pmi-port: the programs reach hydra themselves, not through their agents' relay of the
        # PMI descriptor, so the job outlives the local master the test kills; the rank comes
        # as PMI_ID, handed on as MPI_RANKID.
        return ["mpiexec.hydra", "-launcher", "ssh", "-launcher-exec", SCRIPT,
                "-iface", "eth0", "-hosts", hosts, "-pmi-port", "-disable-auto-cleanup",
                "-n", str(RANKS), "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"', "sh"]

    def page(self, backend):
        """The live page as a browser on the login node shows it."""
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.tmp)
        result = self.cluster.run("login", [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + profile,
            "--virtual-time-budget=5000", "--dump-dom", backend.page_url], timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-3000:])
        page = PageParser()
        page.feed(result.stdout)
        return page

    def attach(self, commands):
        """The real lldb on the login node, one per rank, through the page's attach commands;
        each rank is continued."""
        logs = {}
        for rank, command in commands.items():
            target = command.split('"')[1]  # lldb -o "gdb-remote HOST:PORT"
            logs[rank] = os.path.join(self.tmp, "lldb%d.log" % rank)
            self.cluster.popen("login", ["lldb", "--batch", "-o", target, "-o", "continue"],
                               logs[rank])
        for rank, log in logs.items():
            wait_until(lambda: "(lldb) continue" in read(log), 120,
                       what="lldb to continue rank %d" % rank)
        return logs

    def run_deadlock_job(self, kind):
        root = make_root(self.tmp)
        program = os.path.join(stage(), "examples", "deadlock")
        if kind in MPICH_LAUNCHERS:
            library, examples = mpich_tree(["deadlock"])
            os.unlink(os.path.join(root, "libostrel.so"))
            os.symlink(library, os.path.join(root, "libostrel.so"))
            program = os.path.join(examples, "deadlock")
        backend = self.start_backend()
        backend.copy_ca_into(root)
        hosts = ",".join("%s:%d" % (a, RANKS_PER_NODE) for a in self.cluster.compute)
        command = self.launcher(kind, hosts) + [
            os.path.join(root, "bin", "agent"), "-a", self.cluster.login, "-p", str(backend.port),
            "-n", "job", "-t", str(LOCK_WAIT), program]
        launcher_log = os.path.join(self.tmp, "launcher.log")
        self.cluster.popen("login", command, launcher_log,
                           env=clean_env(CLUSTER_STATE=self.cluster.state_dir))

        def all_reported(records):
            return len({e["rank"] for _, e in rank_entries(records)}) == RANKS
        try:
            records = backend.wait_for(all_reported, timeout=120)
        except AssertionError as error:
            raise AssertionError("%s\nlauncher:\n%s" % (error, read(launcher_log)[-3000:]))

        # Each rank's report came from its own node, the node's local master's post.
        entries = rank_entries(records)
        self.assertEqual({e["rank"]: peer for peer, e in entries}, self.node_of)
        self.assertTrue(all(e["status"] == 1 for _, e in entries), entries)
        ports = {e["rank"]: e["port"] for _, e in entries}
        self.assertEqual(ports, {r: 10000 + 40 * (r % RANKS_PER_NODE) for r in range(RANKS)})
        probes = {r["peer"] for r in records
                  if r["path"] == GROUP_INFO_URL and r["body"]["group_info_list"] == ""}
        self.assertEqual(probes, set(self.cluster.compute))
        for rank in range(RANKS):
            socket_path = os.path.join(root, "rank%d" % rank, "server.sock")
            self.assertEqual(os.path.exists(socket_path), rank % RANKS_PER_NODE == 0, rank)

        # The page groups the ranks by node and attaches through each node's address.
        task = api_state(self.cluster, backend)["tasks"][0]
        self.assertEqual(
            [(n["address"], n["ranks"]) for n in task["nodes"]],
            [(a, [i * RANKS_PER_NODE + k for k in range(RANKS_PER_NODE)])
             for i, a in enumerate(self.cluster.compute)])
        commands = {r["rank"]: r["attach"] for r in task["ranks"]}
        self.assertEqual(commands, {r: 'lldb -o "gdb-remote %s:%d"' % (self.node_of[r], ports[r])
                                    for r in range(RANKS)})

        page = self.page(backend)
        # A header row per node, then the node's ranks.
        shown = [(e["attrs"].get("data-node"), e["attrs"].get("data-rank"))
                 for e in page.elements if e["tag"] == "tr" and
                 {"node-row", "rank-row"} & set(e["attrs"].get("class", "").split())]
        expected = []
        for first in range(0, RANKS, RANKS_PER_NODE):
            expected.append((self.node_of[first], None))
            expected += [(self.node_of[first + k], str(first + k)) for k in range(RANKS_PER_NODE)]
        self.assertEqual(shown, expected)
        self.assertEqual([c["text"] for c in page.elements if c["tag"] == "code"
                          and c["text"].startswith("lldb ")], list(commands.values()))

        logs = self.attach(commands)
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
            return seen >= {("0", "MPI_Recv", self.node_of[0]), ("1", "MPI_Recv", self.node_of[1]),
                            ("4", "MPI_Barrier", self.node_of[4]),
                            ("5", "MPI_Barrier", self.node_of[5])}
        records = backend.wait_for(stuck, timeout=LOCK_WAIT + 60)
        deadlocks = [d for r in records if r["path"] == DEADLOCK_INFO_URL for d in r["body"]]
        waits = {(d["global_rank"], d["peer"]) for d in deadlocks if d["call"] == "MPI_Recv"}
        self.assertEqual(waits, {("0", "1"), ("1", "0")})

        # One world, one id, however many nodes told of it.
        world = [(r["peer"], t) for r in records if r["path"] == GROUP_INFO_URL
                 and isinstance(r["body"]["group_info_list"], list)
                 for t in r["body"]["group_info_list"]
                 if t.get("call") == "MPI_Init" and t.get("size") == str(RANKS)]
        self.assertGreaterEqual({peer for peer, _ in world},
                                {self.node_of[0], self.node_of[4]})
        ids = {t["comm"] for _, t in world} | {d["comm"] for d in deadlocks}
        self.assertEqual(len(ids), 1, world)

    def test_openmpi_mpirun_across_nodes(self):
        self.run_deadlock_job("openmpi")

    def test_mpich_hydra_across_nodes(self):
        self.run_deadlock_job("hydra")


if __name__ == "__main__":
    unittest.main()
