#!/usr/bin/python3
"""Hostile input over HTTP against a real velto process on 127.0.0.1.

Every case writes raw bytes on a fresh connection and checks the exact reply (or the clear
error the server gives for it), that the server still serves afterwards, and that no entry
of the data folder changed except the page files the request addressed (the folder is
snapshotted before and after each case).

    hostile_input.py --velto build/velto            # quick form (make test)
    hostile_input.py --velto build/velto --full     # adds 100 MB bodies and a longer
                                                    # mutation run (make soak)
"""

import argparse
import json
import os
import random
import re
import socket
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LOOPBACK, SEARCH_INDEX, Velto, changed_entries, page_file, snapshot  # noqa: E402

ARGS = None
SERVER = None
FIGURES = {"cases": 0, "mutated": 0}

WRONG_JSON = b'{"message":"Wrong JSON","success":false}'
WRONG_JSON_EXISTS = b'{"exists":false,"message":"Wrong JSON","success":false}'
PROBLEM_BINDING = b"Problem binding keys"
BAD_REQUEST = b"400 Bad Request"
TOO_LARGE = b"413 Request Entity Too Large"
HEAD_TOO_LARGE = b"431 Request Header Fields Too Large"
SAVED = b'{"message":"Saved","success":true}'
NOT_FOUND = b"404 page not found"

# The server's body limit: a new_text of 100,000,000 bytes sent as ordinary JSON (each byte
# as itself or as a two-byte escape such as \n) plus 16 MiB for the JSON around it.
BODY_LIMIT = 2 * 100_000_000 + (16 << 20)
# What unfinished bodies may hold together (the server's default).
BODY_BUDGET = 512 << 20
FORBIDDEN = b"403 cross-site request refused"


def without_version(body):
    """A reply without the key of the version saved, which differs from run to run."""
    return re.sub(rb',"version":"[0-9]+"', b"", body)


def head(method, target, *fields):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"] + list(fields)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def with_body(method, target, body, *fields):
    return head(method, target, "Content-Length: %d" % len(body), *fields) + body


def chunked(*pieces):
    """A chunked body made of these chunks and the last, empty one."""
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


def short(b, n=120):
    return b if len(b) <= n else b[:n] + b"...(%d bytes)" % len(b)


# A request that, if a server ever took it as a request of its own, would create the page
# "smuggled": the smuggling cases hide it where a second parser might find it.
SMUGGLED_PAGE = "smuggled"
SMUGGLED = with_body("POST", "/update", b'{"page":"smuggled","new_text":"x"}')


class HostileCase(unittest.TestCase):
    """Runs one raw exchange and checks reply, liveness and the data folder."""

    def exchange(
        self,
        name,
        data,
        status,
        body=None,
        pages=(),
        responses=1,
        close=None,
        content_type=None,
        timeout=20.0,
    ):
        FIGURES["cases"] += 1
        before = snapshot(SERVER.data)
        ex = SERVER.exchange(data, timeout=timeout)
        after = snapshot(SERVER.data)
        with self.subTest(case=name):
            got = [r.status for r in ex.responses]
            self.assertEqual(len(ex.responses), responses, "%s: statuses %s, raw %r" %
                             (name, got, short(ex.raw, 300)))
            r = ex.first
            self.assertEqual(r.status, status, "%s: %r" % (name, short(r.body)))
            if body is not None:
                self.assertEqual(without_version(r.body), body, name)
            if content_type is not None:
                self.assertEqual(r.header("Content-Type"), content_type, name)
            if close is not None:
                self.assertEqual(r.header("Connection") == "close", close, name)
            changed = changed_entries(before, after)
            allowed = {page_file(p) for p in pages}
            self.assertLessEqual(changed, allowed, "%s changed files it did not address" % name)
            self.assertTrue(SERVER.serving(), "%s: the server stopped serving" % name)
            self.assertEqual(SERVER.sanitizer_reports(), [], name)
        return ex


class JsonBodies(HostileCase):
    """Request bodies that do not bind get the endpoint's binding error and change nothing."""

    def test_bodies_that_do_not_bind(self):
        deep = 1_000_000
        cases = [
            # (why, path, body)
            ("empty body: no JSON value at all", "/update", b""),
            ("a form body is not JSON", "/update", b"page=t&new_text=x"),
            ("object cut off before its brace", "/update", b'{"page":"t","new_text":"abc"'),
            ("string cut off", "/update", b'{"page":"t","new_text":"ab'),
            ("escape cut off", "/update", b'{"page":"t","new_text":"\\u12'),
            ("bad escape", "/update", b'{"page":"t","new_text":"\\q"}'),
            ("raw control byte in a string", "/update", b'{"page":"t","new_text":"a\x01b"}'),
            ("trailing comma", "/update", b'{"page":"t","new_text":"x",}'),
            ("single quotes", "/update", b"{'page':'t','new_text':'x'}"),
            ("NaN is not JSON", "/update", b'{"page":"t","new_text":NaN}'),
            ("comments are not JSON", "/update", b'{"page":"t"/*c*/,"new_text":"x"}'),
            ("number where the name goes", "/update", b'{"page":5,"new_text":"x"}'),
            ("string where a flag goes", "/update", b'{"page":"t","is_primed":"true"}'),
            ("array where the text goes", "/update", b'{"page":"t","new_text":["x"]}'),
            ("object where the meta goes", "/update", b'{"page":"t","meta":{"a":1}}'),
            ("an array is not the record", "/update", b'[{"page":"t","new_text":"x"}]'),
            ("a string is not the record", "/update", b'"t"'),
            ("a million open brackets as the text", "/update",
             b'{"page":"t","new_text":' + b"[" * deep),
            ("a million balanced brackets under an unknown key", "/update",
             b'{"page":"t","new_text":"x","z":' + b"[" * deep + b"]" * deep + b"}"),
            ("a million nested objects", "/update",
             b'{"a":' * deep + b"1" + b"}" * deep),
            ("exists: cut off", "/exists", b'{"page":"t"'),
            ("relinquish: wrong type", "/relinquish", b'{"page":true}'),
            ("prime: not JSON", "/prime", b"prime t"),
            ("lock: number passphrase", "/lock", b'{"page":"t","passphrase":1}'),
            ("encrypt: cut off", "/encrypt", b'{"page":"t","passphrase":"p'),
            ("oldlist: deep nesting", "/oldlist", b"[" * deep),
        ]
        expected = {
            "/update": (WRONG_JSON, "application/json; charset=utf-8"),
            "/relinquish": (WRONG_JSON, "application/json; charset=utf-8"),
            "/exists": (WRONG_JSON_EXISTS, "application/json; charset=utf-8"),
            "/prime": (PROBLEM_BINDING, "text/plain; charset=utf-8"),
            "/lock": (PROBLEM_BINDING, "text/plain; charset=utf-8"),
            "/encrypt": (PROBLEM_BINDING, "text/plain; charset=utf-8"),
            "/oldlist": (PROBLEM_BINDING, "text/plain; charset=utf-8"),
        }
        for why, path, body in cases:
            method = "DELETE" if path == "/oldlist" else "POST"
            reply, ctype = expected[path]
            self.exchange(why, with_body(method, path, body), 400, reply, content_type=ctype)

    def test_bodies_that_bind(self):
        cases = [
            # (why, body, reply, pages it may change)
            ("null binds to an empty record", b"null",
             b'{"message":"Must specify `page`","success":false}', ()),
            ("only the first JSON value counts", b'{"page":"first","new_text":"x"} {"page":"t"',
             SAVED, ("first",)),
            ("keys match regardless of case", b'{"PAGE":"cased","New_Text":"x"}', SAVED,
             ("cased",)),
            ("nesting within the limit under an unknown key is ignored",
             b'{"page":"nested","new_text":"x","z":' + b"[" * 5000 + b"]" * 5000 + b"}", SAVED,
             ("nested",)),
        ]
        for why, body, reply, pages in cases:
            self.exchange(why, with_body("POST", "/update", body), 200, reply, pages=pages)

    def test_invalid_utf8_is_stored_as_replacement_characters(self):
        # Bytes that are not UTF-8, an overlong form and a lone surrogate escape.
        body = b'{"page":"utf","new_text":"a\xff\xc0\xafb\\ud800c"}'
        self.exchange("invalid UTF-8 text", with_body("POST", "/update", body), 200, SAVED,
                      pages=("utf",))
        r = SERVER.request("GET", "/utf/raw")
        self.assertEqual(r.status, 200)
        text = r.body.decode("utf-8")  # must be valid UTF-8 now
        self.assertTrue(text.startswith("a\ufffd") and text.endswith("b\ufffdc"), text)
        self.assertNotIn("\ud800", text)

        name = b'{"page":"\xfe\xfd","new_text":"odd name"}'
        self.exchange("invalid UTF-8 page name", with_body("POST", "/update", name), 200, SAVED,
                      pages=("\ufffd\ufffd",))
        r = SERVER.request("GET", "/%EF%BF%BD%EF%BF%BD/raw")
        self.assertEqual(r.body, b"odd name")


class BodySizes(HostileCase):
    """Big bodies: what fits is stored whole, what does not is refused with 413 unread."""

    def test_ten_megabyte_text_round_trips(self):
        text = ("0123456789abcdef" * 65536 * 10)[: 10 * 1000 * 1000]
        body = json.dumps({"page": "big", "new_text": text}).encode()
        self.exchange("10 MB text", with_body("POST", "/update", body), 200, SAVED,
                      pages=("big",), timeout=60)
        r = SERVER.request("GET", "/big/raw", timeout=60)
        self.assertEqual(r.body, text.encode())

    def test_announced_bodies_over_the_limit(self):
        cases = [
            ("one byte over the limit", BODY_LIMIT + 1, ()),
            ("a terabyte", 10**12, ()),
            ("over the limit with Expect: 100-continue", BODY_LIMIT + 1, ("Expect: 100-continue",)),
        ]
        for why, length, extra in cases:
            data = head("POST", "/update", "Content-Length: %d" % length, *extra)
            ex = self.exchange(why, data, 413, TOO_LARGE, close=True)
            self.assertNotIn(b"100 Continue", ex.raw, why)

    def test_text_size_limit(self):
        if not ARGS.full:
            self.skipTest("full form only (make soak)")
        exact = "x" * 100_000_000
        feeds = "\n" * 99_999_999 + "a"  # twice as long as JSON: every line feed is "\n"
        for why, text, reply, pages in [
            ("exactly 100,000,000 bytes is stored", exact, SAVED, ("limit",)),
            ("one byte more is too much", exact + "y",
             b'{"message":"Too much","success":false}', ()),
            ("100,000,000 bytes of line feeds, 200 MB as JSON, are stored", feeds, SAVED,
             ("limit",)),
            ("one line feed more is too much, not 413", "\n" + feeds,
             b'{"message":"Too much","success":false}', ()),
        ]:
            body = json.dumps({"page": "limit", "new_text": text}).encode()
            self.exchange(why, with_body("POST", "/update", body), 200, reply, pages=pages,
                          timeout=300)

    def test_unfinished_big_bodies_stay_within_the_budget(self):
        # Twelve clients announce bodies of 100,000,000 bytes and send 90% of each: read at
        # once they would hold 1.08 GB. The budget admits five; the others wait, unread.
        announced, part, clients = 100_000_000, 90_000_000, 12
        admitted = BODY_BUDGET // announced
        piece = b" " * (1 << 20)
        before = SERVER.rss()
        sent = [0] * clients
        socks = []

        def send(s, i):
            try:
                s.sendall(head("POST", "/update", "Content-Length: %d" % announced))
                while sent[i] < part:
                    s.sendall(piece)
                    sent[i] += len(piece)
            except OSError:
                pass

        threads = []
        for i in range(clients):
            s = socket.create_connection((LOOPBACK, SERVER.port), timeout=60)
            socks.append(s)
            threads.append(threading.Thread(target=send, args=(s, i), daemon=True))
            threads[-1].start()
        deadline = time.monotonic() + 60
        while sum(n >= part for n in sent) < admitted and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.0)  # room for more to get through, if the budget let them
        grown = SERVER.rss() - before
        through = sum(n >= part for n in sent)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:  # the server closed it already
                pass
            s.close()
        for t in threads:
            t.join(10)
        FIGURES["budget"] = (through, grown)
        print("\nbody budget: %d of %d unfinished 100 MB bodies read, server memory grew by "
              "%.0f MB (budget %d MiB)" % (through, clients, grown / 1e6, BODY_BUDGET >> 20),
              file=sys.stderr)
        self.assertEqual(through, admitted, "bodies read at once")
        self.assertTrue(SERVER.serving())
        self.assertEqual(SERVER.sanitizer_reports(), [])
        if SERVER.sanitized():
            return  # shadow memory and quarantine: no memory figure means anything
        self.assertLess(grown, BODY_BUDGET)
        # Connections that went away mid-body give their memory back.
        deadline = time.monotonic() + 10
        while SERVER.rss() > before + (64 << 20) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLess(SERVER.rss(), before + (64 << 20))

    def test_chunked_body_over_the_limit(self):
        if not ARGS.full:
            self.skipTest("full form only (make soak)")
        piece = b" " * (1 << 20)
        data = head("POST", "/update", "Transfer-Encoding: chunked")
        data += chunked(*[piece] * (BODY_LIMIT // len(piece) + 2))
        self.exchange("chunked past the limit", data, 413, TOO_LARGE, close=True, timeout=300)


class CrossSite(HostileCase):
    """Writes that a browser sends for a page of another site are refused before anything is
    read or changed; reads, the user's own navigation and clients that send no such marks
    (curl, scripts) are served as before."""

    def test_cross_site_requests(self):
        SERVER.request("POST", "/update", b'{"page":"target","new_text":"kept"}')
        SERVER.request("POST", "/update", b'{"page":"once","new_text":"once","is_primed":true}')
        evil = "Origin: http://evil.example"
        image = ("Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image")
        cases = [
            # (why, data, status, body or None, pages it may change)
            ("a text/plain form of another site edits nothing",
             with_body("POST", "/update", b'{"page":"target","new_text":"defaced","x":"="}',
                       evil, "Content-Type: text/plain"), 403, FORBIDDEN, ()),
            ("a no-cors fetch of another site locks nothing",
             with_body("POST", "/lock", b'{"page":"target","passphrase":"theirs"}',
                       "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"), 403, FORBIDDEN, ()),
            ("nor clears list items",
             with_body("DELETE", "/oldlist", b'{"page":"target"}', evil), 403, FORBIDDEN, ()),
            ("an image of another site erases nothing", head("GET", "/target/erase", *image), 403,
             FORBIDDEN, ()),
            ("nor uses up a primed page", head("GET", "/once/view", *image), 403, FORBIDDEN, ()),
            ("other sites still read the raw text",
             head("GET", "/target/raw", evil, "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors"),
             200, b"kept", ()),
            ("the wiki's own page saves",
             with_body("POST", "/update", b'{"page":"target","new_text":"kept"}',
                       "Origin: http://127.0.0.1", "Sec-Fetch-Site: same-origin"), 200, SAVED,
             ("target",)),
            ("a click on another site's link shows the primed page once",
             head("GET", "/once/view", "Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate",
                  "Sec-Fetch-User: ?1"), 200, None, ("once",)),
        ]
        for why, data, status, body, pages in cases:
            # The server refuses writes before their body is read, so it closes; the views
            # refuse a GET like any other reply.
            writes = not data.startswith(b"GET")
            ex = self.exchange(why, data, status, body, pages=pages,
                               close=True if status == 403 and writes else None)
            if b"/raw" in data[:40]:
                self.assertEqual(ex.first.header("Access-Control-Allow-Origin"), "*", why)
        self.assertEqual(SERVER.request("GET", "/target/raw").body, b"kept")
        self.assertFalse(os.path.exists(os.path.join(SERVER.data, page_file("once"))))


class AllowedHosts(unittest.TestCase):
    """With --allowed-hosts the server answers only to the names listed (DNS rebinding)."""

    def test_only_listed_names_are_answered(self):
        with Velto(ARGS.velto, ["--allowed-hosts", "wiki.example,127.0.0.1"]) as server:
            cases = [
                # (why, Host, status)
                ("a listed name", "wiki.example", 302),
                ("the listed address with the port", "127.0.0.1:%d" % server.port, 302),
                ("DNS rebinding: another name for our address", "evil.example:%d" % server.port,
                 421),
                ("a name that only starts like ours", "wiki.example.evil.example", 421),
            ]
            for why, host, status in cases:
                with self.subTest(case=why):
                    ex = server.exchange(("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
                    self.assertEqual(ex.first.status, status, why)
                    if status == 421:
                        self.assertEqual(ex.first.body, b"421 unknown host name", why)
                        self.assertEqual(ex.first.header("Connection"), "close", why)
            body = b'{"page":"rebound","new_text":"x"}'
            ex = server.exchange(b"POST /update HTTP/1.1\r\nHost: evil.example\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
            self.assertEqual(ex.first.status, 421)
            self.assertEqual(sorted(set(os.listdir(server.data)) - {SEARCH_INDEX}),
                             [".session-key"], "nothing written")
            self.assertEqual(server.sanitizer_reports(), [])


class PathsAndNames(HostileCase):
    """Odd paths and page names reach the right page or get a clear error, and never a file
    outside the data folder."""

    def setUp(self):
        # A file beside the data folder: no path trick may read, change or remove it.
        self.sentinel = os.path.join(SERVER.dir, "sentinel.json")
        with open(self.sentinel, "w") as f:
            f.write('{"secret":"root:x:0:0"}')

    def tearDown(self):
        with open(self.sentinel) as f:
            self.assertEqual(f.read(), '{"secret":"root:x:0:0"}')
        self.assertTrue(os.path.isdir(SERVER.data))

    def test_get_paths(self):
        long_name = "n" * 10_000
        html = "text/html; charset=utf-8"
        cases = [
            # (why, target, status, body or None, content type or None, pages it may change)
            ("escape with non-hex digits", "/%zz/edit", 400, BAD_REQUEST, None, ()),
            ("escape cut off at the end", "/abc%4", 400, BAD_REQUEST, None, ()),
            ("lone percent sign", "/%", 400, BAD_REQUEST, None, ()),
            ("bad escape in the command", "/a/v%G1", 400, BAD_REQUEST, None, ()),
            ("bad escape in the query is skipped", "/qq/raw?version=%zz", 200, b"", "text/html",
             ()),
            ("NUL in the name", "/a%00c/raw", 200, b"", "text/html", ()),
            ("encoded slash stays in the name: the raw text of page a/b", "/a%2Fb/raw", 200,
             None, "text/html", ()),
            ("dot-dot name", "/../raw", 200, None, "text/html", ()),
            ("encoded traversal is one page name (its file name is base-32)",
             "/..%2F..%2Fsentinel.json/raw", 200, b"", "application/javascript", ()),
            ("traversal out of the assets", "/static/..%2F..%2F..%2Fsentinel.json", 500,
             b"Could not find data", None, ()),
            ("plain traversal out of the assets", "/static/../../sentinel.json", 500,
             b"Could not find data", None, ()),
            ("erasing the page named .. removes its own file only", "/../erase", 302, None, None,
             ("..",)),
            ("10,000-byte name", "/%s/edit" % long_name, 200, None, html, ()),
            ("10,000-byte name in the redirect", "/" + long_name, 302, None, None, ()),
            ("10,000 encoded bytes", "/" + "%41" * 10_000 + "/raw", 200, b"", "text/html", ()),
        ]
        for why, target, status, body, ctype, pages in cases:
            ex = self.exchange(why, head("GET", target), status, body, content_type=ctype,
                               pages=pages)
            self.assertNotIn(b"root:x", ex.raw, why)
        r = SERVER.request("GET", "/a%00b")
        self.assertEqual(r.header("Location"), "/a%00b/edit")
        r = SERVER.request("GET", "/" + long_name)
        self.assertEqual(r.header("Location"), "/%s/edit" % long_name)

    def test_api_page_names(self):
        cases = [
            # (why, page name) - each is stored in its own file inside the data folder
            ("NUL inside the name", "a\x00b"),
            ("slash inside the name", "a/b"),
            ("dot-dot", ".."),
            ("traversal", "../../sentinel"),
            ("encoded-looking name", "%2e%2e%2f"),
            ("dot", "."),
        ]
        for why, name in cases:
            body = json.dumps({"page": name, "new_text": "text of " + why}).encode()
            self.exchange(why, with_body("POST", "/update", body), 200, SAVED, pages=(name,))
            r = SERVER.request("POST", "/relinquish", json.dumps({"page": name}).encode())
            self.assertEqual(json.loads(r.body)["text"], "text of " + why, why)
        # Each of them is reached by its path with the name percent-encoded as one segment (an
        # encoded "/" stays in the name), as wiki links write it.
        for why, name in cases:
            r = SERVER.request("GET", "/%s/raw" % urllib.parse.quote(name, safe=""))
            self.assertEqual(r.body, ("text of " + why).encode(), why)

        # A name whose file name the file system refuses is reported, not lost in silence, and
        # leaves no temporary file behind.
        long_name = "n" * 10_000
        for path, body, reply in [
            ("/update", {"page": long_name, "new_text": "x"},
             b'{"message":"Could not save the page","success":false}'),
            ("/prime", {"page": long_name},
             b'{"message":"Could not save the page","success":false}'),
            ("/exists", {"page": long_name},
             b'{"exists":false,"message":"' + long_name.encode() +
             b' not found","success":true}'),
        ]:
            self.exchange("10,000-byte name to " + path,
                          with_body("POST", path, json.dumps(body).encode()), 200, reply)


class Cookies(HostileCase):
    """A session cookie that does not verify starts an empty session; the page is served."""

    def test_cookies(self):
        first = SERVER.request("GET", "/cookiefirst/edit")
        cookie = first.header("Set-Cookie").split(";")[0]
        self.assertTrue(cookie.startswith("mysession="))
        value = cookie[len("mysession="):]
        mid = len(value) // 2
        tampered = value[:mid] + ("A" if value[mid] != "A" else "B") + value[mid + 1:]

        # The genuine cookie carries the first page into the View menu of the next one.
        r = SERVER.request("GET", "/cookiesecond/edit", headers=[("Cookie", cookie)])
        self.assertIn(b'href="/cookiefirst/view/"', r.body)

        cases = [
            # (why, Cookie header value)
            ("one character changed", "mysession=" + tampered),
            ("cut in half", "mysession=" + value[:mid]),
            ("not base64", "mysession=!!!!****"),
            ("empty value", "mysession="),
            ("longer than 4096 bytes", "mysession=" + value + "A" * 5000),
            ("50 KB of cookie", "mysession=" + "A" * 50_000),
            ("signed value with a forged payload",
             "mysession=" + value.replace(value[:8], "MTk5OTk5", 1)),
        ]
        for why, header_value in cases:
            errors_before = SERVER.stderr().count("[sessions] ERROR! ")
            ex = self.exchange(why, head("GET", "/cookiethird/edit", "Cookie: " + header_value),
                               200, content_type="text/html; charset=utf-8")
            self.assertNotIn(b"cookiefirst", ex.first.body, why)
            self.assertIn("mysession=", ex.first.header("Set-Cookie") or "", why)
            self.assertEqual(SERVER.stderr().count("[sessions] ERROR! "), errors_before + 1, why)

        self.exchange("cookie header past the head limit",
                      head("GET", "/cookiethird/edit", "Cookie: mysession=" + "A" * 70_000),
                      431, HEAD_TOO_LARGE, close=True)
        self.exchange("NUL in the cookie", head("GET", "/cookiethird/edit",
                                                "Cookie: mysession=a\x00b"),
                      400, BAD_REQUEST, close=True)


class HeaderFloods(HostileCase):
    """Heads beyond the 64 KiB limit get 431 and a closed connection; the server never reads
    more than it must."""

    def test_floods(self):
        many_small = ["X-F%d: v" % i for i in range(2_000)]
        too_many = ["X-F%d: v" % i for i in range(10_000)]
        cases = [
            # (why, data, status, body)
            ("2,000 headers within the limit", head("GET", "/", *many_small), 302, None),
            ("10,000 headers", head("GET", "/", *too_many), 431, HEAD_TOO_LARGE),
            ("a 1 MB header value", head("GET", "/", "X-Big: " + "v" * 1_000_000), 431,
             HEAD_TOO_LARGE),
            ("a 100 KB request target", head("GET", "/" + "t" * 100_000), 431, HEAD_TOO_LARGE),
            ("8 MB of header lines that never end",
             b"GET / HTTP/1.1\r\n" + b"X-Endless: vvvvvvvvvvvvvvvvvvvvvvv\r\n" * 220_000, 431,
             HEAD_TOO_LARGE),
            ("a header name with a blank", head("GET", "/", "Bad Name: x"), 400, BAD_REQUEST),
            ("binary garbage", bytes(range(256)) * 4, 400, BAD_REQUEST),
            ("a TLS hello on the plain port", bytes.fromhex("160301012c0100012803035b") +
             b"\x00" * 280, 400, BAD_REQUEST),
        ]
        for why, data, status, body in cases:
            self.exchange(why, data, status, body, close=None if status == 302 else True)


class Smuggling(HostileCase):
    """Requests framed two ways at once get 400 and a closed connection; the request hidden
    behind them never runs (it would create the page "smuggled")."""

    def test_conflicting_framing(self):
        chunked_end = b"0\r\n\r\n"
        inner = chunked_end + SMUGGLED
        cases = [
            # (why, head fields, body)
            ("Content-Length then Transfer-Encoding",
             ["Content-Length: %d" % len(inner), "Transfer-Encoding: chunked"], inner),
            ("Transfer-Encoding then Content-Length",
             ["Transfer-Encoding: chunked", "Content-Length: %d" % len(inner)], inner),
            ("two different Content-Lengths",
             ["Content-Length: 5", "Content-Length: %d" % (5 + len(SMUGGLED))],
             b"null " + SMUGGLED),
            ("a Content-Length list that disagrees", ["Content-Length: 5, 50"], b"null " + SMUGGLED),
            ("Transfer-Encoding folded onto a second line",
             ["Transfer-Encoding:", " chunked", "Content-Length: %d" % len(inner)], inner),
            ("Content-Length folded onto a second line",
             ["Content-Length: 5", " %d" % len(SMUGGLED)], b"null " + SMUGGLED),
            ("blank before the colon", ["Transfer-Encoding : chunked"], inner),
            ("chunked twice", ["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"], inner),
            ("a coding that only looks like chunked", ["Transfer-Encoding: xchunked"], inner),
            ("chunked not the last coding", ["Transfer-Encoding: chunked, identity"], inner),
            ("an unknown coding beside a length",
             ["Transfer-Encoding: identity", "Content-Length: %d" % len(inner)], inner),
            ("signed length", ["Content-Length: +5"], b"null " + SMUGGLED),
            ("negative length", ["Content-Length: -1"], SMUGGLED),
            ("hex length", ["Content-Length: 0x5"], b"null " + SMUGGLED),
            ("a length beyond 64 bits", ["Content-Length: 99999999999999999999999"], SMUGGLED),
            ("chunk size that is not hex", ["Transfer-Encoding: chunked"], b"zz\r\n" + inner),
            ("chunk size beyond 64 bits", ["Transfer-Encoding: chunked"],
             b"fffffffffffffffffff\r\n" + inner),
            ("chunk without its line end", ["Transfer-Encoding: chunked"],
             b"4\r\nnullXX0\r\n\r\n" + SMUGGLED),
        ]
        for why, fields, body in cases:
            data = head("POST", "/update", *fields) + body
            self.exchange(why, data, 400, BAD_REQUEST, close=True)

        for why, data in [
            ("bare LF line ends", b"GET / HTTP/1.1\nHost: x\n\n" + SMUGGLED),
            ("bare CR inside a header", b"GET / HTTP/1.1\r\nX: a\rb\r\nHost: x\r\n\r\n" + SMUGGLED),
            ("absolute-form target", b"GET http://x/ HTTP/1.1\r\nHost: x\r\n\r\n" + SMUGGLED),
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + SMUGGLED),
            ("no version", b"GET /\r\n\r\n" + SMUGGLED),
        ]:
            self.exchange(why, data, 400, BAD_REQUEST, close=True)

    def test_well_framed_requests_are_served_in_order(self):
        # The controls: the detection above would see a second response if there was one.
        self.exchange("two pipelined requests", head("GET", "/") + head("GET", "/x"), 302,
                      responses=2)
        ex = self.exchange("a chunked update then a pipelined one",
                           head("POST", "/update", "Transfer-Encoding: chunked") +
                           chunked(b'{"page":"chunked",', b'"new_text":"ok"}') + SMUGGLED,
                           200, SAVED, pages=("chunked", SMUGGLED_PAGE), responses=2)
        self.assertEqual(without_version(ex.responses[1].body), SAVED)
        self.assertEqual(SERVER.request("GET", "/chunked/raw").body, b"ok")
        self.exchange("a folded ordinary header is joined", head("GET", "/", "X-A: b", " c"), 302)
        self.exchange("identical duplicate lengths", with_body("POST", "/exists", b"null",
                                                                "Content-Length: 4"), 200)
        SERVER.request("POST", "/relinquish", b'{"page":"smuggled"}')


class Mutations(HostileCase):
    """Random damage to well-formed requests: every reply is a well-formed HTTP response with
    an expected status, nothing outside the data folder changes, and the server keeps
    serving. Quick: 400 requests; full: 20,000."""

    SEEDS = [
        with_body("POST", "/update", b'{"page":"mut","new_text":"- a\\n- ~~b~~","meta":"m"}'),
        with_body("POST", "/exists", b'{"page":"mut"}'),
        with_body("POST", "/relinquish", b'{"page":"mut"}'),
        with_body("DELETE", "/oldlist", b'{"page":"mut"}'),
        head("DELETE", "/listitem?lineNum=1&page=mut"),
        head("GET", "/mut/view?version=1"),
        head("GET", "/mut/history"),
        head("GET", "/mut/list"),
        head("GET", "/ls/view"),
        head("GET", "/static/css/base-min.css"),
        head("POST", "/update", "Transfer-Encoding: chunked") + b"5\r\n{\"pag\r\n0\r\n\r\n",
    ]
    TOKENS = [b"%", b"%00", b"%2F", b"\x00", b"\r\n", b"\n", b" ", b"\xff", b"[" * 100, b'"',
              b"\\u", b"Content-Length: 3\r\n", b"Transfer-Encoding: chunked\r\n", b"/..",
              b"9" * 30, b"\r\n\r\n"]
    EXPECTED = {200, 301, 302, 307, 400, 404, 413, 431, 500}

    def mutate(self, rng, data):
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(5)
            at = rng.randrange(len(data) + 1)
            if op == 0 and data:
                data[at % len(data)] = rng.randrange(256)
            elif op == 1:
                data[at:at] = rng.choice(self.TOKENS)
            elif op == 2:
                del data[at:at + rng.randint(1, 16)]
            elif op == 3:
                data = data[:at]
            else:
                other = rng.choice(self.SEEDS)
                data[at:at] = other[rng.randrange(len(other)):]
        return bytes(data)

    def test_mutated_requests(self):
        count = 20_000 if ARGS.full else 400
        rng = random.Random(ARGS.seed)
        outside_before = sorted(os.listdir(SERVER.dir))
        for i in range(count):
            data = self.mutate(rng, rng.choice(self.SEEDS))
            ex = SERVER.exchange(data, timeout=20)
            FIGURES["mutated"] += 1
            for r in ex.responses:
                if r.status not in self.EXPECTED or (r.status == 500 and
                                                     r.body != b"Could not find data"):
                    self.fail("mutation %d: %d %r for %r" % (i, r.status, short(r.body),
                                                            short(data, 300)))
            if i % 100 == 99:
                self.assertTrue(SERVER.serving(), "stopped after mutation %d: %r" %
                                (i, short(data, 300)))
                self.assertEqual(SERVER.sanitizer_reports(), [], "by mutation %d" % i)
        self.assertTrue(SERVER.serving())
        self.assertEqual(sorted(os.listdir(SERVER.dir)), outside_before)
        for entry in os.listdir(SERVER.data):
            self.assertTrue(entry in (".session-key", SEARCH_INDEX) or entry.endswith(".json"),
                            "stray file %r in the data folder" % entry)


def setUpModule():
    global SERVER
    SERVER = Velto(ARGS.velto).__enter__()
    FIGURES["start"] = time.monotonic()


def tearDownModule():
    try:
        alive = SERVER.running()
        print("\nhostile_input: %d cases, %d mutated requests (seed %d), %d requests in all, "
              "%.1f s, server %s" % (FIGURES["cases"], FIGURES["mutated"], ARGS.seed,
                                     SERVER.requests, time.monotonic() - FIGURES["start"],
                                     "still up" if alive else "DOWN"), file=sys.stderr)
    finally:
        SERVER.__exit__(None, None, None)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--velto", required=True, help="path of the velto program")
    parser.add_argument("--full", action="store_true", help="the long form (make soak)")
    parser.add_argument("--seed", type=int, default=20261222, help="seed of the mutations")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
