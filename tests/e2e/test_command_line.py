"""The agent's command line and input checks, as a launcher's user meets them: the exit status
and the exact text on standard error. The parser's finer rules are covered by
command_line_test; these cases show that the real binary behaves the same."""

import os
import shutil
import unittest

from agent_harness import AgentRun, clean_env, short_tempdir, wait_until

USAGE = "usage: agent\n"
TIMEOUT_MESSAGE = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.\n"
NAME_MESSAGE = ("The task name can contain 1 to 64 characters, including only letters, digits, "
                "and special characters _-+.() and cannot start with a period (.).\n")
PORT_MESSAGE = "Invalid port number. Enter an integer ranging from 1 to 65535.\n"


def agent_binary():
    stage = os.environ.get("AGENT_STAGE", "")
    installed = os.path.join(stage, "bin", "agent")
    if stage and os.path.exists(installed):
        return installed
    return os.path.join(os.environ["AGENT_BUILD"], "src", "agent")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = short_tempdir("cl")
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *arguments):
        run = AgentRun(self.tmp, [agent_binary(), *arguments], clean_env())
        self.runs.append(run)
        return run

    def assert_told_then_waits(self, arguments, message):
        """The agent writes exactly message on standard error and waits out its exit delay:
        read the message, then kill."""
        run = self.start(*arguments)
        wait_until(lambda: run.stderr().endswith("\n") or not run.running(), 60,
                   what="the agent's line on standard error")
        self.assertTrue(run.running(), "the agent waits out its exit delay")
        self.assertEqual(run.stderr(), message)
        self.assertEqual(run.stdout(), "")
        run.kill()

    def test_malformed_command_lines_end_at_once_with_status_2(self):
        cases = [
            (["-a", "h", "-p", "443", "-n", "job", "-x", "-h", "./app", "-y"],
             "unrecognized arguments: -x -h"),
            (["--help"], "unrecognized arguments: --help"),
            (["-a", "h", "-p", "443", "-n", "job", "--d", "./app"],
             "ambiguous option: --d could match --debug, --deadlock-interval"),
            (["-a", "h", "-p", "443", "-n", "-job", "./app"],
             "argument -n/--task-name: expected one argument"),
            (["-a", "h", "-p"], "argument -p/--port: expected one argument"),
            (["-a", "h", "-p", "443", "-n", "job", "--debug=yes", "./app"],
             "argument -d/--debug: ignored explicit argument 'yes'"),
            (["-a", "h", "-p", "443", "-n", "job", "-d5", "./app"],
             "argument -d/--debug: ignored explicit argument '5'"),
        ]
        for arguments, error in cases:
            with self.subTest(arguments=arguments):
                run = self.start(*arguments)
                self.assertEqual(run.wait_exit(60), 2)
                self.assertEqual(run.stderr(), USAGE + "agent: error: " + error + "\n")
                self.assertEqual(run.stdout(), "")

    def test_first_failing_check_is_written_bare_on_standard_error(self):
        cases = [
            (["-t", "9", "-p", "0"], TIMEOUT_MESSAGE),
            (["-t", "010", "-n", ".job", "-p", "65536"], NAME_MESSAGE),
            (["-n", "(x)+y-z_1", "-p", "0"], PORT_MESSAGE),
            (["-p", " 80"], PORT_MESSAGE),
            (["-p", "9" * 30], PORT_MESSAGE),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                arguments = ["-a", "not-an-address", "-p", "443", "-n", "job", *options, "./app"]
                self.assert_told_then_waits(arguments, message)

    def test_a_missing_setting_is_named_once_and_the_agent_waits_out_its_delay(self):
        cases = [
            ([], "agent: no server address (-a ADDRESS), no server port (-p PORT), no task "
                 "name (-n TASK), no program to run (PROGRAM [ARG ...] after the options)\n"),
            (["-a", "h", "-p", "443", "./app"], "agent: no task name (-n TASK)\n"),
            (["-a", "h", "-p", "", "-n", "job", "./app"], "agent: no server port (-p PORT)\n"),
            (["-a", "h", "-p", "443", "-n", "job", "-t", "./app"],
             "agent: no program to run (PROGRAM [ARG ...] after the options)\n"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                self.assert_told_then_waits(arguments, message)


if __name__ == "__main__":
    unittest.main()
