"""`velto backup` and `velto check` on a real data folder.

- Backups taken while writers save pages as fast as they can: every file in every archive is a
  whole page file (the independent reader of the reliability harness rebuilds every version),
  and the last archive holds every page that existed before it began.
- `velto check` finds nothing wrong in that folder, then names each damaged file (a file cut
  short, a version whose delta no longer fits) and exits 1; it refuses a missing folder (2).
- Both show progress only when standard error is a terminal (a pseudo-terminal here).
- Usage errors: backup without an archive name (2), into a folder that does not exist (1).
"""

import json
import os
import pty
import subprocess
import tarfile
import threading
import time

from common import Failure, Server, harness, run

WRITERS = 8
LOAD_SECONDS = 4.0
BACKUPS = 3


def velto(args, *argv, timeout=120):
    return subprocess.run([args.velto, *argv], capture_output=True, text=True, timeout=timeout)


def writers(server, stop, saved, errors):
    def write(n):
        client = harness.Client(server)
        text = ""
        i = 0
        try:
            while not stop.is_set() and i < 2000:
                i += 1
                text += f"line {i} of writer {n}\n"
                status, _, reply = client.call("POST", "/update",
                                               {"page": f"Load{n}", "new_text": text})
                if (status != 200 or reply.get("message") != "Saved" or
                        reply.get("success") is not True):
                    errors.append(f"writer {n}: {status} {reply}")
                    return
                saved[n] = i
        except harness.ConnectionLost as e:
            errors.append(f"writer {n}: {e}")
        finally:
            client.close()

    return [threading.Thread(target=write, args=(n,)) for n in range(WRITERS)]


def read_archive(path, into):
    """Extracts the archive into `into` (checking its names) and returns the entry names."""
    with tarfile.open(path, "r:gz") as tar:
        names = tar.getnames()
        for m in tar.getmembers():
            if not (m.name == "data" or m.name.startswith("data/")) or ".." in m.name:
                raise Failure(f"{path}: entry {m.name!r} outside data/")
            if not (m.isfile() or m.isdir()):
                raise Failure(f"{path}: entry {m.name!r} is not a plain file")
        tar.extractall(into)
    return names


def backups_under_load(args, work):
    data = os.path.join(work.path, "data")
    server = Server(args.velto, data, os.path.join(work.path, "logs"))
    server.start()
    stop = threading.Event()
    saved, errors = {}, []
    threads = writers(server, stop, saved, errors)
    try:
        for t in threads:
            t.start()
        time.sleep(0.5)
        archives = []
        deadline = time.monotonic() + LOAD_SECONDS
        for b in range(BACKUPS):
            present = {f for f in os.listdir(data) if harness.is_page_file_name(f)}
            archive = os.path.join(work.path, f"backup{b}.tar.gz")
            out = velto(args, "--data", data, "backup", archive)
            if out.returncode != 0 or out.stderr:
                raise Failure(f"backup {b}: {out.returncode} {out.stdout!r} {out.stderr!r}")
            archives.append((archive, present))
            time.sleep(max(0.0, (deadline - time.monotonic()) / (BACKUPS - b)))
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
        server.stop()
    if errors:
        raise Failure(f"the load failed: {errors[:3]}")
    total = 0
    for archive, present in archives:
        into = os.path.join(work.path, os.path.basename(archive) + ".d")
        names = read_archive(archive, into)
        pages, problems = harness.check_folder(os.path.join(into, "data"))
        if problems:
            raise Failure(f"{archive}: {problems[:3]}")
        missing = present - {os.path.basename(n) for n in names}
        if missing:
            raise Failure(f"{archive}: lacks {sorted(missing)}")
        if ".session-key" in {os.path.basename(n) for n in names}:
            raise Failure(f"{archive}: holds the session key")
        total += len(pages)
    print(f"{sum(saved.values())} saves by {WRITERS} writers; {BACKUPS} backups with "
          f"{total} page files, every one whole")
    return data


def check_command(args, work, data):
    out = velto(args, "--data", data, "check")
    if out.returncode != 0 or "no damage found" not in out.stdout:
        raise Failure(f"check of a sound folder: {out.returncode} {out.stdout!r} {out.stderr!r}")

    cut = os.path.join(data, sorted(f for f in os.listdir(data)
                                    if harness.is_page_file_name(f))[0])
    with open(cut, "rb") as f:
        raw = f.read()
    with open(cut, "wb") as f:
        f.write(raw[:len(raw) // 2])
    bent = os.path.join(data, sorted(f for f in os.listdir(data)
                                     if harness.is_page_file_name(f))[1])
    with open(bent) as f:
        record = json.load(f)
    keys = sorted(record["Text"]["Diffs"], key=int)
    record["Text"]["Diffs"][keys[1]] = "=999999\t+x"
    with open(bent, "w") as f:
        json.dump(record, f)
    out = velto(args, "--data", data, "check")
    lines = out.stdout.splitlines()
    if out.returncode != 1:
        raise Failure(f"check of a damaged folder: exit {out.returncode}: {out.stdout!r}")
    if not any(l.startswith(os.path.basename(cut)) and "does not decode" in l for l in lines):
        raise Failure(f"check did not name the cut file: {out.stdout!r}")
    if not any(l.startswith(os.path.basename(bent)) and f"version {keys[1]} " in l
               for l in lines):
        raise Failure(f"check did not name the damaged version: {out.stdout!r}")

    out = velto(args, "--data", os.path.join(work.path, "nowhere"), "check")
    if out.returncode != 2 or "nowhere" not in out.stderr:
        raise Failure(f"check of a missing folder: {out.returncode} {out.stderr!r}")


def progress_on_a_terminal(args, work, data):
    """Standard error a pseudo-terminal: the progress line is drawn and erased; a pipe: none."""
    for argv in (["check"], ["backup", os.path.join(work.path, "tty.tar.gz")], ["reindex"]):
        master, slave = pty.openpty()
        proc = subprocess.Popen([args.velto, "--data", data, *argv], stdout=subprocess.PIPE,
                                stderr=slave)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break  # the terminal closed with the process
            if not chunk:
                break
            shown += chunk
        proc.communicate(timeout=120)
        os.close(master)
        if b"\r" not in shown or b"\x1b[K" not in shown or b"/" not in shown:
            raise Failure(f"{argv[0]} drew no progress on a terminal: {shown!r}")
        piped = velto(args, "--data", data, *argv)
        if "\r" in piped.stderr or "\r" in piped.stdout:
            raise Failure(f"{argv[0]} drew progress into a pipe: {piped.stderr!r}")


def usage_errors(args, work, data):
    cases = [
        (["backup"], 2, "name the one archive"),
        (["backup", "a.tar.gz", "b.tar.gz"], 2, "name the one archive"),
        (["backup", os.path.join(work.path, "no", "such", "x.tar.gz")], 1,
         "No such file or directory"),
        (["check", "extra"], 2, "takes no arguments"),
        (["reindex", "extra"], 2, "takes no arguments"),
    ]
    for argv, code, words in cases:
        out = velto(args, "--data", data, *argv)
        if out.returncode != code or words not in out.stderr:
            raise Failure(f"{argv}: {out.returncode} {out.stderr!r}")


def main(args, work):
    data = backups_under_load(args, work)
    usage_errors(args, work, data)
    progress_on_a_terminal(args, work, data)
    check_command(args, work, data)


if __name__ == "__main__":
    run(main, __doc__)
