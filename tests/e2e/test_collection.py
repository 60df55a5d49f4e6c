"""The node's collection service end to end: every rank of a node reaches the back end through
its local master, under the real launchers, and what the preload library's socket receives is
posted in batches."""

import json
import os
import subprocess
import time
import unittest

from agent_harness import (AgentTestCase, agent_args, connect, fixture, launcher_command,
                           make_root, rank_entries, read, wait_until)
from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL


class FourRanksTest(AgentTestCase):
    def run_four_ranks(self, launcher, task="job"):
        backend = self.start_backend()
        root = make_root(self.tmp, lldb_server=fixture("fake_lldb_server"))
        backend.copy_ca_into(root)
        self.start(launcher_command(launcher, 4) +
                   agent_args(root, backend.port, fixture("workload"), "sleep", "600",
                              task=task))
        records = backend.wait_for(
            lambda rs: sorted(e["rank"] for e in rank_entries(rs)) == [0, 1, 2, 3], timeout=90)
        bodies = [r["body"] for r in records if r["path"] == RANK_INFO_URL]
        own = [b for b in bodies if [e["rank"] for e in b["rank_info_list"]] == [0]]
        self.assertEqual(len(own), 1, bodies)
        for body in bodies:
            self.assertEqual(body["task_name"], task)
        for entry in rank_entries(records):
            self.assertEqual(entry["status"], 1)
            self.assertEqual(entry["msg"], "")
            # Local rank r of the node tries the ports from 10000 + 40 r on.
            self.assertTrue(10000 + 40 * entry["rank"] <= entry["port"] < 10040 + 40 * entry["rank"],
                            entry)
        # The other ranks' reports travel through rank 0's socket, not over HTTPS themselves.
        self.assertTrue(os.path.exists(os.path.join(root, "rank0", "server.sock")))
        for rank in range(1, 4):
            self.assertFalse(os.path.exists(os.path.join(root, "rank%d" % rank, "server.sock")))

    def test_open_mpi_mpirun(self):
        self.run_four_ranks("openmpi")

    def test_mpich_hydra_mpiexec(self):
        self.run_four_ranks("hydra")

    def test_task_name_holding_the_word_of_deadlock_records(self):
        # The other ranks' reports hold the task name: they are status messages all the same.
        self.run_four_ranks("openmpi", "deadlock_test")


class SocketMessagesTest(AgentTestCase):
    """A test client speaks to the local master's socket as the preload library does."""

    def setUp(self):
        super().setUp()
        self.backend = self.start_backend()
        self.root = make_root(self.tmp, lldb_server=fixture("fake_lldb_server"))
        self.backend.copy_ca_into(self.root)
        self.master = self.start(agent_args(self.root, self.backend.port, fixture("workload"),
                                            "sleep", "600"), OMPI_COMM_WORLD_RANK=0)
        self.wait_rank(0)
        self.sock = connect(os.path.join(self.root, "rank0", "server.sock"))

    def tearDown(self):
        self.sock.close()
        super().tearDown()

    def bodies(self, path):
        return [r["body"] for r in self.backend.records() if r["path"] == path]

    def test_group_traces_are_posted_oldest_first_and_parsed(self):
        self.sock.sendall(b"operation:comm_create;comm:c1;rank:0;members:0,1"
                          b"operation:comm_free;comm:c1;rank:0;time:12:30;rank:1")
        self.backend.wait_for(lambda rs: self.bodies(GROUP_INFO_URL)[1:], timeout=20)
        body = self.bodies(GROUP_INFO_URL)[1]
        self.assertEqual(body, {"task_name": "job", "group_info_list": [
            {"operation": "comm_create", "comm": "c1", "rank": "0", "members": "0,1"},
            {"operation": "comm_free", "comm": "c1", "rank": "1"}]})

    def test_deadlock_records_are_posted_newest_first_in_batches_of_256(self):
        message = "".join("deadlock call:MPI_Recv;n:%d" % n for n in range(1, 301))
        self.sock.sendall(message.encode())
        self.backend.wait_for(lambda rs: sum(len(b) for b in self.bodies(DEADLOCK_INFO_URL))
                              >= 300, timeout=20)
        batches = self.bodies(DEADLOCK_INFO_URL)
        self.assertEqual([len(b) for b in batches], [256, 44])
        numbers = [int(r["n"]) for b in batches for r in b]
        self.assertEqual(numbers, list(range(300, 0, -1)))
        self.assertEqual(batches[0][0], {"call": "MPI_Recv", "n": "300"})

    def test_a_status_message_that_is_not_json_does_not_stop_later_batches(self):
        peer = connect(os.path.join(self.root, "rank0", "server.sock"))
        peer.sendall(b"this is not json")
        time.sleep(0.5)
        entry = {"port": 10041, "rank": 1, "pid": 4242, "status": 1, "msg": ""}
        peer.sendall(json.dumps({"task_name": "job", "rank_info_list": [entry]}).encode())
        self.backend.wait_for(lambda rs: [e for e in rank_entries(rs) if e["rank"] == 1],
                              timeout=20)
        peer.close()
        # Dropped on arrival, and counted: the log gets the count, not the peer's text.
        wait_until(lambda: "Skipped 1 messages that are neither traces" in read(
            os.path.join(self.root, "rank0", "agent.log")), 10, what="the count in the log")


if __name__ == "__main__":
    unittest.main()
