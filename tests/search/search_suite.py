"""Search and the links between pages, through the real velto program on a loopback port.

A fixture wiki is written through the JSON endpoints (so every change reaches the index the
way a user's does), then:
  1. a table of queries through POST /search, and the same through the listing's search
     (/ls/view?q=) with its marked snippets; the search boxes of the views;
  2. what is never found: encrypted text, primed pages, erased pages (at once, with no wait);
  3. "Linked from:" at the end of a view, before and after a linking page is erased;
  4. the index and the page files: pages changed on disk while velto is stopped, the index
     folder deleted, an index file damaged; `velto reindex` beside a running server and alone;
     with --database, the database's search columns instead: a database of the schema before
     them (made by an older velto) is moved on and indexed at start, `velto reindex`;
  5. --no-search.

The same table and checks run against each store: the page files of a data folder (searched
through the Xapian index), or, with --database, a PostgreSQL server of the suite's own
(tests/reliability/postgres.py, searched through PostgreSQL's full-text search).

Changes are indexed off the request path: a check that needs a change indexed asks again until
the answer is the expected one (at most WAIT seconds). Standard library only; 127.0.0.1 only.

  search_suite.py --velto <velto> [--database] [--keep]
"""

import argparse
import base64
import html
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import harness  # noqa: E402
from harness import Failure  # noqa: E402
from postgres import Postgres  # noqa: E402

WAIT = 20.0  # seconds a change may take to be indexed (the machine may be loaded)
REBUILDING = "The search index is being rebuilt; try again in a moment"

# The fixture wiki: (name, text).
PAGES = [
    ("Garden Tools", "Spades, rakes and hoses for the allotment."),
    ("Training Log", "She runs every morning, then swims."),
    ("Menu", "Coffee at the caf\u00e9 and croissants."),
    ("Fox", "The quick brown fox jumps over the lazy dog."),
    ("Spade", "A short note."),
    ("Digging", "spade spade spade: a spade is for digging with a spade"),
    ("Target", "The page the others link to, and to itself: [[Target]]."),
    ("Wiki Linker", "A wiki link: [[Target]]."),
    ("markdown linker", "A Markdown link in another case: [there](/target/view)."),
    ("Spaced Linker", "A link with a space in the name: [[Garden Tools]]."),
]

# (why, query, names found in this order)
QUERIES = [
    ("a word of a name", "garden", ["Garden Tools", "Spaced Linker"]),
    ("any case", "GARDEN", ["Garden Tools", "Spaced Linker"]),
    ("all the words must match", "garden spades", ["Garden Tools"]),
    ("stemming: running finds runs", "running", ["Training Log"]),
    ("a phrase in order", '"brown fox"', ["Fox"]),
    ("a phrase out of order", '"fox brown"', []),
    ("a prefix", "allot*", ["Garden Tools"]),
    ("accents as typed", "caf\u00e9", ["Menu"]),
    ("an accent not typed finds nothing", "cafe", []),
    ("a decomposed accent", "cafe\u0301", ["Menu"]),
    ("a name match ranks above text matches", "spade", ["Spade", "Digging", "Garden Tools"]),
    ("a link's address is not text", "view", []),
    ("an encrypted page by its name", "vault", ["Vault"]),
    ("an encrypted page's text", "plutonium", []),
    ("a primed page by its name", "doomed", []),
    ("a primed page by its text", "ephemeral", []),
    ("no words", "   ", []),
]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--velto", required=True)
    p.add_argument("--database", action="store_true",
                   help="the PostgreSQL store (a server of the suite's own) instead of page files")
    p.add_argument("--keep", action="store_true")
    return p.parse_args()


class Wiki:
    """One velto with one data folder, and the requests of the suite."""

    def __init__(self, binary, data, logs, extra_args=None, store=None):
        self.binary = binary
        self.data = data
        self.store = store
        self.server = harness.Server(binary, data, logs, extra_args=extra_args, store=store)
        self.client = harness.Client(self.server, timeout=30)

    def start(self):
        self.server.start()

    def stop(self):
        self.client.close()
        self.server.stop()

    def save(self, name, text):
        status, _, reply = self.client.call("POST", "/update", {"page": name, "new_text": text})
        if status != 200 or not isinstance(reply, dict) or (reply.get("message"),
                                                            reply.get("success")) != ("Saved", True):
            raise Failure(f"saving {name!r}: {status} {reply!r}")

    def search(self, query):
        """The reply of POST /search: (status, decoded JSON)."""
        status, ctype, reply = self.client.call("POST", "/search", {"q": query})
        if ctype != "application/json; charset=utf-8":
            raise Failure(f"search {query!r}: content type {ctype!r}")
        return status, reply

    def names(self, query):
        """The names found, or ("error", message) when the search could not be made."""
        status, reply = self.search(query)
        if status != 200 or not isinstance(reply, dict):
            raise Failure(f"search {query!r}: {status} {reply!r}")
        if not reply["success"]:
            return ("error", reply["message"])
        names = [r["page"] for r in reply["results"]]
        if reply["message"] != f"{len(names)} found":
            raise Failure(f"search {query!r}: message {reply['message']!r} for {len(names)}")
        return names

    def page(self, target):
        status, _, body = self.client.request("GET", target)
        if status != 200:
            raise Failure(f"GET {target}: {status}")
        return body.decode()

    def eventually(self, why, query, expected, ordered=True):
        """Asks until `query` finds `expected` (in any order unless `ordered`); a search that
        cannot be made yet (the index is being rebuilt) is asked again."""
        deadline = time.monotonic() + WAIT
        seen = None
        while time.monotonic() < deadline:
            seen = self.names(query)
            if seen == expected or (not ordered and isinstance(seen, list) and
                                    sorted(seen) == sorted(expected)):
                return
            if isinstance(seen, tuple) and seen[1] != REBUILDING:
                raise Failure(f"{why}: {query!r} could not be searched: {seen[1]!r}")
            time.sleep(0.05)
        raise Failure(f"{why}: {query!r} found {seen!r}, not {expected!r}, after {WAIT} s")


def linked_from(body):
    """The names of the "Linked from:" line of a view, or None when it has none."""
    m = re.search(r'<nav class="backlinks"[^>]*>Linked from: (.*?)</nav>', body)
    if not m:
        return None
    return [html.unescape(n) for n in re.findall(r'<a href="[^"]*">([^<]*)</a>', m.group(1))]


def results_of(body):
    """(message, [(name, link, snippet HTML)]) of the listing's search, or None."""
    m = re.search(r'<p class="search-message">(.*?)</p>\s*<ol class="search-results">(.*?)</ol>',
                  body, re.S)
    if not m:
        return None
    items = re.findall(r'<li><a href="([^"]*)">([^<]*)</a><p>(.*?)</p></li>', m.group(2), re.S)
    return html.unescape(m.group(1)), [(html.unescape(n), link, s) for link, n, s in items]


def check(cond, message):
    if not cond:
        raise Failure(message)


def page_file(data, name):
    """The path of the page file of `name` (base 32 of the lower-case name, as velto names it)."""
    return os.path.join(data, base64.b32encode(name.lower().encode()).decode() + ".json")


def write_fixture(w):
    for name, text in PAGES:
        w.save(name, text)
    # An encrypted page whose text, before sealing, had a word to look for.
    w.save("Vault", "plutonium recipe")
    status, _, reply = w.client.call("POST", "/encrypt", {"page": "Vault", "passphrase": "pw"})
    check(reply == {"message": "Encrypted", "success": True}, f"encrypt: {reply!r}")
    w.save("Doomed", "ephemeral words")
    status, _, reply = w.client.call("POST", "/prime", {"page": "Doomed"})
    check(reply == {"message": "Primed", "success": True}, f"prime: {reply!r}")
    # Changes are indexed in the order they were told: once the last is found, all are.
    w.save("Sentinel", "sentinelword")
    w.eventually("the fixture", "sentinelword", ["Sentinel"])


def queries(w):
    for why, query, expected in QUERIES:
        w.eventually(why, query, expected)  # all indexed by now: the first answer is the one

    # The JSON reply as a whole: keys in byte order, plain-text snippets.
    status, _, raw = w.client.request("POST", "/search", json.dumps({"q": "hoses"}).encode(),
                                      {"Content-Type": "application/json"})
    check(status == 200 and raw == b'{"message":"1 found","results":[{"page":"Garden Tools",'
          b'"snippet":"Spades, rakes and hoses for the allotment."}],"success":true}',
          f"the reply of a search: {raw!r}")
    for body in (b"", b"not json", b'{"q": 5}'):
        status, _, raw = w.client.request("POST", "/search", body,
                                          {"Content-Type": "application/json"})
        check(status == 400 and raw == b'{"message":"Wrong JSON","results":[],"success":false}',
              f"a body that does not bind ({body!r}): {status} {raw!r}")
    status, _, raw = w.client.request("POST", "/search", json.dumps({"q": "a" * 1001}).encode())
    check(b'"success":false' in raw and b"too long" in raw, f"a long query: {raw!r}")

    # The listing's search: the same pages, names linked, matched words marked.
    body = w.page("/ls/view?q=" + "running")
    got = results_of(body)
    check(got is not None, "the listing shows no search results")
    message, items = got
    check(message == "1 found" and [n for n, _, _ in items] == ["Training Log"], f"{got!r}")
    check(items[0][1] == "/Training%20Log/view", f"the link of a result: {items[0][1]!r}")
    check(items[0][2] == "She <mark>runs</mark> every morning, then swims.",
          f"the snippet of a result: {items[0][2]!r}")
    body = w.page("/ls/view?q=" + "%3Cb%3E+garden")
    check('value="&lt;b&gt; garden"' in body, "the query is shown in the search box, escaped")
    # Without q (or with an empty one) the listing is the table of pages.
    for target in ("/ls/view", "/ls/view?q=", "/ls/view?q=+"):
        body = w.page(target)
        check('<table class="directory">' in body and results_of(body) is None,
              f"{target}: not the listing")
    # The search boxes: in the menu of every view, and on the listing.
    for target in ("/Fox/view", "/Fox/edit", "/Fox/list", "/Fox/history", "/ls/view"):
        body = w.page(target)
        check(re.search(r'<form id="menuSearch" [^>]*action="/ls/view" method="get">'
                        r'<input type="search" name="q"', body), f"{target}: no search box")
    check('<form id="listingSearch"' in w.page("/ls/view"), "no search form on the listing")


def never_found(w):
    # No wait between the change and the search: these hold at once.
    w.save("Fleeting", "evanescent words")
    w.eventually("a new page", "evanescent", ["Fleeting"])
    status, _, _ = w.client.request("GET", "/Fleeting/erase")
    check(status == 302, f"erase: {status}")
    check(w.names("evanescent") == [], "an erased page is found right after its erasure")
    check(w.names("fleeting") == [], "an erased page is found by its name")
    w.save("Primed Soon", "transient words")
    w.eventually("a new page", "transient", ["Primed Soon"])
    w.client.call("POST", "/prime", {"page": "Primed Soon"})
    check(w.names("transient") == [], "a primed page is found right after it was primed")
    # Its self-destruction erases it: still not found.
    w.page("/Primed%20Soon/view")
    check(w.names("transient") == [], "a self-destructed page is found")


def backlinks(w):
    expected = ["markdown linker", "Wiki Linker"]
    deadline = time.monotonic() + WAIT
    while linked_from(w.page("/Target/view")) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    got = linked_from(w.page("/Target/view"))
    check(got == expected, f"Linked from of Target: {got!r}")
    check(linked_from(w.page("/target/view")) == expected, "another case of the name")
    check(linked_from(w.page("/Garden%20Tools/view")) == ["Spaced Linker"],
          "a wiki link with a space in the name")
    check(linked_from(w.page("/Fox/view")) is None, "a page nobody links to has no line")
    check("Linked from" not in w.page("/Target/edit"), "only the view has the line")
    # Erasing a linking page takes it off the line at once.
    w.client.request("GET", "/Wiki%20Linker/erase")
    got = linked_from(w.page("/Target/view"))
    check(got == ["markdown linker"], f"after the erasure of Wiki Linker: {got!r}")
    # A save that adds a link, and one that takes it away, show at the views after they are
    # indexed, however often the page was viewed in between.
    for why, text, want in [
        ("a link added", "Now with a link: [[Target]].", ["Late Linker", "markdown linker"]),
        ("the link taken away", "No link any more.", ["markdown linker"]),
    ]:
        w.save("Late Linker", text)
        deadline = time.monotonic() + WAIT
        while linked_from(w.page("/Target/view")) != want and time.monotonic() < deadline:
            time.sleep(0.02)
        got = linked_from(w.page("/Target/view"))
        check(got == want, f"{why}: Linked from of Target: {got!r}")


def rewrite_page(data, name, rendering, text):
    """Changes a page file behind velto's back (as an editor or a restore would)."""
    path = page_file(data, name)
    with open(path, encoding="utf-8") as f:
        record = json.load(f)
    record["Text"]["CurrentText"] = text
    record["RenderedPage"] = rendering
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f)


def on_disk(w, work):
    # Changed while stopped: one rewritten in place, one added (a copy), one removed.
    w.stop()
    rewrite_page(w.data, "Fox", "<p>A slow purple tortoise.</p>", "A slow purple tortoise.")
    with open(page_file(w.data, "Menu"), encoding="utf-8") as f:
        record = json.load(f)
    record["Name"] = "Copied Menu"
    with open(page_file(w.data, "Copied Menu"), "w", encoding="utf-8") as f:
        json.dump(record, f)
    os.remove(page_file(w.data, "Training Log"))
    w.start()
    w.eventually("changed while stopped", "tortoise", ["Fox"])
    w.eventually("changed while stopped", "\"brown fox\"", [])
    w.eventually("copied while stopped", "croissants", ["Copied Menu", "Menu"], ordered=False)
    w.eventually("removed while stopped", "running", [])

    # The index folder deleted while stopped: rebuilt at start.
    w.stop()
    index = os.path.join(w.data, harness.SEARCH_INDEX)
    check(os.path.isdir(os.path.join(index, "db")), "no index folder")
    subprocess.run(["rm", "-rf", index], check=True)
    w.start()
    w.eventually("index deleted", "croissants", ["Copied Menu", "Menu"], ordered=False)
    check("rebuilding the search index of" in w.server.stderr_of(w.server.runs) and
          "(it was missing)" in w.server.stderr_of(w.server.runs),
          f"the rebuild is not reported: {w.server.stderr_of(w.server.runs)!r}")

    # An index file damaged while stopped: never a wrong answer, then the right one.
    for table in ("postlist.glass", "termlist.glass", "docdata.glass"):
        w.stop()
        path = os.path.join(index, "db", table)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.write(b"\xa5" * size)
        w.start()
        w.eventually(f"{table} damaged", "croissants", ["Copied Menu", "Menu"], ordered=False)
        w.eventually(f"{table} damaged", "tortoise", ["Fox"])

    # velto reindex: refused while the server holds the index, done when it is stopped.
    out = subprocess.run([w.binary, "--data", w.data, "reindex"], capture_output=True,
                         text=True, timeout=120)
    check(out.returncode == 1 and "is in use by another process" in out.stderr,
          f"reindex beside a running server: {out.returncode} {out.stderr!r}")
    w.stop()
    out = subprocess.run([w.binary, "--data", w.data, "reindex"], capture_output=True,
                         text=True, timeout=120)
    check(out.returncode == 0 and re.match(r"velto reindex: \d+ pages indexed in [\d.]+ s\n$",
                                           out.stdout), f"reindex: {out.returncode} {out.stdout!r}")
    w.start()
    w.eventually("after reindex", "tortoise", ["Fox"])
    check(w.server.stderr_lines() == [] or all("rebuilding the search index" in l or
                                               "search index" in l
                                               for l in w.server.stderr_lines()),
          f"unexpected messages: {w.server.stderr_lines()!r}")


# The search columns of the database (src/page/pg_store.h), as dropped to make the schema that
# came before them.
SEARCH_COLUMNS = ("search_text", "search_name", "search_doc", "links", "indexed")


def in_database(w, pg):
    """The database store's counterpart of on_disk: rows the search has not seen are indexed at
    start, and velto reindex makes every row's search columns anew."""
    # A database made before search: its columns gone, its schema version 1.
    w.stop()
    pg.query("ALTER TABLE velto_pages " +
             ", ".join(f"DROP COLUMN {c}" for c in SEARCH_COLUMNS) +
             "; UPDATE velto_settings SET value = '1' WHERE name = 'schema_version'")
    w.start()
    # No wait: indexed before the server answers.
    check(w.names("croissants") == ["Menu"], "the rows of an older database are not searched")
    check(w.names("running") == ["Training Log"], "stemming after the move to version 2")
    check(linked_from(w.page("/Target/view")) == ["markdown linker"],
          "Linked from after the move to version 2")
    check(w.names("plutonium") == [] and w.names("vault") == ["Vault"],
          "an encrypted page after the move to version 2")
    check(pg.query("SELECT convert_from(value, 'UTF8') FROM velto_settings "
                   "WHERE name = 'schema_version'") == [["2"]], "the schema version")
    err = w.server.stderr_of(w.server.runs)
    check(re.search(r"indexed \d+ pages for search", err), f"the indexing is not reported: {err!r}")

    # A row written without its search columns (as velto copy writes them) is indexed at start.
    w.stop()
    pg.query("UPDATE velto_pages SET indexed = false, search_doc = NULL, search_name = NULL, "
             "links = '{}' WHERE name = 'Fox'")
    w.start()
    check(w.names('"brown fox"') == ["Fox"], "a row written without its search columns")

    # velto reindex beside the running server (the database needs no lock of ours).
    out = subprocess.run([w.binary, "--store", w.store, "reindex"], capture_output=True,
                         text=True, timeout=120)
    check(out.returncode == 0 and re.match(r"velto reindex: \d+ pages indexed in [\d.]+ s\n$",
                                           out.stdout), f"reindex: {out.returncode} {out.stdout!r}")
    check(w.names("croissants") == ["Menu"] and w.names("transient") == [],
          "search after reindex")
    check(pg.query("SELECT count(*) FROM velto_pages WHERE NOT indexed") == [["0"]],
          "rows left unindexed by reindex")


def no_search(binary, work, pg=None):
    store = None
    if pg is not None:
        pg.query("CREATE DATABASE off")
        store = pg.url("off")
    w = Wiki(binary, os.path.join(work, "off"), os.path.join(work, "logs-off"),
             extra_args=["--no-search"], store=store)
    w.start()
    try:
        w.save("Alone", "see [[Other]]")
        w.save("Other", "words")
        check(w.names("words") == ("error", "Search is off"), "search with --no-search")
        body = w.page("/ls/view?q=words")
        check('<p class="search-message">Search is off</p>' in body, "the listing's search")
        check(linked_from(w.page("/Other/view")) is None, "Linked from with --no-search")
        check(not os.path.exists(os.path.join(w.data, harness.SEARCH_INDEX)),
              "--no-search made an index")
        if pg is not None:
            # The rows still carry their search columns, for another velto sharing the database.
            check(pg.query("SELECT count(*) FROM velto_pages WHERE NOT indexed", db="off") ==
                  [["0"]], "--no-search wrote rows without their search columns")
    finally:
        w.stop()


def main():
    args = parse_args()
    work = harness.Work("velto-search-", args.keep)
    ok = False
    pg = None
    w = None
    started = time.monotonic()
    try:
        store = None
        if args.database:
            pg = Postgres()
            store = pg.url()
        w = Wiki(args.velto, os.path.join(work.path, "data"), os.path.join(work.path, "logs"),
                 store=store)
        w.start()
        write_fixture(w)
        queries(w)
        never_found(w)
        backlinks(w)
        if pg is None:
            on_disk(w, work.path)
        else:
            in_database(w, pg)
        w.stop()
        no_search(args.velto, work.path, pg)
        alarms = w.server.alarms()
        check(not alarms, f"alarms: {alarms!r}")
        ok = True
        print(f"search ({'database' if pg else 'page files'}): {len(QUERIES)} queries, "
              f"{w.server.runs} starts, "
              f"{time.monotonic() - started:.1f} s")
    except (Failure, harness.ConnectionLost) as e:
        print(f"FAIL: {e}")
    finally:
        if w is not None:
            w.stop()
        if pg is not None:
            pg.remove()
        work.finish(ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
