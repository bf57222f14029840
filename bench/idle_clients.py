"""Holds N idle keep-alive connections to a loopback server for bench/idle.sh.

    idle_clients.py PORT N HOLD_SECONDS READY_FILE

Opens N connections to 127.0.0.1:PORT, sends one GET /SomePage on each and reads its reply
(so each is a kept-alive connection waiting for its next request), writes "N" into READY_FILE,
then holds them until READY_FILE is removed or HOLD_SECONDS pass. Before closing it sends one
more request on every 100th connection and prints how many of those still answer.
"""
import os
import resource
import selectors
import socket
import sys
import time

port, count, hold, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
request = b"GET /SomePage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(body) >= length


def exchange(socks, deadline):
    sel = selectors.DefaultSelector()
    got = {}
    for s in socks:
        s.setblocking(True)
        s.sendall(request)
        s.setblocking(False)
        got[s] = b""
        sel.register(s, selectors.EVENT_READ)
    done = 0
    while got and time.time() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            if not chunk:
                sel.unregister(s)
                del got[s]
                continue
            got[s] += chunk
            if complete(got[s]):
                sel.unregister(s)
                del got[s]
                done += 1
    sel.close()
    return done


socks = []
start = time.time()
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    socks.append(s)
answered = exchange(socks, start + 60)
with open(ready + ".tmp", "w") as f:
    f.write("%d\n" % answered)
os.rename(ready + ".tmp", ready)
print("idle_clients: %d connections open, %d answered, in %.1fs" % (len(socks), answered,
      time.time() - start), flush=True)
end = time.time() + hold
while os.path.exists(ready) and time.time() < end:
    time.sleep(0.2)
sample = socks[::100]
alive = exchange(sample, time.time() + 10)
print("idle_clients: %d of %d sampled connections still answer" % (alive, len(sample)), flush=True)
for s in socks:
    s.close()
