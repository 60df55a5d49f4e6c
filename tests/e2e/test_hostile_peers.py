"""The local master against failing back ends and hostile peers: rank reports survive a back end
that is down for a while, and a peer's deep or key-rich status messages neither kill the master
nor hold up the other ranks' reports."""

import json
import os
import threading
import time
import unittest

from agent_harness import agent_args, fixture, make_root, read
from dev_backend import DevBackend
from test_agent_lifecycle import AgentTestCase, rank_entries
from test_collection import connect

# The local master's resident memory under hostile input stays below this (bench/README.md:
# "Memory of the local master under hostile peers"). Sanitizer builds keep freed memory in
# quarantine, so it is checked only without them.
RESIDENT_BOUND_MIB = 96


def status_message(rank, status=1, msg=""):
    """What the agent of a non-master rank writes to its local master's socket."""
    entry = {"port": 10000 + 40 * (rank % 64), "rank": rank, "pid": 100000 + rank,
             "status": status, "msg": msg}
    return json.dumps({"task_name": "job", "rank_info_list": [entry]}).encode()


def deep_message(depth=60000):
    return ('{"task_name": "job", "x": ' + "[" * depth + "]" * depth +
            ', "rank_info_list": [{"rank": 9999}]}').encode()


def key_rich_message(keys=14000):
    """About 190 KB of distinct keys."""
    members = ", ".join('"key%06d": 0' % i for i in range(keys))
    return ('{"task_name": "job", "rank_info_list": [{"rank": 9998}], ' + members + "}").encode()


def peak_resident_mib(pid):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return None


class SamePortBackend(DevBackend):
    """The back end started again where it was, with its certificates."""

    def __init__(self, workdir, port, cert_dir):
        super().__init__(workdir, cert_dir=cert_dir)
        self.fixed_port = port

    def command(self):
        cmd = super().command()
        cmd[cmd.index("--port") + 1] = str(self.fixed_port)
        return cmd


class HostilePeersTest(AgentTestCase):
    def start_master(self):
        backend = self.start_backend()
        self.root = make_root(self.tmp, lldb_server=fixture("fake_lldb_server"))
        backend.copy_ca_into(self.root)
        self.master = self.start(agent_args(self.root, backend.port, fixture("workload"),
                                            "sleep", "600"), OMPI_COMM_WORLD_RANK=0)
        self.socket_path = os.path.join(self.root, "rank0", "server.sock")
        return backend

    def send_status(self, ranks, status=1, msg=""):
        for rank in ranks:
            peer = connect(self.socket_path)
            peer.sendall(status_message(rank, status, msg))
            peer.close()

    def check_master(self):
        self.assertTrue(self.master.running(), self.master.stderr())
        if not os.environ.get("AGENT_SANITIZE"):
            self.assertLess(peak_resident_mib(self.master.pid), RESIDENT_BOUND_MIB)

    def test_rank_reports_sent_while_the_back_end_is_down_arrive_once_it_is_back(self):
        backend = self.start_master()
        # Down right after the access check: the master's own report fails too.
        backend.wait_for(lambda records: records, timeout=30)
        port = backend.port
        backend.stop()
        peers = range(1, 400)
        # Every peer reports "running", and a status cycle of 5 s later "ended": the back end
        # keeps the last report of a rank, and it must be the newest.
        self.send_status(peers)
        time.sleep(6)
        self.send_status(peers, status=2, msg="ended")
        # At least two status cycles post to the missing back end.
        time.sleep(6)
        self.backend = SamePortBackend(os.path.join(self.tmp, "be2"), port, backend.cert_dir)
        self.backend.start()
        expected = [0] + list(peers)
        records = self.backend.wait_for(
            lambda records: sorted({e["rank"] for e in rank_entries(records)}) == expected,
            timeout=60)
        last = {e["rank"]: e["status"] for e in rank_entries(records)}
        self.assertEqual([r for r in peers if last[r] != 2], [])
        log = read(os.path.join(self.root, "rank0", "agent.log"))
        self.assertIn("they are tried again", log)
        self.check_master()

    def test_a_refused_batch_does_not_hold_up_later_reports(self):
        """A back end that refuses bodies over 1 MiB (413): the batch of 11 reports of 100 KB is
        split until it passes, and later reports get through."""
        self.backend = DevBackend(os.path.join(self.tmp, "be"), max_body=1 << 20).start()
        self.root = make_root(self.tmp, lldb_server=fixture("fake_lldb_server"))
        self.backend.copy_ca_into(self.root)
        self.master = self.start(agent_args(self.root, self.backend.port, fixture("workload"),
                                            "sleep", "600"), OMPI_COMM_WORLD_RANK=0)
        self.socket_path = os.path.join(self.root, "rank0", "server.sock")
        self.wait_rank(0)
        self.send_status(range(1, 12), msg="x" * 100000)
        self.send_status(range(12, 17))
        self.backend.wait_for(
            lambda records: {e["rank"] for e in rank_entries(records)} >= set(range(17)),
            timeout=60)
        self.send_status([17])
        self.wait_rank(17)
        log = read(os.path.join(self.root, "rank0", "agent.log"))
        self.assertNotIn("refused, each alone", log)  # nothing needed dropping
        self.check_master()

    def test_a_flood_of_unreadable_messages_writes_a_few_counted_lines_and_forges_none(self):
        backend = self.start_master()
        self.wait_rank(0)
        forged = "2026-01-01 00:00:00,000] [ERROR] [processID:1] [MainThread] [agent:f:1] FORGED"
        sent = 0
        started = time.monotonic()
        while sent < 3000 and time.monotonic() - started < 6:
            peer = connect(self.socket_path)
            peer.sendall(("not json\n" + forged + "\r\x1b[2K").encode())
            peer.close()
            sent += 1
        self.send_status([1])
        self.wait_rank(1)
        log = read(os.path.join(self.root, "rank0", "agent.log"))
        lines = log.splitlines()
        self.assertEqual([l for l in lines if l.startswith(forged[:30])], [])
        skipped = [l for l in lines if "not JSON" in l and "[WARNING]" in l]
        self.assertGreater(sent, 100)
        # One counted line per status cycle of 5 s, not one per message.
        self.assertLess(len(skipped), 10, skipped[:20])
        self.assertTrue(any("Skipped" in l and "not json\\n2026" in l for l in skipped),
                        skipped[:3])
        for line in skipped:
            self.assertLess(len(line), 2000)
        self.check_master()

    def test_deep_and_key_rich_status_messages_leave_the_others_on_time(self):
        backend = self.start_master()
        self.wait_rank(0)
        stop = threading.Event()

        def hostile():
            peer = connect(self.socket_path)
            peer.sendall(deep_message())
            # A key-rich message four times a second, each on a connection of its own so that
            # they are not read as one.
            while not stop.is_set():
                other = connect(self.socket_path)
                other.sendall(key_rich_message())
                other.close()
                time.sleep(0.25)
            peer.close()

        thread = threading.Thread(target=hostile)
        thread.start()
        try:
            time.sleep(2)
            self.send_status(range(1, 33))
            # Within a few status cycles of 5 s (a quadratic reader of the key-rich messages
            # fell behind them for minutes).
            # 9998 too: a key-rich message arrives whole only when one read takes all of it.
            backend.wait_for(
                lambda records: {e["rank"] for e in rank_entries(records)} >=
                set(range(33)) | {9998},
                timeout=30)
        finally:
            stop.set()
            thread.join()
        ranks = {e["rank"] for e in rank_entries(backend.records())}
        self.assertIn(9998, ranks)  # the key-rich message is a valid one
        self.assertNotIn(9999, ranks)
        log = read(os.path.join(self.root, "rank0", "agent.log"))
        self.assertIn("status messages that are not JSON objects", log)
        self.check_master()


if __name__ == "__main__":
    unittest.main()
