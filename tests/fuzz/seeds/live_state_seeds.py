"""Writes the seeds of fuzz_live_state (tests/fuzz/corpus/fuzz_live_state/): posts as the
development back end receives them, one seed per kind of job, in the target's input format
(posts separated by zero bytes; a byte for the path, a byte for the peer, the JSON body).

    PYTHONPATH=tools python3 tests/fuzz/seeds/live_state_seeds.py
"""

import json
import os

from dev_backend import DEADLOCK_INFO_URL, GROUP_INFO_URL, RANK_INFO_URL
from synthetic_job import SyntheticJob

PATH_BYTE = {RANK_INFO_URL: "r", GROUP_INFO_URL: "g", DEADLOCK_INFO_URL: "d"}
WORLD = "0x44000000"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus",
                   "fuzz_live_state")


def post(path, body, peer="0"):
    return PATH_BYTE.get(path, "x") + peer + json.dumps(body, separators=(",", ":"))


def ranks(n, status=1, task="job"):
    return post(RANK_INFO_URL, {"task_name": task, "rank_info_list": [
        {"port": 10000 + 10 * r, "rank": r, "pid": 100 + r, "status": status, "msg": ""}
        for r in range(n)]})


def world(n, task="job", totals=None):
    traces = []
    for r in range(n):
        trace = {"operation": "comm_create", "comm": WORLD, "rank": str(r),
                 "global_rank": str(r), "size": str(n), "call": "MPI_Init",
                 "members": ",".join(str(m) for m in range(n))}
        traces.append(trace)
        if totals:
            traces.append({"operation": "coll_totals", "comm": WORLD, "global_rank": str(r),
                           "coll_count": totals[r][0], "coll_fp": totals[r][1]})
    return post(GROUP_INFO_URL, {"task_name": task, "group_info_list": traces})


def records(*rs):
    return post(DEADLOCK_INFO_URL, list(rs))


def wait(rank, call, peer="any", **keys):
    record = {"call": call, "global_rank": str(rank), "comm": WORLD, "rank": str(rank),
              "peer": str(peer), "waited": "30"}
    record.update({k: str(v) for k, v in keys.items()})
    return record


def seeds():
    job = SyntheticJob(ranks=48, nodes=6)
    synthetic = [post(path, body, peer=str(node))
                 for node in range(6) for path, body in job.node_posts(node)]
    yield "synthetic_job", synthetic
    yield "receive_cycle", [ranks(2), world(2), records(wait(0, "MPI_Recv", 1, tag=1),
                                                        wait(1, "MPI_Recv", 0, tag=1))]
    stall = [wait(r, "MPI_Barrier", coll_seq=1, coll_fp="0x1f") for r in (0, 1, 3)]
    ended = [dict(w, ended="41", waited="41") for w in stall]
    yield "stall_resolved", [ranks(4), world(4), records(*stall), records(*ended),
                             ranks(4, status=2)]
    yield "start_and_finalize", [ranks(4), records(*[
        {"call": "MPI_Init", "global_rank": str(r), "comm": "unknown", "peer": "any",
         "waited": "60"} for r in range(3)]), records(wait(3, "MPI_Finalize"))]
    yield "latent_exchange", [ranks(2), world(2), records(
        wait(0, "MPI_Send", 1, tag=102, sync_sends=1),
        wait(1, "MPI_Bcast", coll_seq=1, coll_fp="0x2a", coll_op="", coll_bytes=4,
             sync_sends=1))]
    yield "collective_mismatch", [ranks(3), world(3, totals=[("2", "0xa"), ("2", "0xa"),
                                                             ("2", "0xb")]), records(
        wait(0, "MPI_Reduce", coll_seq=2, coll_fp="0x3", coll_op="MPI_SUM", coll_bytes=4),
        wait(1, "MPI_Allreduce", coll_seq=1, coll_fp="0x4"))]
    yield "wildcard_and_requests", [ranks(3), world(3), records(
        wait(0, "MPI_Recv", "any", tag=1),
        wait(1, "MPI_Waitall", 2, tag=1, request_call="MPI_Irecv", pending_peers="2,0"),
        wait(2, "MPI_Test", 0, tag=3, request_call="MPI_Irecv", polling=1))]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, posts in seeds():
        with open(os.path.join(OUT, name), "w", encoding="ascii") as out:
            out.write("\0".join(posts))


if __name__ == "__main__":
    main()
