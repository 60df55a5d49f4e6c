"""The kit of the cluster tests: one MPI job of the installed agent across the nodes of a cluster
on this machine (tools/cluster), with the launcher, the development back end and the debugger on
the login node and the ranks on the compute nodes.

A test module holds only its checks:

    class MyTest(ClusterJobCase):
        def test_something(self):
            self.start_cluster(3)                      # slurm_cpus=N: Slurm on the nodes too
            job = self.start_job("hydra", per_node=2)  # root, back end, launcher
            records = job.wait_for_reports()           # every rank's report
            ...                                        # checks of the reports, job.node_of[rank]
            job.attach(job.attach_commands())          # a real lldb per rank continues it
            job.wait_for_records(predicate)            # the back end's records, as they come

The launchers ("openmpi": mpirun; "hydra": mpiexec.hydra; "srun-pmix", "srun-pmi2": srun with
that PMI, on Slurm started with start_cluster(slurm_cpus=...)) start the deadlock example (or
another of the staged examples) under the agent with a lock wait timeout of LOCK_WAIT seconds;
the ranks of MPICH's launchers run the example and the preload library built against MPICH.
"""

import os
import shutil
import tempfile
import unittest

from cluster_harness import SCRIPT, Cluster, api_state, wait_gone  # first: it finds the e2e helpers
from agent_harness import clean_env, make_root, mpich_tree, read, stage, wait_until  # noqa: I100
from dev_backend import DEADLOCK_INFO_URL, RANK_INFO_URL, DevBackend
from live_page import CHROMIUM, PageParser
from slurm import Slurm

SUBNET = "192.0.2.0/24"
# The lock wait timeout given to the agents (-t).
LOCK_WAIT = 10
# Launchers whose jobs run MPICH programs.
MPICH_LAUNCHERS = ("hydra", "srun-pmi2")


def rank_entries(records):
    """The rank entries the back end accepted, each with the address that posted it."""
    return [(r["peer"], e) for r in records if r["path"] == RANK_INFO_URL and r["status"] == 200
            for e in r["body"]["rank_info_list"]]


def deadlocks(records):
    """The deadlock records posted, each with the address that posted it."""
    return [(d, r["peer"]) for r in records if r["path"] == DEADLOCK_INFO_URL for d in r["body"]]


class ClusterJobCase(unittest.TestCase):
    """A test case that makes a cluster of its own size (start_cluster) and runs jobs on it
    (start_job); its cleanup checks that nothing of either is left."""

    def start_cluster(self, nodes, slurm_cpus=None, prefix="cl"):
        stage()
        self.tmp = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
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

    def start_job(self, kind, per_node, placement="block", program="deadlock", keep_going=False,
                  overcommit=False):
        """Starts a job of `per_node` ranks on each compute node under the launcher `kind`;
        see ClusterJob."""
        return ClusterJob(self, kind, per_node, placement, program, keep_going, overcommit)


class ClusterJob:
    """One job on the test's cluster: its root directory (root), its back end (backend, on the
    login node, with the live page), its launcher (started on the login node, output in
    launcher_log) and where its ranks run: node_of[rank] (the node's address), local_of[rank]
    (the rank's place on its node) and master_of[rank] (the rank of its node's local master).

    placement: "block" (ranks 0 .. per_node-1 on the first node, and so on) or "cyclic" (round
    robin over the nodes); keep_going: the launcher keeps the job up when a rank is lost (the
    test kills a local master); overcommit: srun runs more tasks than the nodes' CPUs."""

    def __init__(self, test, kind, per_node, placement, program, keep_going, overcommit):
        self.test = test
        self.cluster = test.cluster
        self.kind = kind
        compute = self.cluster.compute
        self.ranks = per_node * len(compute)
        if placement == "cyclic":
            self.node_of = {r: compute[r % len(compute)] for r in range(self.ranks)}
            self.local_of = {r: r // len(compute) for r in range(self.ranks)}
        else:
            self.node_of = {r: compute[r // per_node] for r in range(self.ranks)}
            self.local_of = {r: r % per_node for r in range(self.ranks)}
        self.master_of = {r: min(q for q in range(self.ranks) if self.node_of[q] == self.node_of[r])
                          for r in range(self.ranks)}

        self.root = make_root(test.tmp)
        program_path = os.path.join(stage(), "examples", program)
        if kind in MPICH_LAUNCHERS:
            library, examples = mpich_tree([program])
            os.unlink(os.path.join(self.root, "libostrel.so"))
            os.symlink(library, os.path.join(self.root, "libostrel.so"))
            program_path = os.path.join(examples, program)
        self.backend = DevBackend(os.path.join(test.tmp, "backend"), host=self.cluster.login,
                                  prefix=self.cluster.prefix("login"), http_page=True)
        self.backend.start()
        test.addCleanup(self.backend.stop)
        self.backend.copy_ca_into(self.root)
        command = self.launcher(kind, per_node, placement, keep_going, overcommit) + [
            os.path.join(self.root, "bin", "agent"), "-a", self.cluster.login,
            "-p", str(self.backend.port), "-n", "job", "-t", str(LOCK_WAIT), program_path]
        self.launcher_log = os.path.join(test.tmp, "launcher.log")
        self.process = self.cluster.popen("login", command, self.launcher_log,
                                          env=clean_env(CLUSTER_STATE=self.cluster.state_dir))

    def launcher(self, kind, per_node, placement, keep_going, overcommit):
        """The launcher's command for per_node ranks on each compute node."""
        compute = self.cluster.compute
        if kind == "openmpi":
            hosts = ",".join("%s:%d" % (a, per_node) for a in compute)
            return (["mpirun", "--allow-run-as-root", "--mca", "plm_rsh_agent", SCRIPT,
                     "--host", hosts, "--mca", "oob_tcp_if_include", SUBNET,
                     "--mca", "btl", "self,vader,tcp", "--mca", "btl_tcp_if_include", SUBNET] +
                    (["--map-by", "node"] if placement == "cyclic" else []) +
                    (["--enable-recovery"] if keep_going else []) + ["-np", str(self.ranks)])
        if kind == "hydra":
            # The nodes have no names that resolve: hydra's proxies reach it through eth0's
            # address. Host names without slot counts: hydra places round robin, one rank per
            # turn. -pmi-port: the programs reach hydra themselves, not through their agents'
            # relay of the PMI descriptor (so the job outlives a local master that is killed);
            # the rank then comes as PMI_ID, handed on as MPI_RANKID.
            hosts = ",".join(compute if placement == "cyclic" else
                             ["%s:%d" % (a, per_node) for a in compute])
            return (["mpiexec.hydra", "-launcher", "ssh", "-launcher-exec", SCRIPT,
                     "-iface", "eth0", "-hosts", hosts, "-pmi-port"] +
                    (["-disable-auto-cleanup"] if keep_going else []) +
                    ["-n", str(self.ranks), "/bin/sh", "-c", 'MPI_RANKID="$PMI_ID" exec "$@"',
                     "sh"])
        mpi = kind.split("-", 1)[1]
        return (["env", "SLURM_CONF=" + self.test.slurm.conf, "srun", "--mpi=" + mpi] +
                (["-O"] if overcommit else []) +
                ["-N", str(len(compute)), "-n", str(self.ranks), "--ntasks-per-node",
                 str(per_node), "--distribution=" + placement, "--job-name", "agentjob"])

    def launcher_output(self):
        return read(self.launcher_log)

    def wait_for_reports(self, timeout=120):
        """The back end's records once every rank has been reported; fails with the launcher's
        output when the time runs out or the launcher ends first."""
        def all_reported(records):
            if self.process.poll() is not None:
                raise AssertionError("the launcher ended with status %s"
                                     % self.process.returncode)
            return len({e["rank"] for _, e in rank_entries(records)}) == self.ranks
        try:
            return self.backend.wait_for(all_reported, timeout=timeout)
        except AssertionError as error:
            raise AssertionError("%s\nlauncher:\n%s" % (error, self.launcher_output()[-3000:]))

    def wait_for_records(self, predicate, timeout, describe=None):
        """The back end's records once predicate(records) holds (DevBackend.wait_for)."""
        return self.backend.wait_for(predicate, timeout=timeout, describe=describe)

    def api_state(self):
        """/api/state as read on the login node."""
        return api_state(self.cluster, self.backend)

    def attach_commands(self):
        """The attach command of each rank, as /api/state gives it."""
        task = self.api_state()["tasks"][0]
        return {r["rank"]: r["attach"] for r in task["ranks"]}

    def page(self):
        """The live page as a browser on the login node shows it."""
        profile = tempfile.mkdtemp(prefix="profile-", dir=self.test.tmp)
        result = self.cluster.run("login", [
            CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + profile,
            "--virtual-time-budget=5000", "--dump-dom", self.backend.page_url], timeout=120)
        self.test.assertEqual(result.returncode, 0, result.stderr[-3000:])
        page = PageParser()
        page.feed(result.stdout)
        return page

    def attach(self, commands, timeout=120):
        """The real lldb on the login node, one per rank, through the given attach commands;
        each rank is continued. Gives each rank's lldb log."""
        logs = {}
        for rank, command in commands.items():
            target = command.split('"')[1]  # lldb -o "gdb-remote HOST:PORT"
            logs[rank] = os.path.join(self.test.tmp, "lldb%d.log" % rank)
            self.cluster.popen("login", ["lldb", "--batch", "-o", target, "-o", "continue"],
                               logs[rank])
        for rank, log in logs.items():
            wait_until(lambda: "(lldb) continue" in read(log), timeout,
                       what="lldb to continue rank %d" % rank)
        return logs

    def continue_all(self, commands, timeout=300):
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
        log = os.path.join(self.test.tmp, "continue.log")
        self.cluster.popen("login", ["python3", "-c", script] + targets, log)
        wait_until(lambda: "continued %d" % len(targets) in read(log), timeout,
                   what="every rank to be continued")

    def rank_log(self, rank):
        """The agent.log of a rank."""
        return os.path.join(self.root, "rank%d" % rank, "agent.log")

    def socket_path(self, rank):
        """Where a rank's local master socket lies, if the rank is a master."""
        return os.path.join(self.root, "rank%d" % rank, "server.sock")
