"""Shared parts of the reliability suites.

- Server: the velto program as a child process on a loopback port, started, killed and
  restarted on one data folder, its output kept in files.
- Client: one keep-alive HTTP connection to that server.
- check_folder: an independent reading of every page file (its layout, and every version
  rebuilt from the deltas by the rules of the delta text), cross-checked with the page_history
  tool, which reads the files with velto's own code.

Everything talks to 127.0.0.1 only, and every wait is bounded.
"""

import argparse
import base64
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77  # exit status of a suite that cannot run on this machine

TOP_KEYS = ["Name", "Text", "Meta", "RenderedPage", "IsLocked", "PassphraseToUnlock",
            "IsEncrypted", "IsPrimedForSelfDestruct"]
TEMP_PREFIX = ".velto-tmp-"
DAMAGED_INFIX = ".corrupt-"
SESSION_KEY = ".session-key"
# The search index's folder: a cache of the page files, made again from them when it is damaged.
SEARCH_INDEX = ".search-index"
# What a sanitizer or the server's panic recovery writes on standard error.
STDERR_ALARMS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:",
                 "panic", "terminate called")


class Failure(Exception):
    """A broken promise of the program under test."""


def parse_args(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--velto", required=True, help="the velto program to test")
    p.add_argument("--page-history", required=True, help="the page_history tool")
    p.add_argument("--full", action="store_true",
                   help="long form (also when VELTO_RELIABILITY=full)")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: time)")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    p.add_argument("--seconds", type=float, default=None, help="override the run time")
    args = p.parse_args()
    args.full = args.full or os.environ.get("VELTO_RELIABILITY") == "full"
    if args.seed is None:
        args.seed = int(time.time() * 1000) % 1_000_000
    return args


class Work:
    """A temporary work folder, removed at the end unless the run failed or --keep was given."""

    def __init__(self, prefix, keep):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.keep = keep

    def finish(self, ok):
        if ok and not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)
        else:
            print(f"work folder kept: {self.path}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """velto on 127.0.0.1:<port> with --data <data> (or --store <store>, a database address);
    output of each run in logs/."""

    def __init__(self, binary, data, logs, start_timeout=30.0, extra_env=None, extra_args=None,
                 store=None):
        self.binary = binary
        self.data = data
        self.store = store
        self.logs = logs
        self.start_timeout = start_timeout
        self.env = dict(os.environ, **(extra_env or {}))
        self.extra_args = list(extra_args or [])
        self.port = free_port()
        self.proc = None
        self.runs = 0
        os.makedirs(logs, exist_ok=True)

    def start(self):
        """Starts the server and waits until it accepts connections."""
        self.runs += 1
        out = open(os.path.join(self.logs, f"run{self.runs}.out"), "wb")
        err = open(os.path.join(self.logs, f"run{self.runs}.err"), "wb")
        self.proc = subprocess.Popen(
            [self.binary] + (["--store", self.store] if self.store else ["--data", self.data]) +
            ["--host", "127.0.0.1", "--port", str(self.port)] + self.extra_args,
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=self.env)
        out.close()
        err.close()
        deadline = time.monotonic() + self.start_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Failure(f"server exited with status {self.proc.returncode} at start: "
                              f"{self.stderr_of(self.runs)[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        self.kill()
        raise Failure(f"server did not accept connections within {self.start_timeout} s")

    def kill(self):
        """SIGKILL: the process dies at once, wherever it is."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait(timeout=30)

    def stop(self):
        """SIGTERM, then SIGKILL when it does not end within 30 s."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()

    def stderr_of(self, run):
        path = os.path.join(self.logs, f"run{run}.err")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def alarms(self):
        """Lines of standard error, over all runs, that report a sanitizer finding or a panic."""
        found = []
        for run in range(1, self.runs + 1):
            text = self.stderr_of(run)
            for line in text.splitlines():
                if any(a in line for a in STDERR_ALARMS):
                    found.append(f"run {run}: {line}")
        return found

    def stderr_lines(self):
        lines = []
        for run in range(1, self.runs + 1):
            lines += [f"run {run}: {l}" for l in self.stderr_of(run).splitlines() if l.strip()]
        return lines


class ConnectionLost(Exception):
    """No reply: the connection failed or closed (e.g. the server was killed). `refused`: the
    connection could not be made, so nothing was delivered."""

    def __init__(self, message, refused=False):
        super().__init__(message)
        self.refused = refused


class Client:
    """One keep-alive connection, opened again after a failure."""

    def __init__(self, server, timeout=60.0):
        self.server = server
        self.timeout = timeout
        self.conn = None

    def close(self):
        if self.conn:
            self.conn.close()
        self.conn = None

    def request(self, method, target, body=None, headers=None):
        """(status, content type, body bytes); ConnectionLost when no reply came."""
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.server.port,
                                                   timeout=self.timeout)
        try:
            self.conn.request(method, target, body=body, headers=headers or {})
            r = self.conn.getresponse()
            data = r.read()
            if r.will_close:
                self.close()
            return r.status, r.getheader("Content-Type", ""), data
        except (OSError, http.client.HTTPException) as e:
            self.close()
            raise ConnectionLost(str(e), isinstance(e, ConnectionRefusedError)) from None

    def call(self, method, target, obj=None):
        """A JSON request; (status, content type, decoded reply or the raw bytes)."""
        body = None if obj is None else json.dumps(obj).encode()
        status, ctype, data = self.request(method, target, body,
                                           {"Content-Type": "application/json"})
        try:
            return status, ctype, json.loads(data)
        except ValueError:
            return status, ctype, data


def send_update(client, page, text, figures):
    """POSTs /update of `page` with `text`: (status, reply), or None when no reply came, counted
    in `figures` (which has a lock and the counts sent, lost_replies, refused): refused when the
    connection could not be made (nothing was delivered), else sent and lost."""
    try:
        return client.call("POST", "/update", {"page": page, "new_text": text})[::2]
    except ConnectionLost as e:
        with figures.lock:
            if e.refused:
                figures.refused += 1
            else:
                figures.sent += 1
                figures.lost_replies += 1
        time.sleep(0.01)
        return None


# ---- independent reading of page files ----------------------------------------------------

_HEX = set(b"0123456789abcdefABCDEF")


def is_saved(status, reply):
    """True for the reply of an acknowledged /update without base: 200 {"message": "Saved",
    "success": true} with `version`, the digits of the page's new version key."""
    if status != 200 or not isinstance(reply, dict):
        return False
    rest = dict(reply)
    return str(rest.pop("version", "")).isdigit() and rest == {"message": "Saved", "success": True}


def decode_insert(encoded):
    """The text of an encoded insert: "+" stands for itself, "%XX" is a byte; None when bad."""
    raw = encoded.replace("+", "%2b").encode("utf-8")
    out = bytearray()
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == 0x25:  # %
            h = raw[i + 1:i + 3]
            if len(h) != 2 or h[0] not in _HEX or h[1] not in _HEX:
                return None
            out.append(int(h, 16))
            i += 3
        else:
            out.append(c)
            i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return None


def apply_delta(old, delta):
    """The text after applying `delta` to `old` (code points), or None when it does not fit."""
    out = []
    pos = 0
    for piece in delta.split("\t"):
        if not piece:
            continue
        op, arg = piece[0], piece[1:]
        if op == "+":
            text = decode_insert(arg)
            if text is None:
                return None
            out.append(text)
        elif op in "=-":
            if not arg.isdigit() or not arg.isascii():
                return None
            n = int(arg)
            if pos + n > len(old):
                return None
            if op == "=":
                out.append(old[pos:pos + n])
            pos += n
        else:
            return None
    if pos != len(old):
        return None
    return "".join(out)


def is_page_file_name(name):
    if not name.endswith(".json"):
        return False
    base = name[:-5]
    if not base or "." in base:
        return False
    try:
        decoded = base64.b32decode(base)
    except ValueError:
        return False
    return base64.b32encode(decoded).decode() == base


def read_page_file(path):
    """The page record of a page file, checked against the file layout, with every version
    rebuilt. Raises Failure naming what is wrong."""
    with open(path, "rb") as f:
        raw = f.read()
    where = os.path.basename(path)
    if not raw.startswith(b'{\n "Name": ') or not raw.endswith(b"\n}"):
        raise Failure(f"{where}: not in the page-file layout: {raw[:80]!r} ... {raw[-40:]!r}")
    try:
        pairs = json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: p)
    except (UnicodeDecodeError, ValueError) as e:
        raise Failure(f"{where}: does not parse as JSON: {e}") from None
    keys = [k for k, _ in pairs]
    if keys != TOP_KEYS:
        raise Failure(f"{where}: members {keys}")
    rec = dict(pairs)
    text = dict(rec["Text"])
    if [k for k, _ in rec["Text"]] != ["CurrentText", "Diffs"]:
        raise Failure(f"{where}: Text members {[k for k, _ in rec['Text']]}")
    for k in ("Name", "Meta", "RenderedPage", "PassphraseToUnlock"):
        if not isinstance(rec[k], str):
            raise Failure(f"{where}: {k} is not a string")
    for k in ("IsLocked", "IsEncrypted", "IsPrimedForSelfDestruct"):
        if not isinstance(rec[k], bool):
            raise Failure(f"{where}: {k} is not a boolean")
    current = text["CurrentText"]
    diffs = text["Diffs"]
    stamps = []
    for k, v in diffs:
        if not k.isdigit() or not isinstance(v, str) or not v:
            raise Failure(f"{where}: bad Diffs member {k!r}: {v!r}"[:200])
        stamps.append(int(k))
    if stamps != sorted(stamps) or len(set(stamps)) != len(stamps):
        raise Failure(f"{where}: edit keys are not strictly increasing")
    versions = []
    t = ""
    for k, delta in diffs:
        nxt = apply_delta(t, delta)
        if nxt is None:
            raise Failure(f"{where}: the delta of {k} does not apply to the version before it")
        t = nxt
        versions.append(t)
    if (versions[-1] if versions else "") != current:
        raise Failure(f"{where}: the deltas do not rebuild CurrentText")
    if base64.b32decode(where[:-5]).decode("utf-8", "replace") != rec["Name"].lower() and \
            rec["Name"].isascii():
        raise Failure(f"{where}: file name does not belong to the page {rec['Name']!r}")
    return {"file": where, "name": rec["Name"], "current": current, "keys": stamps,
            "versions": versions, "locked": rec["IsLocked"], "encrypted": rec["IsEncrypted"],
            "primed": rec["IsPrimedForSelfDestruct"], "meta": rec["Meta"],
            "hash": rec["PassphraseToUnlock"], "bytes": len(raw)}


def check_folder(data, page_history=None, allow_temp=False):
    """Reads every entry of the data folder. Returns (pages by name, problems): a problem is a
    page file that is damaged or disagrees with velto's own reading (page_history), a kept
    copy of a damaged file, or an entry that does not belong (temporary files only when
    `allow_temp`, i.e. right after a kill)."""
    pages = {}
    problems = []
    for entry in sorted(os.listdir(data)):
        path = os.path.join(data, entry)
        if entry in (SESSION_KEY, SEARCH_INDEX):
            continue
        if entry.startswith(TEMP_PREFIX):
            if not allow_temp:
                problems.append(f"temporary file left: {entry}")
            continue
        if DAMAGED_INFIX in entry:
            problems.append(f"a damaged page file was kept aside: {entry}")
            continue
        if not is_page_file_name(entry):
            problems.append(f"unexpected entry in the data folder: {entry}")
            continue
        try:
            page = read_page_file(path)
            pages[page["name"]] = page
        except Failure as e:
            problems.append(str(e))
    if page_history:
        out = subprocess.run([page_history, data], capture_output=True, timeout=600)
        if out.returncode != 0:
            problems.append(f"page_history failed: {out.stderr.decode(errors='replace')}")
            return pages, problems
        by_file = {p["file"]: p for p in pages.values()}
        for seen in json.loads(out.stdout):
            mine = by_file.get(seen["file"])
            if not seen["page_file"] or mine is None:
                continue
            if not seen["decodes"]:
                problems.append(f"{seen['file']}: velto cannot read it: {seen['error']}")
                continue
            for k in ("chain", "lookup", "name_matches"):
                if not seen[k]:
                    problems.append(f"{seen['file']}: velto's reading fails the {k} check")
            if seen["keys"] != mine["keys"] or seen["versions"] != mine["versions"]:
                problems.append(f"{seen['file']}: velto rebuilds other versions than the "
                                f"delta rules give")
    return pages, problems


def report(title, figures):
    """Prints the figures of a run, one per line."""
    print(f"== {title}")
    for k, v in figures.items():
        print(f"   {k}: {v}")
    sys.stdout.flush()


def rng_for(seed):
    print(f"seed {seed} (run again with --seed {seed})")
    return random.Random(seed)
