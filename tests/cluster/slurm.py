"""Slurm on the test cluster: munged and slurmctld on the login node, one slurmd per compute node
(NodeName=nodeK NodeAddr=192.0.2.1K), all in the foreground as children of the test, with the
configuration, the state, the logs and the munge key in the test's own directory.

    slurm = Slurm(workdir, run_on, nodes).start()   # nodes: [(name, address)], e.g. ("node1", ...)
    subprocess.run(run_on("login", ["srun", "--mpi=pmix", ...]), env=slurm.env())
    slurm.stop()

run_on(node, argv) gives the command that runs argv on a node (the cluster script's `run`).
One munged serves every node: its socket is a file that all nodes see. Each node has its own
spool and temporary directory (TmpFS), since Slurm's PMIx plugin makes its directories there
and the nodes share one file system.
"""

import os
import signal
import subprocess
import time

SLURMCTLD_PORT = 6817
SLURMD_PORT = 6818
START_TIMEOUT = 60
MESSAGE_TIMEOUT = 100


class SlurmError(RuntimeError):
    pass


class Slurm:
    def __init__(self, workdir, run_on, nodes, cpus_per_node=2, login="login",
                 login_address="192.0.2.10"):
        self.dir = os.path.join(workdir, "slurm")
        self.run_on = run_on
        self.nodes = list(nodes)
        self.cpus = cpus_per_node
        self.login = login
        self.login_address = login_address
        self.conf = os.path.join(self.dir, "slurm.conf")
        self.daemons = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        return env

    def write_config(self):
        os.makedirs(self.path("state"), mode=0o700)
        for name, _ in self.nodes:
            os.makedirs(self.path("spool-" + name))
            os.makedirs(self.path("tmp-" + name))
        with open(self.path("munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(self.path("munge.key"), 0o600)
        lines = [
            "ClusterName=agentcluster",
            "SlurmctldHost=%s(%s)" % (self.login, self.login_address),
            "SlurmUser=root",
            "SlurmdUser=root",
            "SlurmctldPort=%d" % SLURMCTLD_PORT,
            "SlurmdPort=%d" % SLURMD_PORT,
            # The daemons answer each other late on a machine this loaded (128 ranks starting on
            # two cores): at the default 10 s, the PMIx plugin's messages between the nodes'
            # step daemons time out, its retry fails, and MPI_Init never ends on any rank. 100 s
            # is the most Slurm takes without a warning.
            "MessageTimeout=%d" % MESSAGE_TIMEOUT,
            "AuthType=auth/munge",
            "AuthInfo=socket=%s" % self.path("munge.socket"),
            "CredType=cred/munge",
            "StateSaveLocation=%s" % self.path("state"),
            "SlurmdSpoolDir=%s" % self.path("spool-%n"),
            "TmpFS=%s" % self.path("tmp-%n"),
            "SlurmctldPidFile=%s" % self.path("slurmctld.pid"),
            "SlurmdPidFile=%s" % self.path("slurmd-%n.pid"),
            "SlurmctldLogFile=%s" % self.path("slurmctld.log"),
            "SlurmdLogFile=%s" % self.path("slurmd-%n.log"),
            # No cgroups: the nodes are namespaces of one machine.
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "MpiDefault=none",
            "SchedulerType=sched/builtin",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "ReturnToService=2",
            "AccountingStorageType=accounting_storage/none",
            "JobAcctGatherType=jobacct_gather/none",
            "PlugStackConfig=%s" % self.path("plugstack.conf"),
        ]
        if self.cpus > (os.cpu_count() or 1):
            # More CPUs than the machine has (the scale runs): slurmd takes the configured count
            # instead of draining the node for it.
            lines.append("SlurmdParameters=config_overrides")
        for name, address in self.nodes:
            lines.append("NodeName=%s NodeAddr=%s CPUs=%d State=UNKNOWN" %
                         (name, address, self.cpus))
        lines.append("PartitionName=all Nodes=%s Default=YES MaxTime=INFINITE State=UP" %
                     ",".join(name for name, _ in self.nodes))
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        open(self.path("plugstack.conf"), "w").close()

    def daemon(self, node, argv, log):
        out = open(self.path(log), "wb")
        process = subprocess.Popen(self.run_on(node, argv), stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT,
                                   env=self.env(), start_new_session=True)
        out.close()
        self.daemons.append(process)
        return process

    def start(self):
        self.write_config()
        self.daemon(self.login, [
            "munged", "-F", "--force", "--key-file=" + self.path("munge.key"),
            "--socket=" + self.path("munge.socket"), "--pid-file=" + self.path("munged.pid"),
            "--log-file=" + self.path("munged.log"), "--seed-file=" + self.path("munged.seed")],
            "munged.out")
        self.wait_for(lambda: os.path.exists(self.path("munge.socket")), "munged's socket")
        # -i: no state from an earlier run (there is none: the directory is new).
        self.daemon(self.login, ["slurmctld", "-D", "-i", "-f", self.conf], "slurmctld.out")
        for name, _ in self.nodes:
            self.daemon(name, ["slurmd", "-D", "-f", self.conf, "-N", name],
                        "slurmd-%s.out" % name)
        self.wait_for(self.all_idle, "every node idle in sinfo")
        return self

    def run(self, node, argv, timeout=30):
        return subprocess.run(self.run_on(node, argv), env=self.env(), capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def all_idle(self):
        result = self.run(self.login, ["sinfo", "-h", "-N", "-o", "%N %T"])
        states = dict(line.split() for line in result.stdout.splitlines() if line.strip())
        return all(states.get(name) == "idle" for name, _ in self.nodes)

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + START_TIMEOUT
        while not predicate():
            for process in self.daemons:
                if process.poll() is not None:
                    raise SlurmError("%s ended while waiting for %s: see %s" %
                                     (process.args, what, self.dir))
            if time.monotonic() >= deadline:
                raise SlurmError("timed out waiting for %s: see %s" % (what, self.dir))
            time.sleep(0.2)

    def stop(self):
        """Ends every job, then the daemons (slurmd first); nothing of Slurm stays running."""
        if self.daemons and self.daemons[0].poll() is None:
            try:
                self.run(self.login, ["scancel", "--full", "-s", "KILL", "-u", "root"], 10)
            except (subprocess.TimeoutExpired, OSError):
                pass
        for process in reversed(self.daemons):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.daemons = []
