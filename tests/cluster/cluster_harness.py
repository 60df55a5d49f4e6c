"""A cluster on this machine for tests (tools/cluster): a login node and compute nodes
in network namespaces, with what a test needs to run programs on them and to find out that
nothing of it is left afterwards.

    with Cluster(workdir, compute_nodes=3) as cluster:
        cluster.popen("login", ["mpirun", ...], out_path)
        cluster.run("login", ["python3", "-c", "..."])

Entering the context skips the test (unittest.SkipTest, with the reason) when this machine
refuses network namespaces, as it does for anyone but root.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools")
SCRIPT = os.path.join(TOOLS, "cluster")
# The end-to-end helpers, and the back end's driver beside the back end.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, TOOLS)

from agent_harness import read  # noqa: E402

# Exit status of `cluster up` when the machine refuses to make namespaces.
REFUSED = 3
UP_TIMEOUT = 60


class Cluster:
    def __init__(self, workdir, compute_nodes):
        self.state_dir = os.path.join(workdir, "cluster-state")
        self.count = compute_nodes
        self.env = dict(os.environ, CLUSTER_STATE=self.state_dir)
        self.nodes = []  # dicts: index, address, hostname
        self.names = []  # namespace and link names, to check that they are gone
        self.children = []

    def __enter__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the cluster tests need root (network and UTS namespaces)")
        result = subprocess.run([SCRIPT, "up", str(self.count)], env=self.env, text=True,
                                capture_output=True, timeout=UP_TIMEOUT,
                                stdin=subprocess.DEVNULL)
        if result.returncode == REFUSED:
            raise unittest.SkipTest("this machine refuses network namespaces: " +
                                    result.stderr.strip())
        if result.returncode != 0:
            raise RuntimeError("cluster up failed: " + result.stderr)
        with open(os.path.join(self.state_dir, "cluster.json")) as f:
            state = json.load(f)
        self.id = state["id"]
        self.nodes = [{k: n[k] for k in ("index", "address", "hostname")}
                      for n in state["nodes"]]
        self.names = [state["bridge"]] + [n[k] for n in state["nodes"]
                                          for k in ("netns", "veth_host")]
        return self

    def __exit__(self, *exc):
        self.down()
        return False

    @property
    def login(self):
        return self.nodes[0]["address"]

    @property
    def compute(self):
        return [n["address"] for n in self.nodes[1:]]

    def prefix(self, node):
        """The command prefix that runs a program (argv as it is) on a node; each step execs
        the next, so the process started with it becomes the program itself."""
        return ["env", "CLUSTER_STATE=" + self.state_dir, SCRIPT, "run", node]

    def popen(self, node, argv, out_path, env=None):
        """Starts argv on the node in a session of its own, output to out_path."""
        with open(out_path, "wb") as out:
            process = subprocess.Popen(self.prefix(node) + list(argv), stdout=out,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=dict(env or self.env, CLUSTER_STATE=self.state_dir),
                                       start_new_session=True)
        self.children.append(process)
        return process

    def run(self, node, argv, timeout=60):
        return subprocess.run(self.prefix(node) + list(argv), env=self.env, text=True,
                              capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def down(self):
        for process in self.children:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()
        self.children = []
        result = subprocess.run([SCRIPT, "down"], env=self.env, text=True, capture_output=True,
                                timeout=UP_TIMEOUT, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError("cluster down failed: " + result.stderr)

    def leftovers(self):
        """Names of this cluster's namespaces and links that still exist."""
        netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        present = {line.split()[0] for line in netns.splitlines() if line.strip()}
        present |= {line.split(":")[1].strip().split("@")[0]
                    for line in links.splitlines() if ":" in line}
        return [name for name in self.names if name in present]


def api_state(cluster, backend):
    """/api/state as read on the login node (the nodes' addresses are theirs alone)."""
    result = cluster.run("login", [
        "python3", "-c", "import sys, urllib.request; "
        "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode())",
        backend.page_url + "api/state"])
    if result.returncode != 0:
        raise AssertionError("/api/state on the login node: " + result.stderr)
    return json.loads(result.stdout)


def processes_naming(text):
    """Pids of processes whose command line contains text."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            if text in read("/proc/%s/cmdline" % entry).replace("\0", " "):
                found.append(int(entry))
    return found


def wait_gone(text, timeout=10):
    deadline = time.monotonic() + timeout
    while processes_naming(text) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_naming(text)
