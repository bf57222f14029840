"""The installable forms of velto: the man page, `make install`, the Debian package and its
systemd unit.

- velto.1 renders without a warning (groff -ww, man --warnings) and names every option,
  environment variable and command that `velto --help` lists.
- `make install` with PREFIX and DESTDIR puts each file in place with the unit pointing at the
  installed binary, and keeps settings that are already there.
- The package (packaging/make-deb): its contents, owners and modes, its control fields
  (version, architecture, library dependencies, conffiles, md5sums), lintian without errors, an
  apt-get simulation of `apt-get install ./velto_*.deb`, and an install and purge into an empty
  root with `dpkg --root` (maintainer scripts run outside a chroot with DPKG_ROOT set: the unit
  is enabled in that root and nothing outside it is touched).
- The unit passes `systemd-analyze verify` and its sandbox stays at an exposure level of 2.0 or
  less (`systemd-analyze security --offline`). systemd need not run this machine: both work on
  a root folder (the installed package, with /bin/sh and the host's targets copied in).
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

EXPECTED = {
    # path in the package: mode
    "etc/default/velto": 0o644,
    "etc/logrotate.d/velto": 0o644,
    "lib/systemd/system/velto.service": 0o644,
    "usr/bin/velto": 0o755,
    "usr/share/doc/velto/changelog.gz": 0o644,
    "usr/share/doc/velto/copyright": 0o644,
    "usr/share/man/man1/velto.1.gz": 0o644,
}


class Failure(Exception):
    pass


def sh(*argv, ok=True, env=None, cwd=None, timeout=300):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    if ok and r.returncode != 0:
        raise Failure(f"{' '.join(argv)}: exit {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def man_page(src, velto):
    page = os.path.join(src, "docs", "velto.1")
    for argv in (["groff", "-ww", "-man", "-Tutf8", "-z", page],
                 ["man", "--warnings", "-E", "UTF-8", "-l", page]):
        r = sh(*argv, env=dict(os.environ, MANWIDTH="80"))
        if r.stderr:
            raise Failure(f"{argv[0]} warns about velto.1:\n{r.stderr}")
    with open(page) as f:
        text = f.read().replace("\\-", "-")
    version = sh(velto, "--version").stdout.split()[2]
    if not re.match(rf'\.TH VELTO 1 \S+ "velto {re.escape(version)}"', text):
        raise Failure(f"velto.1 is not the page of velto {version}: {text.splitlines()[0]}")
    help_text = sh(velto, "--help").stdout
    wanted = set(re.findall(r"--[a-z-]+", help_text)) | set(re.findall(r"VELTO_[A-Z_]+", help_text))
    commands = help_text.split("COMMANDS:")[1].split("GLOBAL OPTIONS:")[0]
    wanted |= {line.split()[0].rstrip(",") for line in commands.splitlines() if line.strip()}
    missing = sorted(w for w in wanted if w not in text)
    if missing:
        raise Failure(f"velto.1 does not mention {missing}")
    for section in ("OPTIONS", "COMMANDS", "ENVIRONMENT", "DATA FOLDER", "FILES", "SIGNALS",
                    "EXIT STATUS", "EXAMPLES"):
        if f'.SH {section}\n' not in text and f'.SH "{section}"\n' not in text:
            raise Failure(f"velto.1 has no {section} section")


def make_install(src, build, work):
    dest = os.path.join(work, "dest")
    args = ["make", "-s", "-C", src, "install-files", f"BUILD={build}", f"DESTDIR={dest}",
            "PREFIX=/opt/velto"]
    sh(*args)
    unit = open(os.path.join(dest, "opt/velto/lib/systemd/system/velto.service")).read()
    if "ExecStart=/opt/velto/bin/velto\n" not in unit or re.search(r"@[A-Z]+@", unit):
        raise Failure(f"the installed unit does not start the installed binary:\n{unit}")
    for path in ("opt/velto/bin/velto", "opt/velto/share/man/man1/velto.1.gz",
                 "etc/default/velto", "etc/logrotate.d/velto"):
        if not os.path.isfile(os.path.join(dest, path)):
            raise Failure(f"make install did not install {path}")
    settings = os.path.join(dest, "etc/default/velto")
    with open(settings, "w") as f:
        f.write("VELTO_PORT=9999\n")
    out = sh(*args).stdout
    if open(settings).read() != "VELTO_PORT=9999\n" or "kept" not in out:
        raise Failure("make install replaced settings that were already there")


def package(src, build, work):
    deb = sh("bash", os.path.join(src, "packaging", "make-deb"), build, work).stdout.strip()
    version = sh(os.path.join(build, "velto"), "--version").stdout.split()[2]
    arch = sh("dpkg", "--print-architecture").stdout.strip()
    if os.path.basename(deb) != f"velto_{version}_{arch}.deb" or not os.path.isfile(deb):
        raise Failure(f"make-deb made {deb!r}")

    listing = {}
    for line in sh("dpkg-deb", "-c", deb).stdout.splitlines():
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        if owner != "root/root":
            raise Failure(f"{path} is owned by {owner}")
        if perms.startswith("-"):
            mode = sum(1 << (8 - i) for i, c in enumerate(perms[1:10]) if c != "-")
            listing[path.removeprefix("./")] = mode
    if listing != EXPECTED:
        raise Failure(f"package contents {sorted(listing.items())}")

    fields = {k: sh("dpkg-deb", "-f", deb, k).stdout.strip()
              for k in ("Package", "Version", "Architecture", "Depends", "Installed-Size")}
    if (fields["Package"], fields["Version"], fields["Architecture"]) != ("velto", version, arch):
        raise Failure(f"control fields {fields}")
    # libpq5 and libarchive13 are opened on first use, not linked: make-deb adds them itself.
    for lib in ("libc6", "libssl3", "libarchive13", "libpq5", "libstdc++6"):
        if not re.search(rf"(^|, ){re.escape(lib)}( |,|$)", fields["Depends"]):
            raise Failure(f"Depends lacks {lib}: {fields['Depends']}")
    control = os.path.join(work, "control")
    sh("dpkg-deb", "-e", deb, control)
    if open(os.path.join(control, "conffiles")).read().split() != ["/etc/default/velto",
                                                                 "/etc/logrotate.d/velto"]:
        raise Failure("conffiles")
    tree = os.path.join(work, "tree")
    sh("dpkg-deb", "-x", deb, tree)
    sums = sh("md5sum", "-c", os.path.join(control, "md5sums"), cwd=tree)
    if sums.stdout.count(": OK") != len(EXPECTED):
        raise Failure(f"md5sums: {sums.stdout}")
    if sh(os.path.join(tree, "usr/bin/velto"), "--version").stdout != f"velto version {version}\n":
        raise Failure("the packaged binary does not run")
    # libpq and libarchive (and the libraries they pull in) are opened when first used; linked,
    # they are loaded at every start and make up most of its time.
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]",
                        sh("readelf", "-d", os.path.join(tree, "usr/bin/velto")).stdout)
    if not needed or [lib for lib in needed if lib.startswith(("libpq.", "libarchive."))]:
        raise Failure(f"the packaged binary links {needed}")

    lint = sh("lintian", "--tag-display-limit", "0", deb, ok=False)
    errors = [l for l in lint.stdout.splitlines() if l.startswith("E:")]
    if errors or lint.returncode != 0:
        raise Failure(f"lintian: {lint.returncode}\n{lint.stdout}{lint.stderr}")
    for line in lint.stdout.splitlines():
        print(f"lintian: {line}")

    simulated = sh("apt-get", "install", "-s", deb)
    if f"Inst velto ({version}" not in simulated.stdout:
        raise Failure(f"apt-get install -s: {simulated.stdout}")
    return deb, version


def dpkg_root(deb, version, work):
    """Installs into an empty root, checks the result, purges."""
    root = os.path.join(work, "root")
    admin = os.path.join(root, "var/lib/dpkg")
    for d in ("updates", "info", "triggers"):
        os.makedirs(os.path.join(admin, d))
    for f in ("status", "available"):
        open(os.path.join(admin, f), "w").close()
    dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends",
            "--log=/dev/null"]
    sh(*dpkg, "-i", deb)
    if sh(*dpkg, "-s", "velto").stdout.count(f"Version: {version}") != 1:
        raise Failure("dpkg --root does not list the package as installed")
    for path in EXPECTED:
        if not os.path.isfile(os.path.join(root, path)):
            raise Failure(f"dpkg --root did not install {path}")
    wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants/velto.service")
    if os.readlink(wants) != "/lib/systemd/system/velto.service":
        raise Failure("postinst did not enable velto.service in the root")
    return root, dpkg


def unit_checks(root, work):
    """systemd-analyze on the installed unit, offline, inside a copy of the installed root."""
    vroot = os.path.join(work, "vroot")
    shutil.copytree(root, vroot, symlinks=True)
    os.makedirs(os.path.join(vroot, "bin"), exist_ok=True)
    shutil.copy("/bin/sh", os.path.join(vroot, "bin/sh"))  # for ExecReload=
    for target in glob.glob("/lib/systemd/system/*.target"):
        shutil.copy(target, os.path.join(vroot, "lib/systemd/system"))
    env = dict(os.environ, MANPATH=os.path.join(vroot, "usr/share/man"))
    verify = sh("systemd-analyze", "verify", f"--root={vroot}", "velto.service", ok=False,
                env=env)
    if verify.returncode != 0 or verify.stdout or verify.stderr:
        raise Failure(f"systemd-analyze verify: {verify.returncode}\n{verify.stdout}{verify.stderr}")
    security = sh("systemd-analyze", "security", "--offline=yes", f"--root={vroot}",
                  "--threshold=20", "velto.service", ok=False)
    level = re.search(r"Overall exposure level for velto.service: ([0-9.]+)", security.stdout)
    if security.returncode != 0 or not level:
        raise Failure(f"systemd-analyze security: {security.returncode}\n{security.stdout[-3000:]}")
    print(f"systemd-analyze security: exposure {level.group(1)}")


def purge(root, dpkg):
    sh(*dpkg, "--purge", "velto")
    left = sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files
                  if not os.path.join(d, f).startswith(os.path.join(root, "var/lib/dpkg")))
    if left:
        raise Failure(f"purge left {left}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--source", required=True)
    p.add_argument("--build", required=True)
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="velto-packaging-")
    ok = False
    try:
        man_page(args.source, os.path.join(args.build, "velto"))
        make_install(args.source, args.build, work)
        deb, version = package(args.source, args.build, work)
        root, dpkg = dpkg_root(deb, version, work)
        unit_checks(root, work)
        purge(root, dpkg)
        ok = True
    except Failure as e:
        print(f"FAIL: {e}")
    finally:
        if ok:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"work folder kept: {work}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
