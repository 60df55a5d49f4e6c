"""The example programs under the agent, each rank continued by the real lldb client: the deadlock
records of every way the hanging ones hang (the rank, call, communicator and peer, and what the
pending requests were), the silence of the correct ones, and the group traces of every kind of
communicator."""

import time
import unittest

from agent_harness import read, wait_until
from mpi_jobs import NP, SYNC_SENDS, TIMEOUT, HangRun, MpichRun, example, latent_exchange

class LatentAndCollectiveHangs:
    """The hangs that each MPI's tree is tried on: a skipped barrier, an exchange that relies on
    buffering, a buffered message that nobody receives, a receive ordered against a collective,
    members that disagree on a collective, blocking or nonblocking; a stall that ends, and a start
    that never does."""

    def check_root_mismatch(self):
        by_rank, world = self.hang("root_mismatch")
        # Both would-be roots wait in the reduction, the second collective call on the world.
        self.assert_record(by_rank[0], call="MPI_Reduce", comm=world, rank="0", peer="0",
                           coll_seq="2", coll_op="MPI_SUM", coll_bytes="4",
                           coll_fp=by_rank[0]["coll_fp"])
        self.assert_record(by_rank[NP - 1], call="MPI_Reduce", comm=world, rank=str(NP - 1),
                           peer=str(NP - 1), coll_seq="2", coll_op="MPI_SUM", coll_bytes="4",
                           coll_fp=by_rank[NP - 1]["coll_fp"])
        self.assertNotEqual(by_rank[0]["coll_fp"], by_rank[NP - 1]["coll_fp"])
        # The cause first: the members that disagree, on each side.
        prefix = "collective mismatch on comm %s at its collective call 2: " % world
        diagnosis = self.diagnosis_where(lambda d: d.get("cause", "").startswith(prefix),
                                         "the collective mismatch as the cause")
        sides = {tuple(side["ranks"]): side["what"] for side in diagnosis["mismatches"][0]["sides"]}
        self.assertEqual(sides[(str(NP - 1),)], "in MPI_Reduce (root 3, MPI_SUM, 4 bytes)")
        [root0] = [ranks for ranks in sides if "0" in ranks]
        self.assertEqual(sides[root0], "in MPI_Reduce (root 0, MPI_SUM, 4 bytes)")
        self.assertTrue(diagnosis["summary"].startswith("Stuck ranks: "), diagnosis)

    def check_stall_that_resolves(self):
        # Rank 2 works alone for 3 s longer than the timeout (the shortest the agent takes); the
        # others wait for it in the barrier, are reported, and go on: the program ends.
        output = self.run_to_end("stall")
        self.assertIn("stall: done", output)
        waiting = ("0", "1", "3")
        barrier = lambda: [d for d in self.deadlock_records() if d.get("call") == "MPI_Barrier"]
        wait_until(lambda: len([d for d in barrier() if "ended" in d]) == len(waiting), 30,
                   what="the ends of the barrier's waits")
        for rank in waiting:
            wait, end = [d for d in barrier() if d["global_rank"] == rank]
            self.assertNotIn("ended", wait)
            # The end: the same pairs, the whole wait in waited and ended.
            self.assertEqual({k: v for k, v in end.items() if k not in ("waited", "ended")},
                             {k: v for k, v in wait.items() if k != "waited"})
            self.assertEqual(end["ended"], end["waited"])
            self.assertGreaterEqual(int(end["ended"]), int(wait["waited"]))
        self.assertNotIn("2", [d["global_rank"] for d in barrier()])
        # The back end tells the present: no hang now, the stall as history.
        diagnosis = self.diagnosis_where(
            lambda d: any(r["call"] == "MPI_Barrier" for r in d.get("resolved", [])),
            "the stall as resolved")
        self.assertEqual(diagnosis["cause"], "")
        self.assertEqual(diagnosis["summary"], "")
        self.assertEqual(diagnosis["stuck"], [])
        [stall] = [r for r in diagnosis["resolved"] if r["call"] == "MPI_Barrier"]
        self.assertEqual(stall["ranks"], ["2"])
        self.assertEqual(stall["waited_by"], list(waiting))
        self.assertRegex(stall["text"], r"^rank 2 held ranks 0, 1, 3 for \d+ s; resolved at "
                         r"\d\d:\d\d:\d\d UTC$")

    def check_a_start_that_never_ends(self):
        # Rank 3 is never continued: the others wait in MPI_Init for its part of the launcher's
        # start-up exchange.
        _, ports = self.start_job(self.program("ring"), np=NP, extra=("-t", str(TIMEOUT)),
                                  launcher=self.LAUNCHER, library=self.library())
        self.attach_all({rank: port for rank, port in ports.items() if rank != NP - 1})
        # A start is reported after the timeout, and after a minute at the least.
        records = wait_until(
            lambda: self.deadlock_records() if len(self.deadlock_records()) == NP - 1 else None,
            180, what="the records of the ranks in their start")
        for record in records:
            self.assertIn(record["call"], ("MPI_Init", "MPI_Init_thread"), record)
            self.assertEqual((record["comm"], record["peer"]), ("unknown", "any"), record)
            self.assertNotIn("ended", record)
        self.assertEqual(sorted(r["global_rank"] for r in records), ["0", "1", "2"])
        diagnosis = self.diagnosis_where(lambda d: d.get("starting"), "the start as the cause")
        self.assertRegex(diagnosis["cause"], r"^ranks 0\u20132 have not finished MPI_Init after "
                         r"\d+ s \(the launcher's start-up exchange\)$")
        self.assertEqual(diagnosis["starting"], ["0", "1", "2"])

    def check_operation_mismatch_that_completes(self, name="op_mismatch"):
        """name: an example whose last rank reduces with another operation, then all call
        MPI_Barrier, and that completes."""
        output = self.run_to_end(name, quiet=True)
        self.assertIn(name + ": done", output)
        self.assertEqual(self.wait_records(), [])
        # At MPI_Finalize every rank reports its world's totals: a reduction (counted at its
        # start where it is nonblocking) and an MPI_Barrier each, the last rank's reduction with
        # another operation.
        wait_until(lambda: len(self.coll_totals()) == NP, 30, what="the collective totals")
        world = self.world_traces(NP)[0]["comm"]
        totals = {int(t["global_rank"]): t for t in self.coll_totals()}
        self.assertEqual({t["comm"] for t in totals.values()}, {world})
        self.assertEqual({t["coll_count"] for t in totals.values()}, {"2"})
        self.assertEqual(len({totals[r]["coll_fp"] for r in range(NP - 1)}), 1, totals)
        self.assertNotEqual(totals[0]["coll_fp"], totals[NP - 1]["coll_fp"])
        diagnosis = self.diagnosis_where(lambda d: d.get("mismatches"), "the mismatch")
        self.assertEqual(diagnosis["cause"],
                         "collective mismatch that completed on comm %s: the members made as many "
                         "calls but not the same calls, roots, operations or sizes: ranks 0\u20132 "
                         "made 2 collective calls (sequence %s); rank 3 made 2 collective calls "
                         "(sequence %s)" % (world, totals[0]["coll_fp"], totals[3]["coll_fp"]))
        self.assertTrue(diagnosis["mismatches"][0]["completed"])

    def check_nonblocking_mismatch_that_hangs(self):
        by_rank, world = self.hang("nonblocking_mismatch")
        # The barrier's start counted it as the world's first collective call: the wait on its
        # request carries that place, as the reduction of the last rank does its own.
        for rank in range(NP - 1):
            self.assert_record(by_rank[rank], call="MPI_Wait", comm=world, rank=str(rank),
                               peer="any", request_call="MPI_Ibarrier", coll_seq="1",
                               coll_fp=by_rank[0]["coll_fp"])
        self.assert_record(by_rank[NP - 1], call="MPI_Allreduce", comm=world, rank=str(NP - 1),
                           peer="any", coll_seq="1", coll_op="MPI_SUM", coll_bytes="4",
                           coll_fp=by_rank[NP - 1]["coll_fp"])
        self.assertNotEqual(by_rank[0]["coll_fp"], by_rank[NP - 1]["coll_fp"])
        diagnosis = self.diagnosis_where(lambda d: d.get("mismatches"), "the mismatch")
        self.assertEqual(diagnosis["cause"],
                         "collective mismatch on comm %s at its collective call 1: ranks 0\u20132 "
                         "in MPI_Wait for its MPI_Ibarrier; rank 3 in MPI_Allreduce (MPI_SUM, 4 "
                         "bytes)" % world)
        # Each side waits for the other: the cycle names both calls.
        self.assertEqual([c["text"] for c in diagnosis["cycles"]],
                         ["rank 0 waits in MPI_Wait for its MPI_Ibarrier for rank 3, which waits in "
                          "MPI_Allreduce for rank 0 (one cycle among ranks 0\u20133)"])

    def check_buffering_dependent_exchange(self):
        # Without the mode the MPI buffers the small messages and the exchange completes.
        self.assertIn("buffered_exchange: done", self.run_plain("buffered_exchange"))
        # With it, both partners of each pair wait in MPI_Send for the other.
        by_rank, world = self.hang("buffered_exchange", env=SYNC_SENDS)
        for rank in range(NP):
            self.assert_record(by_rank[rank], call="MPI_Send", comm=world, rank=str(rank),
                               peer=str(rank ^ 1), tag="0", sync_sends="1")
        diagnosis = self.diagnosis("Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)")
        # A hang of the mode says why it is latent: what the program relies on, and the calls.
        self.assertEqual([c["text"] for c in diagnosis["cycles"]],
                         ["rank %d waits in MPI_Send for rank %d, which waits in MPI_Send for rank "
                          "%d; %s" % (a, b, a, latent_exchange(a, b)) for a, b in ((0, 1), (2, 3))])
        self.assertEqual(diagnosis["latent"], [latent_exchange(0, 1), latent_exchange(2, 3)])

    def check_buffered_message_that_nobody_receives(self):
        # Without the mode the MPI delivers the small buffered message at once and the detach
        # returns, though no receive ever matches it.
        self.assertIn("buffered_detach: done", self.run_plain("buffered_detach"))
        # With it, the library runs the buffer and the message stays pending until received:
        # rank 0 waits in the detach for rank 1, which has gone on to MPI_Finalize.
        by_rank, world = self.hang("buffered_detach", env=SYNC_SENDS)
        self.assert_record(by_rank[0], call="MPI_Buffer_detach", comm=world, rank="0", peer="1",
                           request_call="MPI_Bsend", pending_peers="1", sync_sends="1")
        for rank in range(1, NP):
            self.assert_record(by_rank[rank], call="MPI_Finalize", comm=world, peer="any",
                               sync_sends="1")
        diagnosis = self.diagnosis(
            "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)")
        self.assertEqual(diagnosis["cause"], "rank 1 has reached MPI_Finalize; rank 0 waits for "
                         "it in MPI_Buffer_detach for its MPI_Bsend (it never received the "
                         "buffered message)")
        self.assertEqual(diagnosis["culprits"][0]["ranks"], ["1"])

    def check_point_to_point_ordered_against_a_collective(self):
        # Without the mode the root leaves the broadcast before rank 1 joins it, and its send
        # reaches rank 1's receive.
        self.assertIn("collective_order: done", self.run_plain("collective_order"))
        # With it, the broadcast waits for all members first, as an MPI may make it do.
        by_rank, world = self.hang("collective_order", env=SYNC_SENDS)
        self.assert_record(by_rank[1], call="MPI_Recv", comm=world, rank="1", peer="0", tag="4",
                           sync_sends="1")
        for rank in (0, 2, 3):
            # The record shows the program's broadcast, its first collective call on the world.
            self.assert_record(by_rank[rank], call="MPI_Bcast", comm=world, rank=str(rank),
                               peer="0", coll_seq="1", coll_bytes="4",
                               coll_fp=by_rank[0]["coll_fp"], sync_sends="1")
        diagnosis = self.diagnosis(
            "Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for them)")
        self.assertEqual(diagnosis["cause"],
                         "rank 1 waits in MPI_Recv for rank 0, which waits in MPI_Bcast for rank 1; "
                         "a latent hang: the program relies on MPI_Bcast not synchronising its "
                         "members, which the MPI standard does not promise: rank 0 calls MPI_Bcast "
                         "before its send to rank 1; rank 1 calls MPI_Recv from rank 0 before "
                         "MPI_Bcast")
        self.assertEqual(diagnosis["waiting_on_cycles"], ["2", "3"])


    def test_a_rank_that_skipped_a_barrier_is_named_as_the_cause(self):
        self.check_skipped_barrier()

    def test_a_buffering_dependent_exchange_hangs_in_the_synchronous_send_mode(self):
        self.check_buffering_dependent_exchange()

    def test_a_buffered_message_that_nobody_receives_hangs_the_detach_in_the_mode(self):
        self.check_buffered_message_that_nobody_receives()

    def test_a_receive_ordered_against_a_broadcast_hangs_in_the_mode(self):
        self.check_point_to_point_ordered_against_a_collective()

    def test_members_that_disagree_on_a_root_are_the_cause(self):
        self.check_root_mismatch()

    def test_an_operation_mismatch_that_completes_is_told_by_the_totals(self):
        self.check_operation_mismatch_that_completes()

    def test_a_stall_that_ends_is_shown_as_resolved(self):
        self.check_stall_that_resolves()

    def test_ranks_that_never_finish_their_start_are_reported(self):
        self.check_a_start_that_never_ends()

    def test_a_nonblocking_collective_against_a_blocking_one_is_a_mismatch(self):
        self.check_nonblocking_mismatch_that_hangs()

    def test_a_nonblocking_reduction_with_another_operation_is_told_by_the_totals(self):
        self.check_operation_mismatch_that_completes("nonblocking_op_mismatch")


class HangExamplesTest(LatentAndCollectiveHangs, HangRun):
    def dups(self, rank):
        return [t["comm"] for t in self.group_traces() if t.get("operation") == "comm_create"
                and t.get("call") == "MPI_Comm_dup" and t.get("global_rank") == str(rank)]

    def test_a_wait_on_an_irecv_that_nobody_matches(self):
        by_rank, world = self.hang("irecv_lost")
        self.assert_record(by_rank[0], call="MPI_Wait", comm=world, rank="0", peer="1", tag="5",
                           request_call="MPI_Irecv")
        # The others finished their part and wait in MPI_Finalize for rank 0.
        for rank in range(1, NP):
            self.assert_record(by_rank[rank], call="MPI_Finalize", comm=world, peer="any")
        # The back end: rank 0 waits on rank 1, which has reached MPI_Finalize without sending
        # the message; the ranks in MPI_Finalize are no hang of their own.
        diagnosis = self.diagnosis(
            "Stuck rank: 0  (waiting for rank 1, which has reached MPI_Finalize)")
        self.assertEqual(diagnosis["cause"], "rank 1 has reached MPI_Finalize; rank 0 waits for "
                         "it in MPI_Wait for its MPI_Irecv (it never sent the message)")
        self.assertEqual(diagnosis["waits"][0]["text"], "rank 0 waits on rank 1 in MPI_Wait for "
                         "its MPI_Irecv (rank 1 has reached MPI_Finalize)")
        self.assertEqual(diagnosis["finalizing"], ["1", "2", "3"])

    def test_a_collective_on_two_communicators(self):
        by_rank, _ = self.hang("collective_mismatch")
        a, b = self.dups(0)
        for rank in range(NP):
            # Every rank made both duplicates, with the same ids.
            self.assertEqual(self.dups(rank), [a, b])
        self.assert_record(by_rank[0], call="MPI_Allreduce", comm=b, rank="0", peer="any")
        for rank in range(1, NP):
            self.assert_record(by_rank[rank], call="MPI_Allreduce", comm=a, rank=str(rank),
                               peer="any")
        # The back end: each side waits for the ranks in the same call on the other
        # communicator.
        diagnosis = self.diagnosis("Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)")
        self.assertEqual(diagnosis["waits"][0]["text"],
                         "rank 0 waits in MPI_Allreduce on comm %s for ranks 1, 2, 3, not in that "
                         "call (ranks 1, 2, 3 are in MPI_Allreduce on comm %s)" % (b, a))
        self.assertEqual([w["on"] for w in diagnosis["waits"][1:]], [["0"]] * (NP - 1))

    def test_ranks_that_poll_for_ever(self):
        by_rank, world = self.hang("poll_hang")
        self.assert_record(by_rank[0], call="MPI_Test", comm=world, peer="1", tag="3",
                           request_call="MPI_Irecv", polling="1")
        self.assert_record(by_rank[1], call="MPI_Iprobe", comm=world, peer="0", tag="4",
                           polling="1")
        for rank in range(2, NP):
            self.assert_record(by_rank[rank], call="MPI_Barrier", comm=world, peer="any")
        # The back end: ranks 0 and 1 poll on each other, the others wait for them.
        diagnosis = self.diagnosis("Stuck ranks: 0, 1  (in a cycle of waits; ranks 2, 3 wait for "
                                   "them; ranks 0, 1 poll without end)")
        self.assertEqual(diagnosis["waits"][0]["text"],
                         "rank 0 polls without end on rank 1 in MPI_Test for its MPI_Irecv")

    def test_a_cycle_of_waits_through_waitall(self):
        by_rank, world = self.hang("waitall_cycle")
        for rank in range(NP):
            following, preceding = (rank + 1) % NP, (rank + NP - 1) % NP
            # The first pending request is the receive from the next rank.
            self.assert_record(by_rank[rank], call="MPI_Waitall", comm=world, rank=str(rank),
                               peer=str(following), tag="1", request_call="MPI_Irecv",
                               pending_peers="%d,%d" % (following, preceding))
        # The back end: every rank waits on both neighbours, all in one cycle.
        diagnosis = self.diagnosis("Stuck ranks: 0, 1, 2, 3  (in a cycle of waits)")
        self.assertEqual([w["on"] for w in diagnosis["waits"]],
                         [sorted([str((r + 1) % NP), str((r + NP - 1) % NP)], key=int)
                          for r in range(NP)])

    def test_a_program_that_polls_until_its_requests_complete_gives_no_record(self):
        # 60 rounds in which ranks poll for 200 ms each: 12 s of polling, longer than -t.
        _, ports = self.start_job(example("poller"), np=NP, extra=("-t", str(TIMEOUT)))
        start = time.monotonic()
        self.attach_all(ports)
        for rank, (process, log) in self.lldbs.items():
            process.wait(timeout=180)
            self.assertIn("exited with status = 0", read(log), rank)
        self.assertGreater(time.monotonic() - start, TIMEOUT)
        self.assertIn("poller: done", read(self.lldbs[0][1]))
        # Its communicator, made by MPI_Comm_idup, was traced on every rank and freed.
        wait_until(lambda: len([t for t in self.group_traces()
                                if t.get("operation") == "comm_free"]) == NP, 20,
                   what="the freed communicator's traces")
        idup = [t for t in self.group_traces() if t.get("call") == "MPI_Comm_idup"]
        self.assertEqual(sorted(t["global_rank"] for t in idup), [str(r) for r in range(NP)])
        self.assertEqual(len({t["comm"] for t in idup}), 1, idup)
        self.assertEqual(self.wait_records(), [])
        # The freed communicator's traces carry its collective totals (six MPI_Ibarrier, counted
        # at their start, and one MPI_Reduce), which agree: no mismatch either.
        freed = [t for t in self.group_traces() if t.get("operation") == "comm_free"]
        self.assertEqual({(t["coll_count"], t["coll_fp"]) for t in freed},
                         {("7", freed[0]["coll_fp"])})
        self.assertEqual(self.backend.task_state("job")["diagnosis"]["summary"], "")

    def test_every_kind_of_communicator_is_traced_with_ids_that_agree(self):
        _, ports = self.start_job(example("communicators"), np=NP)
        self.attach_all(ports)
        for rank, (process, log) in self.lldbs.items():
            process.wait(timeout=120)
            self.assertIn("exited with status = 0", read(log), rank)
        self.assertIn("communicators: done", read(self.lldbs[0][1]))
        # Everything made is freed or disconnected again: 7 communicators per rank.
        wait_until(lambda: len([t for t in self.group_traces()
                                if t.get("operation") == "comm_free"]) == 7 * NP, 30,
                   what="the comm_free traces")
        created = {}
        for t in self.group_traces():
            if t.get("operation") == "comm_create" and t["call"] != "MPI_Init":
                created.setdefault(t["call"], []).append(t)
        self.assertEqual(sorted(created), sorted([
            "MPI_Comm_split", "MPI_Intercomm_create", "MPI_Intercomm_merge", "MPI_Comm_idup",
            "MPI_Cart_create", "MPI_Cart_sub", "MPI_Graph_create"]))
        for call, traces in created.items():
            self.assertEqual(sorted(t["global_rank"] for t in traces),
                             [str(r) for r in range(NP)], call)
            by_members = {}
            for t in traces:
                by_members.setdefault(t["members"], set()).add(t["comm"])
                # Each member finds itself at its rank in the member list.
                self.assertEqual(t["members"].split(",")[int(t["rank"])], t["global_rank"], t)
            # The members of one communicator agree on its id; different ones differ.
            self.assertTrue(all(len(ids) == 1 for ids in by_members.values()), by_members)
            self.assertEqual(len(set().union(*by_members.values())), len(by_members), call)
        # The intercommunicator between the even and the odd ranks lists both groups, the one
        # of rank 0 first, on both sides; the merge is a communicator of its own.
        inter = created["MPI_Intercomm_create"]
        self.assertEqual({t["members"] for t in inter}, {"0,2,1,3"})
        self.assertNotEqual(inter[0]["comm"], created["MPI_Intercomm_merge"][0]["comm"])
        self.assertEqual(sorted({t["members"] for t in created["MPI_Cart_sub"]}), ["0,1", "2,3"])
        freed = {t["comm"] for t in self.group_traces() if t.get("operation") == "comm_free"}
        made = {t["comm"] for traces in created.values() for t in traces}
        self.assertEqual(freed, made)
        self.assertEqual(self.wait_records(), [])
        # A correct program: the collective totals of every communicator agree, those of the
        # intercommunicator across its two groups as well.
        wait_until(lambda: len(self.coll_totals()) == NP, 30, what="the collective totals")
        self.assertEqual(self.backend.task_state("job")["diagnosis"]["mismatches"], [])
        self.assertEqual(self.backend.task_state("job")["diagnosis"]["summary"], "")


class MpichHangExamplesTest(LatentAndCollectiveHangs, MpichRun):
    """The same hangs of MPICH programs."""
    EXAMPLES = ("collective_hang", "buffered_exchange", "root_mismatch", "op_mismatch",
                "buffered_detach", "collective_order", "stall", "ring", "nonblocking_mismatch",
                "nonblocking_op_mismatch")


if __name__ == "__main__":
    unittest.main()
