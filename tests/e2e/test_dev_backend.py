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

from dev_backend import (DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL, DevBackend,
                         dev_server_path)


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
                proc = subprocess.run([dev_server_path()] + args, capture_output=True,
                                      timeout=10)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"usage: morvane_dev_server", proc.stderr)


if __name__ == "__main__":
    unittest.main()
