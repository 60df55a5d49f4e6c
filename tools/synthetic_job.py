"""A large MPI job as the development back end sees it, without running one: the rank info, the
group traces and the deadlock records that the nodes' local masters of a hung job post. Every
node posts from an address of its own on loopback (127.0.1.N: all of 127/8 is this machine),
over one TLS connection it keeps, in batches of the agent's size, so the back end folds the
ranks by node as it does for a real cluster. For the tests and the benchmarks of the back end
at job scale:

    job = SyntheticJob(ranks=4096, nodes=64)
    post_job(backend, job)
    job.expected_cycle()  # what the back end's analysis must find

The hang (on a job of at least 6 nodes) has every kind of rank the analysis tells apart:
- the ranks of the first four nodes receive from each other in a ring: one cycle;
- on node 4, half the ranks receive from rank 0 of the ring, the other half wait in a barrier
  of the node's communicator for them: all held up by the cycle;
- on node 5, half the ranks wait on ranks of the last node, which have no record (running):
  half of them blocked in MPI_Send, half polling MPI_Test for an MPI_Irecv.
Every other rank runs, and one rank of node 5 failed to start.
"""

import http.client
import json
import ssl
import threading

from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL

# What one post of the agent's report loops holds at most.
BATCH_LIMIT = 256
# The preload library lists the members of a communicator only up to this size.
MAX_LISTED_MEMBERS = 1024
WORLD = "0x44000000"
FAILED_MESSAGE = "lldb-server did not listen on port 10010 within 120 s"


def node_address(node):
    return "127.0.1.%d" % (node + 1)


class SyntheticJob:
    def __init__(self, ranks=4096, nodes=64, task="scale-job"):
        if ranks % nodes != 0 or nodes < 6 or ranks // nodes < 4:
            raise ValueError("needs at least 6 nodes of at least 4 ranks each, evenly")
        self.ranks = ranks
        self.nodes = nodes
        self.per_node = ranks // nodes
        self.task = task

    def node_ranks(self, node):
        return range(node * self.per_node, (node + 1) * self.per_node)

    def node_comm(self, node):
        return "0x%08x" % (0x84000000 + node)

    def failed_rank(self):
        return self.node_ranks(5)[-1]

    # The parts of the hang, each a list of ranks.
    def ring(self):
        return list(range(4 * self.per_node))

    def held(self):
        ranks = self.node_ranks(4)
        return list(ranks[:self.per_node // 2])

    def in_barrier(self):
        ranks = self.node_ranks(4)
        return list(ranks[self.per_node // 2:])

    def on_running(self):
        """Ranks that wait on a rank without a record, each on its own."""
        ranks = self.node_ranks(5)
        return list(ranks[:self.per_node // 2])

    def running_peer(self, rank):
        return self.ranks - 1 - (rank - self.node_ranks(5)[0])

    def expected_cycle(self):
        return [str(r) for r in self.ring()]

    def expected_waiting_on_cycle(self):
        return [str(r) for r in self.held() + self.in_barrier()]

    def expected_not_blocked(self):
        return {str(self.running_peer(r)): [str(r)] for r in self.on_running()}

    def deadlock_ranks(self):
        return self.ring() + self.held() + self.in_barrier() + self.on_running()

    def rank_info(self, node):
        entries = []
        for r in self.node_ranks(node):
            port = 10000 + 10 * (r - node * self.per_node)
            if r == self.failed_rank():
                entries.append({"port": "", "rank": r, "pid": 20000 + r, "status": 2,
                                "msg": FAILED_MESSAGE})
            else:
                entries.append({"port": port, "rank": r, "pid": 20000 + r, "status": 1,
                                "msg": ""})
        return {"task_name": self.task, "rank_info_list": entries}

    def group_traces(self, node):
        ranks = list(self.node_ranks(node))
        traces = []
        for r in ranks:
            world = {"operation": "comm_create", "comm": WORLD, "rank": str(r),
                     "global_rank": str(r), "size": str(self.ranks), "call": "MPI_Init"}
            if self.ranks <= MAX_LISTED_MEMBERS:
                world["members"] = ",".join(str(m) for m in range(self.ranks))
            traces.append(world)
            traces.append({"operation": "comm_create", "comm": self.node_comm(node),
                           "rank": str(r - ranks[0]), "global_rank": str(r),
                           "size": str(len(ranks)), "call": "MPI_Comm_split",
                           "members": ",".join(str(m) for m in ranks)})
        return traces

    def deadlock_records(self, node):
        ring = len(self.ring())
        held, in_barrier, on_running = set(self.held()), set(self.in_barrier()), set(
            self.on_running())
        records = []
        for r in self.node_ranks(node):
            if r < ring:
                records.append({"call": "MPI_Recv", "global_rank": str(r), "comm": WORLD,
                                "rank": str(r), "peer": str((r + 1) % ring), "tag": "7",
                                "waited": "30"})
            elif r in held:
                records.append({"call": "MPI_Recv", "global_rank": str(r), "comm": WORLD,
                                "rank": str(r), "peer": "0", "tag": "9", "waited": "30"})
            elif r in in_barrier:
                records.append({"call": "MPI_Barrier", "global_rank": str(r),
                                "comm": self.node_comm(node),
                                "rank": str(r - self.node_ranks(node)[0]), "peer": "any",
                                "waited": "30"})
            elif r in on_running:
                peer = str(self.running_peer(r))
                if r % 2 == 0:
                    records.append({"call": "MPI_Send", "global_rank": str(r), "comm": WORLD,
                                    "rank": str(r), "peer": peer, "tag": "3", "waited": "30"})
                else:
                    records.append({"call": "MPI_Test", "global_rank": str(r), "comm": WORLD,
                                    "rank": str(r), "peer": peer, "tag": "3", "waited": "30",
                                    "request_call": "MPI_Irecv", "polling": "1"})
        return records

    def node_posts(self, node):
        """(path, body) in the order a node's master posts them: its ranks' status, the group
        traces and the deadlock records, each in batches of at most BATCH_LIMIT items."""
        posts = [(RANK_INFO_URL, self.rank_info(node))]
        traces = self.group_traces(node)
        for i in range(0, len(traces), BATCH_LIMIT):
            posts.append((GROUP_INFO_URL, {"task_name": self.task,
                                           "group_info_list": traces[i:i + BATCH_LIMIT]}))
        records = self.deadlock_records(node)
        for i in range(0, len(records), BATCH_LIMIT):
            posts.append((DEADLOCK_INFO_URL, records[i:i + BATCH_LIMIT]))
        return posts


class NodePoster:
    """One node's local master: a kept TLS connection from the node's own address."""

    def __init__(self, backend, node):
        ctx = ssl.create_default_context(cafile=backend.ca_path)
        self.conn = http.client.HTTPSConnection(
            backend.host, backend.port, timeout=60, context=ctx,
            source_address=(node_address(node), 0))

    def post(self, path, body):
        self.conn.request("POST", path, body=json.dumps(body).encode(),
                          headers={"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise RuntimeError("POST %s answered %d" % (path, resp.status))

    def close(self):
        self.conn.close()


def post_job(backend, job, workers=8):
    """Posts the whole job, `workers` nodes at a time; raises on the first failed post."""
    errors = []
    lock = threading.Lock()
    todo = list(range(job.nodes))

    def work():
        while True:
            with lock:
                if not todo or errors:
                    return
                node = todo.pop(0)
            poster = NodePoster(backend, node)
            try:
                for path, body in job.node_posts(node):
                    poster.post(path, body)
            except Exception as e:  # reported to the caller, which fails the test
                with lock:
                    errors.append(e)
            finally:
                poster.close()

    threads = [threading.Thread(target=work) for _ in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
