"""The development back end at job scale: 4,096 ranks on 64 nodes, posted as the nodes' local
masters post them (tools/synthetic_job.py), with the deadlock records of a few hundred ranks.
What /api/state says of them, and the live page in a real browser: the nodes folded, the filter,
the wait graph of the diagnosis' ranks only. How long each takes is measured in bench/
(backend_scale.py, backend_state_bench), not here."""

import os
import shutil
import unittest

from synthetic_job import FAILED_MESSAGE, SyntheticJob, node_address, post_job
from test_dev_backend import CHROMIUM, PageParser, WithPageBackend, chromium_page


class JobScaleTest(WithPageBackend):

    JOB = SyntheticJob(ranks=4096, nodes=64)

    def setUp(self):
        super().setUp()
        post_job(self.backend, self.JOB)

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
            ("a range of ranks and a status", "#filter=60-65,%20failed",
             [node_address(0), node_address(1), node_address(5)],
             [str(r) for r in range(60, 66)] + [str(job.failed_rank())]),
            ("the ranks in the cycle and a node", "#filter=cycle%20" + node_address(7),
             [node_address(i) for i in (0, 1, 2, 3, 7)],
             job.expected_cycle() + [str(r) for r in job.node_ranks(7)]),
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

    @unittest.skipUnless(os.access(CHROMIUM, os.X_OK), "chromium is not installed (scripts/setup)")
    def test_screenshot(self):
        shot = os.path.join(self.tmp, "live-page-job.png")
        chromium_page(self, self.backend.page_url, "--screenshot=" + shot, "--window-size=1300,2000")
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # LIVE_PAGE_JOB_SCREENSHOT=docs/live-page-job.png refreshes the picture in the docs.
        keep = os.environ.get("LIVE_PAGE_JOB_SCREENSHOT")
        if keep:
            shutil.copyfile(shot, keep)



if __name__ == "__main__":
    unittest.main()
