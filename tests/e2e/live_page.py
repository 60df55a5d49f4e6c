"""The live page of the development back end as a real browser shows it, for the tests: headless
Chromium's DOM and a parser of the elements the tests look at."""

import html.parser
import os
import shutil
import subprocess
import tempfile

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def chromium_page(test, url, *args):
    """Headless Chromium on `url` with a fresh profile in the test's directory: its standard
    output (the DOM with --dump-dom). Both outputs go to files: the browser's helper processes
    may keep a pipe open after it has ended."""
    profile = tempfile.mkdtemp(prefix="profile-", dir=test.tmp)
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
           "--user-data-dir=" + profile, "--virtual-time-budget=5000",
           "--window-size=1300,1000"] + list(args) + [url]
    out_path, err_path = os.path.join(profile, "stdout"), os.path.join(profile, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.run(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                              timeout=600, cwd=test.tmp)
    with open(err_path, errors="replace") as f:
        test.assertEqual(proc.returncode, 0, f.read()[-3000:])
    with open(out_path, errors="replace") as f:
        return f.read()


class PageParser(html.parser.HTMLParser):
    """Collects the elements the tests look at: each with its attributes and its text."""

    def __init__(self):
        super().__init__()
        self.elements = []
        self.open = []

    def handle_starttag(self, tag, attrs):
        element = {"tag": tag, "attrs": dict(attrs), "text": ""}
        self.elements.append(element)
        if tag not in ("meta", "link", "br", "img", "input"):
            self.open.append(element)

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()["tag"] == tag:
                break

    def handle_data(self, data):
        for element in self.open:
            element["text"] += data

    def with_class(self, name, tag=None):
        return [e for e in self.elements
                if name in e["attrs"].get("class", "").split() and (tag is None or e["tag"] == tag)]
