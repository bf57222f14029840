#!/usr/bin/env python3
"""Faults: the data folder on a small tmpfs that fills up.

The suite mounts a 4 MB tmpfs (needs root and permission to mount; otherwise it exits with
status 77, which CTest shows as skipped), serves a data folder on it and gives a few pages a
history. Then:
  1. Full: a file fills every free byte. Every request that writes a page (update of a page
     with history and of a new page, prime, lock, encrypt, list toggle, clear) answers 200 with
     `success` false and "Could not save the page"; every page file keeps its bytes, no file
     appears (no temporary file, no page file for the new page); reads still answer, also
     after a restart on the full disk.
  2. Nearly full: 100 KB left. A 1 MB text fails in the middle of its write and changes
     nothing; a small edit is saved.
  3. Room again: the filler is removed and the same requests all succeed; every page file
     reads back whole and every version rebuilds.
The quick and the full form are the same (the suite is short and deterministic).
"""

import errno
import os
import subprocess
import sys
import time

import harness
from harness import Failure

SIZE = "4m"
COULD_NOT_SAVE = {"message": "Could not save the page", "success": False}
SAVED = {"message": "Saved", "success": True}
BIG = "\n".join(f"line {i} of a long paste, with some words to fill it up" for i in range(20000))


def fill(path, leave=0):
    """Writes `path` until the file system has no room, then frees `leave` bytes of it."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    chunk = 1 << 20
    try:
        while chunk >= 1:
            try:
                os.write(fd, b"\0" * chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                chunk //= 2
    finally:
        os.close(fd)
    if leave:
        os.truncate(path, max(0, os.path.getsize(path) - leave))


def snapshot(data):
    out = {}
    for entry in sorted(os.listdir(data)):
        if entry == harness.SEARCH_INDEX:
            continue  # a cache of the page files
        with open(os.path.join(data, entry), "rb") as f:
            out[entry] = f.read()
    return out


# The requests that write a page: (why, method, target, body, reply when there is room).
WRITES = [
    ("update of a page with history", "POST", "/update",
     {"page": "alpha", "new_text": "alpha one\ntwo\nthree\nfour"}, SAVED),
    ("update of a new page", "POST", "/update", {"page": "gamma", "new_text": "gamma"}, SAVED),
    ("list toggle", "DELETE", "/listitem?page=list&lineNum=1", None,
     {"message": "Done.", "success": True}),
    ("clear done items", "DELETE", "/oldlist", {"page": "list"},
     {"message": "Cleared", "success": True}),
    ("prime", "POST", "/prime", {"page": "beta"}, {"message": "Primed", "success": True}),
    ("lock", "POST", "/lock", {"page": "beta", "passphrase": "pw"},
     {"message": "Locked", "success": True}),
    ("encrypt", "POST", "/encrypt", {"page": "alpha", "passphrase": "pw"},
     {"message": "Encrypted", "success": True}),
]


def call(client, method, target, body):
    """The decoded reply, without the key of the version saved (it differs from run to run)."""
    status, ctype, reply = client.call(method, target, body)
    if status != 200 or not ctype.startswith("application/json"):
        raise Failure(f"{method} {target}: status {status}, {ctype}: {reply!r}"[:300])
    if isinstance(reply, dict) and str(reply.get("version", "0")).isdigit():
        reply.pop("version", None)
    return reply


def expect_reads(client, views):
    """Reads answer from the files as they stand."""
    reply = call(client, "POST", "/exists", {"page": "alpha"})
    if reply != {"exists": True, "message": "alpha found", "success": True}:
        raise Failure(f"/exists alpha: {reply!r}")
    reply = call(client, "POST", "/relinquish", {"page": "alpha"})
    if reply.get("text") != "alpha one\ntwo\nthree":
        raise Failure(f"/relinquish alpha: {reply!r}")
    if views:
        status, _, body = client.request("GET", "/alpha/raw")
        if status != 200 or body != b"alpha one\ntwo\nthree":
            raise Failure(f"GET /alpha/raw: {status} {body[:80]!r}")


def main():
    args = harness.parse_args(__doc__)
    if os.geteuid() != 0:
        print("SKIP: mounting a small tmpfs needs root")
        return harness.SKIP
    work = harness.Work("velto-faults-", args.keep)
    mnt = os.path.join(work.path, "mnt")
    os.mkdir(mnt)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE},mode=0755", "tmpfs",
                              mnt], capture_output=True, text=True)
    if mounted.returncode != 0:
        print(f"SKIP: cannot mount a tmpfs here: {mounted.stderr.strip()}")
        work.finish(True)
        return harness.SKIP
    data = os.path.join(mnt, "data")
    filler = os.path.join(mnt, "filler")
    server = harness.Server(args.velto, data, os.path.join(work.path, "logs"))
    started = time.monotonic()
    requests = 0
    ok = False
    try:
        server.start()
        client = harness.Client(server)
        for why, text in [("alpha", "alpha one"), ("alpha", "alpha one\ntwo"),
                          ("alpha", "alpha one\ntwo\nthree"), ("beta", "beta text"),
                          ("list", "- eggs\n- ~~milk~~\n- bread")]:
            if call(client, "POST", "/update", {"page": why, "new_text": text}) != SAVED:
                raise Failure(f"could not set up {why}")
            requests += 1
        status, _, _ = client.request("GET", "/alpha/raw")
        views = status != 404  # the page views may not be served by this build
        before = snapshot(data)

        # 1. Full.
        fill(filler)
        for why, method, target, body, _ in WRITES:
            reply = call(client, method, target, body)
            requests += 1
            if reply != COULD_NOT_SAVE:
                raise Failure(f"full disk, {why}: {reply!r}")
            if snapshot(data) != before:
                raise Failure(f"full disk, {why}: the data folder changed")
        expect_reads(client, views)
        client.close()
        server.kill()
        server.start()
        expect_reads(client, views)
        requests += 6

        # 2. Nearly full.
        os.remove(filler)
        fill(filler, leave=100 * 1024)
        reply = call(client, "POST", "/update", {"page": "alpha", "new_text": BIG})
        requests += 1
        if reply != COULD_NOT_SAVE or snapshot(data) != before:
            raise Failure(f"a write that runs out of room midway: {reply!r}")
        if call(client, "POST", "/update", {"page": "beta", "new_text": "beta two"}) != SAVED:
            raise Failure("a small edit with 100 KB left was not saved")
        requests += 1

        # 3. Room again.
        os.remove(filler)
        for why, method, target, body, expected in WRITES:
            reply = call(client, method, target, body)
            requests += 1
            if reply != expected:
                raise Failure(f"room again, {why}: {reply!r}")
        client.close()
        server.stop()

        pages, problems = harness.check_folder(data, args.page_history)
        expected = {
            "alpha": (True, False),   # (encrypted, locked)
            "beta": (False, True),
            "gamma": (False, False),
            "list": (False, False),
        }
        for name, (encrypted, locked) in expected.items():
            page = pages.get(name)
            if page is None or (page["encrypted"], page["locked"]) != (encrypted, locked):
                problems.append(f"{name}: not as the requests left it: {page!r}"[:300])
        if pages.get("beta", {}).get("versions") != ["beta text", "beta two"]:
            problems.append(f"beta: history {pages.get('beta', {}).get('versions')!r}")
        if pages.get("list", {}).get("current") != "- bread":
            problems.append(f"list: {pages.get('list', {}).get('current')!r}")
        problems += [f"server stderr: {a}" for a in server.alarms()]
        harness.report("faults: data folder on a tmpfs that fills up", {
            "tmpfs size": SIZE,
            "requests": requests,
            "writes refused on a full disk": len(WRITES) + 1,
            "page files checked": len(pages),
            "versions rebuilt": sum(len(p["versions"]) for p in pages.values()),
            "page views checked": views,
            "duration s": round(time.monotonic() - started, 1),
            "problems": len(problems),
        })
        for p in problems:
            print("PROBLEM:", p)
        ok = not problems
        return 0 if ok else 1
    except Failure as e:
        print("FAILURE:", e)
        return 1
    finally:
        server.kill()
        subprocess.run(["umount", mnt], check=False)
        work.finish(ok)


if __name__ == "__main__":
    sys.exit(main())
