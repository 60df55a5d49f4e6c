"""Runs the installed agent for end-to-end tests.

Each test gets a root directory of its own, laid out like the installed tree:
<root>/bin/agent (a copy, so that the agent resolves <root> as its root directory),
<root>/lldb-server, <root>/libostrel.so and <root>/vantrel/. What the tests share with the demo
(launcher commands, lldb clients, ending what a job left running) is in tools/job_control.py.
AgentTestCase is the test case of an agent's tests: a directory of its own, the back end, the
agents it starts, all ended with the test. mpi_jobs.py builds MPI jobs with lldb on it.
"""

import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from dev_backend import RANK_INFO_URL, DevBackend

# The tests take the shared helpers from here as well.
from job_control import (clean_env, kill_all, kill_group, launcher_command,  # noqa: F401
                         read, wait_until, workload_env)

# The agent's exit delay, which the tests never wait out.
EXIT_DELAY = 300


def stage():
    path = os.environ.get("AGENT_STAGE")
    if not path or not os.path.exists(os.path.join(path, "bin", "agent")):
        raise RuntimeError("AGENT_STAGE does not hold an installed agent (run through ctest)")
    return path


def mpich_tree(targets):
    """The preload library and the given examples built against MPICH (the agent itself has no
    MPI in it): a tree of those targets only, beside the test's build tree, reused by later runs.
    Returns the library's path and the examples' directory."""
    build = os.path.join(os.environ.get("AGENT_BUILD", tempfile.gettempdir()), "mpich-preload")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ)
    if shutil.which("ccache"):
        env.setdefault("CMAKE_C_COMPILER_LAUNCHER", "ccache")
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    os.makedirs(build, exist_ok=True)
    # Tests that run side by side build their examples in this one tree, one after the other.
    with open(os.path.join(build, "tree.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for cmd in (["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DOSTREL_WITH_MPICH=ON"],
                    ["cmake", "--build", build, "--target", "ostrel"] + list(targets)):
            result = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=900,
                                    stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), result.stdout[-4000:] +
                                                       result.stderr[-4000:]))
    return os.path.join(build, "preload", "libostrel.so"), os.path.join(build, "examples")


def fixture(name):
    return os.path.join(os.environ["FIXTURE_BIN"], name)


def short_tempdir(prefix="ag"):
    # Unix socket paths must stay below 108 bytes: keep roots short.
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")


def make_root(parent, lldb_server=None, library=True):
    """A root directory with the installed files; lldb_server replaces the real one. Without the
    library, the preload library is left out (the loader then only warns that it is missing)."""
    root = os.path.join(parent, "r")
    os.makedirs(os.path.join(root, "bin"))
    os.makedirs(os.path.join(root, "vantrel"))
    shutil.copy2(os.path.join(stage(), "bin", "agent"), os.path.join(root, "bin", "agent"))
    server = lldb_server or os.path.realpath(os.path.join(stage(), "lldb-server"))
    os.symlink(server, os.path.join(root, "lldb-server"))
    installed = os.path.join(stage(), "libostrel.so")
    if library and os.path.exists(installed):
        os.symlink(installed, os.path.join(root, "libostrel.so"))
    return root


def children_of(pid):
    """Direct children of a process, from /proc."""
    result = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            text = read("/proc/%d/task/%s/children" % (pid, task))
            result += [int(p) for p in text.split()]
    except OSError:
        pass
    return result


def descendants_of(pid):
    """Every process below a process, from /proc."""
    found, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            if child not in found:
                found.append(child)
                todo.append(child)
    return found


def alive(pid):
    status = read("/proc/%d/status" % pid)
    return bool(status) and "\nState:\tZ" not in status


class AgentRun:
    """One process (an agent, or a launcher of agents) with its output in files."""

    def __init__(self, workdir, command, env):
        self.out_path = os.path.join(workdir, "agent.%d.out" % id(self))
        self.err_path = os.path.join(workdir, "agent.%d.err" % id(self))
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.process = subprocess.Popen(command, env=env, stdout=self._out, stderr=self._err,
                                        stdin=subprocess.DEVNULL, start_new_session=True)

    @property
    def pid(self):
        return self.process.pid

    def stdout(self):
        return read(self.out_path)

    def stderr(self):
        return read(self.err_path)

    def wait_stderr(self, text, timeout=20):
        return wait_until(lambda: text in self.stderr(), timeout, what="%r on stderr" % text)

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, timeout):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        # Taken first: once the launcher is gone its ranks belong to init, and a program that
        # lldb-server had started (an MPICH rank busy-polling, say) would run on, unnamed.
        below = descendants_of(self.pid)
        kill_group(self.process, timeout=None)
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self._out.close()
        self._err.close()


def agent_args(root, backend_port, *workload, task="job", extra=()):
    return [os.path.join(root, "bin", "agent"), "-a", "127.0.0.1", "-p", str(backend_port),
            "-n", task, *extra, *workload]


def rank_entries(records):
    # A body refused for its size (--max-body) is recorded without it.
    return [entry for r in records if r["path"] == RANK_INFO_URL and "body" in r
            for entry in r["body"]["rank_info_list"]]


def lldb_servers_of(pid):
    """The agent's running lldb-servers; its other child is the keeper, which ends the program
    under lldb-server should the agent be killed."""
    return [c for c in children_of(pid) if alive(c)
            and read("/proc/%d/cmdline" % c).split("\0")[0].endswith("lldb-server")]


def connect(path, timeout=30):
    """A client of the Unix socket at path, once it takes one (the local master's socket appears
    after the agent's start)."""
    def attempt():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            return None
    return wait_until(attempt, timeout, what="the local master's socket %s" % path)


class AgentTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = short_tempdir()
        self.runs = []
        self.backend = None

    def tearDown(self):
        for run in self.runs:
            run.kill()
        kill_all(naming=self.tmp, rounds=3)
        if self.backend:
            self.backend.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_backend(self):
        # With its page: /api/state tells what the back end makes of the job.
        self.backend = DevBackend(os.path.join(self.tmp, "be"), http_page=True).start()
        return self.backend

    def diagnosis(self, summary, task="job", timeout=20):
        """The back end's account of the hang once its summary reads `summary` (the records of
        all stuck ranks arrive within a few report cycles); fails with what it says instead."""
        last = {}

        def matches():
            state = self.backend.task_state(task)
            last.update(state["diagnosis"] if state else {})
            return last.get("summary") == summary

        try:
            wait_until(matches, timeout, interval=0.5, what="the diagnosis")
        except AssertionError:
            self.fail("/api/state says, not %r:\n%s" % (summary, json.dumps(last, indent=1)))
        return last

    def start(self, command, **env):
        run = AgentRun(self.tmp, command, clean_env(**env))
        self.runs.append(run)
        return run

    def wait_rank(self, rank, timeout=30):
        def found(records):
            return [e for e in rank_entries(records) if e["rank"] == rank]
        records = self.backend.wait_for(found, timeout=timeout)
        return found(records)[0]
