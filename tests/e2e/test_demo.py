"""scripts/demo on the staged tree (without its build step): a real mpirun of four agents,
real lldb-servers continued by the real lldb client, the preload library in the examples and
the development back end. Checks what the demo prints and that it leaves nothing behind,
after a normal end and after Ctrl-C."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import unittest

from agent_harness import make_root, read, short_tempdir, stage, wait_until
from job_control import kill_all, processes
from mpi_jobs import latent_exchange

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The deadlock example's cause: ranks 0 and 1 each receive from the other first.
CYCLE = "rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0"
DEMO = os.path.join(REPO, "scripts", "demo")
RUN_TIMEOUT = 240


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = short_tempdir("dm")
        # A root of our own below /tmp: the node's socket path stays short, and whatever the
        # demo fails to stop is found by its command line.
        self.root = make_root(self.tmp)
        os.symlink(os.path.join(stage(), "examples"), os.path.join(self.root, "examples"))
        self.out_path = os.path.join(self.tmp, "demo.out")
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        # Whatever the demo failed to stop (the assertions have said so already).
        kill_all(naming=self.tmp, rounds=3)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *options, user=None):
        command = [DEMO, "--skip-build", "--prefix", self.root,
                   "--dev-server", os.environ["DEV_SERVER"], *options]
        extra = {}
        if user is not None:
            for parent, dirs, files in os.walk(self.tmp):
                for name in dirs + files:
                    os.lchown(os.path.join(parent, name), user.pw_uid, user.pw_gid)
            os.chown(self.tmp, user.pw_uid, user.pw_gid)
            env = dict(os.environ, HOME=self.tmp, USER=user.pw_name, LOGNAME=user.pw_name)
            extra = dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[], env=env)
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, **extra)

    def output(self):
        return read(self.out_path)

    def finish(self):
        try:
            status = self.process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("the demo did not end within %d s:\n%s" % (RUN_TIMEOUT, self.output()))
        return status, self.output()

    def report_lines(self, out):
        """The report's lines without the blank ones: every line but the progress lines, which
        come before it (and the clean-up's after it)."""
        return [line for line in out.splitlines() if line and not line.startswith("demo: ")]

    def assert_nothing_left(self, out):
        self.assertEqual(processes(naming=self.root), [], out)
        # The demo runs its lldb clients in its run directory.
        self.assertEqual(processes(inside=self.root), [], out)

    def test_deadlock_names_both_stuck_ranks_and_their_waits(self):
        self.start()
        status, out = self.finish()
        self.assertEqual(status, 0, out)
        # The cause and the stuck ranks first, then the evidence.
        first = self.report_lines(out)[:3]
        self.assertEqual(first[0], "Cause: " + CYCLE, out)
        self.assertRegex(first[1], r"^Stuck ranks: 0, 1  \(")
        self.assertTrue(first[2].startswith("Ranks (one agent per rank"), out)
        rows = re.findall(r"^  (\d+) +(\d+) +(\d+) +1 \(running\)", out, re.M)
        self.assertEqual([r[0] for r in rows], ["0", "1", "2", "3"], out)
        for rank, port, _ in rows:
            self.assertIn('rank %-3s lldb -o "gdb-remote 127.0.0.1:%s"' % (rank, port), out)
        self.assertRegex(out, r"comm \S+  size 4  members 0,1,2,3")
        self.assertIn("rank 0 waits on rank 1", out)
        self.assertIn("rank 1 waits on rank 0", out)
        self.assertRegex(out, r"rank 2 waits in MPI_Barrier on comm \S+ for ranks 0, 1, not in "
                              r"that call")
        self.assertIn("rank 0 waits in MPI_Recv for rank 1, which waits in MPI_Recv for rank 0", out)
        self.assertRegex(out, r"\nStuck ranks: 0, 1  \(")
        self.assertRegex(out, r"Live page: http://127\.0\.0\.1:\d+/")
        self.assert_nothing_left(out)

    @unittest.skipUnless(os.geteuid() == 0, "runs as root to start the demo as another user")
    def test_an_ordinary_user_runs_the_demo(self):
        self.start(user=pwd.getpwnam("nobody"))
        status, out = self.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("--oversubscribe /", out)
        self.assertNotIn("--allow-run-as-root", out)
        self.assertRegex(out, r"\nStuck ranks: 0, 1  \(")
        self.assert_nothing_left(out)

    def test_every_installed_example_can_be_chosen(self):
        help_text = subprocess.run([DEMO, "--help"], capture_output=True, text=True,
                                   check=True).stdout
        # argparse wraps the list over lines.
        offered = re.search(r"one of the installed examples: (.*?) \(default",
                            " ".join(help_text.split()))
        self.assertIsNotNone(offered, help_text)
        self.assertEqual(offered.group(1).split(", "),
                         sorted(os.listdir(os.path.join(stage(), "examples"))))

    def test_ring_runs_to_its_end_without_deadlock_records(self):
        self.start("--example", "ring")
        status, out = self.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("Deadlock records: none", out)
        # No hang shown: the report's second line names the mode that looks for latent ones.
        first = self.report_lines(out)[:2]
        self.assertTrue(first[0].startswith("Deadlock records: none"), out)
        self.assertEqual(first[1], "The synchronous-send mode looks for hangs that this run did "
                                   "not show (sends that only the MPI's buffering let through): "
                                   "scripts/demo --sync-sends --example ring", out)
        self.assertEqual(len(re.findall(r"rank \d+'s program exited with status 0", out)), 4,
                         out)
        # The world and the communicators that ring splits off.
        self.assertGreater(len(re.findall(r"^  comm \S+  size", out, re.M)), 1, out)
        self.assert_nothing_left(out)

    def test_the_synchronous_send_mode_shows_a_latent_hang_and_the_cause_names_every_cycle(self):
        self.start("--example", "buffered_exchange", "--sync-sends")
        status, out = self.finish()
        self.assertEqual(status, 0, out)
        self.assertIn("OSTREL_SYNC_SENDS=1", out)
        first = self.report_lines(out)[:2]
        # Each cycle names its calls and says why the hang is latent.
        self.assertEqual(first[0], "Cause: 2 cycles of waits: rank 0 waits in MPI_Send for rank 1, "
                                   "which waits in MPI_Send for rank 0; %s; rank 2 waits in "
                                   "MPI_Send for rank 3, which waits in MPI_Send for rank 2; %s"
                         % (latent_exchange(0, 1), latent_exchange(2, 3)), out)
        self.assertRegex(first[1], r"^Stuck ranks: 0, 1, 2, 3  \(")
        self.assertNotIn("synchronous-send mode looks for", out)
        self.assert_nothing_left(out)

    def test_members_further_on_are_not_said_to_be_out_of_the_call(self):
        self.start("--example", "root_mismatch")
        status, out = self.finish()
        self.assertEqual(status, 0, out)
        self.assertTrue(self.report_lines(out)[0].startswith("Cause: collective mismatch on "
                                                             "comm "), out)
        # The ranks in the barrier made the reduction: their count of collective calls says so.
        # (Which non-roots the MPI lets through the reduction varies from run to run.)
        self.assertRegex(out, r"rank 0 waits in MPI_Reduce on comm \S+ for ranks? [\d, ]+, "
                              r"which made that call and (is|are) one collective further \(")
        self.assertRegex(out, r"waits in MPI_Barrier on comm \S+ for ranks [\d, ]+, which have "
                              r"not reached that call yet \(one collective behind\)")
        self.assertNotRegex(out, r"rank 0 waits in MPI_Reduce [^\n]*not in that call")
        self.assert_nothing_left(out)

    def test_more_ranks_than_the_machine_runs_are_refused_at_once(self):
        result = subprocess.run([DEMO, "--skip-build", "--prefix", self.root, "--dev-server",
                                 os.environ["DEV_SERVER"], "-n", "1000"],
                                capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertRegex(result.stderr, r"-n 1000 is more ranks than this machine runs in a "
                                        r"demo's time: \d+ cores")
        self.assertIn("--no-rank-limit", result.stderr)
        self.assertEqual(processes(naming=self.root), [])

    def test_the_help_lists_every_option_of_the_script(self):
        help_text = " ".join(subprocess.run([DEMO, "--help"], capture_output=True, text=True,
                                            check=True).stdout.split())
        for option in ("--skip-build", "--prefix", "--dev-server", "--sync-sends",
                       "--no-rank-limit", "--keep", "--nodes", "--launcher", "--example"):
            self.assertIn(option, help_text)

    def test_ctrl_c_while_waiting_for_the_hang_stops_everything(self):
        self.start()
        # A demo that failed before (a rank that did not start) ends at once and says why.
        wait_until(lambda: "waiting for the hang" in self.output() or
                   self.process.poll() is not None, 120, what="the demo to wait for the hang")
        self.assertIsNone(self.process.poll(), self.output())
        self.process.send_signal(signal.SIGINT)
        status, out = self.finish()
        self.assertEqual(status, 130, out)
        self.assertIn("interrupted", out)
        self.assert_nothing_left(out)


if __name__ == "__main__":
    unittest.main()
