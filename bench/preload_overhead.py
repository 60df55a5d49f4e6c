#!/usr/bin/env python3
"""Runs the preload_overhead MPI program with and without libostrel.so, alternating, and prints the
nanoseconds per call that the library adds (median of the rounds).

The library runs enabled (ROOT_DIR points at an empty directory, so it watches every call and
finds no socket to send to): the cost measured is that of the call path itself.

With --fortran PROGRAM (preload_overhead_f, the same loops in Fortran) it also runs the Fortran
cases, through the library's Fortran entry points.

With --callgrind it counts instructions instead of timing (valgrind's callgrind, the one-rank
cases, each program started on its own as a singleton): the same count on a busy machine as on an
idle one, which wall times are not.

With --baseline OTHER_LIBRARY (an earlier build of the library) it also runs that one, and with
--sync-sends the library once more with OSTREL_SYNC_SENDS=1 (standard sends made synchronous), so
that all of them meet the same machine load.

Usage: preload_overhead.py PROGRAM LIBRARY [--rounds N] [--mpirun MPIRUN] [--baseline LIB]
                           [--sync-sends] [--cases NAME,...] [--fortran PROGRAM] [--callgrind]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

CASES = [
    # name, ranks, mode, iterations, language
    ("MPI_Send/MPI_Recv, 0 bytes, 2 ranks", 2, "pingpong", 200000, "C"),
    ("MPI_Send/MPI_Recv to MPI_PROC_NULL, 1 rank", 1, "procnull", 5000000, "C"),
    ("MPI_Barrier, 1 rank", 1, "barrier", 5000000, "C"),
    ("MPI_Allreduce of 1 int, 1 rank", 1, "allreduce", 3000000, "C"),
    ("MPI_Irecv/MPI_Isend to itself/MPI_Waitall, 1 rank", 1, "requests", 2000000, "C"),
    ("MPI_Test of a pending MPI_Irecv, 1 rank", 1, "test", 5000000, "C"),
    ("MPI_Ibarrier/MPI_Wait, 1 rank", 1, "ibarrier", 2000000, "C"),
    ("MPI_Iallreduce of 1 int/MPI_Wait, 1 rank", 1, "iallreduce", 2000000, "C"),
    ("Fortran MPI_Send/MPI_Recv to MPI_PROC_NULL, 1 rank", 1, "procnull", 5000000, "Fortran"),
    ("Fortran MPI_Barrier, 1 rank", 1, "barrier", 5000000, "Fortran"),
    ("Fortran MPI_Allreduce of 1 integer, 1 rank", 1, "allreduce", 3000000, "Fortran"),
]


def launcher_args(mpirun, ranks):
    args = [mpirun, "-np", str(ranks)]
    if "mpich" not in os.path.basename(mpirun) and "hydra" not in os.path.basename(mpirun):
        args += ["--bind-to", "none"]
        if os.geteuid() == 0:
            args.append("--allow-run-as-root")
    return args


def run_once(mpirun, program, ranks, mode, iterations, env):
    out = subprocess.run(launcher_args(mpirun, ranks) + [program, mode, str(iterations)],
                         env=env, check=True, capture_output=True, text=True, timeout=600).stdout
    for line in out.splitlines():
        if line.startswith("ns_per_call "):
            return float(line.split()[1])
    raise RuntimeError(f"no result in output: {out!r}")


CALLS_PER_ITERATION = {"pingpong": 2, "procnull": 2, "requests": 3, "ibarrier": 2,
                       "iallreduce": 2}
PASSES = 2  # the program's warm-up pass and its measured one


def instructions(program, mode, iterations, env):
    """Instructions that one run of the program executes, counted by callgrind."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          program, mode, str(iterations)], env=env, check=True,
                         capture_output=True, text=True, timeout=1200).stderr
    match = re.search(r"Collected : (\d+)", out)
    if not match:
        raise RuntimeError(f"no count in callgrind's output: {out[-2000:]!r}")
    return int(match.group(1))


def instructions_per_call(program, mode, env, low=1000, high=11000):
    """The difference of two runs, per call: start-up and the end drop out."""
    calls = (high - low) * PASSES * CALLS_PER_ITERATION.get(mode, 1)
    return (instructions(program, mode, high, env) - instructions(program, mode, low, env)) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("library")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--mpirun", default="mpirun")
    parser.add_argument("--baseline", help="an earlier build of the library to compare with")
    parser.add_argument("--sync-sends", action="store_true",
                        help="also run the library with OSTREL_SYNC_SENDS=1")
    parser.add_argument("--cases", help="comma-separated modes to run (default: all)")
    parser.add_argument("--fortran", help="preload_overhead_f, for the Fortran cases")
    parser.add_argument("--callgrind", action="store_true",
                        help="count instructions per call (one-rank cases) instead of timing")
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="ostrel-bench-") as root:
        plain_env = {k: v for k, v in os.environ.items()
                     if k not in ("LD_PRELOAD", "ROOT_DIR", "DEADLOCK_INTERVAL",
                                  "OSTREL_SYNC_SENDS")}
        # Open MPI hands the environment of mpirun to the ranks; mpirun itself then also gets the
        # library, which is harmless: it makes no MPI calls.
        variants = [("without", plain_env),
                    ("with", dict(plain_env, ROOT_DIR=root,
                                  LD_PRELOAD=os.path.abspath(opts.library)))]
        if opts.baseline:
            variants.insert(1, ("baseline", dict(plain_env, ROOT_DIR=root,
                                                 LD_PRELOAD=os.path.abspath(opts.baseline))))
        if opts.sync_sends:
            variants.append(("sync sends", dict(variants[-1][1], OSTREL_SYNC_SENDS="1")))
        unit = "instr/call" if opts.callgrind else "ns/call"
        header = f"{'case':52} {'without ' + unit:>19}"
        for name, _ in variants[1:]:
            header += f" {name + ' added':>18}"
        print(header)
        wanted = set(opts.cases.split(",")) if opts.cases else None
        for name, ranks, mode, iterations, language in CASES:
            if wanted and mode not in wanted:
                continue
            program = opts.program if language == "C" else opts.fortran
            if program is None or (opts.callgrind and ranks != 1):
                continue
            if opts.callgrind:
                counts = {v: instructions_per_call(program, mode, env) for v, env in variants}
                line = f"{name:52} {counts['without']:19.1f}"
                for v, _ in variants[1:]:
                    line += f" {counts[v] - counts['without']:18.1f}"
                print(line)
                sys.stdout.flush()
                continue
            results = {v: [] for v, _ in variants}
            for _ in range(opts.rounds):
                for v, env in variants:
                    results[v].append(run_once(opts.mpirun, program, ranks, mode, iterations,
                                               env))
            base = statistics.median(results["without"])
            line = f"{name:52} {base:19.1f}"
            for v, _ in variants[1:]:
                line += f" {statistics.median(results[v]) - base:18.1f}"
            print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
