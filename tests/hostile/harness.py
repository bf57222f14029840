"""Drives a real velto process over loopback for the hostile-input and slow-client suites.

Velto runs with a fresh data folder in a temporary directory, bound to 127.0.0.1 on a free
port. Requests are written as raw bytes on their own connection, so that malformed heads,
conflicting framing and pipelined requests reach the server exactly as written. Nothing here
talks to any address but 127.0.0.1.
"""

import base64
import dataclasses
import hashlib
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

LOOPBACK = "127.0.0.1"


def raise_fd_limit(wanted):
    """Raises this process's soft descriptor limit towards `wanted` (children inherit it).
    Returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def page_file(name):
    """The file name of a page: base-32 of the lower-cased name's UTF-8 bytes, plus ".json".
    (ASCII lower case is enough for the names the suites use.)"""
    raw = name.encode("utf-8", "surrogateescape") if isinstance(name, str) else name
    lowered = bytes(c + 32 if 65 <= c <= 90 else c for c in raw)
    return base64.b32encode(lowered).decode("ascii") + ".json"


# The search index's folder in the data folder: a cache of the page files, not compared.
SEARCH_INDEX = ".search-index"


def snapshot(folder):
    """Every entry of the data folder (but the search index) with a digest of its bytes."""
    result = {}
    for entry in sorted(os.listdir(folder)):
        if entry == SEARCH_INDEX:
            continue
        path = os.path.join(folder, entry)
        with open(path, "rb") as f:
            result[entry] = hashlib.sha256(f.read()).hexdigest()
    return result


def changed_entries(before, after):
    """Names of the entries added, removed or rewritten between two snapshots."""
    return {n for n in before.keys() | after.keys() if before.get(n) != after.get(n)}


@dataclasses.dataclass
class Response:
    status: int
    reason: str
    headers: list  # (name, value) pairs as sent
    body: bytes

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def text(self):
        return self.body.decode("utf-8", "replace")


@dataclasses.dataclass
class Exchange:
    responses: list  # every complete response, in order (100 Continue left out)
    raw: bytes  # every byte the server sent
    closed: bool  # the server closed (or reset) the connection before the deadline
    send_error: str  # why sending stopped early ("" when everything was sent)

    @property
    def first(self):
        return self.responses[0] if self.responses else None


def parse_responses(raw):
    """Splits the bytes a server sent into complete responses (Content-Length framing, which
    is all velto sends). An incomplete tail is left out."""
    responses = []
    rest = raw
    while True:
        end = rest.find(b"\r\n\r\n")
        if end < 0:
            return responses
        head = rest[:end].decode("latin-1").split("\r\n")
        parts = head[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
            raise ValueError("not an HTTP response: %r" % rest[:80])
        headers = []
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        r = Response(int(parts[1]), parts[2] if len(parts) > 2 else "", headers, b"")
        length = int(r.header("Content-Length") or 0)
        body_start = end + 4
        if len(rest) < body_start + length:
            return responses
        r.body = rest[body_start : body_start + length]
        rest = rest[body_start + length :]
        if r.status != 100:
            responses.append(r)


class Velto:
    """One velto process serving a temporary data folder on 127.0.0.1, with `args` added to
    its command line. Use as a context manager; the folder and the process are gone
    afterwards."""

    def __init__(self, binary, args=()):
        self.binary = binary
        self.args = list(args)
        self.dir = None
        self.proc = None
        self.port = None
        self.requests = 0  # requests written by the suites through this object

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="velto-hostile-")
        for _ in range(5):
            self.port = free_port()
            out = open(os.path.join(self.dir, "stdout"), "wb")
            err = open(os.path.join(self.dir, "stderr"), "wb")
            self.proc = subprocess.Popen(
                [self.binary, "--data", self.data, "--host", LOOPBACK, "--port", str(self.port)]
                + self.args,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )
            out.close()
            err.close()
            if self._wait_listening(10.0):
                return self
            self._stop_process()
        raise RuntimeError("velto did not start: " + self.stderr())

    def __exit__(self, *exc):
        self._stop_process()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _wait_listening(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection((LOOPBACK, self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def _stop_process(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stderr(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def sanitizer_reports(self):
        """Lines of the server's standard error in which a sanitizer reported a fault (in an
        ASan/UBSan build; a plain build never prints them)."""
        return [line for line in self.stderr().splitlines()
                if "runtime error:" in line or "Sanitizer" in line]

    def running(self):
        return self.proc.poll() is None

    def sanitized(self):
        """True when the program runs with AddressSanitizer or ThreadSanitizer, whose shadow
        memory and quarantine make its memory figures meaningless."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            maps = f.read()
        return "libasan" in maps or "libtsan" in maps

    def rss(self):
        """The server's resident memory in bytes."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS for the server")

    def exchange(self, data, timeout=10.0, half_close=True):
        """Writes `data` on a new connection, then (with `half_close`) ends the sending side so
        the server sees the end of the stream, and reads until the server closes or `timeout`
        passes. Every response the server sent is returned, so a pipelined or smuggled second
        request shows up as a second response."""
        self.requests += 1
        s = socket.create_connection((LOOPBACK, self.port), timeout=timeout)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        deadline = time.monotonic() + timeout
        send_error = ""
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError as e:  # the server refused and closed while we were still sending
            send_error = type(e).__name__
        raw = bytearray()
        closed = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(1 << 16)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            raw += chunk
        s.close()
        return Exchange(parse_responses(bytes(raw)), bytes(raw), closed, send_error)

    def request(self, method, target, body=b"", headers=(), timeout=30.0):
        """One well-formed request with Content-Length framing; returns its response."""
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
        for name, value in headers:
            head += "%s: %s\r\n" % (name, value)
        if body or method in ("POST", "DELETE"):
            head += "Content-Length: %d\r\n" % len(body)
        ex = self.exchange(head.encode("latin-1") + b"\r\n" + body, timeout=timeout)
        if not ex.responses:
            raise AssertionError("no response to %s %s (got %r)" % (method, target, ex.raw[:200]))
        return ex.first

    def serving(self):
        """True when the process runs and answers GET / with its 302."""
        if not self.running():
            return False
        try:
            return self.request("GET", "/", timeout=10.0).status == 302
        except (OSError, AssertionError):
            return False
