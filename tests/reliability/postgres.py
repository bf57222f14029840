"""A PostgreSQL server of the suite's own, from the Debian package postgresql: initdb into a
folder of the work folder, listening only on a Unix socket there (no TCP port), run as the
user nobody when we are root (initdb refuses root). Stopped by stop()."""

import os
import pwd
import shutil
import subprocess
import tempfile

from harness import Failure

BIN = os.environ.get("VELTO_PG_BIN", "/usr/lib/postgresql/15/bin")


class Postgres:
    def __init__(self):
        for tool in ("initdb", "pg_ctl", "psql"):
            if not os.path.exists(os.path.join(BIN, tool)) and not shutil.which(tool):
                raise Failure(f"the PostgreSQL program {tool} is not in {BIN}: install the Debian "
                              f"package postgresql (scripts/setup does)")
        # A short path of its own: the socket path must stay under about 100 bytes.
        self.folder = tempfile.mkdtemp(prefix="velto-pg-")
        self.data = os.path.join(self.folder, "data")
        self.running = False
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.folder, nobody.pw_uid, nobody.pw_gid)
        self._run([os.path.join(BIN, "initdb"), "-D", self.data, "-A", "trust", "-U", "velto",
                   "--no-sync", "--no-instructions", "-E", "UTF8"])
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write(f"listen_addresses = ''\nunix_socket_directories = '{self.folder}'\n"
                       "max_connections = 300\nfsync = off\n")
        self.start()

    def _run(self, argv):
        if os.geteuid() == 0:
            argv = ["runuser", "-u", "nobody", "--"] + argv
        out = subprocess.run(argv, capture_output=True, timeout=120)
        if out.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed: {out.stdout.decode()} {out.stderr.decode()}")

    def url(self, db="postgres"):
        return f"postgresql://velto@/{db}?host={self.folder}"

    def start(self):
        self._run([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-w", "-t", "60", "-l",
                   os.path.join(self.folder, "server.log"), "start"])
        self.running = True

    def stop(self, mode="immediate"):
        if self.running:
            self.running = False
            self._run([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-w", "-m", mode, "stop"])

    def query(self, sql, db="postgres"):
        """Rows of a query in the database `db`, as lists of texts."""
        psql = os.path.join(BIN, "psql") if os.path.exists(os.path.join(BIN, "psql")) else "psql"
        out = subprocess.run([psql, "-X", "-A", "-t", "-F", "\t", "-d", self.url(db), "-c", sql],
                             capture_output=True, timeout=60)
        if out.returncode != 0:
            raise Failure(f"psql: {out.stderr.decode()}")
        return [l.split("\t") for l in out.stdout.decode().splitlines() if l]

    def remove(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
