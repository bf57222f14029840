"""Shared parts of the operations suites: the reliability harness (velto as a child process on
a loopback port) and a few helpers for the metrics listener and raw sockets."""

import argparse
import http.client
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))

import harness  # noqa: E402  (the path is set just above)
from harness import Failure, Server, Work, free_port  # noqa: E402,F401


def start_with_metrics(args, work, name, extra_args=()):
    """velto on data folder <work>/<name> with its metrics listener on a free port, started.
    Returns (server, metrics port, data folder)."""
    data = os.path.join(work.path, name)
    mport = free_port()
    server = Server(args.velto, data, os.path.join(work.path, f"logs-{name}"),
                    extra_args=["--metrics", f"127.0.0.1:{mport}", *extra_args])
    server.start()
    # The metrics listener is bound before the wiki's port: once that accepts, so does it (a
    # scrape right after the start was once refused).
    if refuses_connections(mport):
        server.kill()
        raise Failure("the wiki's port accepts but the metrics listener does not")
    return server, mport, data


def get(port, target, timeout=30):
    """(status, headers, body text) of a GET on 127.0.0.1:port, on a fresh connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def raw_connection(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_reply(sock):
    """The whole reply on a socket that the server closes after it (bytes)."""
    out = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return out
        out += chunk


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise Failure(f"{what} within {seconds} s")


def refuses_connections(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def run(main, description):
    """Parses --velto and --keep, runs main(args, work) and turns a Failure into exit status 1
    (the work folder is then kept)."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--velto", required=True, help="the velto program to test")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args()
    work = Work("velto-ops-", args.keep)
    ok = False
    try:
        main(args, work)
        ok = True
    except (Failure, OSError) as e:
        print(f"FAIL: {type(e).__name__}: {e}")
    finally:
        work.finish(ok)
    sys.exit(0 if ok else 1)
