"""The metrics listener of `velto --metrics HOST:PORT`.

- /metrics parses as Prometheus text (Debian's prometheus_client parser) and its figures move
  with the requests: requests by route and status, latency histograms, saves and failed saves,
  fsync times, open connections, the bcrypt queue and the number of pages.
- /health answers 200 while the data folder can take a save and 503 with the reason when it
  cannot: the folder replaced by a file, gone, or (where this machine lets root mount) made
  read-only by a read-only bind mount. Permission bits would not do: the tests run as root.
- The wiki's own listener has no such paths: /metrics there is a page.
"""

import http.client
import json
import os
import socket
import subprocess
import threading

from common import (Failure, free_port, get, raw_connection, read_reply, run,
                    start_with_metrics, wait_until)

from prometheus_client.parser import text_string_to_metric_families


def scrape(port):
    status, headers, text = get(port, "/metrics")
    if status != 200 or not headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"):
        raise Failure(f"/metrics: {status} {headers}")
    samples = {}
    types = {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return types, samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def post_update(port, page, text):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/update", json.dumps({"page": page, "new_text": text}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def bad_addresses(args, work):
    """A --metrics that is not HOST:PORT, or a port already taken: velto does not start."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    cases = [
        ("9100", "--metrics wants HOST:PORT"),
        ("localhost:", "--metrics wants HOST:PORT"),
        ("::1:9100", "--metrics wants HOST:PORT"),
        (f"127.0.0.1:{taken.getsockname()[1]}", "metrics listener: cannot listen on"),
    ]
    try:
        for address, words in cases:
            out = subprocess.run([args.velto, "--data", os.path.join(work.path, "bad"), "--host",
                                  "127.0.0.1", "--port", str(free_port()), "--metrics", address],
                                 capture_output=True, text=True, timeout=30)
            if out.returncode != 1 or words not in out.stderr:
                raise Failure(f"--metrics {address}: {out.returncode} {out.stderr!r}")
    finally:
        taken.close()


def main(args, work):
    bad_addresses(args, work)
    server, mport, data = start_with_metrics(args, work, "data")
    try:
        check(server, mport, data)
    finally:
        server.stop()
    if server.proc.returncode != 0:
        raise Failure(f"exit status {server.proc.returncode} after SIGTERM")
    alarms = server.alarms()
    if alarms:
        raise Failure(f"standard error: {alarms}")


def check(server, mport, data):
    port = server.port
    # The wiki's listener keeps every path for pages.
    for path in ("/metrics", "/health"):
        status, headers, _ = get(port, path)
        if status != 302 or headers.get("Location") != path + "/edit":
            raise Failure(f"main listener {path}: {status} {headers.get('Location')}")

    types, before = scrape(mport)
    expected_types = {
        "velto_build_info": "gauge", "velto_http_requests": "counter",
        "velto_http_request_duration_seconds": "histogram", "velto_open_connections": "gauge",
        "velto_worker_queue_length": "gauge", "velto_bcrypt_queue_length": "gauge",
        "velto_listing_queue_length": "gauge",
        "velto_page_saves": "counter", "velto_page_save_failures": "counter",
        "velto_fsync_duration_seconds": "histogram", "velto_pages": "gauge",
    }
    for name, kind in expected_types.items():
        if types.get(name) != kind:
            raise Failure(f"family {name}: {types.get(name)}, expected {kind}")

    view = dict(method="GET", route="/:page/*command")
    for i in range(5):
        if get(port, f"/page{i % 2}/view")[0] != 200:
            raise Failure("a page view failed")
    for i in range(3):
        status, reply = post_update(port, f"page{i}", f"text {i}")
        if (status != 200 or reply.get("message") != "Saved" or
                reply.get("success") is not True):
            raise Failure(f"/update: {status} {reply}")
    # No route: a method the wiki does not serve. Refused before routing: a broken head.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("PATCH", "/page0")
    if conn.getresponse().status != 404:
        raise Failure("PATCH was not 404")
    conn.close()
    s = raw_connection(port)
    s.sendall(b"GET /x HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n")
    if not read_reply(s).startswith(b"HTTP/1.1 400"):
        raise Failure("a broken head was not refused with 400")
    s.close()
    # A kept-alive connection stays open while the figures are read.
    held = raw_connection(port)
    held.sendall(b"GET /page0/view HTTP/1.1\r\nHost: a\r\n\r\n")
    held.recv(65536)
    # The server learns of the closes above on its own time: the gauge settles at the one held.
    wait_until(lambda: value(scrape(mport)[1], "velto_open_connections") == 1, 10,
               "the open connections did not settle at the one held")

    _, after = scrape(mport)
    moved = {
        "views 200": (value(after, "velto_http_requests_total", code="200", **view)
                      - value(before, "velto_http_requests_total", code="200", **view), 6),
        "updates 200": (value(after, "velto_http_requests_total", code="200", method="POST",
                              route="/update")
                        - value(before, "velto_http_requests_total", code="200", method="POST",
                                route="/update"), 3),
        "no route 404": (value(after, "velto_http_requests_total", code="404", route="none"), 1),
        "refused 400": (value(after, "velto_http_requests_total", code="400", route="refused"), 1),
        "view latencies": (value(after, "velto_http_request_duration_seconds_count", **view)
                           - value(before, "velto_http_request_duration_seconds_count", **view), 6),
        "view +Inf bucket": (value(after, "velto_http_request_duration_seconds_bucket", le="+Inf",
                                   **view), 6),
        "saves": (value(after, "velto_page_saves_total") - value(before, "velto_page_saves_total"),
                  3),
        "failed saves": (value(after, "velto_page_save_failures_total"), 0),
        "pages": (value(after, "velto_pages"), 3),
        "open connections": (value(after, "velto_open_connections"), 1),
    }
    wrong = {k: v for k, v in moved.items() if v[0] != v[1]}
    if wrong:
        raise Failure(f"figures (got, expected): {wrong}")
    # Every save fsyncs the file and the folder.
    fsyncs = value(after, "velto_fsync_duration_seconds_count") - \
        value(before, "velto_fsync_duration_seconds_count")
    if fsyncs < 6:
        raise Failure(f"{fsyncs} fsyncs timed for 3 saves")
    if value(after, "velto_http_request_duration_seconds_sum", **view) <= 0:
        raise Failure("the view latencies sum to nothing")
    held.close()
    wait_until(lambda: value(scrape(mport)[1], "velto_open_connections") == 0, 10,
               "the open connections did not drop to 0")

    check_bcrypt_queue(port, mport)
    check_health(port, mport, data)


def check_bcrypt_queue(port, mport):
    """More locks at once than the bcrypt pool has threads (half the cores): some queue."""
    n = (os.cpu_count() or 2) // 2 + 3
    seen = []
    done = threading.Event()

    def lock(i):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("POST", "/lock", json.dumps({"page": f"locked{i}", "passphrase": "pw"}),
                  {"Content-Type": "application/json"})
        c.getresponse().read()
        c.close()

    threads = [threading.Thread(target=lock, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()

    def watch():
        while not done.is_set():
            seen.append(value(scrape(mport)[1], "velto_bcrypt_queue_length"))

    watcher = threading.Thread(target=watch)
    watcher.start()
    for t in threads:
        t.join(timeout=120)
    done.set()
    watcher.join()
    if max(seen, default=0) < 1:
        raise Failure(f"{n} locks at once never queued for bcrypt: {seen}")
    final = value(scrape(mport)[1], "velto_bcrypt_queue_length")
    if final != 0:
        raise Failure(f"bcrypt queue left at {final}")


def check_health(port, mport, data):
    def health():
        status, _, body = get(mport, "/health")
        return status, body.strip()

    if health() != (200, "ok"):
        raise Failure(f"/health on a good folder: {health()}")
    away = data + ".away"
    os.rename(data, away)
    try:
        with open(data, "w") as f:
            f.write("not a folder")
        got = health()
        if got != (503, f"data folder {data} is not a folder"):
            raise Failure(f"/health with a file in place of the folder: {got}")
        os.remove(data)
        got = health()
        if got != (503, f"data folder {data} does not exist"):
            raise Failure(f"/health without the folder: {got}")
    finally:
        if os.path.isfile(data):
            os.remove(data)
        if not os.path.exists(data):
            os.rename(away, data)
    if health() != (200, "ok"):
        raise Failure(f"/health after the folder came back: {health()}")
    check_read_only(port, mport, data, health)


def check_read_only(port, mport, data, health):
    """A read-only bind mount over the data folder: the write probe and saves fail."""
    bound = subprocess.run(["mount", "--bind", data, data], capture_output=True, text=True)
    if bound.returncode != 0:
        print(f"note: read-only case skipped, cannot bind-mount here: {bound.stderr.strip()}")
        return
    try:
        ro = subprocess.run(["mount", "-o", "remount,bind,ro", data], capture_output=True,
                            text=True)
        if ro.returncode != 0:
            print(f"note: read-only case skipped, cannot remount read-only: {ro.stderr.strip()}")
            return
        status, body = health()
        if status != 503 or "Read-only file system" not in body:
            raise Failure(f"/health on a read-only folder: {status} {body}")
        _, before = scrape(mport)
        status, reply = post_update(port, "page0", "cannot be saved")
        if reply.get("success") is not False:
            raise Failure(f"a save on a read-only folder: {status} {reply}")
        _, after = scrape(mport)
        # /update tries the save a second time before it answers, so one or two are counted;
        # each of them failed.
        saves = value(after, "velto_page_saves_total") - value(before, "velto_page_saves_total")
        failures = value(after, "velto_page_save_failures_total") - \
            value(before, "velto_page_save_failures_total")
        if failures < 1 or failures != saves:
            raise Failure(f"{failures} failed saves counted among {saves} saves that all failed")
    finally:
        subprocess.run(["umount", data], capture_output=True)
    if health() != (200, "ok"):
        raise Failure(f"/health after the mount went: {health()}")


if __name__ == "__main__":
    run(main, __doc__)
