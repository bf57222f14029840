#!/usr/bin/env python3
"""Crash consistency: no acknowledged edit is lost and no page file is damaged when the server
is killed with SIGKILL at random moments.

Ten clients keep 50 pages busy with /update, each page edited by one client, so the order of
its edits is known. Every text is unique (its first line names the page and a revision number)
and has no trailing white space and no wiki links, so the server stores it exactly as sent. A
reply with `success` true acknowledges the text. Meanwhile the server is killed at a random
moment and restarted on the same data folder, again and again. After each kill every page file
must read back whole; at the end, with the clients stopped and the server restarted once more:
  - every page file is in the page-file layout and every version rebuilds, by the delta rules
    and by velto's own reader (page_history), with no temporary file and no damaged copy left;
  - every acknowledged text is a version in its page's history, in the order it was sent, and
    the history holds nothing that was not sent;
  - the restarted server hands back each page's latest version (/relinquish).

Quick form: 5 kills; full form (VELTO_RELIABILITY=full): 20 kills over longer rounds.
"""

import os
import sys
import threading
import time

import harness
from harness import Failure

PAGES = 50
CLIENTS = 10
WORDS = ["alpha", "beta", "gamma", "Größe", "naïve", "日本語", "café", "emoji🎉", '"quoted"',
         "100%", "a&b", "<b>bold</b>", "tab\there", "back\\slash", "~tilde~", "(paren)",
         "cr\rinside", "#hash", "+plus+", "é=e", "semi;colon", "under_score"]


def page_name(i):
    # A few names outside ASCII and with capitals: the file name is of the lower-cased name.
    return f"Seite-ü-{i:02d}" if i % 10 == 7 else (f"Crash-{i:02d}" if i % 5 == 0 else
                                                     f"crash-{i:02d}")


class PageModel:
    """The text one client keeps editing on one page, and every text it sent."""

    def __init__(self, name, rng):
        self.name = name
        self.rng = rng
        self.lines = [" ".join(rng.choice(WORDS) for _ in range(8)) for _ in range(6)]
        self.rev = 0
        self.sent = {}      # revision -> text
        self.acked = []     # revisions acknowledged, in order

    def next_text(self):
        r = self.rng
        op = r.random()
        if op < 0.4:
            line = r.randrange(len(self.lines))
            words = self.lines[line].split(" ")
            words.insert(r.randrange(len(words) + 1), r.choice(WORDS))
            self.lines[line] = " ".join(words)
        elif op < 0.6 and len(self.lines) > 3:
            del self.lines[r.randrange(len(self.lines))]
        elif op < 0.97:
            self.lines.insert(r.randrange(len(self.lines) + 1),
                              " ".join(r.choice(WORDS) for _ in range(r.randint(1, 12))))
        else:
            # Now and then a large paste, so that some writes take longer.
            self.lines.append(" ".join(r.choice(WORDS) for _ in range(r.randint(500, 1500))))
        while sum(len(l) for l in self.lines) > 24000:
            del self.lines[r.randrange(1, len(self.lines))]
        self.rev += 1
        text = f"{self.name} rev {self.rev}\n" + "\n".join(self.lines)
        text = text.rstrip(" \t\n")
        self.sent[self.rev] = text
        return self.rev, text

    @staticmethod
    def revision_of(text):
        first = text.split("\n", 1)[0]
        _, _, rev = first.rpartition(" rev ")
        return int(rev) if rev.isdigit() else None


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = 0
        self.acked = 0
        self.lost_replies = 0
        self.refused = 0
        self.unexpected = []


def client_loop(server, models, figures, stop):
    client = harness.Client(server, timeout=30)
    i = 0
    while not stop.is_set():
        model = models[i % len(models)]
        i += 1
        rev, text = model.next_text()
        replied = harness.send_update(client, model.name, text, figures)
        if replied is None:
            continue
        status, reply = replied
        with figures.lock:
            figures.sent += 1
            if harness.is_saved(status, reply):
                figures.acked += 1
                model.acked.append(rev)
            else:
                figures.unexpected.append(f"{model.name} rev {rev}: {status} {reply!r}"[:300])


def check_after_kill(data):
    """Every page file reads back whole; returns the number of temporary files of saves that
    the kill cut short (start-up removes them)."""
    _, problems = harness.check_folder(data, allow_temp=True)
    if problems:
        raise Failure("after a kill: " + "; ".join(problems[:5]))
    return sum(e.startswith(harness.TEMP_PREFIX) for e in os.listdir(data))


def check_histories(models, pages):
    checked = 0
    problems = []
    for m in models:
        page = pages.get(m.name)
        if page is None:
            if m.acked:
                problems.append(f"{m.name}: no page file, but {len(m.acked)} acknowledged edits")
            continue
        revs = []
        for v in page["versions"]:
            rev = PageModel.revision_of(v)
            if rev is None or m.sent.get(rev) != v:
                problems.append(f"{m.name}: a version that was never sent: {v[:60]!r}")
                break
            revs.append(rev)
        if revs != sorted(set(revs)):
            problems.append(f"{m.name}: versions out of the order they were sent")
        stored = set(revs)
        for rev in m.acked:
            checked += 1
            if rev not in stored:
                problems.append(f"{m.name}: acknowledged rev {rev} is not in the history")
    return checked, problems


def main():
    args = harness.parse_args(__doc__)
    rng = harness.rng_for(args.seed)
    kills = 20 if args.full else 5
    round_seconds = (0.3, 3.0) if args.full else (0.3, 1.5)
    work = harness.Work("velto-crash-", args.keep)
    data = os.path.join(work.path, "data")
    server = harness.Server(args.velto, data, os.path.join(work.path, "logs"))
    models = [PageModel(page_name(i), harness.random.Random(rng.random())) for i in range(PAGES)]
    figures = Figures()
    stop = threading.Event()
    started = time.monotonic()
    cut_saves = 0
    ok = False
    try:
        server.start()
        threads = [threading.Thread(target=client_loop,
                                    args=(server, models[c::CLIENTS], figures, stop))
                   for c in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            for k in range(kills):
                time.sleep(rng.uniform(*round_seconds))
                server.kill()
                cut_saves += check_after_kill(data)
                time.sleep(rng.uniform(0, 0.2))
                server.start()
            time.sleep(rng.uniform(*round_seconds))
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=60)
        server.kill()

        # One more start on the folder as the last kill left it, then read it back.
        server.start()
        client = harness.Client(server)
        latest_ok = 0
        for m in models:
            status, _, reply = client.call("POST", "/relinquish", {"page": m.name})
            if status != 200 or not isinstance(reply, dict) or not reply.get("success"):
                raise Failure(f"/relinquish {m.name}: {status} {reply!r}")
            m.served = reply["text"]
        client.close()
        server.stop()
        pages, problems = harness.check_folder(data, args.page_history)
        checked, history_problems = check_histories(models, pages)
        problems += history_problems
        for m in models:
            page = pages.get(m.name)
            if page and m.served != page["current"]:
                problems.append(f"{m.name}: the restarted server serves another text")
            elif page:
                latest_ok += 1
        problems += [f"unexpected reply: {u}" for u in figures.unexpected[:5]]
        problems += [f"server stderr: {a}" for a in server.alarms()]
        versions = sum(len(p["versions"]) for p in pages.values())
        harness.report("crash consistency", {
            "form": "full" if args.full else "quick",
            "kills survived": kills,
            "server starts": server.runs,
            "updates sent": figures.sent,
            "acknowledged": figures.acked,
            "replies lost to kills": figures.lost_replies,
            "requests refused while the server was down (not counted as sent)": figures.refused,
            "saves cut short by a kill (temporary files found)": cut_saves,
            "acknowledged edits checked": checked,
            "versions rebuilt": versions,
            "pages served their latest version after restart": f"{latest_ok}/{PAGES}",
            "data folder bytes": sum(p["bytes"] for p in pages.values()),
            "duration s": round(time.monotonic() - started, 1),
            "problems": len(problems),
        })
        for p in problems[:20]:
            print("PROBLEM:", p)
        ok = not problems and checked > 0
        return 0 if ok else 1
    except Failure as e:
        print("FAILURE:", e)
        return 1
    finally:
        stop.set()
        server.kill()
        work.finish(ok)


if __name__ == "__main__":
    sys.exit(main())
