"""A whole node's ranks started at once: 64 agents under Open MPI's mpirun on this machine, each
starting its rank under the real lldb-server with the tree's own preload library, nobody
attached. On a node this busy lldb-server takes seconds to listen: every rank must still be
reported running, exactly once, the local master's through its own post and every other rank's
through the node's socket."""

import collections
import os
import re
import time
import unittest

from agent_harness import (AgentTestCase, agent_args, fixture, kill_all, launcher_command,
                           make_root, read)
from job_control import processes
from dev_backend import RANK_INFO_URL

RANKS = 64


def cpu_seconds(program):
    """The CPU time so far of the processes that run program (its path as their argv[0])."""
    ticks = 0
    for pid in processes(naming=program):
        if read("/proc/%d/cmdline" % pid).split("\0")[0] == program:
            fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[-1].split()
            ticks += int(fields[11]) + int(fields[12]) if len(fields) > 12 else 0
    return ticks / os.sysconf("SC_CLK_TCK")


class OneNodeTest(AgentTestCase):
    def tearDown(self):
        # Three processes per rank: the rounds of the common tear-down may leave some.
        kill_all(naming=self.tmp)
        super().tearDown()

    def test_every_rank_of_a_full_node_is_reported_running_once(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        # Under the test's directory, so that the tear-down finds every copy by its command line.
        program = os.path.join(root, "program")
        os.symlink(fixture("workload"), program)
        self.start(launcher_command("openmpi", RANKS) +
                   agent_args(root, backend.port, program, "sleep", "600", extra=("-d",)))

        def ranks_reported(records):
            return {e["rank"] for r in records if r["path"] == RANK_INFO_URL
                    for e in r["body"]["rank_info_list"]} == set(range(RANKS))
        backend.wait_for(ranks_reported, timeout=900, interval=1)
        # A rank reported twice, or ended meanwhile, would show within two cycles of the status
        # loop, which posts every 5 s.
        time.sleep(12)

        bodies = [r["body"] for r in backend.records() if r["path"] == RANK_INFO_URL]
        entries = [e for b in bodies for e in b["rank_info_list"]]
        per_rank = collections.Counter(e["rank"] for e in entries)
        self.assertEqual(per_rank, collections.Counter(range(RANKS)), entries)
        for entry in entries:
            rank = entry["rank"]
            self.assertEqual((entry["status"], entry["msg"]), (1, ""), entry)
            # Local rank r tries the ports from 10000 + 40 r on.
            self.assertTrue(10000 + 40 * rank <= entry["port"] < 10040 + 40 * rank, entry)
        self.assertEqual(len({e["pid"] for e in entries}), RANKS)
        # The local master posts its own rank alone; the others reach the back end in the
        # batches of its status loop, from what the node's socket took.
        own = [b for b in bodies if [e["rank"] for e in b["rank_info_list"]] == [0]]
        self.assertEqual(len(own), 1, bodies)
        self.assertTrue(os.path.exists(os.path.join(root, "rank0", "server.sock")))
        for rank in range(1, RANKS):
            self.assertFalse(os.path.exists(os.path.join(root, "rank%d" % rank, "server.sock")))

        # What the start cost each rank's lldb-server, for whoever reads the test's output.
        listened = []
        waited = 0
        for rank in range(RANKS):
            log = read(os.path.join(root, "rank%d" % rank, "agent.log"))
            self.assertNotIn("Failed to launch lldbserver", log)
            waited += "still starting" in log
            listened += [float(s) for s in
                         re.findall(r"listened (\d+\.\d) s after lldb-server's start", log)]
        self.assertEqual(len(listened), RANKS)
        print("\n%d ranks: the port listened %.1f s (median) to %.1f s (slowest) after "
              "lldb-server's start; %d ranks were still starting at the end of the probe; "
              "CPU time of the agents %.1f s, of the lldb-servers %.1f s"
              % (RANKS, sorted(listened)[RANKS // 2], max(listened), waited,
                 cpu_seconds(os.path.join(root, "bin", "agent")),
                 cpu_seconds(os.path.join(root, "lldb-server"))))
