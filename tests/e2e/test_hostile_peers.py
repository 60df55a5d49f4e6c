"""The local master against failing back ends and hostile peers: rank reports survive a back end
that is down for a while, and a peer's deep or key-rich status messages neither kill the master
nor hold up the other ranks' reports; junk neither takes the place of real reports nor grows the
master past its bound; the descriptor limit and the number of connections are stated in the log.
And an agent killed outright takes its lldb-server and the program under it along, whether it
alone or its whole process group is killed, during the launch or after it."""

import os
import re
import signal
import subprocess
import threading
import time
import unittest

from agent_harness import (AgentTestCase, alive, agent_args, children_of, connect, fixture,
                           lldb_servers_of, make_root, rank_entries, read, stage, wait_until)
from dev_backend import DevBackend
from peer_messages import SamePortBackend, deep_message, key_rich_message, status_message

# The local master's resident memory under hostile input stays below this (bench/README.md:
# "Memory of the local master under hostile peers"). Sanitizer builds keep freed memory in
# quarantine, so it is checked only without them.
RESIDENT_BOUND_MIB = 96


def soft_descriptor_limit(pid):
    for line in read("/proc/%d/limits" % pid).splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return None


def peak_resident_mib(pid):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return None


class HostilePeersTest(AgentTestCase):
    def start_master(self, descriptors=None, lldb_server=fixture("fake_lldb_server")):
        """descriptors: (soft, hard) descriptor limits the master is started with."""
        backend = self.start_backend()
        self.root = make_root(self.tmp, lldb_server=lldb_server)
        backend.copy_ca_into(self.root)
        command = agent_args(self.root, backend.port, fixture("workload"), "sleep", "600")
        if descriptors:
            command = ["prlimit", "--nofile=%d:%d" % descriptors, "--"] + command
        self.master = self.start(command, OMPI_COMM_WORLD_RANK=0)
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
        skipped = [l for l in lines if "neither traces" in l and "[WARNING]" in l]
        self.assertGreater(sent, 100)
        # One counted line per report cycle, not one per message; the peer's text is not quoted.
        self.assertLess(len(skipped), 10, skipped[:20])
        self.assertTrue(skipped)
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
        # The deep message is turned away on arrival.
        wait_until(lambda: "messages that are neither traces" in self.log(), 20,
                   what="the count of skipped messages in the log")
        self.check_master()


    def log(self):
        return read(os.path.join(self.root, "rank0", "agent.log"))

    def test_junk_after_sixteen_reports_takes_none_of_their_places(self):
        backend = self.start_master()
        self.wait_rank(0)
        port = backend.port
        backend.stop()
        self.send_status(range(1, 17))
        # 9 MiB of text that is no status, on one connection...
        junk = connect(self.socket_path)
        line = b"lorem ipsum dolor sit amet, consectetur adipiscing elit\n"
        junk.sendall(line * (9 * 1024 * 1024 // len(line)))
        junk.close()
        # ... and 9 MiB of JSON objects that hold no report, each on a connection of its own
        # (small enough to arrive whole): they push out only each other.
        filler = b'{"task_name": "job", "x": "' + b"x" * 60000 + b'"}'
        for _ in range(9 * 1024 * 1024 // len(filler)):
            other = connect(self.socket_path)
            other.sendall(filler)
            other.close()
        self.backend = SamePortBackend(os.path.join(self.tmp, "be2"), port, backend.cert_dir)
        self.backend.start()
        self.backend.wait_for(
            lambda records: {e["rank"] for e in rank_entries(records)} >= set(range(1, 17)),
            timeout=60)
        wait_until(lambda: "messages that are neither traces" in self.log(), 20,
                   what="the count of skipped messages in the log")
        self.check_master()

    def test_connections_beyond_the_descriptor_limit_are_refused_and_counted(self):
        # A hard limit of 160 leaves 96 connections (64 descriptors are kept for the rest).
        self.start_master(descriptors=(100, 160))
        self.wait_rank(0)
        self.assertEqual(soft_descriptor_limit(self.master.pid), 160)
        log = self.log()
        self.assertIn("Raised the descriptor limit from 100 to 160", log)
        self.assertIn("takes up to 96 connections at once: about 32 ranks", log)
        peers = []
        for rank in range(1, 121):
            peer = connect(self.socket_path)
            try:
                peer.sendall(status_message(rank))
            except OSError:
                pass  # refused before it was written
            peers.append(peer)
        try:
            # Counted, a line per report cycle at most.
            wait_until(lambda: sum(int(n) for n in re.findall(
                r"Refused (\d+) connections: 96 were open", self.log())) == 24, 20,
                what="24 refusals in the log")
            # The connections that were taken deliver their reports.
            self.backend.wait_for(
                lambda records: len({e["rank"] for e in rank_entries(records)} - {0}) >= 96 - 1,
                timeout=60)
        finally:
            for peer in peers:
                peer.close()
        self.check_master()

    def test_large_messages_on_many_connections_stay_within_the_bound(self):
        self.start_master()
        self.wait_rank(0)
        message = b"operation:big;data:" + b"x" * (256 * 1024)
        peers = []
        try:
            for _ in range(512):
                peer = connect(self.socket_path)
                peer.sendall(message)
                peers.append(peer)
            time.sleep(3)
            self.check_master()
        finally:
            for peer in peers:
                peer.close()
        self.check_master()


class KilledAgentTest(AgentTestCase):
    def test_a_killed_agent_takes_lldb_server_and_its_program_along(self):
        """Under the real lldb-server, started with a soft descriptor limit below its hard one:
        the agent raises its own, lldb-server and the program keep the one it was given."""
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        run = self.start(["prlimit", "--nofile=512:4096", "--"] +
                         agent_args(root, backend.port, fixture("workload"), "sleep", "600"),
                         OMPI_COMM_WORLD_RANK=0)
        entry = self.wait_rank(0)
        self.assertEqual(entry["status"], 1, entry["msg"])
        children = [c for c in children_of(run.pid) if alive(c)]
        servers = lldb_servers_of(run.pid)
        self.assertEqual(len(servers), 1)
        server = servers[0]
        # The other child is the keeper, which ends the program should the agent die.
        self.assertEqual(len(children), 2)
        programs = wait_until(lambda: [c for c in children_of(server) if alive(c)], 20,
                              what="the program under lldb-server")
        self.assertEqual(soft_descriptor_limit(run.pid), 4096)
        self.assertEqual(soft_descriptor_limit(server), 512)
        self.assertEqual(soft_descriptor_limit(programs[0]), 512)

        os.kill(run.pid, signal.SIGKILL)
        run.wait_exit(20)
        wait_until(lambda: not any(alive(p) for p in children + programs), 20,
                   what="lldb-server, its program and the keeper to end")


class KilledDuringTheLaunchTest(AgentTestCase):
    """The program exists before lldb-server listens and the rank is reported: a kill then, of the
    agent alone or of its process group, leaves nothing running. The program is in a process
    group of its own, as lldb-server puts it."""

    def start_agent(self, lldb_server=None, **env):
        backend = self.start_backend()
        root = make_root(self.tmp, lldb_server=lldb_server)
        backend.copy_ca_into(root)
        run = self.start(agent_args(root, backend.port, fixture("workload"), "sleep", "600"),
                         OMPI_COMM_WORLD_RANK=0, **env)
        server = wait_until(lambda: lldb_servers_of(run.pid), 60, interval=0.02,
                            what="lldb-server")[0]
        programs = wait_until(lambda: [c for c in children_of(server) if alive(c)], 60,
                              interval=0.02, what="the program under lldb-server")
        return run, server, programs

    def assert_all_end(self, run, kill, processes):
        kill(run)
        self.assertIsNotNone(run.wait_exit(20))
        wait_until(lambda: not any(alive(p) for p in processes), 30,
                   what="lldb-server and its program to end")

    def not_reported(self):
        return not [e for e in rank_entries(self.backend.records()) if e["rank"] == 0]

    def test_the_real_lldb_server_killed_with_the_agent_before_it_listens(self):
        """The real lldb-server starts the program seconds before the agent's probe ends: the
        kill comes then, on a node that is not overloaded (the servers that listen late below
        make that window as long as they like)."""
        run, server, programs = self.start_agent()
        # lldb-server's child may be seen between its fork and its setsid(): the group is its
        # own once it has made it.
        wait_until(lambda: os.getpgid(programs[0]) != os.getpgid(run.pid), 20,
                   what="the program in a process group of its own")
        self.assert_all_end(run, lambda r: os.kill(r.pid, signal.SIGKILL), [server] + programs)

    def test_the_real_lldb_server_with_the_agents_whole_process_group(self):
        """Outside a launcher: the group's SIGKILL reaches the agent and lldb-server, not the
        program nor the keeper, which is in a group of its own."""
        run, server, programs = self.start_agent()
        self.assertEqual(self.wait_rank(0)["status"], 1)
        self.assert_all_end(run, lambda r: os.killpg(r.pid, signal.SIGKILL), [server] + programs)

    def killed_while_the_server_listens_late(self, kill):
        gate = os.path.join(self.tmp, "listen")
        run, server, programs = self.start_agent(
            lldb_server=fixture("fake_lldb_server"), FAKE_LLDB_MODE="program",
            FAKE_LLDB_LISTEN_GATE=gate)
        # Past the probe, still not listening: the window lasts as long as the gate holds.
        wait_until(lambda: "does not listen on port" in
                   read(os.path.join(self.tmp, "r", "rank0", "agent.log")), 60,
                   what="the end of the probe")
        self.assertTrue(self.not_reported())
        self.assert_all_end(run, kill, [server] + programs)

    def test_a_server_that_listens_late_killed_with_the_agent(self):
        self.killed_while_the_server_listens_late(lambda r: os.kill(r.pid, signal.SIGKILL))

    def test_a_server_that_listens_late_killed_with_the_agents_process_group(self):
        self.killed_while_the_server_listens_late(lambda r: os.killpg(r.pid, signal.SIGKILL))


class FullDiskTest(AgentTestCase):
    """The shared root's file system is full when the job starts: the local master says on
    standard error that it cannot write its record, tries again, and once space is freed the
    node's other agent finds it and starts its program."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.disk = os.path.join(self.tmp, "disk")
        os.makedirs(self.disk)
        # Room for the installed agent (larger in a sanitizer tree) and 16 MiB, which is filled.
        size = os.path.getsize(os.path.join(stage(), "bin", "agent")) + (16 << 20)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "tmpfs",
                        self.disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], check=False)

    def fill(self, path):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while os.write(fd, b"\0" * (1 << 16)) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)

    def test_the_master_records_itself_once_space_is_freed(self):
        backend = self.start_backend()
        root = make_root(self.disk, lldb_server=fixture("fake_lldb_server"))
        backend.copy_ca_into(root)
        filler = os.path.join(self.disk, "filler")
        self.fill(filler)
        command = agent_args(root, backend.port, fixture("workload"), "sleep", "600")
        master = self.start(command, OMPI_COMM_WORLD_RANK=0, OMPI_COMM_WORLD_LOCAL_RANK=0)
        other = self.start(command, OMPI_COMM_WORLD_RANK=1, OMPI_COMM_WORLD_LOCAL_RANK=1)
        master.wait_stderr("This local master is not recorded for its host (tried again every "
                           "second)", timeout=60)
        self.assertIn("No space left on device (errno 28)", master.stderr())
        self.assertEqual(self.wait_rank(0)["status"], 1)
        os.unlink(filler)
        master.wait_stderr("This local master is recorded for its host now", timeout=60)
        entry = self.wait_rank(1, timeout=60)
        self.assertEqual(entry["status"], 1, entry["msg"])
        self.assertTrue(other.running())


if __name__ == "__main__":
    unittest.main()
