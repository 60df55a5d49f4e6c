#!/usr/bin/env python3
"""The development back end with a job of many ranks, through its real server: the synthetic job
of tools/synthetic_job.py (N ranks on N/64 nodes, each node posting from an address of its own,
the deadlock records of a few hundred ranks) is posted over TLS, then:
- /api/state is read R times: the wall time of each answer and the server's CPU time for it
  (utime + stime of its process), with the answer's size;
- headless Chromium loads the live page (--dump-dom, with the flags of the tests): its wall time
  against the same for the page of an empty back end, read in turn.
The load average is printed with every figure (the machine is shared).

    cmake --build build --target morvane_dev_server
    bench/backend_scale.py build --ranks 1024,4096
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

from dev_backend import DevBackend  # noqa: E402
from synthetic_job import SyntheticJob, post_job  # noqa: E402

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                  "--virtual-time-budget=5000", "--window-size=1300,1000"]


def load():
    return round(os.getloadavg()[0], 1)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def page_load(url, work, *args):
    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    started = time.monotonic()
    # Both outputs to files: the browser's helper processes may keep a pipe open.
    out_path = os.path.join(profile, "stdout")
    with open(os.path.join(profile, "stderr"), "wb") as err, open(out_path, "wb") as out:
        proc = subprocess.run([shutil.which("chromium") or "/usr/bin/chromium"] + CHROMIUM_FLAGS +
                              ["--user-data-dir=" + profile] + list(args) + [url],
                              stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=900)
    took = time.monotonic() - started
    with open(out_path, "rb") as f:
        return took, proc.returncode, f.read().count(b'class="node-row')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--ranks", default="4096")
    parser.add_argument("--reads", type=int, default=5)
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--screenshot", help="a PNG of the job's page (1300 x 2000) to this file")
    args = parser.parse_args()
    os.environ.setdefault("DEV_SERVER", os.path.join(os.path.abspath(args.build), "tools",
                                                     "morvane_dev_server"))
    work = tempfile.mkdtemp(prefix="bscale", dir="/tmp")
    try:
        empty = DevBackend(os.path.join(work, "empty"), http_page=True)
        empty.start()
        for n in [int(x) for x in args.ranks.split(",")]:
            backend = DevBackend(os.path.join(work, "be%d" % n), http_page=True)
            backend.start()
            try:
                job = SyntheticJob(ranks=n, nodes=n // 64)
                started = time.monotonic()
                post_job(backend, job)
                print(json.dumps({"ranks": n, "what": "post the job",
                                  "wall_s": round(time.monotonic() - started, 2),
                                  "load": load()}), flush=True)
                for _ in range(args.reads):
                    cpu = cpu_seconds(backend.process.pid)
                    started = time.monotonic()
                    with urllib.request.urlopen(backend.page_url + "api/state",
                                                timeout=60) as resp:
                        size = len(resp.read())
                    print(json.dumps({"ranks": n, "what": "/api/state",
                                      "wall_s": round(time.monotonic() - started, 3),
                                      "server_cpu_s": round(cpu_seconds(backend.process.pid)
                                                            - cpu, 3),
                                      "bytes": size, "load": load()}), flush=True)
                if not args.no_browser:
                    for name, url in (("empty page", empty.page_url),
                                      ("job page", backend.page_url)):
                        took, code, nodes = page_load(url, work, "--dump-dom")
                        print(json.dumps({"ranks": n if name == "job page" else 0,
                                          "what": "chromium " + name, "wall_s": round(took, 1),
                                          "exit": code, "node_rows": nodes, "load": load()}),
                              flush=True)
                if args.screenshot:
                    page_load(backend.page_url, work, "--window-size=1300,2000",
                              "--screenshot=" + os.path.abspath(args.screenshot))
            finally:
                backend.stop()
        empty.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
