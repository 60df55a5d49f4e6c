"""What a peer writes to a local master's socket, for the tests and the benchmark of hostile peers:
a rank's status message, and messages built to be costly to parse (deeply nested, key-rich). And
the back end started again on the port it had."""

import json

from dev_backend import DevBackend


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


class SamePortBackend(DevBackend):
    """The back end started again where it was, with its certificates."""

    def __init__(self, workdir, port, cert_dir):
        super().__init__(workdir, cert_dir=cert_dir)
        self.fixed_port = port

    def command(self):
        cmd = super().command()
        cmd[cmd.index("--port") + 1] = str(self.fixed_port)
        return cmd
