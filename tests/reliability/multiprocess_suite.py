#!/usr/bin/env python3
"""Several velto processes on one PostgreSQL database: no acknowledged edit is lost when a
process is SIGKILLed and restarted, nor when the database goes away under load and comes back.

Three velto processes share the database of a PostgreSQL server of the suite's own
(postgres.py); 30 clients, ten on each process, edit the same 20 pages with /update. Every text
is unique (its first line names the page, the client and a revision number), so each client's
edits of a page can be followed in the page's history. Two phases, clients running throughout:
  1. kills: one process (chosen at random) is SIGKILLed at a random moment and restarted;
  2. database outage: the database server is stopped at once (as a crash would) and started
     again; while it is away every save must answer `success` false "Could not save the page"
     and every view 503 with a short plain-text message, and no process may die.
Then, with the clients stopped:
  - the database is copied to a data folder (velto copy) and read back: every version
    rebuilds by the delta rules and by velto's own reader (page_history);
  - every acknowledged text is a version in its page's history, each client's in the order it
    sent them, and the history holds nothing that was not sent;
  - the listing columns of each row agree with the record it holds;
  - every process serves each page's latest version, and a session cookie made by one process
    is taken by another (the signing key is shared).

Quick form: 4 kills and one outage, well under a minute; full form (VELTO_RELIABILITY=full):
15 kills and 3 outages over longer rounds.
"""

import base64
import os
import re
import subprocess
import sys
import threading
import time

import harness
from harness import ConnectionLost, Failure
from postgres import Postgres

PROCESSES = 3
CLIENTS = 30
PAGES = 20
WORDS = ["alpha", "beta", "gamma", "Größe", "naïve", "日本語", "café", '"quoted"', "a&b",
         "<b>bold</b>", "tab\there", "back\\slash", "(paren)", "#hash", "+plus+"]
SAVE_FAILED = {"message": "Could not save the page", "success": False}


def page_name(i):
    # Capitals in some names: the row key is of the lower-cased name.
    return f"Multi-{i:02d}" if i % 4 == 0 else f"multi-{i:02d}"


class Model:
    """What one client sent to one page."""

    def __init__(self, page, client):
        self.page = page
        self.tag = f"{page} c{client}"
        self.rev = 0
        self.sent = {}
        self.acked = []


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = self.acked = self.lost_replies = self.refused = self.failed_cleanly = 0
        self.unexpected = []


class Outage:
    """When the database was away (with a short grace after), so that a failed save is
    expected then and nowhere else."""

    def __init__(self):
        self.lock = threading.Lock()
        self.windows = []  # [start, end or None]

    def begin(self):
        with self.lock:
            self.windows.append([time.monotonic(), None])

    def end(self):
        with self.lock:
            self.windows[-1][1] = time.monotonic()

    def covers(self, start, finish):
        with self.lock:
            for a, b in self.windows:
                if start <= (b if b is not None else finish) + 2.0 and finish >= a:
                    return True
        return False


def client_loop(server, k, models, rng, figures, outage, stop):
    client = harness.Client(server, timeout=30)
    while not stop.is_set():
        m = models[rng.randrange(len(models))]
        m.rev += 1
        lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 10)))
                 for _ in range(rng.randint(1, 6))]
        text = (f"{m.tag} rev {m.rev}\n" + "\n".join(lines)).rstrip(" \t\n")
        m.sent[m.rev] = text
        began = time.monotonic()
        replied = harness.send_update(client, m.page, text, figures)
        if replied is None:
            continue
        status, reply = replied
        with figures.lock:
            figures.sent += 1
            if harness.is_saved(status, reply):
                figures.acked += 1
                m.acked.append(m.rev)
            elif status == 200 and reply == SAVE_FAILED and \
                    outage.covers(began, time.monotonic()):
                figures.failed_cleanly += 1
            else:
                figures.unexpected.append(f"{m.tag} rev {m.rev}: {status} {reply!r}"[:300])


def check_views_during_outage(servers):
    problems = []
    for s in servers:
        c = harness.Client(s, timeout=30)
        try:
            status, ctype, body = c.request("GET", f"/{page_name(1)}/view")
        except ConnectionLost as e:
            problems.append(f"process on port {s.port} gave no reply during the outage: {e}")
            continue
        finally:
            c.close()
        if status != 503 or not ctype.startswith("text/plain") or len(body) > 200:
            problems.append(f"a view during the outage: {status} {ctype} {body[:80]!r}")
    return problems


def check_histories(models, pages):
    checked = 0
    problems = []
    by_tag = {m.tag: m for m in models}
    for i in range(PAGES):
        name = page_name(i)
        page = pages.get(name) or pages.get(name.lower()) or next(
            (p for n, p in pages.items() if n.lower() == name.lower()), None)
        mine = [m for m in models if m.page == name]
        if page is None:
            if any(m.acked for m in mine):
                problems.append(f"{name}: no page, but acknowledged edits")
            continue
        revs = {m.tag: [] for m in mine}
        for v in page["versions"]:
            first = v.split("\n", 1)[0]
            tag, _, rev = first.rpartition(" rev ")
            m = by_tag.get(tag)
            if m is None or not rev.isdigit() or m.sent.get(int(rev)) != v:
                problems.append(f"{name}: a version that was never sent: {v[:60]!r}")
                continue
            revs[tag].append(int(rev))
        for m in mine:
            seen = revs[m.tag]
            if seen != sorted(set(seen)):
                problems.append(f"{m.tag}: its versions are out of the order it sent them")
            stored = set(seen)
            for rev in m.acked:
                checked += 1
                if rev not in stored:
                    problems.append(f"{m.tag}: acknowledged rev {rev} is not in the history")
    return checked, problems


def cookie_values(headers_text):
    return re.findall(r"mysession=([^;]+)", headers_text)


def check_shared_session(servers):
    """A cookie made by one process is read by another: the second adds to its values."""
    import http.client
    a, b = servers[0], servers[1]
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=30)
    conn.request("GET", f"/{page_name(2)}/view")
    r = conn.getresponse()
    r.read()
    cookie = r.getheader("Set-Cookie", "")
    conn.close()
    values = cookie_values(cookie)
    if not values:
        return [f"the first process set no session cookie: {cookie!r}"]
    conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=30)
    conn.request("GET", f"/{page_name(3)}/view", headers={"Cookie": f"mysession={values[0]}"})
    r = conn.getresponse()
    r.read()
    again = cookie_values(r.getheader("Set-Cookie", ""))
    conn.close()
    if not again:
        return ["the second process set no session cookie"]
    raw = base64.urlsafe_b64decode(again[0] + "=" * (-len(again[0]) % 4))
    if page_name(2).encode() not in raw or page_name(3).encode() not in raw:
        return ["the second process did not take the first one's session cookie"]
    return []


def main():
    args = harness.parse_args(__doc__)
    rng = harness.rng_for(args.seed)
    kills = 15 if args.full else 4
    outages = 3 if args.full else 1
    round_seconds = (0.5, 3.0) if args.full else (0.4, 1.2)
    work = harness.Work("velto-multi-", args.keep)
    pg = None
    servers = []
    stop = threading.Event()
    ok = False
    started = time.monotonic()
    try:
        try:
            pg = Postgres()
        except Failure as e:
            print("FAILURE:", e)
            return 1
        servers = [harness.Server(args.velto, None, os.path.join(work.path, f"logs{i}"),
                                  store=pg.url()) for i in range(PROCESSES)]
        for s in servers:
            s.start()
        models = [Model(page_name(p), c) for c in range(CLIENTS) for p in range(PAGES)]
        figures = Figures()
        outage = Outage()
        threads = [threading.Thread(
            target=client_loop,
            args=(servers[c % PROCESSES], c, [m for m in models if m.tag.endswith(f" c{c}")],
                  harness.random.Random(rng.random()), figures, outage, stop))
            for c in range(CLIENTS)]
        for t in threads:
            t.start()
        problems = []
        try:
            for _ in range(kills):
                time.sleep(rng.uniform(*round_seconds))
                victim = rng.choice(servers)
                victim.kill()
                time.sleep(rng.uniform(0, 0.3))
                victim.start()
            for _ in range(outages):
                time.sleep(rng.uniform(*round_seconds))
                outage.begin()
                pg.stop()
                time.sleep(0.5)
                problems += check_views_during_outage(servers)
                pg.start()
                outage.end()
            time.sleep(rng.uniform(*round_seconds))
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=60)
        for s in servers:
            if s.proc.poll() is not None:
                problems.append(f"the process on port {s.port} died "
                                f"(status {s.proc.returncode})")

        problems += check_shared_session(servers)
        # Every process serves the latest version of every page.
        latest = {}
        for s in servers:
            c = harness.Client(s)
            for i in range(PAGES):
                status, _, body = c.request("GET", f"/{page_name(i)}/raw")
                if status != 200:
                    problems.append(f"/{page_name(i)}/raw on port {s.port}: {status}")
                latest.setdefault(page_name(i), set()).add(body.decode("utf-8", "replace"))
            c.close()
        for s in servers:
            s.stop()
        problems += [f"server stderr: {a}" for s in servers for a in s.alarms()]

        copy = os.path.join(work.path, "copy")
        out = subprocess.run([args.velto, "copy", "--from", pg.url(), "--to", copy],
                             capture_output=True, timeout=300)
        if out.returncode != 0:
            raise Failure(f"velto copy: {out.stderr.decode()}")
        pages, folder_problems = harness.check_folder(copy, args.page_history)
        problems += folder_problems
        checked, history_problems = check_histories(models, pages)
        problems += history_problems
        for name, texts in latest.items():
            page = next((p for n, p in pages.items() if n.lower() == name.lower()), None)
            if page is None or texts != {page["current"]}:
                problems.append(f"{name}: the processes serve another text than the stored one")
        rows = pg.query("SELECT key, size, num_changes FROM velto_pages")
        by_file = {p["file"]: p for p in pages.values()}
        if len(rows) != len(pages):
            problems.append(f"{len(rows)} rows but {len(pages)} pages")
        for key, size, changes in rows:
            page = by_file.get(key)
            if page is None:
                problems.append(f"row {key} has no page")
            elif int(size) != len(page["current"].encode()) or int(changes) != len(page["keys"]):
                problems.append(f"row {key}: listing columns {size}, {changes} disagree with "
                                f"its record")
        problems += [f"unexpected reply: {u}" for u in figures.unexpected[:5]]
        harness.report("several processes on one database", {
            "form": "full" if args.full else "quick",
            "processes": PROCESSES,
            "kills survived": kills,
            "database outages survived": outages,
            "process starts": sum(s.runs for s in servers),
            "updates sent": figures.sent,
            "acknowledged": figures.acked,
            "failed cleanly while the database was away": figures.failed_cleanly,
            "replies lost to kills": figures.lost_replies,
            "refused while a process was down": figures.refused,
            "acknowledged edits checked": checked,
            "versions rebuilt": sum(len(p["versions"]) for p in pages.values()),
            "duration s": round(time.monotonic() - started, 1),
            "problems": len(problems),
        })
        for p in problems[:20]:
            print("PROBLEM:", p)
        ok = not problems and checked > 0 and (figures.failed_cleanly > 0 or outages == 0)
        if not problems and figures.failed_cleanly == 0:
            print("PROBLEM: no save was sent while the database was away")
        return 0 if ok else 1
    except Failure as e:
        print("FAILURE:", e)
        return 1
    finally:
        stop.set()
        for s in servers:
            s.kill()
        if pg:
            pg.remove()
        work.finish(ok)


if __name__ == "__main__":
    sys.exit(main())
