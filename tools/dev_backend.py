"""The one driver of the development back end (tools/morvane_dev_server), for the tests and the
demo, usable as a context manager:

    with DevBackend(workdir, http_page=True) as backend:
        ...  # post to backend.url + path, trusting backend.ca_path
        backend.wait_for(lambda records: len(records) >= 1, timeout=10)
        backend.state()  # what /api/state says: ranks, communicators, the analysis of a hang

The binary comes from the environment variable DEV_SERVER (or the dev_server argument).
Certificates are generated into <workdir>/certs (or the given cert_dir, reused when it already
holds a CA).
"""

import json
import os
import shutil
import signal
import subprocess
import time
import urllib.request

AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent"
RANK_INFO_URL = AGENT_ROOT_URL + "/rank_info/"
GROUP_INFO_URL = AGENT_ROOT_URL + "/group_info/"
DEADLOCK_INFO_URL = AGENT_ROOT_URL + "/deadlock/"
# The calls of a record of the MPI's start (no communicator yet): under a debugger the ranks are
# continued one by one, and those continued first wait in the start for the others.
START_CALLS = ("MPI_Init", "MPI_Init_thread")

START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "WARNING: ThreadSanitizer")


class DevBackendError(RuntimeError):
    pass


def dev_server_path():
    path = os.environ.get("DEV_SERVER")
    if not path:
        raise DevBackendError("DEV_SERVER is not set (run the tests through ctest)")
    return path


def copy_ca_into(root_dir, cert_dir):
    """Installs the back end's CA as the agent's only trust anchor: <root>/vantrel/ca.crt."""
    vantrel = os.path.join(root_dir, "vantrel")
    os.makedirs(vantrel, exist_ok=True)
    target = os.path.join(vantrel, "ca.crt")
    shutil.copyfile(os.path.join(cert_dir, "ca.crt"), target)
    return target


def copy_client_cert_into(root_dir, cert_dir):
    """Installs the client certificate and key the back end's CA signed, for mutual TLS."""
    vantrel = os.path.join(root_dir, "vantrel")
    os.makedirs(vantrel, exist_ok=True)
    for name in ("client.crt", "client.key"):
        shutil.copyfile(os.path.join(cert_dir, name), os.path.join(vantrel, name))
    os.chmod(os.path.join(vantrel, "client.key"), 0o600)


class DevBackend:
    def __init__(self, workdir, require_client_cert=False, fail_status=None, cert_dir=None,
                 fail_count=None, http_page=False, public_host=None, verbose=False,
                 dev_server=None, host="127.0.0.1", prefix=(), cut_answer=None,
                 max_body=None):
        # prefix: a command that runs the server elsewhere (on a cluster node) and execs it, so
        # that the process started here is the server itself; the page is then read there too.
        self.workdir = workdir
        self.dev_server = dev_server
        self.host = host
        self.prefix = list(prefix)
        self.cert_dir = cert_dir or os.path.join(workdir, "certs")
        self.ca_path = os.path.join(self.cert_dir, "ca.crt")
        self.client_cert = os.path.join(self.cert_dir, "client.crt")
        self.client_key = os.path.join(self.cert_dir, "client.key")
        self.record_path = os.path.join(workdir, "backend-records.jsonl")
        self.port_file = os.path.join(workdir, "backend.port")
        self.http_port_file = os.path.join(workdir, "backend.http-port")
        self.stdout_path = os.path.join(workdir, "backend.out")
        self.require_client_cert = require_client_cert
        self.fail_status = fail_status
        self.fail_count = fail_count
        self.http_page = http_page
        self.public_host = public_host
        self.verbose = verbose
        # Answers broken off after this many bytes of "HTTP/1.1 200 OK\r\n...", then a TLS close.
        self.cut_answer = cut_answer
        # Bodies over this many bytes are answered 413 (recorded without the body).
        self.max_body = max_body
        self.process = None
        self.port = None
        self.http_port = None
        self.url = None
        self.page_url = None

    def command(self):
        cmd = self.prefix + [self.dev_server or dev_server_path(), "--host", self.host,
                             "--port", "0",
               "--port-file", self.port_file, "--generate-certs", self.cert_dir,
               "--record", self.record_path]
        if self.require_client_cert:
            cmd += ["--client-ca", self.ca_path]
        if self.fail_status is not None:
            cmd += ["--fail-status", str(self.fail_status)]
            if self.fail_count is not None:
                cmd += ["--fail-count", str(self.fail_count)]
        if self.http_page:
            cmd += ["--http-port", "0", "--http-port-file", self.http_port_file]
        if self.public_host:
            cmd += ["--public-host", self.public_host]
        if self.verbose:
            cmd.append("--verbose")
        if self.cut_answer is not None:
            cmd += ["--cut-answer", str(self.cut_answer)]
        if self.max_body is not None:
            cmd += ["--max-body", str(self.max_body)]
        return cmd

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        # The server appends to its record file: start from an empty one so that records()
        # shows this run only.
        for path in (self.port_file, self.http_port_file, self.record_path):
            if os.path.exists(path):
                os.unlink(path)
        # --client-ca names the CA file, which --generate-certs makes before it is read.
        self._stdout = open(self.stdout_path, "wb")
        self.process = subprocess.Popen(self.command(), stdout=self._stdout,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.port = self._read_port(self.port_file)
        url_host = "[%s]" % self.host if ":" in self.host else self.host
        self.url = "https://%s:%d" % (url_host, self.port)
        if self.http_page:
            self.http_port = self._read_port(self.http_port_file)
            self.page_url = "http://%s:%d/" % (url_host, self.http_port)
        return self

    def _read_port(self, path):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise DevBackendError("dev server exited with %s: %s"
                                      % (self.process.returncode, self.output()))
            try:
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.stop()
        raise DevBackendError("dev server did not write %s in time: %s" % (path, self.output()))

    def output(self):
        try:
            with open(self.stdout_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, check=True):
        """Stops the server; gives its exit status (0 after a clean stop). With check, a
        sanitizer report in its output (sanitizer builds) raises DevBackendError."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._stdout.close()
        code = self.process.returncode
        self.process = None
        output = self.output()
        if check and any(marker in output for marker in SANITIZER_MARKERS):
            raise DevBackendError("dev server reported a fault:\n" + output[-6000:])
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        # Don't hide the test's own failure behind a report of the server's.
        self.stop(check=exc_type is None)
        return False

    def records(self):
        """Every request recorded so far: dicts with time, path, body and status."""
        try:
            with open(self.record_path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines if line.strip()]

    def records_for(self, path):
        return [r for r in self.records() if r["path"] == path]

    def wait_for(self, predicate, timeout=10.0, interval=0.05, describe=None):
        """Polls the records until predicate(records) is true; gives the records, or raises
        AssertionError with what arrived when the deadline passes. describe(records), when
        given, says first what is missing: the records' dump is cut to its first 4000 bytes."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.records()
            if predicate(records):
                return records
            if time.monotonic() >= deadline:
                missing = ("%s\n" % describe(records)) if describe else ""
                raise AssertionError("back end records did not match within %.1fs: %s%s"
                                     % (timeout, missing, json.dumps(records)[:4000]))
            time.sleep(interval)

    def state(self):
        """The /api/state answer, read over the plain HTTP listener (http_page=True)."""
        url = self.page_url + "api/state"
        if self.prefix:
            # Only the cluster's nodes reach the server: read it from where it runs.
            result = subprocess.run(self.prefix + [
                "python3", "-c", "import sys, urllib.request; sys.stdout.write("
                "urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())", url],
                capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                raise DevBackendError("cannot read %s: %s" % (url, result.stderr.strip()))
            return json.loads(result.stdout)
        with urllib.request.urlopen(url, timeout=10) as resp:
            return json.loads(resp.read())

    def task_state(self, name):
        """The state of the task with this name, or None before anything of it arrived."""
        return next((t for t in self.state()["tasks"] if t["name"] == name), None)

    def copy_ca_into(self, root_dir):
        return copy_ca_into(root_dir, self.cert_dir)

    def copy_client_cert_into(self, root_dir):
        copy_client_cert_into(root_dir, self.cert_dir)
