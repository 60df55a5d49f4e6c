"""scripts/demo --nodes on the staged tree (without its build step): the demo's job across a
cluster of network namespaces, with attach commands that name each rank's node, and nothing of
the cluster left when it ends."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import cluster_harness  # noqa: F401  (the e2e helpers on the path)
from cluster_harness import wait_gone
from agent_harness import stage

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts", "demo")


def namespaces():
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in listing.splitlines() if line.strip()}


def links():
    listing = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    return {line.split(":")[1].strip().split("@")[0] for line in listing.splitlines()
            if ":" in line}


class ClusterDemoTest(unittest.TestCase):
    def test_demo_on_three_nodes_attaches_through_each_node(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("scripts/demo --nodes needs root (network namespaces)")
        tmp = tempfile.mkdtemp(prefix="cd", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        prefix = os.path.join(tmp, "p")
        shutil.copytree(stage(), prefix, symlinks=True)
        result = subprocess.run(
            [DEMO, "--skip-build", "--prefix", prefix, "--dev-server", os.environ["DEV_SERVER"],
             "--nodes", "3"], capture_output=True, text=True, timeout=600,
            stdin=subprocess.DEVNULL)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output[-4000:])
        attach = dict(re.findall(r'rank (\d)\s+lldb -o "gdb-remote ([0-9.]+:\d+)"', output))
        self.assertEqual(attach, {str(r): "192.0.2.%d:%d" % (11 + r // 2, 10000 + 40 * (r % 2))
                                  for r in range(6)}, output[-4000:])
        self.assertIn("removed the cluster", output)
        [cid] = re.findall(r"cluster id (\w+);", output)
        left = [n for n in namespaces() | links() if n.startswith(("cl%s-" % cid, "clv%s" % cid,
                                                                   "clb%s" % cid))]
        self.assertEqual(left, [])
        self.assertEqual(wait_gone(prefix), [])


if __name__ == "__main__":
    unittest.main()
