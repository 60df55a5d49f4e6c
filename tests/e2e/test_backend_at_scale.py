"""The development back end at job scale: 4,096 ranks on 64 nodes, posted as the nodes' local
masters post them (tools/synthetic_job.py), with the deadlock records of a few hundred ranks.
What /api/state says of them, and the live page in a real browser: the nodes folded, the filter,
the wait graph of the diagnosis' ranks only. How long each takes is measured in bench/
(backend_scale.py, backend_state_bench), not here."""

import os
import shutil
import tempfile
import unittest

from synthetic_job import FAILED_MESSAGE, SyntheticJob, node_address, post_job
from dev_backend import DevBackend
from live_page import CHROMIUM, PageParser, chromium_page


class JobScaleTest(unittest.TestCase):
    # Posted once for the class: on a loaded machine each posting and each page load of a job
    # this size takes a while.
    JOB = SyntheticJob(ranks=4096, nodes=64)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="scale-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.backend = DevBackend(os.path.join(cls.tmp, "be"), http_page=True)
        cls.backend.start()
        cls.addClassCleanup(cls.backend.stop)
        post_job(cls.backend, cls.JOB)

    def test_state_has_every_rank_by_node_and_the_analysis_of_the_hang(self):
        job = self.JOB
        [task] = self.backend.state()["tasks"]
        self.assertEqual([r["rank"] for r in task["ranks"]], list(range(job.ranks)))
        self.assertEqual([(n["address"], n["ranks"]) for n in task["nodes"]],
                         [(node_address(i), list(job.node_ranks(i))) for i in range(job.nodes)])
        [failed] = [r for r in task["ranks"] if r["status"] != 1]
        self.assertEqual((failed["rank"], failed["msg"]), (job.failed_rank(), FAILED_MESSAGE))
        self.assertEqual(len(task["deadlocks"]), len(job.deadlock_ranks()))
        # The world and each node's part of the split.
        self.assertEqual(len(task["communicators"]), 1 + job.nodes)
        self.assertEqual(len(task["communicators"][0]["created_by"]), job.ranks)

        diagnosis = task["diagnosis"]
        self.assertEqual([c["ranks"] for c in diagnosis["cycles"]], [job.expected_cycle()])
        self.assertEqual(diagnosis["cycle_ranks"], job.expected_cycle())
        self.assertEqual(diagnosis["waiting_on_cycles"], job.expected_waiting_on_cycle())
        self.assertEqual({n["rank"]: n["waited_by"] for n in diagnosis["not_blocked"]},
                         job.expected_not_blocked())
        self.assertEqual(diagnosis["stuck"], job.expected_cycle())

    @unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (scripts/setup)")
    def test_page_folds_nodes_filters_ranks_and_draws_the_diagnosis_only(self):
        job = self.JOB
        cases = [
            # (what, address fragment, node rows shown, rank rows shown)
            ("every node folded", "", [node_address(i) for i in range(job.nodes)], []),
            # A range, a status and a node's address at once: every rank that matches one.
            ("a filter", "#filter=1000-1002,%20failed%20cycle%20" + node_address(7),
             [node_address(i) for i in (0, 1, 2, 3, 5, 7, 15)],
             job.expected_cycle() + [str(job.failed_rank())] +
             [str(r) for r in job.node_ranks(7)] + ["1000", "1001", "1002"]),
        ]
        for what, fragment, nodes, ranks in cases:
            with self.subTest(what):
                page = PageParser()
                page.feed(chromium_page(self, self.backend.page_url + fragment, "--dump-dom"))
                self.assertEqual([r["attrs"]["data-node"] for r in page.with_class("node-row", "tr")],
                                 nodes)
                self.assertEqual([r["attrs"]["data-rank"] for r in page.with_class("rank-row", "tr")],
                                 ranks)
                if fragment:
                    continue
                # A folded node still says what its ranks do.
                node5 = [r for r in page.with_class("node-row", "tr")
                         if r["attrs"]["data-node"] == node_address(5)][0]
                self.assertIn("1 failed", node5["text"])
                # The graph holds the blocked ranks and the ranks they wait on, no other.
                drawn = {n["attrs"]["data-rank"] for n in page.with_class("node", "g")}
                waited_on = set(job.expected_not_blocked())
                self.assertEqual(drawn, {str(r) for r in job.deadlock_ranks()} | waited_on)
                [summary] = page.with_class("summary", "p")
                self.assertTrue(summary["text"].startswith("Stuck ranks: 0, 1, 2, "))


if __name__ == "__main__":
    unittest.main()
