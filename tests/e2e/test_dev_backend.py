"""The development back end over real TLS: what the agent's posts meet in every other test."""

import http.client
import json
import os
import shutil
import signal
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from dev_backend import (DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL, DevBackend,
                         dev_server_path)
from live_page import CHROMIUM, PageParser, chromium_page


def tls_context(ca_path, client_cert=None, client_key=None):
    ctx = ssl.create_default_context(cafile=ca_path)
    if client_cert:
        ctx.load_cert_chain(client_cert, client_key)
    return ctx


def request(backend, path, body, method="POST", ctx=None, host="127.0.0.1"):
    conn = http.client.HTTPSConnection(host, backend.port, timeout=10,
                                       context=ctx or tls_context(backend.ca_path))
    try:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


RANK_BODY = {"task_name": "job", "rank_info_list": [
    {"port": 10000, "rank": 0, "pid": 4242, "status": 1, "msg": ""}]}
GROUP_BODY = {"task_name": "job", "group_info_list": [
    {"operation": "comm_create", "comm": "0x1", "rank": "0", "global_rank": "0", "size": "2",
     "members": "0,1"}]}
DEADLOCK_BODY = [{"call": "MPI_Recv", "global_rank": "0", "comm": "0x1", "peer": "1", "tag": "7",
                  "waited": "12"}]


class DevBackendTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="devbe-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def backend(self, name="be", **kwargs):
        backend = DevBackend(os.path.join(self.tmp, name), **kwargs)
        backend.start()
        self.addCleanup(backend.stop)
        return backend

    def test_trusted_ca_posts_are_recorded_in_order_on_one_connection(self):
        backend = self.backend()
        conn = http.client.HTTPSConnection("127.0.0.1", backend.port, timeout=10,
                                           context=tls_context(backend.ca_path))
        self.addCleanup(conn.close)
        sent = [(RANK_INFO_URL, RANK_BODY), (GROUP_INFO_URL, GROUP_BODY),
                (DEADLOCK_INFO_URL, DEADLOCK_BODY), (GROUP_INFO_URL, {"task_name": "job",
                                                                      "group_info_list": ""})]
        # The agent keeps its connection: every post after the first must reuse it.
        first_sock = None
        for path, body in sent:
            conn.request("POST", path, body=json.dumps(body).encode(),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            first_sock = first_sock or conn.sock
            self.assertIs(conn.sock, first_sock)
        records = backend.wait_for(lambda r: len(r) == len(sent))
        self.assertEqual([(r["path"], r["body"]) for r in records], sent)
        for r in records:
            self.assertIsInstance(r["time"], float)
            self.assertEqual(r["status"], 200)
        # Member order of the body is kept as it was posted.
        with open(backend.record_path) as f:
            self.assertIn('"body":{"task_name":"job","rank_info_list"', f.readline())

    def test_server_certificate_names_localhost_and_ip(self):
        backend = self.backend()
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                self.assertEqual(request(backend, DEADLOCK_INFO_URL, [], host=host), 200)

    def test_other_paths_404_and_bad_bodies_400_are_not_recorded(self):
        backend = self.backend()
        cases = [
            ("GET", RANK_INFO_URL, b"", 404),
            ("POST", "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent", b"{}", 404),
            ("POST", "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/", b"{}", 404),
            ("POST", RANK_INFO_URL.rstrip("/"), b"{}", 404),
            ("POST", "/rank_info/", b"{}", 404),
            ("PUT", DEADLOCK_INFO_URL, b"[]", 404),
            ("POST", RANK_INFO_URL, b"", 400),
            ("POST", GROUP_INFO_URL, b"{\"task_name\": ", 400),
            ("POST", DEADLOCK_INFO_URL, b"[1,]", 400),
            ("POST", DEADLOCK_INFO_URL, b"[] []", 400),
            ("POST", RANK_INFO_URL, b"task_name=job", 400),
        ]
        for method, path, body, want in cases:
            with self.subTest(method=method, path=path, body=body):
                self.assertEqual(request(backend, path, body, method=method), want)
        self.assertEqual(request(backend, DEADLOCK_INFO_URL, []), 200)
        records = backend.wait_for(lambda r: len(r) >= 1)
        self.assertEqual([r["path"] for r in records], [DEADLOCK_INFO_URL])

    def test_fail_status_answers_that_code_and_still_records(self):
        backend = self.backend(fail_status=500)
        self.assertEqual(request(backend, RANK_INFO_URL, RANK_BODY), 500)
        self.assertEqual(request(backend, RANK_INFO_URL, RANK_BODY), 500)
        records = backend.wait_for(lambda r: len(r) == 2)
        self.assertEqual([r["status"] for r in records], [500, 500])

    def test_fail_count_fails_only_the_first_posts(self):
        backend = self.backend(fail_status=503, fail_count=2)
        codes = [request(backend, GROUP_INFO_URL, {"task_name": "job", "group_info_list": ""})
                 for _ in range(4)]
        self.assertEqual(codes, [503, 503, 200, 200])

    def test_foreign_ca_is_refused_by_the_client(self):
        backend = self.backend()
        other = self.backend(name="other")
        with self.assertRaises(ssl.SSLCertVerificationError):
            request(backend, RANK_INFO_URL, RANK_BODY, ctx=tls_context(other.ca_path))
        self.assertEqual(backend.records(), [])

    def test_mutual_tls(self):
        backend = self.backend(require_client_cert=True)
        foreign = self.backend(name="foreign")
        with_cert = tls_context(backend.ca_path, backend.client_cert, backend.client_key)
        self.assertEqual(request(backend, RANK_INFO_URL, RANK_BODY, ctx=with_cert), 200)
        refused = {
            "no client certificate": tls_context(backend.ca_path),
            "client certificate of a foreign CA": tls_context(
                backend.ca_path, foreign.client_cert, foreign.client_key),
        }
        for name, ctx in refused.items():
            with self.subTest(name):
                # Under TLS 1.3 the refusal arrives with the first read, not in the handshake.
                with self.assertRaises(OSError):
                    request(backend, RANK_INFO_URL, RANK_BODY, ctx=ctx)
        self.assertEqual(len(backend.records()), 1)

    def test_generated_files_keys_private_and_reused(self):
        first = self.backend(name="first")
        for name in ("ca.key", "server.key", "client.key"):
            mode = stat.S_IMODE(os.stat(os.path.join(first.cert_dir, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        with open(first.ca_path, "rb") as f:
            ca = f.read()
        second = self.backend(name="second", cert_dir=first.cert_dir)
        with open(second.ca_path, "rb") as f:
            self.assertEqual(f.read(), ca)
        self.assertEqual(request(second, RANK_INFO_URL, RANK_BODY), 200)

    def test_given_cert_and_key(self):
        made = self.backend(name="made")
        record = os.path.join(self.tmp, "given.jsonl")
        port_file = os.path.join(self.tmp, "given.port")
        proc = subprocess.Popen([dev_server_path(), "--port", "0", "--port-file", port_file,
                                 "--cert", os.path.join(made.cert_dir, "server.crt"),
                                 "--key", os.path.join(made.cert_dir, "server.key"),
                                 "--record", record], stdout=subprocess.PIPE)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        line = proc.stdout.readline().decode()
        with open(port_file) as f:
            port = int(f.read())
        self.assertEqual(line, "listening on https://127.0.0.1:%d\n" % port)
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                           context=tls_context(made.ca_path))
        conn.request("POST", DEADLOCK_INFO_URL, body=b"[]")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_stops_cleanly_on_sigint_and_sigterm_with_an_open_connection(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                backend = self.backend(name="stop%d" % sig)
                conn = http.client.HTTPSConnection("127.0.0.1", backend.port, timeout=10,
                                                   context=tls_context(backend.ca_path))
                conn.request("POST", RANK_INFO_URL, body=json.dumps(RANK_BODY).encode())
                self.assertEqual(conn.getresponse().read(), b"{}")
                # The idle keep-alive connection stays open while the server stops.
                backend.process.send_signal(sig)
                self.assertEqual(backend.process.wait(timeout=10), 0)
                conn.close()
                self.assertEqual(len(backend.records()), 1)

    def test_bad_command_lines_exit_2(self):
        cases = [
            [],
            ["--cert", "x.crt"],
            ["--generate-certs", self.tmp, "--cert", "a", "--key", "b"],
            ["--generate-certs", self.tmp, "--port", "65536"],
            ["--generate-certs", self.tmp, "--fail-status", "abc"],
            ["--generate-certs", self.tmp, "--bogus"],
            ["--generate-certs"],
        ]
        for args in cases:
            with self.subTest(args=args):
                # Only a guard against a hang: a loaded machine may take seconds to start it.
                proc = subprocess.run([dev_server_path()] + args, capture_output=True,
                                      timeout=120)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"usage: morvane_dev_server", proc.stderr)


# Four ranks of one task: three running, one whose launch failed with text that must be shown
# as text; traces of a world communicator and of a split whose two halves share one id; and a
# ring of receives, the deadlock of the "deadlock" example.
SAMPLE_TASK = "ring-job"
SAMPLE_RANKS = {"task_name": SAMPLE_TASK, "rank_info_list": [
    {"port": 10000 + 10 * r, "rank": r, "pid": 5000 + r, "status": 1, "msg": ""}
    for r in range(3)] + [
    {"port": "", "rank": 3, "pid": 5003, "status": 2, "msg": "error: <bind> failed & gave up"}]}
SAMPLE_GROUPS = {"task_name": SAMPLE_TASK, "group_info_list": [
    {"operation": "comm_create", "comm": "0x44000000", "rank": str(r), "global_rank": str(r),
     "size": "4", "members": "0,1,2,3"} for r in range(4)] + [
    {"operation": "comm_create", "comm": "0x84000002", "rank": str(r // 2),
     "global_rank": str(r), "size": "2", "members": "1,3" if r % 2 else "0,2"}
    for r in range(4)] + [
    {"operation": "comm_free", "comm": "0x84000002", "rank": "0", "global_rank": "0"},
    {"operation": "comm_free", "comm": "0x84000002", "rank": "1", "global_rank": "2"}]}
SAMPLE_DEADLOCKS = [
    {"call": "MPI_Recv", "global_rank": str(r), "comm": "0x44000000", "peer": str((r + 1) % 4),
     "tag": "0", "waited": "12"} for r in range(4)]
# What the deadlock example gives: ranks 0 and 1 receive from each other, 2 and 3 wait in a
# barrier of the world that 0 and 1 never reach.
PAIR_DEADLOCKS = [
    {"call": "MPI_Recv", "global_rank": str(r), "comm": "0x44000000", "peer": str(1 - r),
     "tag": "7", "waited": "10"} for r in range(2)] + [
    {"call": "MPI_Barrier", "global_rank": str(r), "comm": "0x44000000", "peer": "any",
     "waited": "10"} for r in range(2, 4)]
PAIR_SUMMARY = "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)"
PAIR_CYCLE = "rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0"


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as resp:
        return json.loads(resp.read())


class WithPageBackend(unittest.TestCase):
    """A test with a back end that also serves its live page over plain HTTP."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="devbe-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.backend = DevBackend(os.path.join(self.tmp, "be"), http_page=True)
        self.backend.start()
        self.addCleanup(self.backend.stop)

    def post(self, path, body):
        self.assertEqual(request(self.backend, path, body), 200)

    def post_job(self, deadlocks):
        """The sample job's ranks and communicators, and these deadlock records."""
        self.post(RANK_INFO_URL, SAMPLE_RANKS)
        self.post(GROUP_INFO_URL, SAMPLE_GROUPS)
        self.post(DEADLOCK_INFO_URL, deadlocks)


class LiveStateTest(WithPageBackend):
    """The JSON state behind the live page, as posts arrive."""

    def state(self):
        return self.backend.state()

    def post_sample(self):
        self.post(GROUP_INFO_URL, {"task_name": SAMPLE_TASK, "group_info_list": ""})
        self.post_job(SAMPLE_DEADLOCKS)

    def test_sample_run(self):
        self.assertEqual(self.state()["tasks"], [])
        self.post_sample()
        state = self.state()
        self.assertEqual(state["version"], 4)
        [task] = state["tasks"]
        self.assertEqual(task["name"], SAMPLE_TASK)
        self.assertEqual(task["probes"], 1)
        self.assertEqual([r["rank"] for r in task["ranks"]], [0, 1, 2, 3])
        self.assertEqual([r["attach"] for r in task["ranks"]],
                         ['lldb -o "gdb-remote 127.0.0.1:%d"' % p for p in (10000, 10010, 10020)]
                         + [None])
        self.assertEqual(task["ranks"][3]["msg"], "error: <bind> failed & gave up")
        comms = [(c["comm"], c["members"], c["created_by"], c["freed_by"], c["state"])
                 for c in task["communicators"]]
        self.assertEqual(comms, [
            ("0x44000000", ["0", "1", "2", "3"], ["0", "1", "2", "3"], [], "active"),
            ("0x84000002", ["0", "2"], ["0", "2"], ["0", "2"], "freed"),
            ("0x84000002", ["1", "3"], ["1", "3"], [], "active")])
        self.assertEqual(len(task["deadlocks"]), 4)
        self.assertEqual([(w["from"], w["to"]) for w in task["wait_records"]],
                         [("0", "1"), ("1", "2"), ("2", "3"), ("3", "0")])
        self.assertEqual(task["diagnosis"]["cycle_ranks"], ["0", "1", "2", "3"])
        self.assertEqual(task["diagnosis"]["summary"],
                         "Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)")

    def test_repeated_reports_and_rank_updates_merge(self):
        self.post_sample()
        self.post(DEADLOCK_INFO_URL, SAMPLE_DEADLOCKS[:1])
        self.post(RANK_INFO_URL, {"task_name": SAMPLE_TASK, "rank_info_list": [
            {"port": 10031, "rank": 3, "pid": 5003, "status": 1, "msg": ""}]})
        [task] = self.state()["tasks"]
        self.assertEqual(len(task["ranks"]), 4)
        self.assertEqual(task["ranks"][3]["attach"], 'lldb -o "gdb-remote 127.0.0.1:10031"')
        self.assertEqual(len(task["deadlocks"]), 5)
        self.assertEqual([w["count"] for w in task["wait_records"]], [2, 1, 1, 1])

    def test_deadlocks_go_to_the_task_that_knows_the_rank(self):
        for name, ranks in (("a", [0, 1]), ("b", [2, 3])):
            self.post(RANK_INFO_URL, {"task_name": name, "rank_info_list": [
                {"port": 10000 + r, "rank": r, "pid": 1, "status": 1, "msg": ""} for r in ranks]})
        # Rank 9 is nobody's: the task heard from last takes it.
        self.post(DEADLOCK_INFO_URL, [{"call": "MPI_Send", "global_rank": "9", "peer": "any"}])
        self.post(DEADLOCK_INFO_URL, [{"call": "MPI_Recv", "global_rank": "0", "peer": "1"}])
        tasks = {t["name"]: t for t in self.state()["tasks"]}
        self.assertEqual([w["from"] for w in tasks["a"]["wait_records"]], ["0"])
        self.assertEqual([w["from"] for w in tasks["b"]["wait_records"]], ["9"])

    def test_cycles_through_any_source_waits(self):
        cases = [
            ("any source waits on every member", "any", ["0", "1"]),
            ("an unknown peer closes no cycle", "unknown", []),
        ]
        for name, peer, cycle in cases:
            with self.subTest(name):
                task_name = "t-" + peer
                self.post(GROUP_INFO_URL, {"task_name": task_name, "group_info_list": [
                    {"operation": "comm_create", "comm": "c", "global_rank": str(r),
                     "members": "0,1"} for r in range(2)]})
                self.post(DEADLOCK_INFO_URL, [
                    {"call": "MPI_Recv", "global_rank": "0", "comm": "c", "peer": peer},
                    {"call": "MPI_Recv", "global_rank": "1", "comm": "c", "peer": "0"}])
                tasks = {t["name"]: t for t in self.state()["tasks"]}
                self.assertEqual(tasks[task_name]["diagnosis"]["cycle_ranks"], cycle)

    def test_the_ranks_in_a_barrier_are_not_part_of_the_cycle(self):
        self.post_job(PAIR_DEADLOCKS)
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        self.assertEqual(diagnosis["summary"], PAIR_SUMMARY)
        self.assertEqual(diagnosis["stuck"], ["0", "1"])
        self.assertEqual(diagnosis["cycles"], [
            {"ranks": ["0", "1"], "text": PAIR_CYCLE}])
        self.assertEqual(diagnosis["waiting_on_cycles"], ["2", "3"])
        self.assertEqual([(w["rank"], w["on"]) for w in diagnosis["waits"]],
                         [("0", ["1"]), ("1", ["0"]), ("2", ["0", "1"]), ("3", ["0", "1"])])
        # A rank that later waits elsewhere counts where it waits now.
        self.post(DEADLOCK_INFO_URL, [{"call": "MPI_Recv", "global_rank": "1",
                                       "comm": "0x44000000", "peer": "3", "waited": "10"}])
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        self.assertEqual(diagnosis["cycle_ranks"], ["0", "1", "3"])
        self.assertEqual(diagnosis["waiting_on_cycles"], ["2"])

    def post_world(self, task="job", np=4, status=1):
        self.post(RANK_INFO_URL, {"task_name": task, "rank_info_list": [
            {"port": 10000 + r, "rank": r, "pid": 1, "status": status, "msg": ""}
            for r in range(np)]})
        self.post(GROUP_INFO_URL, {"task_name": task, "group_info_list": [
            {"operation": "comm_create", "comm": "w", "rank": str(r), "global_rank": str(r),
             "size": str(np), "members": ",".join(str(m) for m in range(np))}
            for r in range(np)]})

    def end_ranks(self, ranks, task="job"):
        """The agents' reports of the ranks' ends: lldb-server and the program have ended."""
        self.post(RANK_INFO_URL, {"task_name": task, "rank_info_list": [
            {"port": "", "rank": r, "pid": 1, "status": 2,
             "msg": "lldb-server ended with exit status 0; the program was no longer running"}
            for r in ranks]})

    def test_a_stall_that_ended_is_history_and_no_hang(self):
        self.post_world()
        barrier = lambda r, **more: dict({"call": "MPI_Barrier", "global_rank": str(r),
                                          "comm": "w", "rank": str(r), "peer": "any",
                                          "waited": "3", "coll_seq": "1", "coll_fp": "ab"}, **more)
        self.post(DEADLOCK_INFO_URL, [barrier(r) for r in (0, 1, 3)])
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        self.assertEqual(diagnosis["cause"],
                         "ranks 0, 1, 3 wait on rank 2, which is not blocked in MPI")
        self.assertEqual(diagnosis["resolved"], [])
        # The waits end: no hang now, the stall as history.
        self.post(DEADLOCK_INFO_URL, [barrier(r, waited="13", ended="13") for r in (0, 1, 3)])
        [task] = self.state()["tasks"]
        diagnosis = task["diagnosis"]
        self.assertEqual((diagnosis["cause"], diagnosis["summary"], diagnosis["stuck"],
                          diagnosis["waits"]), ("", "", [], []))
        [stall] = diagnosis["resolved"]
        self.assertEqual((stall["ranks"], stall["waited_by"], stall["call"], stall["seconds"]),
                         (["2"], ["0", "1", "3"], "MPI_Barrier", 13))
        self.assertRegex(stall["text"], r"^rank 2 held ranks 0, 1, 3 for 13 s; resolved at "
                                        r"\d\d:\d\d:\d\d UTC$")
        self.assertEqual([(w["from"], w["waited"], w["ended"]) for w in task["wait_records"]],
                         [("0", "13", True), ("1", "13", True), ("3", "13", True)])
        self.assertFalse(any(r["waiting"] for r in task["ranks"]))
        # Another wait of rank 1 is the present again.
        self.post(DEADLOCK_INFO_URL, [{"call": "MPI_Recv", "global_rank": "1", "comm": "w",
                                       "rank": "1", "peer": "0", "tag": "1", "waited": "3"}])
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        self.assertEqual([w["rank"] for w in diagnosis["waits"]], ["1"])
        self.assertEqual(len(diagnosis["resolved"]), 1)

    def test_a_job_whose_ranks_all_ended_has_no_current_hang(self):
        self.post_world()
        self.post(DEADLOCK_INFO_URL, PAIR_DEADLOCKS)
        self.assertEqual(self.state()["tasks"][0]["diagnosis"]["stuck"], ["0", "1"])
        self.end_ranks(range(4))
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        self.assertEqual((diagnosis["cause"], diagnosis["summary"], diagnosis["stuck"],
                          diagnosis["cycles"], diagnosis["resolved"]), ("", "", [], [], []))
        self.assertEqual(diagnosis["ended"], ["0", "1", "2", "3"])

    def test_ranks_in_the_start_and_a_rank_left_in_its_end_are_the_cause(self):
        cases = [
            ("ranks in MPI_Init", [{"call": "MPI_Init", "global_rank": str(r), "comm": "unknown",
                                    "peer": "any", "waited": str(10 + r)} for r in range(3)],
             [], "ranks 0\u20132 have not finished MPI_Init after 12 s (the launcher's start-up "
                 "exchange)", ["0", "1", "2"]),
            ("a rank in MPI_Finalize while the others ended",
             [{"call": "MPI_Finalize", "global_rank": "3", "comm": "w", "rank": "3",
               "peer": "any", "waited": "10"}], [0, 1, 2],
             "rank 3 has not finished MPI_Finalize after 10 s, while ranks 0\u20132 have ended",
             ["3"]),
        ]
        for name, records, ended, cause, stuck in cases:
            with self.subTest(name):
                task = "t%d" % len(records)
                self.post_world(task)
                self.end_ranks(ended, task)
                self.post(DEADLOCK_INFO_URL, records)
                tasks = {t["name"]: t for t in self.state()["tasks"]}
                diagnosis = tasks[task]["diagnosis"]
                self.assertEqual(diagnosis["cause"], cause)
                self.assertEqual(diagnosis["stuck"], stuck)

    def test_a_cycle_of_the_synchronous_send_mode_says_why_it_is_latent(self):
        self.post_world()
        self.post(DEADLOCK_INFO_URL, [
            {"call": "MPI_Recv", "global_rank": "1", "comm": "w", "rank": "1", "peer": "0",
             "tag": "4", "waited": "10", "sync_sends": "1"}] + [
            {"call": "MPI_Bcast", "global_rank": str(r), "comm": "w", "rank": str(r),
             "peer": "0", "waited": "10", "sync_sends": "1", "coll_seq": "1", "coll_fp": "ab",
             "coll_bytes": "4"} for r in (0, 2, 3)])
        diagnosis = self.state()["tasks"][0]["diagnosis"]
        latent = ("a latent hang: the program relies on MPI_Bcast not synchronising its members, "
                  "which the MPI standard does not promise: rank 0 calls MPI_Bcast before its "
                  "send to rank 1; rank 1 calls MPI_Recv from rank 0 before MPI_Bcast")
        self.assertEqual(diagnosis["cause"], "rank 1 waits in MPI_Recv for rank 0, which waits "
                         "in MPI_Bcast for rank 1; " + latent)
        self.assertEqual(diagnosis["latent"], [latent])

    def test_odd_bodies_are_taken_without_harm(self):
        odd = [
            (RANK_INFO_URL, {"task_name": None, "rank_info_list": [
                {"port": None, "rank": None, "pid": 77, "status": 2,
                 "msg": "failed to get global rank"}, 5, "x"]}),
            (RANK_INFO_URL, {"rank_info_list": "nope"}),
            (RANK_INFO_URL, [1, 2]),
            (GROUP_INFO_URL, {"task_name": "t", "group_info_list": [{}, [], 3,
                                                                  {"operation": "barrier"}]}),
            (GROUP_INFO_URL, {"task_name": "t", "group_info_list": [
                {"operation": "comm_free", "comm": "z", "global_rank": "4"}]}),
            (DEADLOCK_INFO_URL, [{}, 7, {"global_rank": 3, "peer": None}]),
            (DEADLOCK_INFO_URL, {"call": "MPI_Wait"}),
            (DEADLOCK_INFO_URL, "text"),
        ]
        for path, body in odd:
            self.post(path, body)
        state = self.state()
        names = [t["name"] for t in state["tasks"]]
        self.assertEqual(names, ["", "t"])
        tasks = {t["name"]: t for t in state["tasks"]}
        self.assertEqual([r["pid"] for r in tasks[""]["ranks"]], [77])
        self.assertEqual(tasks["t"]["other_operations"], {"(none)": 3, "barrier": 1})
        self.assertEqual([c["state"] for c in tasks["t"]["communicators"]], ["freed"])

    def test_plain_http_serves_the_page_but_takes_no_posts(self):
        with urllib.request.urlopen(self.backend.page_url, timeout=10) as resp:
            self.assertIn(b"<script>", resp.read())
        req = urllib.request.Request(self.backend.page_url.rstrip("/") + RANK_INFO_URL,
                                     data=json.dumps(SAMPLE_RANKS).encode(), method="POST")
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(caught.exception.code, 404)
        self.assertEqual(self.state()["tasks"], [])

    def test_attach_host_follows_the_page_host_or_public_host(self):
        self.post(RANK_INFO_URL, SAMPLE_RANKS)
        url = "http://localhost:%d/api/state" % self.backend.http_port
        self.assertEqual(get_json(url)["tasks"][0]["ranks"][0]["attach"],
                         'lldb -o "gdb-remote localhost:10000"')
        public = DevBackend(os.path.join(self.tmp, "pub"), http_page=True,
                            public_host="node7.example")
        public.start()
        self.addCleanup(public.stop)
        self.assertEqual(request(public, RANK_INFO_URL, SAMPLE_RANKS), 200)
        self.assertEqual(public.state()["tasks"][0]["ranks"][0]["attach"],
                         'lldb -o "gdb-remote node7.example:10000"')


@unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (scripts/setup)")
class LivePageBrowserTest(WithPageBackend):
    """The live page in a real browser. The browser loads it over the plain HTTP listener,
    which serves only the page and the read-only API, so it needs no trust in the
    throw-away CA; the agent's posts still travel over TLS."""

    def chromium(self, *args):
        return chromium_page(self, self.backend.page_url, *args)

    def test_page_shows_ranks_communicators_and_deadlock(self):
        self.post_job(SAMPLE_DEADLOCKS)
        page = PageParser()
        page.feed(self.chromium("--dump-dom"))

        [section] = page.with_class("task", "section")
        self.assertEqual(section["attrs"]["data-task"], SAMPLE_TASK)
        self.assertIn("has-deadlock", section["attrs"]["class"])

        rows = page.with_class("rank-row", "tr")
        self.assertEqual([r["attrs"]["data-rank"] for r in rows], ["0", "1", "2", "3"])
        for row in rows:
            self.assertIn("in-cycle", row["attrs"]["class"].split())
        attach = [c["text"] for c in page.elements if c["tag"] == "code"
                  and c["text"].startswith("lldb ")]
        self.assertEqual(attach, ['lldb -o "gdb-remote 127.0.0.1:%d"' % p
                                  for p in (10000, 10010, 10020)])
        # Rank 3's message is shown as text, not taken as markup.
        self.assertIn("error: <bind> failed & gave up", rows[3]["text"])
        self.assertFalse([e for e in page.elements if e["tag"] == "bind"])

        self.assertEqual([r["attrs"]["data-comm"] for r in page.with_class("comm-row", "tr")],
                         ["0x44000000", "0x84000002", "0x84000002"])

        self.assertEqual(len(page.with_class("deadlock-panel")), 1)
        waits = [(r["attrs"]["data-from"], r["attrs"]["data-to"])
                 for r in page.with_class("deadlock", "tr")]
        self.assertEqual(waits, [("0", "1"), ("1", "2"), ("2", "3"), ("3", "0")])
        edges = [(e["attrs"]["data-from"], e["attrs"]["data-to"])
                 for e in page.with_class("wait-edge", "path")]
        self.assertEqual(edges, waits)
        nodes = [n["attrs"]["data-rank"] for n in page.with_class("node", "g")]
        self.assertEqual(nodes, ["0", "1", "2", "3"])

    def test_page_shows_the_back_ends_account_of_the_hang(self):
        # Newest first, as a local master's batch holds them.
        self.post_job(list(reversed(PAIR_DEADLOCKS)))
        page = PageParser()
        page.feed(self.chromium("--dump-dom"))
        rows = page.with_class("rank-row", "tr")
        in_cycle = [r["attrs"]["data-rank"] for r in rows
                    if "in-cycle" in r["attrs"]["class"].split()]
        self.assertEqual(in_cycle, ["0", "1"])
        # A rank with a deadlock record is running under lldb-server, but blocked: it says so.
        statuses = [c for c in page.elements if c["tag"] == "td"
                    and "st-1" in c["attrs"].get("class", "").split()]
        self.assertEqual([c["text"] for c in statuses],
                         ["running, blocked in MPI_Recv", "running, blocked in MPI_Recv",
                          "running, blocked in MPI_Barrier"])
        self.assertTrue(all("blocked" in c["attrs"]["class"].split() for c in statuses))
        self.assertTrue(all(c["attrs"]["title"].startswith("running: ") for c in statuses))
        [summary] = page.with_class("summary", "p")
        self.assertEqual(summary["text"], PAIR_SUMMARY)
        # The cycle is the cause: said once, in the cause line, and not again in the list.
        [cause] = page.with_class("cause-line", "p")
        self.assertEqual(cause["text"], PAIR_CYCLE)
        self.assertEqual(page.with_class("cycle", "li"), [])
        # The records in rank order, whatever order they arrived in.
        self.assertEqual([r["attrs"]["data-from"] for r in page.with_class("deadlock", "tr")],
                         ["0", "1", "2", "3"])
        waits = [w["text"] for w in page.with_class("wait", "li")]
        self.assertEqual(waits[0], "rank 0 waits on rank 1 in MPI_Recv")
        self.assertTrue(waits[2].startswith(
            "rank 2 waits in MPI_Barrier on comm 0x44000000 for ranks 0, 1, not in that call"),
            waits)
        edges = [(e["attrs"]["data-from"], e["attrs"]["data-to"])
                 for e in page.with_class("wait-edge", "path")]
        self.assertEqual(edges, [("0", "1"), ("1", "0"), ("2", "0"), ("2", "1"), ("3", "0"),
                                 ("3", "1")])

    def test_page_shows_a_stall_that_ended_as_resolved(self):
        self.post_job([dict(d, ended="14", waited="14") for d in PAIR_DEADLOCKS[2:]])
        page = PageParser()
        page.feed(self.chromium("--dump-dom"))
        [section] = page.with_class("task", "section")
        self.assertNotIn("has-deadlock", section["attrs"]["class"])
        self.assertEqual(page.with_class("cause-line", "p"), [])
        [no_hang] = page.with_class("no-hang", "p")
        self.assertTrue(no_hang["text"].startswith("No current hang"), no_hang["text"])
        [resolved] = page.with_class("resolved", "li")
        self.assertRegex(resolved["text"], r"^ranks 0, 1 held ranks 2, 3 for 14 s; resolved at ")
        rows = page.with_class("deadlock", "tr")
        self.assertTrue(all("ended" in r["attrs"]["class"].split() for r in rows), rows)
        self.assertEqual(page.with_class("wait-edge", "path"), [])

    def test_screenshot(self):
        self.post_job(PAIR_DEADLOCKS)
        shot = os.path.join(self.tmp, "live-page.png")
        self.chromium("--screenshot=" + shot)
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # LIVE_PAGE_SCREENSHOT=docs/live-page.png refreshes the picture in the docs.
        keep = os.environ.get("LIVE_PAGE_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, keep)


if __name__ == "__main__":
    unittest.main()
