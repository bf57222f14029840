#!/usr/bin/python3
"""Slow clients against a real velto process on 127.0.0.1.

Many connections send their request head one byte a second, others a head and the first
bytes of a body and then nothing. Meanwhile an ordinary client asks for pages; its latency is
measured beside a run without slow clients in the same process. The slow heads must be cut off
at the server's head time-out and the stalled bodies at its body time-out (30 s each; the
program has no setting for them), get no reply, and leave no descriptor behind, while an
upload that is slow but keeps the minimum rate (8 KiB in every 30 s) runs past both and is
saved.

    slow_clients.py --velto build/velto            # quick form: 200 + 100 slow connections
    slow_clients.py --velto build/velto --full     # 1,000 + 500 (make soak)
"""

import argparse
import json
import os
import selectors
import socket
import statistics
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LOOPBACK, SEARCH_INDEX, Velto, raise_fd_limit  # noqa: E402

ARGS = None
HEAD_TIMEOUT = 30.0  # the server's default head time-out, in seconds
BODY_TIMEOUT = 30.0  # the server's default body time-out (8 KiB must arrive within it)
# A head and four bytes of a body that never comes.
STALLED_BODY = b"POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"pa"


class SlowClients:
    """Connections that each send one byte of a never-ending head per second (or, with `data`,
    those bytes at once and then nothing), on one thread. Records when the server closes each
    one and whether it sent anything."""

    def __init__(self, port, count, data=None):
        self.port = port
        self.count = count
        self.data = data
        self.opened = {}  # socket -> time of connect
        self.closed = {}  # socket -> time the server's close was seen
        self.replied = set()  # sockets that received bytes
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        # The head is longer than the time-out in seconds, so it can never finish in time.
        self.head = (b"GET /slow/view HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 40 +
                     b"\r\n\r\n")
        assert len(self.head) > 2 * HEAD_TIMEOUT
        self.offset = {}
        for _ in range(self.count):
            s = socket.create_connection((LOOPBACK, self.port), timeout=10)
            self.offset[s] = 0
            if self.data is not None:
                s.sendall(self.data)
                self.offset[s] = len(self.head)  # nothing more to send
            s.setblocking(False)
            self.opened[s] = time.monotonic()
        self.thread.start()

    def _run(self):
        sel = selectors.DefaultSelector()
        for s in self.opened:
            sel.register(s, selectors.EVENT_READ)
        offset = self.offset
        next_tick = time.monotonic()
        while not self.stop.is_set() and len(self.closed) < len(self.opened):
            now = time.monotonic()
            if now >= next_tick:
                for s in self.opened:
                    if s in self.closed or offset[s] >= len(self.head):
                        continue
                    try:
                        offset[s] += s.send(self.head[offset[s]:offset[s] + 1])
                        self.sent += 1
                    except OSError:
                        self._closed(sel, s)
                next_tick += 1.0
            for key, _ in sel.select(timeout=max(0.0, min(0.05, next_tick - time.monotonic()))):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    self.replied.add(s)
                else:
                    self._closed(sel, s)
        sel.close()

    def _closed(self, sel, s):
        if s not in self.closed:
            self.closed[s] = time.monotonic()
            sel.unregister(s)

    def finish(self, seconds):
        self.thread.join(seconds)
        self.stop.set()
        self.thread.join()
        for s in self.opened:
            s.close()

    def lifetimes(self):
        return [self.closed[s] - self.opened[s] for s in self.closed]


def measure(server, rounds):
    """Latencies (seconds) of `rounds` ordinary request pairs on fresh connections: the
    rendered view of a page and an /exists call. Every reply must be the right one."""
    latencies = []
    for _ in range(rounds):
        for method, target, body, status in [
            ("GET", "/fast/view", b"", 200),
            ("POST", "/exists", b'{"page":"fast"}', 200),
        ]:
            start = time.monotonic()
            r = server.request(method, target, body, timeout=10.0)
            latencies.append(time.monotonic() - start)
            if r.status != status:
                raise AssertionError("%s %s gave %d" % (method, target, r.status))
    return latencies


def summary(latencies):
    q = statistics.quantiles(latencies, n=100)
    return {"median_ms": statistics.median(latencies) * 1000, "p99_ms": q[98] * 1000,
            "max_ms": max(latencies) * 1000}


def descriptors(pid):
    """Open descriptors of the process, leaving out the search index's files (the index opens
    its tables as the pages written in the run reach it)."""
    folder = "/proc/%d/fd" % pid
    count = 0
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue  # closed meanwhile
        if "/%s/" % SEARCH_INDEX not in target:
            count += 1
    return count


class SteadyUpload:
    """An /update whose body arrives 500 bytes a second (12 KB in each 30 s, above the
    minimum), on its own thread; `reply` holds the server's answer, `took` the seconds."""

    def __init__(self, port, text, rate=500):
        self.port = port
        self.body = json.dumps({"page": "steady", "new_text": text}).encode()
        self.rate = rate
        self.reply = b""
        self.took = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        start = time.monotonic()
        with socket.create_connection((LOOPBACK, self.port), timeout=60) as s:
            s.sendall(b"POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n" % len(self.body))
            for at in range(0, len(self.body), self.rate):
                s.sendall(self.body[at:at + self.rate])
                time.sleep(1.0)
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                self.reply += chunk
        self.took = time.monotonic() - start


class SlowClientSuite(unittest.TestCase):
    def test_slow_clients_do_not_hold_up_others_and_are_cut_off(self):
        slow = 1000 if ARGS.full else 200
        stalled_count = slow // 2
        rounds = 500 if ARGS.full else 100
        limit = raise_fd_limit((slow + stalled_count) * 2 + 1024)
        self.assertGreater(limit, slow + stalled_count + 256,
                           "descriptor limit too low for the test")
        steady_text = "".join("line %05d of a steady upload\n" % i for i in range(700))
        with Velto(ARGS.velto) as server:
            r = server.request("POST", "/update", b'{"page":"fast","new_text":"# Fast\\n\\n- a"}')
            self.assertEqual(r.status, 200)
            measure(server, 10)  # warm up
            fds_before = descriptors(server.proc.pid)
            quiet = measure(server, rounds)

            clients = SlowClients(server.port, slow)
            clients.start()
            stalled = SlowClients(server.port, stalled_count, STALLED_BODY)
            stalled.start()
            steady = SteadyUpload(server.port, steady_text)
            steady.thread.start()
            time.sleep(3.0)  # every slow connection has begun its head
            self.assertEqual(len(clients.closed), 0, "slow clients cut off too early")
            self.assertEqual(len(stalled.closed), 0, "stalled bodies cut off too early")
            busy = measure(server, rounds)
            measured_by = time.monotonic()
            self.assertLess(measured_by - min(clients.opened.values()), HEAD_TIMEOUT,
                            "the busy run must end before the slow clients are cut off")

            clients.finish(HEAD_TIMEOUT * 1.25 + 10)
            stalled.finish(BODY_TIMEOUT * 1.25 + 10)
            steady.thread.join(len(steady.body) / steady.rate + 30)
            lifetimes = clients.lifetimes()
            stalled_lifetimes = stalled.lifetimes()
            quiet_s, busy_s = summary(quiet), summary(busy)
            print("\nslow_clients: %d slow connections (%d bytes trickled), %d ordinary "
                  "requests per run\n  without slow clients: median %.2f ms, p99 %.2f ms, "
                  "max %.2f ms\n  with slow clients:    median %.2f ms, p99 %.2f ms, max %.2f ms"
                  " (median ratio %.2f)\n  slow connections closed after %.1f to %.1f s"
                  % (slow, clients.sent, len(quiet), quiet_s["median_ms"], quiet_s["p99_ms"],
                     quiet_s["max_ms"], busy_s["median_ms"], busy_s["p99_ms"], busy_s["max_ms"],
                     busy_s["median_ms"] / quiet_s["median_ms"],
                     min(lifetimes, default=0), max(lifetimes, default=0)), file=sys.stderr)
            print("  %d stalled bodies closed after %.1f to %.1f s; a %d-byte upload at %d bytes "
                  "a second took %.1f s" % (stalled_count, min(stalled_lifetimes, default=0),
                                           max(stalled_lifetimes, default=0), len(steady.body),
                                           steady.rate, steady.took or -1), file=sys.stderr)

            self.assertEqual(len(clients.closed), slow, "slow connections left open")
            self.assertEqual(clients.replied, set(), "a slow connection got a reply")
            self.assertEqual(len(stalled.closed), stalled_count, "stalled bodies left open")
            self.assertEqual(stalled.replied, set(), "a stalled body got a reply")
            self.assertGreaterEqual(min(stalled_lifetimes), BODY_TIMEOUT - 1.0)
            self.assertLessEqual(max(stalled_lifetimes), BODY_TIMEOUT * 1.25 + 2.0)
            self.assertIn(b'{"message":"Saved","success":true,"version":"', steady.reply)
            self.assertGreater(steady.took, BODY_TIMEOUT, "the upload ran past the time-out")
            self.assertEqual(server.request("GET", "/steady/raw").body,
                             steady_text.rstrip().encode())
            # The sweep keeps deadlines to within about an eighth of the shortest time-out.
            self.assertGreaterEqual(min(lifetimes), HEAD_TIMEOUT - 1.0)
            self.assertLessEqual(max(lifetimes), HEAD_TIMEOUT * 1.25 + 2.0)
            # Far below the head time-out: ordinary clients never waited for the slow ones.
            self.assertLess(busy_s["max_ms"], 5000)
            self.assertTrue(server.serving())
            self.assertEqual(server.sanitizer_reports(), [])
            deadline = time.monotonic() + 5
            while descriptors(server.proc.pid) > fds_before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertLessEqual(descriptors(server.proc.pid), fds_before,
                                 "descriptors of cut-off connections were not released")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velto", required=True, help="path of the velto program")
    parser.add_argument("--full", action="store_true", help="1,000 slow connections")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
