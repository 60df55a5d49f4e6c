"""The installed agent end to end: a real lldb-server that the real lldb client attaches to,
signals, the access check, and one rank under the real MPI launchers."""

import os
import signal
import socket
import subprocess
import time
import unittest

from agent_harness import (AgentTestCase, agent_args, alive, children_of, fixture,
                           launcher_command, lldb_servers_of, make_root, rank_entries, read,
                           wait_until)
from dev_backend import GROUP_INFO_URL, DevBackend


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealDebuggerTest(AgentTestCase):
    def test_lldb_attaches_through_the_reported_port_and_runs_the_workload_to_its_end(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        run = self.start(agent_args(root, backend.port, fixture("workload"), "exit", "7"),
                         OMPI_COMM_WORLD_RANK=0, OMPI_COMM_WORLD_LOCAL_RANK=0)
        entry = self.wait_rank(0)
        self.assertEqual(entry["status"], 1)
        self.assertEqual(entry["msg"], "")
        self.assertEqual(entry["pid"], run.pid)
        self.assertTrue(10000 <= entry["port"] < 10040)
        # The access probe came first, with the empty text as its list.
        first = backend.records()[0]
        self.assertEqual(first["path"], GROUP_INFO_URL)
        self.assertEqual(first["body"], {"task_name": "job", "group_info_list": ""})

        lldb = subprocess.run(
            ["lldb", "--batch", "-o", "gdb-remote 127.0.0.1:%d" % entry["port"],
             "-o", "continue"],
            capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertIn("exited with status = 7", lldb.stdout + lldb.stderr)

        # lldb-server has ended: the agent stops and waits out its exit delay.
        log_path = os.path.join(root, "rank0", "agent.log")
        wait_until(lambda: not [c for c in children_of(run.pid) if alive(c)], 30,
                   what="lldb-server to end")
        self.assertTrue(run.running())
        log = read(log_path)
        self.assertRegex(
            log, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] \[INFO\] \[processID:%d\] "
                 r"\[MainThread\] \[agent:launch_workload:\d+\] Success to launch lldbserver, "
                 r"cmd: %s g 0\.0\.0\.0:%d -- %s exit 7\." % (
                     run.pid, os.path.join(root, "lldb-server"), entry["port"],
                     fixture("workload")))
        self.assertEqual(os.stat(os.path.join(root, "rank0")).st_mode & 0o777, 0o700)

        # The back end learns that the rank no longer runs, and why, in the form of a failure.
        ended = "lldb-server ended with exit status 0; the program was no longer running"
        records = backend.wait_for(lambda rs: len(rank_entries(rs)) == 2, timeout=20)
        self.assertEqual(rank_entries(records)[1],
                         {"port": "", "rank": 0, "pid": run.pid, "status": 2, "msg": ended})
        self.assertRegex(read(log_path), r"\] \[WARNING\] \[processID:%d\] \[MainThread\] "
                                         r"\[agent:report_rank_end:\d+\] %s\n" % (run.pid, ended))

    def test_a_killed_lldb_server_is_reported_with_the_end_of_its_program(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        run = self.start(agent_args(root, backend.port, fixture("workload"), "sleep", "600"),
                         OMPI_COMM_WORLD_RANK=0)
        self.assertEqual(self.wait_rank(0)["status"], 1)
        servers = lldb_servers_of(run.pid)
        self.assertEqual(len(servers), 1)
        programs = [c for c in children_of(servers[0]) if alive(c)]
        self.assertEqual(len(programs), 1)
        os.kill(servers[0], signal.SIGKILL)
        records = backend.wait_for(lambda rs: len(rank_entries(rs)) == 2, timeout=20)
        # lldb-server's death lets its program go on undebugged: the agent ends it.
        self.assertEqual(rank_entries(records)[1]["msg"],
                         "lldb-server ended with signal 9 (SIGKILL); the program (pid %d) was "
                         "still running and has been killed" % programs[0])
        self.assertEqual(rank_entries(records)[1]["status"], 2)
        self.assertFalse(alive(programs[0]))
        self.assertTrue(run.running())


class ProgramTest(AgentTestCase):
    def test_a_program_that_does_not_exist_is_named_with_the_reason(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        program = os.path.join(self.tmp, "no-such-program")
        run = self.start(agent_args(root, backend.port, program, "arg"),
                         OMPI_COMM_WORLD_RANK=0)
        problem = "the program '%s' could not be started: No such file or directory" % program
        # On the terminal, where the user who started the job looks.
        run.wait_stderr(problem, timeout=60)
        self.assertEqual(run.stderr(), "agent: rank 0: %s\n" % problem)
        # lldb-server's own words first, then the reason, in the rank's report and the log.
        entry = self.wait_rank(0, timeout=30)
        self.assertEqual(entry["status"], 2)
        self.assertIn(program, entry["msg"].split("\n")[0])
        self.assertTrue(entry["msg"].endswith("\n" + problem), entry["msg"])
        self.assertIn("] " + problem + "\n", read(os.path.join(root, "rank0", "agent.log")))
        self.assertTrue(run.running())


    def test_a_work_directory_that_cannot_be_made_is_reported_to_the_back_end(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        with open(os.path.join(root, "rank0"), "w") as f:
            f.write("not a directory\n")
        run = self.start(agent_args(root, backend.port, "/bin/true"), OMPI_COMM_WORLD_RANK=0)
        reason = ("Cannot create the work directory %s: a file stands at that path; remove it"
                  % os.path.join(root, "rank0"))
        entry = self.wait_rank(0, timeout=30)
        self.assertEqual((entry["status"], entry["port"], entry["msg"]), (2, "", reason))
        self.assertEqual(run.stderr(), reason + "\n")
        self.assertTrue(run.running())


class SignalTest(AgentTestCase):
    def test_sigterm_kills_lldb_server_and_the_agent_lives_on(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        run = self.start(agent_args(root, backend.port, fixture("workload"), "sleep", "600"),
                         OMPI_COMM_WORLD_RANK=0)
        self.wait_rank(0)
        servers = lldb_servers_of(run.pid)
        self.assertEqual(len(servers), 1)
        os.kill(run.pid, signal.SIGTERM)
        wait_until(lambda: not alive(servers[0]), 20, what="lldb-server to be killed")
        log_path = os.path.join(root, "rank0", "agent.log")
        wait_until(lambda: "Recieved signal[15]" in read(log_path), 10, what="the warning")
        self.assertRegex(read(log_path),
                         r"\] \[WARNING\] \[processID:\d+\] \[MainThread\] \[agent:quit:\d+\] "
                         r"Recieved signal\[15\]\n")
        # A second signal after lldb-server has been collected: only the warning.
        os.kill(run.pid, signal.SIGINT)
        wait_until(lambda: "Recieved signal[2]" in read(log_path), 10, what="second warning")
        time.sleep(1)
        self.assertTrue(run.running())
        self.assertEqual(run.stderr(), "")

    def test_sigterm_before_start_up_ends_the_process_at_once(self):
        root = make_root(self.tmp)
        run = self.start(agent_args(root, 443, "/bin/true", extra=("-t", "5")))
        run.wait_stderr("Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n")
        os.kill(run.pid, signal.SIGTERM)
        self.assertEqual(run.wait_exit(10), -signal.SIGTERM)


class AccessCheckTest(AgentTestCase):
    def test_an_unreachable_back_end_fails_start_up_and_leaves_the_old_work_directory(self):
        root = make_root(self.tmp)
        old = os.path.join(root, "rank0")
        os.makedirs(old)
        with open(os.path.join(old, "agent.log"), "w") as f:
            f.write("earlier run\n")
        port = free_port()
        run = self.start(agent_args(root, port, "/bin/true"), OMPI_COMM_WORLD_RANK=0)
        run.wait_stderr(" attempts)\n", timeout=30)
        # The two fixed lines, then where the agent looked and what happened.
        self.assertRegex(run.stderr(),
                         r"\A-{74}\nFailed to access the morvane server\.\n"
                         r"The morvane server at address 127\.0\.0\.1, port %d \(-a, -p\): "
                         r"connection refused: .*port %d.* \(3 attempts\)\n\Z" % (port, port))
        self.assertEqual(read(os.path.join(old, "agent.log")), "earlier run\n")
        self.assertTrue(run.running())

    def test_a_back_end_that_the_agent_does_not_trust_is_named_with_the_reason(self):
        # The back end's CA is not copied into vantrel/: the system's store does not know it.
        backend = self.start_backend()
        root = make_root(self.tmp)
        run = self.start(agent_args(root, backend.port, "/bin/true"), OMPI_COMM_WORLD_RANK=0)
        run.wait_stderr(" attempts)\n", timeout=30)
        lines = run.stderr().splitlines()
        self.assertEqual(lines[:2], ["-" * 74, "Failed to access the morvane server."])
        self.assertRegex(lines[2], r"^The morvane server at address 127\.0\.0\.1, port %d "
                                   r"\(-a, -p\): TLS verification failed: SSL certificate "
                                   r"problem: .*\(trusted: the system's trust store\) "
                                   r"\(3 attempts\)$" % backend.port)

    def test_a_back_end_that_cuts_its_answer_short_fails_start_up(self):
        # "HTTP/1.1 200 OK\r\nContent-Len", then a clean TLS close: that is no answer.
        self.backend = DevBackend(os.path.join(self.tmp, "be"), cut_answer=28).start()
        root = make_root(self.tmp)
        self.backend.copy_ca_into(root)
        run = self.start(agent_args(root, self.backend.port, "/bin/true"), OMPI_COMM_WORLD_RANK=0)
        run.wait_stderr(" attempts)\n", timeout=30)
        self.assertEqual(run.stderr(), "-" * 74 + "\nFailed to access the morvane server.\n"
                         "The morvane server at address 127.0.0.1, port %d (-a, -p): the answer "
                         "ended inside its status line or headers (3 attempts)\n"
                         % self.backend.port)
        # Every probe reached the back end; none of them counted.
        self.assertEqual([r["path"] for r in self.backend.records()], [GROUP_INFO_URL] * 3)
        self.assertFalse(os.path.exists(os.path.join(root, "rank0", "server.sock")))
        self.assertTrue(run.running())

    def test_without_a_global_rank_the_failure_is_reported_and_no_directory_is_made(self):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        self.start(agent_args(root, backend.port, "/bin/true"))
        records = backend.wait_for(lambda rs: rank_entries(rs), timeout=30)
        self.assertEqual(rank_entries(records), [
            {"port": None, "rank": None, "pid": self.runs[0].pid, "status": 2,
             "msg": "failed to get global rank"}])
        self.assertEqual(sorted(os.listdir(root)),
                         sorted(["bin", "lldb-server", "vantrel"] +
                                (["libostrel.so"] if os.path.exists(
                                    os.path.join(root, "libostrel.so")) else [])))


class LauncherTest(AgentTestCase):
    def run_one_rank(self, launcher):
        backend = self.start_backend()
        root = make_root(self.tmp)
        backend.copy_ca_into(root)
        command = launcher_command(launcher, 1) + agent_args(
            root, backend.port, fixture("workload"), "sleep", "600")
        self.start(command)
        entry = self.wait_rank(0, timeout=60)
        self.assertEqual(entry["status"], 1)
        self.assertTrue(10000 <= entry["port"] < 10040)

    def test_open_mpi_mpirun(self):
        self.run_one_rank("openmpi")

    def test_mpich_hydra_mpiexec(self):
        self.run_one_rank("hydra")


if __name__ == "__main__":
    unittest.main()
