#!/usr/bin/env python3
"""Concurrency under load: 64 clients mix page views, saves, list toggles, locks, encryption and
self-destruction on eight pages for a bounded time.

Pages 0 to 3 are only edited (2 and 3 are also locked and unlocked now and then), so no
acknowledged save of theirs may ever be lost; pages 4 and 5 are also encrypted and decrypted,
which starts their history afresh; pages 6 and 7 are also primed, so a view or /relinquish
erases them. Clients address the pages in varying letter case (one file per page). While the
load runs, a reader opens page files straight from the folder and each must read back whole.
Checks:
  - no reply with a 5xx status, no lost connection; every API reply is 200 JSON with one of
    the messages its endpoint may give in this mix (never "Could not save the page");
  - at the end every page file is in the page-file layout, every version rebuilds (by the delta
    rules and by velto's reader), no page is both locked and encrypted, no temporary file or
    damaged copy is left;
  - every save acknowledged on pages 0 to 3 is a version of its page, each client's in the
    order they were acknowledged;
  - eight more clients share two further pages as editors do: each edits a line of its own,
    sends with every save the key of the version its text started from (`base`) and takes the
    reply's text when the server merged; every word of each client's last acknowledged text
    is in the page's final text (a later edit of its own may have removed earlier ones), no
    save of theirs is refused, and none meets a conflict (their edits never touch);
  - nothing on the server's standard error (sanitizer reports, panics).

Quick form ~15 s; full form (VELTO_RELIABILITY=full) 120 s; --seconds overrides. Lock requests
(bcrypt at cost 14, about a second each) come one at a time from a single client.
"""

import os
import random
import sys
import threading
import time
import urllib.parse
from collections import Counter

import harness
from harness import ConnectionLost, Failure

CLIENTS = 64
PAGES = [f"load-{i}" for i in range(8)]
ACK_PAGES = PAGES[:4]
LOCK_PAGES = PAGES[2:4]
ENCRYPT_PAGES = PAGES[4:6]
PRIME_PAGES = PAGES[6:8]
PASSPHRASE = "pw"
MERGE_CLIENTS = 8
MERGE_PAGES = ["shared-0", "shared-1"]
VIEWS = ["view", "edit", "history", "list", "raw", "raw?version=1", "view?version=1"]

# The messages each endpoint may answer in this mix (a function of the page name for /exists).
MESSAGES = {
    "update": {"Saved", "Locked, must unlock first", "Encrypted, must decrypt first"},
    "merge": {"Saved", "Merged", "Merged with a conflict"},
    "listitem": {"Done.", "Encrypted", "Locked"},
    "oldlist": {"Cleared", "Encrypted", "Locked"},
    "relinquish": {"Relinquished", "Relinquished and erased"},
    "prime": {"Primed", "Locked", "Encrypted"},
    "encrypt": {"Encrypted", "Decrypted", "Locked"},
    "lock": {"Locked", "Unlocked"},
}
FAILED_REPLIES = {"update": {"Locked, must unlock first", "Encrypted, must decrypt first"},
                  "listitem": {"Encrypted", "Locked"}, "oldlist": {"Encrypted", "Locked"},
                  "prime": {"Locked", "Encrypted"}, "encrypt": {"Locked"}}


def spelling(rng, name):
    return rng.choice([name, name.upper(), name.capitalize()])


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.kinds = Counter()
        self.statuses = Counter()
        self.problems = []
        self.acked = {}  # client -> [(page, text)] in order of acknowledgement
        self.file_reads = 0
        self.latency = {}  # kind -> [seconds]

    def count(self, kind, status, seconds):
        with self.lock:
            self.kinds[kind] += 1
            self.statuses[status] += 1
            self.latency.setdefault(kind, []).append(seconds)

    def latencies(self):
        """Milliseconds at the 50th and 99th percentile and the largest, by kind."""
        out = {}
        for kind, values in sorted(self.latency.items()):
            v = sorted(values)
            pick = lambda q: round(1000 * v[min(len(v) - 1, int(q * len(v)))])
            out[kind] = f"{pick(0.5)}/{pick(0.99)}/{round(1000 * v[-1])}"
        return out

    def problem(self, text):
        with self.lock:
            if len(self.problems) < 50:
                self.problems.append(text[:300])


class LoadClient:
    def __init__(self, ident, server, stats, rng, views, deadline):
        self.ident = ident
        self.client = harness.Client(server, timeout=300)
        self.stats = stats
        self.rng = rng
        self.views = views
        self.deadline = deadline
        self.n = 0
        self.acked = []

    def api(self, kind, method, target, body, page):
        began = time.monotonic()
        try:
            status, ctype, reply = self.client.call(method, target, body)
        except ConnectionLost as e:
            self.stats.problem(f"{kind} {page}: connection lost: {e}")
            return None
        self.stats.count(kind, status, time.monotonic() - began)
        ok = (status == 200 and ctype.startswith("application/json") and isinstance(reply, dict)
              and isinstance(reply.get("success"), bool) and isinstance(reply.get("message"), str))
        if not ok:
            self.stats.problem(f"{kind} {page}: {status} {ctype} {reply!r}")
            return None
        allowed = MESSAGES.get(kind) or {page + " found", page + " not found"}
        if reply["message"] not in allowed:
            self.stats.problem(f"{kind} {page}: unexpected message {reply!r}")
        elif reply["success"] != (reply["message"] not in FAILED_REPLIES.get(kind, ())):
            self.stats.problem(f"{kind} {page}: success does not fit the message {reply!r}")
        return reply

    def view(self, page):
        target = "/" + urllib.parse.quote(page) + "/" + self.rng.choice(VIEWS)
        if self.rng.random() < 0.05:
            target = "/ls/view"
        began = time.monotonic()
        try:
            status, _, _ = self.client.request("GET", target)
        except ConnectionLost as e:
            self.stats.problem(f"GET {target}: connection lost: {e}")
            return
        self.stats.count("view", status, time.monotonic() - began)
        # Locked and encrypted pages send edit, list and history to /view.
        if status not in (200, 302):
            self.stats.problem(f"GET {target}: status {status}")

    def update(self, name, page):
        self.n += 1
        r = self.rng
        items = [f"- item {r.choice('abcdef')}{r.randint(1, 9)}" for _ in range(r.randint(2, 8))]
        if r.random() < 0.3:
            items.append(f"- ~~done {r.randint(1, 9)}~~")
        text = f"client {self.ident} save {self.n}\n" + "\n".join(items)
        reply = self.api("update", "POST", "/update", {"page": page, "new_text": text}, page)
        if reply and reply["message"] == "Saved" and name in ACK_PAGES:
            self.acked.append((name, text))

    def run(self):
        r = self.rng
        while time.monotonic() < self.deadline:
            name = r.choice(PAGES)
            page = spelling(r, name)
            x = r.random()
            if x < 0.40 and self.views:
                self.view(page)
            elif x < 0.75:
                self.update(name, page)
            elif x < 0.85:
                target = ("/listitem?" +
                          urllib.parse.urlencode({"page": page, "lineNum": r.randint(0, 6)}))
                self.api("listitem", "DELETE", target, None, page)
            elif x < 0.88:
                self.api("oldlist", "DELETE", "/oldlist", {"page": page}, page)
            elif x < 0.93:
                self.api("exists", "POST", "/exists", {"page": page}, page)
            elif x < 0.96:
                self.api("relinquish", "POST", "/relinquish", {"page": page}, page)
            elif x < 0.98:
                page = spelling(r, r.choice(ENCRYPT_PAGES))
                self.api("encrypt", "POST", "/encrypt", {"page": page, "passphrase": PASSPHRASE},
                         page)
            else:
                page = spelling(r, r.choice(PRIME_PAGES))
                self.api("prime", "POST", "/prime", {"page": page}, page)
        self.client.close()
        with self.stats.lock:
            self.stats.acked[self.ident] = self.acked


class MergeClient(LoadClient):
    """An editor of the shared pages: it keeps the text it shows of each and the key of the
    version that text started from, edits its own line (adds a word, or now and then puts one
    word in place of its words) and saves with `base`; a merged reply's text becomes its text.
    """

    def __init__(self, ident, server, stats, rng, deadline, start):
        super().__init__(ident, server, stats, rng, False, deadline)
        self.shown = {name: text for name, (text, _) in start.items()}
        self.bases = {name: version for name, (_, version) in start.items()}
        self.last_line = {}  # page -> its own line in the last acknowledged save
        self.conflicts = 0

    def save(self, name):
        r = self.rng
        self.n += 1
        tag = f"m{self.ident}:"
        lines = self.shown[name].split("\n")
        at = next((i for i, l in enumerate(lines) if l.startswith(tag)), None)
        word = f"w{self.ident}x{self.n}"
        if at is None:
            self.stats.problem(f"merge client {self.ident}: its line is gone from {name}")
            return
        lines[at] = f"{tag} {word}" if r.random() < 0.1 else f"{lines[at]} {word}"
        text = "\n".join(lines)
        page = spelling(r, name)
        reply = self.api("merge", "POST", "/update",
                         {"page": page, "new_text": text, "base": self.bases[name]}, page)
        if not reply or not reply["success"]:
            return
        self.bases[name] = reply["version"]
        self.shown[name] = reply.get("text", text)
        self.last_line[name] = lines[at]
        self.conflicts += reply["message"] == "Merged with a conflict"

    def run(self):
        while time.monotonic() < self.deadline:
            self.save(self.rng.choice(MERGE_PAGES))
            time.sleep(self.rng.uniform(0, 0.02))
        self.client.close()


def check_merged(clients, pages):
    """Every word of each merge client's last acknowledged line is in the page's final text;
    lines of their own never conflict."""
    checked = 0
    problems = []
    for c in clients:
        if c.conflicts:
            problems.append(f"merge client {c.ident}: {c.conflicts} merges with a conflict, "
                            "though no other client edits its line")
        for name, line in c.last_line.items():
            final = pages.get(name, {}).get("current", "")
            for word in line.split()[1:]:
                checked += 1
                if word not in final:
                    problems.append(f"merge client {c.ident}: {word} of its last save is not in "
                                    f"the final text of {name}")
    return checked, problems


def locker(server, stats, rng, deadline):
    """Locks and unlocks pages 2 and 3, one request at a time."""
    c = LoadClient("locker", server, stats, rng, False, deadline)
    while time.monotonic() < deadline:
        page = spelling(rng, rng.choice(LOCK_PAGES))
        c.api("lock", "POST", "/lock", {"page": page, "passphrase": PASSPHRASE}, page)
        time.sleep(rng.uniform(0.5, 2.0))
    c.client.close()


def reader(data, stats, rng, deadline):
    """Reads page files straight from the folder while they are being replaced."""
    while time.monotonic() < deadline:
        try:
            entries = [e for e in os.listdir(data) if harness.is_page_file_name(e)]
        except FileNotFoundError:
            entries = []
        if entries:
            path = os.path.join(data, rng.choice(entries))
            try:
                harness.read_page_file(path)
                with stats.lock:
                    stats.file_reads += 1
            except FileNotFoundError:
                pass  # erased meanwhile
            except Failure as e:
                stats.problem(f"a reader saw a broken file: {e}")
        time.sleep(0.01)


def check_acked(acked, pages):
    # Pages are stored under the spelling of their first save; clients use several.
    pages = {name.lower(): page for name, page in pages.items()}
    checked = 0
    problems = []
    for ident, saves in acked.items():
        at = {}  # page -> position reached in its history
        for name, text in saves:
            checked += 1
            versions = pages.get(name, {}).get("versions", [])
            start = at.get(name, 0)
            try:
                at[name] = versions.index(text, start) + 1
            except ValueError:
                where = "anywhere" if text not in versions else "after the one before it"
                problems.append(f"client {ident}: acknowledged save on {name} not in its "
                                f"history {where}: {text.splitlines()[0]}")
    return checked, problems


def main():
    args = harness.parse_args(__doc__)
    rng = harness.rng_for(args.seed)
    seconds = args.seconds or (120.0 if args.full else 15.0)
    work = harness.Work("velto-load-", args.keep)
    data = os.path.join(work.path, "data")
    server = harness.Server(args.velto, data, os.path.join(work.path, "logs"), start_timeout=120)
    stats = Stats()
    ok = False
    try:
        server.start()
        probe = harness.Client(server)
        status, _, _ = probe.request("GET", "/load-0/raw")
        views = status != 404
        if not views:
            print("note: this build serves no page views; the mix leaves them out")
        # The shared pages begin with one line per merge client.
        start = {}
        for name in MERGE_PAGES:
            text = "\n".join(f"m{i}: start" for i in range(MERGE_CLIENTS))
            status, _, reply = probe.call("POST", "/update", {"page": name, "new_text": text})
            if status != 200 or not reply.get("success"):
                raise Failure(f"cannot set up {name}: {status} {reply!r}")
            start[name] = (text, reply["version"])
        probe.close()
        started = time.monotonic()
        deadline = started + seconds
        threads = [threading.Thread(target=LoadClient(i, server, stats,
                                                      random.Random(rng.random()), views,
                                                      deadline).run)
                   for i in range(CLIENTS)]
        mergers = [MergeClient(i, server, stats, random.Random(rng.random()), deadline,
                               start) for i in range(MERGE_CLIENTS)]
        threads += [threading.Thread(target=m.run) for m in mergers]
        threads.append(threading.Thread(target=locker, args=(server, stats,
                                                             random.Random(rng.random()),
                                                             deadline)))
        threads.append(threading.Thread(target=reader, args=(data, stats,
                                                             random.Random(rng.random()),
                                                             deadline)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=seconds + 600)
        if any(t.is_alive() for t in threads):
            raise Failure("clients still waiting for replies 10 minutes after the end")
        elapsed = time.monotonic() - started
        server.stop()

        pages, problems = harness.check_folder(data, args.page_history)
        problems = stats.problems + problems
        for name, page in pages.items():
            if page["locked"] and page["encrypted"]:
                problems.append(f"{name} is both locked and encrypted")
        checked, ack_problems = check_acked(stats.acked, pages)
        problems += ack_problems
        merged_words, merge_problems = check_merged(mergers, pages)
        problems += merge_problems
        problems += [f"server stderr: {l}" for l in server.stderr_lines()[:20]]
        fivexx = sum(n for s, n in stats.statuses.items() if s >= 500)
        total = sum(stats.kinds.values())
        harness.report("concurrency under load", {
            "form": "full" if args.full else "quick",
            "clients": CLIENTS + MERGE_CLIENTS + 1,
            "duration s": round(elapsed, 1),
            "requests": total,
            "requests/s": round(total / elapsed),
            "by kind": dict(sorted(stats.kinds.items())),
            "statuses": dict(sorted(stats.statuses.items())),
            "5xx": fivexx,
            "latency ms p50/p99/max": stats.latencies(),
            "acknowledged saves checked": checked,
            "merged words checked": merged_words,
            "merges with a conflict": sum(m.conflicts for m in mergers),
            "page files at the end": len(pages),
            "versions rebuilt": sum(len(p["versions"]) for p in pages.values()),
            "page files read during the load": stats.file_reads,
            "problems": len(problems),
        })
        for p in problems[:30]:
            print("PROBLEM:", p)
        ok = not problems and fivexx == 0 and checked > 0 and merged_words > 0
        return 0 if ok else 1
    except Failure as e:
        print("FAILURE:", e)
        return 1
    finally:
        server.kill()
        work.finish(ok)


if __name__ == "__main__":
    sys.exit(main())
