"""Signals of a running velto.

- SIGTERM while a save is in flight (its body half sent): the listener closes at once (new
  connections are refused), an idle kept-alive connection is closed, /health says
  "shutting down", the save completes and is acknowledged with "Connection: close", the page
  file holds it, and the process exits 0.
- SIGTERM with a request that never completes: the process still exits 0 after --stop-timeout,
  saying so on standard error. SIGINT stops it the same way.
- SIGHUP after the access log was renamed (as logrotate does): a new log file is opened by
  name and gets the next lines; the renamed one keeps the earlier lines. SIGHUP with the log on
  standard output does not stop the server.
"""

import json
import os
import signal
import time

from common import (Failure, Server, get, harness, raw_connection, read_reply,
                    refuses_connections, run, start_with_metrics, wait_until)


def update_request(page, text):
    body = json.dumps({"page": page, "new_text": text}).encode()
    head = (f"POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    return head, body


def wait_exit(server, seconds):
    try:
        return server.proc.wait(timeout=seconds)
    except Exception:
        server.kill()
        raise Failure(f"the server did not exit within {seconds} s of the signal") from None


def save_in_flight(args, work):
    server, mport, data = start_with_metrics(args, work, "data1")
    idle = raw_connection(server.port)
    idle.sendall(b"GET /idle/view HTTP/1.1\r\nHost: a\r\n\r\n")
    if not idle.recv(65536).startswith(b"HTTP/1.1 200"):
        raise Failure("the idle connection's first request failed")

    text = "saved while stopping\n" * 1000
    head, body = update_request("Inflight", text)
    busy = raw_connection(server.port)
    busy.sendall(head + body[:len(body) // 2])
    time.sleep(0.3)  # the head is read and the body is being read
    server.proc.send_signal(signal.SIGTERM)

    wait_until(lambda: refuses_connections(server.port), 5,
               "the listener was not closed")
    idle.settimeout(5)  # the stop's 20 s time-out would close it too, but later
    try:
        if idle.recv(65536) != b"":
            raise Failure("the idle kept-alive connection got data instead of its close")
    except TimeoutError:
        raise Failure("the idle kept-alive connection was not closed at once") from None
    status, _, reply = get(mport, "/health")
    if (status, reply.strip()) != (503, "shutting down"):
        raise Failure(f"/health while stopping: {status} {reply!r}")
    if server.proc.poll() is not None:
        raise Failure("the server exited with a request in flight")

    busy.sendall(body[len(body) // 2:])
    reply = read_reply(busy)
    if not reply.startswith(b"HTTP/1.1 200") or b"Connection: close\r\n" not in reply:
        raise Failure(f"the save in flight was answered {reply[:200]!r}")
    answer = json.loads(reply.split(b"\r\n\r\n", 1)[1])
    if answer.get("message") != "Saved" or answer.get("success") is not True:
        raise Failure(f"the save in flight was answered {reply[-200:]!r}")
    code = wait_exit(server, 10)
    if code != 0:
        raise Failure(f"exit status {code} after SIGTERM")
    pages, problems = harness.check_folder(data)
    if problems or pages.get("Inflight", {}).get("current") != text.rstrip():
        raise Failure(f"the acknowledged save is not in the data folder: {problems}")
    if server.alarms():
        raise Failure(f"standard error: {server.alarms()}")


def stuck_request(args, work, sig):
    data = os.path.join(work.path, f"data-{sig.name}")
    server = Server(args.velto, data, os.path.join(work.path, f"logs-{sig.name}"),
                    extra_args=["--stop-timeout", "1"])
    server.start()
    head, body = update_request("stuck", "never finished")
    stuck = raw_connection(server.port)
    stuck.sendall(head + body[:5])
    time.sleep(0.3)
    started = time.monotonic()
    server.proc.send_signal(sig)
    code = wait_exit(server, 10)
    took = time.monotonic() - started
    stuck.close()
    if code != 0:
        raise Failure(f"{sig.name} with a stuck request: exit status {code}")
    if not 0.9 <= took < 5:
        raise Failure(f"{sig.name} with a stuck request took {took:.2f} s with a 1 s time-out")
    if "stopped after 1 s with requests still in flight" not in server.stderr_of(1):
        raise Failure(f"no word of the cut-off request: {server.stderr_of(1)!r}")


def reopen_log(args, work):
    data = os.path.join(work.path, "data-hup")
    log = os.path.join(work.path, "access.log")
    server = Server(args.velto, data, os.path.join(work.path, "logs-hup"),
                    extra_args=["--access-log", log])
    server.start()
    try:
        get(server.port, "/before/view")
        # The line is written just after the reply has gone out.
        wait_until(lambda: os.path.getsize(log) > 0, 5, "the access log stayed empty")
        os.rename(log, log + ".1")
        server.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: os.path.exists(log), 5, "SIGHUP did not open a new access log")
        get(server.port, "/after/view")
        wait_until(lambda: os.path.getsize(log) > 0, 5, "the new access log stayed empty")
        with open(log + ".1") as f:
            old = f.read()
        with open(log) as f:
            new = f.read()
        if '"/before/view"' not in old or '"/after/view"' in old:
            raise Failure(f"the rotated log holds {old!r}")
        if '"/after/view"' not in new or '"/before/view"' in new:
            raise Failure(f"the new log holds {new!r}")
        mode = os.stat(log).st_mode & 0o777
        if mode & 0o007:
            raise Failure(f"the new access log is readable by others: {oct(mode)}")
    finally:
        server.stop()
    if server.proc.returncode != 0:
        raise Failure(f"exit status {server.proc.returncode}")

    # The log on standard output: SIGHUP changes nothing and the server goes on.
    server = Server(args.velto, os.path.join(work.path, "data-hup2"),
                    os.path.join(work.path, "logs-hup2"))
    server.start()
    try:
        server.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3)
        if server.proc.poll() is not None or get(server.port, "/x/view")[0] != 200:
            raise Failure("SIGHUP stopped a server that logs to standard output")
    finally:
        server.stop()


def main(args, work):
    save_in_flight(args, work)
    stuck_request(args, work, signal.SIGTERM)
    stuck_request(args, work, signal.SIGINT)
    reopen_log(args, work)


if __name__ == "__main__":
    run(main, __doc__)
