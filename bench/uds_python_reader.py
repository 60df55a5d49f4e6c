#!/usr/bin/env python3
"""The Python reader of uds_ingest_bench: the local master's reading and sorting as a program
written with nothing but Python's standard library would do it. socketserver's threading Unix
stream server, a thread per connection that receives into 1 MiB; each chunk is decoded as UTF-8
(strictly: the connection ends on a fault) and stripped, then sorted as the agent sorts it: a
JSON object is parsed and kept (the newest 1000), text with "operation" is split into traces
(the newest 100 kept), text with "deadlock" into records (the newest 1000 kept). Serves the
socket path it is given until it is terminated.

    bench/uds_python_reader.py /tmp/dir/python.sock
"""
import collections
import json
import socketserver
import sys
import threading

RECEIVE_SIZE = 1048576

lock = threading.Lock()
traces = collections.deque(maxlen=100)
records = collections.deque(maxlen=1000)
statuses = collections.deque(maxlen=1000)


def sort(text):
    if text.startswith("{"):
        try:
            value = json.loads(text)
        except ValueError:
            return
        if isinstance(value, dict):
            with lock:
                statuses.append(text)
    elif "operation" in text:
        pieces = ["operation" + piece for piece in text.split("operation") if piece]
        with lock:
            traces.extend(pieces)
    elif "deadlock" in text:
        pieces = [piece for piece in text.split("deadlock") if piece]
        with lock:
            records.extend(pieces)


class Sort(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            chunk = self.request.recv(RECEIVE_SIZE)
            if not chunk:
                return
            try:
                text = chunk.decode("utf-8").strip()
            except UnicodeDecodeError:
                return
            if not text:
                return
            sort(text)


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main(path):
    with Server(path, Sort) as server:
        server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1])
