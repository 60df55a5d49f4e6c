"""The installed preload library (libostrel.so) inside real MPI programs under the real launcher,
talking to a stub of the node's collection socket that records what arrives on each connection.

The library needs no agent for these tests: it only needs ROOT_DIR with a socket in it (or none).
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from agent_harness import wait_until

RUN_TIMEOUT = 240


def stage():
    path = os.environ.get("AGENT_STAGE")
    if not path or not os.path.exists(os.path.join(path, "libostrel.so")):
        raise unittest.SkipTest("AGENT_STAGE holds no installed libostrel.so (run through ctest)")
    return path


def library():
    return os.path.join(stage(), "libostrel.so")


def example(name):
    return os.path.join(stage(), "examples", name)


def mpirun(np, env_vars):
    """Open MPI's launcher for np ranks with env_vars set in every rank (not in mpirun itself)."""
    cmd = ["mpirun", "-np", str(np), "--oversubscribe"]
    if os.geteuid() == 0:
        cmd.append("--allow-run-as-root")
    for key, value in env_vars.items():
        cmd += ["-x", "%s=%s" % (key, value)]
    return cmd


def base_env():
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ROOT_DIR", "DEADLOCK_INTERVAL")}


def pairs(record):
    """The receiving side's reading of one trace or record: pairs split at ";" then ":"."""
    result = {}
    for piece in record.split(";"):
        parts = piece.strip().split(":")
        if len(parts) == 2:
            result[parts[0]] = parts[1]
    return result


def split_stream(stream, word):
    """The traces (word "operation") or records (word "deadlock") of one connection's stream;
    None when the stream does not start with the word (a cut message would show that)."""
    pieces = stream.split(word)
    if pieces[0] != "":
        return None
    return [pairs(word + p if word == "operation" else p) for p in pieces[1:]]


class StubServer:
    """A Unix stream socket server at <root>/server.sock. With read=False it accepts and never
    reads (a stalled agent); with accept=False it does not even accept."""

    def __init__(self, root, read=True, accept=True):
        self.path = os.path.join(root, "server.sock")
        self.read = read
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        self.lock = threading.Lock()
        self.streams = []  # one bytearray per accepted connection
        self.connections = []
        self.closed = False
        if accept:
            threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
                data = bytearray()
                self.streams.append(data)
            if self.read:
                threading.Thread(target=self._read, args=(conn, data), daemon=True).start()

    def _read(self, conn, data):
        while True:
            try:
                chunk = conn.recv(1048576)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                data.extend(chunk)

    def drain_unread(self):
        """Reads what the unread connections hold now."""
        for conn, data in zip(self.connections, self.streams):
            conn.setblocking(False)
            while True:
                try:
                    chunk = conn.recv(1048576)
                except (BlockingIOError, OSError):
                    break
                if not chunk:
                    break
                data.extend(chunk)

    def texts(self):
        with self.lock:
            return [bytes(d).decode("utf-8") for d in self.streams]

    def group_traces(self):
        """All traces from the connections that carry traces; asserts every such stream splits
        into whole traces and holds no deadlock record."""
        traces = []
        for text in self.texts():
            if text.startswith("operation"):
                assert "deadlock" not in text, text
                traces += split_stream(text, "operation")
        return traces

    def deadlock_records(self):
        records = []
        for text in self.texts():
            if text.startswith("deadlock"):
                assert "operation" not in text, text
                records += split_stream(text, "deadlock")
        return records

    def close(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()


class PreloadTest(unittest.TestCase):
    def setUp(self):
        stage()
        # Short: the socket path must fit a Unix socket address.
        self.root = tempfile.mkdtemp(prefix="ostrel", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()

    def run_ring(self, env_vars, *args):
        result = subprocess.run(mpirun(4, env_vars) + [example("ring")] + list(args),
                                env=base_env(), capture_output=True, text=True,
                                timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def start(self, cmd):
        proc = subprocess.Popen(cmd, env=base_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append(proc)
        return proc

    def test_without_socket_ring_runs_unchanged(self):
        plain = self.run_ring({})
        self.assertIn("ring: done", plain)
        empty_root = os.path.join(self.root, "empty")
        os.mkdir(empty_root)
        for env_vars in ({"LD_PRELOAD": library()},
                         {"LD_PRELOAD": library(), "ROOT_DIR": empty_root},
                         {"LD_PRELOAD": library(), "ROOT_DIR": empty_root,
                          "DEADLOCK_INTERVAL": "10"}):
            with self.subTest(env=sorted(env_vars)):
                self.assertEqual(self.run_ring(env_vars), plain)
        self.assertEqual(os.listdir(empty_root), [])

    def test_library_loads_into_processes_without_mpi(self):
        # lldb-server is started with the same preload list; the MPI symbols stay unresolved
        # there, also when the loader binds everything at start.
        lldb_server = os.path.join(stage(), "lldb-server")
        if not os.path.exists(lldb_server):
            lldb_server = shutil.which("lldb-server") or "/bin/true"
        env = dict(base_env(), LD_PRELOAD=library(), ROOT_DIR=self.root, LD_BIND_NOW="1")
        for cmd in ([lldb_server, "version"], ["/bin/true"]):
            with self.subTest(cmd=cmd[0]):
                result = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("ostrel", result.stderr)
        self.assertEqual(os.listdir(self.root), [])

    def test_ring_group_traces(self):
        server = StubServer(self.root)
        self.addCleanup(server.close)
        plain = self.run_ring({})
        self.assertEqual(self.run_ring({"LD_PRELOAD": library(), "ROOT_DIR": self.root}), plain)
        # The comm_free traces are the last ones each rank sends.
        wait_until(lambda: sum(1 for t in server.group_traces()
                               if t.get("operation") == "comm_free") == 8, 30, what="comm_free traces")
        traces = server.group_traces()
        created = [t for t in traces if t.get("operation") == "comm_create"]
        by_call = {}
        for t in created:
            by_call.setdefault(t["call"], []).append(t)
        self.assertEqual(sorted(by_call), ["MPI_Comm_dup", "MPI_Comm_split", "MPI_Init"])

        world = by_call["MPI_Init"]
        self.assertEqual(sorted(int(t["global_rank"]) for t in world), [0, 1, 2, 3])
        self.assertEqual(len({t["comm"] for t in world}), 1)
        for t in world:
            self.assertEqual((t["rank"], t["size"], t["members"]), (t["global_rank"], "4", "0,1,2,3"))
        # A duplicate of the world has the world's members and still an id of its own.
        dup = by_call["MPI_Comm_dup"]
        self.assertEqual(len(dup), 4)
        self.assertEqual(len({t["comm"] for t in dup}), 1)
        self.assertNotEqual(dup[0]["comm"], world[0]["comm"])
        # The split: the even and the odd ranks, each pair agreeing on its id.
        split = {}
        for t in by_call["MPI_Comm_split"]:
            split.setdefault(t["members"], []).append(t)
        self.assertEqual(sorted(split), ["0,2", "1,3"])
        for members, group in split.items():
            self.assertEqual(len({t["comm"] for t in group}), 1, group)
            for t in group:
                self.assertEqual(members.split(",")[int(t["rank"])], t["global_rank"])
        freed = {t["comm"] for t in traces if t.get("operation") == "comm_free"}
        self.assertEqual(freed, {dup[0]["comm"], split["0,2"][0]["comm"],
                                 split["1,3"][0]["comm"]})
        self.assertEqual(server.deadlock_records(), [])

    def test_deadlock_records_name_the_stuck_ranks_and_peers(self):
        server = StubServer(self.root)
        self.addCleanup(server.close)
        proc = self.start(mpirun(4, {"LD_PRELOAD": library(), "ROOT_DIR": self.root,
                                     "DEADLOCK_INTERVAL": "10"}) + [example("deadlock")])
        world = wait_until(lambda: [t for t in server.group_traces() if t.get("call") == "MPI_Init"]
                           if len(server.group_traces()) >= 4 else None, 60, what="world traces")
        self.assertEqual(sorted(int(t["global_rank"]) for t in world), [0, 1, 2, 3])
        world_id = world[0]["comm"]
        # From the moment all four ranks wait, the records come within 20 seconds.
        records = wait_until(lambda: server.deadlock_records()
                             if len(server.deadlock_records()) >= 4 else None, 20,
                             what="deadlock records of all four ranks")
        self.assertIsNone(proc.poll())
        by_rank = {int(r["global_rank"]): r for r in records}
        self.assertEqual(len(records), 4, records)
        for rank, peer in ((0, "1"), (1, "0")):
            r = by_rank[rank]
            self.assertEqual((r["call"], r["peer"], r["tag"], r["comm"]),
                             ("MPI_Recv", peer, "7", world_id))
            self.assertGreaterEqual(int(r["waited"]), 10)
        for rank in (2, 3):
            self.assertEqual((by_rank[rank]["call"], by_rank[rank]["peer"]), ("MPI_Barrier", "any"))
        # One record per stuck call: nothing more while the same calls stay stuck.
        time.sleep(3)
        self.assertEqual(len(server.deadlock_records()), 4)

    def test_stalled_reader_never_holds_up_the_program(self):
        for accept in (True, False):
            with self.subTest(accept=accept):
                root = tempfile.mkdtemp(prefix="ostrel", dir="/tmp")
                self.addCleanup(shutil.rmtree, root, True)
                server = StubServer(root, read=False, accept=accept)
                self.addCleanup(server.close)
                # 20000 communicators per rank give about 4 MB of traces: far more than the
                # socket takes while nobody reads.
                out = self.run_ring({"LD_PRELOAD": library(), "ROOT_DIR": root}, "1000", "20000")
                self.assertIn("ring: done", out)
                if accept:
                    server.drain_unread()
                    traces = server.group_traces()
                    self.assertGreater(len(traces), 4)
                    self.assertLess(len(traces), 4 * 40000)
                    for t in traces:
                        self.assertIn(t.get("operation"), ("comm_create", "comm_free"), t)
                        self.assertIn("global_rank", t)


if __name__ == "__main__":
    unittest.main()
