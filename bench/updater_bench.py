#!/usr/bin/env python3
"""KestrovanUpdater against the durable floor of an in-place update.

For each release shape (COUNTxBYTES: COUNT files of BYTES each, spread over a
few directories, every one replaced by the release), each run lays out a fresh
installation, staged release and update state on disk and then:
  - runs the real KestrovanUpdater on it (--wait-pid 0) and checks that the
    target holds the release afterwards;
  - puts the installed files back and runs the floor on the same trees: per
    file, hash the release file (SHA-256), copy the installed file to a backup
    and fsync it, copy the release file to a temporary beside the target and
    fsync it, rename it over the target, fsync the target's directory; then
    checks the target again.
Times are medians of --runs runs: wall clock and CPU (user + system). With
strace on the PATH, one more update per shape is traced and the fsync and
rename calls are counted per file. The scratch directory must be on a real
disk (not tmpfs), or fsync costs nothing.
"""

import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DIRECTORIES = 6
SYNC_CALLS = ("fsync", "fdatasync", "sync_file_range")
RENAME_CALLS = ("rename", "renameat", "renameat2")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def relative_paths(count):
    return ["d%d/file%03d.bin" % (i % DIRECTORIES, i) for i in range(count)]


class Layout:
    """One installation with its update state, as the application leaves it."""

    def __init__(self, root, app, lists_tool, count, size, seed):
        self.root = root
        self.id = hashlib.sha256(b"id%d" % seed).hexdigest()
        self.key = hashlib.sha256(b"key%d" % seed).hexdigest()
        self.state = os.path.join(root, "state", self.key)
        self.workspace = os.path.join(self.state, "updates", self.id)
        self.source = os.path.join(self.state, "s", self.id[:32])
        self.target = os.path.join(root, "target")
        self.paths = relative_paths(count)
        self.installed = {p: os.urandom(size) for p in self.paths}
        self.release = {p: os.urandom(size) for p in self.paths}
        # The application itself stays as it is; only the COUNT files change.
        with open(app, "rb") as f:
            exe = f.read()
        for tree, files in ((self.source, self.release), (self.target, self.installed)):
            for p, data in files.items():
                write(os.path.join(tree, p), data)
            write(os.path.join(tree, "Kestrovan.exe"), exe)
            os.chmod(os.path.join(tree, "Kestrovan.exe"), 0o755)
        write(os.path.join(self.workspace, "pending.json"), b'{"update":"bench"}\n')
        inventory = os.path.join(root, "inventory.txt")
        subprocess.run([lists_tool, "inventory", self.source, inventory], check=True)
        with open(inventory, "rb") as f:
            self.inventory = f.read().decode()

    def updater_command(self, updater):
        return [updater, "--source", self.source, "--target", self.target, "--restart", "Kestrovan.exe",
                "--state-file", os.path.join(self.workspace, "pending.json"),
                "--completed-file", os.path.join(self.workspace, "completed.json"),
                "--installed-manifest-file", os.path.join(self.state, "installed-manifest.json"),
                "--workspace", self.workspace, "--update-id", self.id, "--install-key", self.key,
                "--source-inventory", self.inventory, "--wait-pid", "0"]

    def check_target(self, what):
        for p, data in self.release.items():
            with open(os.path.join(self.target, p), "rb") as f:
                if f.read() != data:
                    raise RuntimeError("%s did not install %s" % (what, p))

    def reinstall(self):
        """Puts the installed files back (written and synced like an installation)."""
        for p, data in self.installed.items():
            write(os.path.join(self.target, p), data)
        os.sync()


def copy_synced(source, destination):
    with open(source, "rb") as src:
        fd = os.open(destination, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            remaining = os.fstat(src.fileno()).st_size
            while remaining > 0:
                copied = os.copy_file_range(src.fileno(), fd, remaining)
                if copied == 0:
                    break
                remaining -= copied
            os.fsync(fd)
        finally:
            os.close(fd)


def floor(layout):
    """What any crash-safe in-place updater must do per file, and no more."""
    backup = os.path.join(layout.workspace, "floor-backup")
    for p in layout.paths:
        release = os.path.join(layout.source, p)
        target = os.path.join(layout.target, p)
        h = hashlib.sha256()
        with open(release, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        h.digest()
        os.makedirs(os.path.dirname(os.path.join(backup, p)), exist_ok=True)
        copy_synced(target, os.path.join(backup, p))
        temporary = target + ".floor-new"
        copy_synced(release, temporary)
        os.rename(temporary, target)
        directory = os.open(os.path.dirname(target), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)
    shutil.rmtree(backup)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def self_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_updater(layout, updater):
    os.sync()  # the layout's own writes are not the updater's work
    cpu0, t0 = children_cpu(), time.monotonic()
    p = subprocess.run(layout.updater_command(updater), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall, cpu = time.monotonic() - t0, children_cpu() - cpu0
    if p.returncode != 0:
        raise RuntimeError("KestrovanUpdater exited with %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
    layout.check_target("KestrovanUpdater")
    return wall, cpu


def run_floor(layout):
    layout.reinstall()
    cpu0, t0 = self_cpu(), time.monotonic()
    floor(layout)
    wall, cpu = time.monotonic() - t0, self_cpu() - cpu0
    layout.check_target("the floor")
    return wall, cpu


def strace_counts(layout, updater, out_file):
    cmd = ["strace", "-f", "-c", "-o", out_file, "-e", "trace=" + ",".join(SYNC_CALLS + RENAME_CALLS)]
    subprocess.run(cmd + layout.updater_command(updater), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    counts = {}
    with open(out_file) as f:
        for line in f:
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) >= 5 and fields[-1] in SYNC_CALLS + RENAME_CALLS and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    return sum(counts.get(c, 0) for c in SYNC_CALLS), sum(counts.get(c, 0) for c in RENAME_CALLS)


def parse_shape(text):
    count, size = text.lower().split("x")
    return int(count), int(size)


def fmt_size(n):
    return "%d KiB" % (n // 1024) if n < (1 << 20) else "%d MiB" % (n >> 20)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(here), "build", "linux"),
                    help="build directory with bin/KestrovanUpdater, KestrovanUpdateLists, KestrovanSampleApp")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--shapes", default="180x16384,180x524288", help="COUNTxBYTES[,...]")
    ap.add_argument("--scratch", default=None, help="directory on a real disk for the trees (default: system temp)")
    args = ap.parse_args()

    binary = lambda name: os.path.join(args.build, "bin", name)
    updater, lists_tool, app = binary("KestrovanUpdater"), binary("KestrovanUpdateLists"), binary("KestrovanSampleApp")
    for program in (updater, lists_tool, app):
        if not os.access(program, os.X_OK):
            sys.exit("updater_bench: %s is missing (build the updater with the linux preset)" % program)
    traced = shutil.which("strace") is not None

    rows = []
    with tempfile.TemporaryDirectory(prefix="kestrovan-updater-bench-", dir=args.scratch) as scratch:
        for shape in args.shapes.split(","):
            count, size = parse_shape(shape)
            updater_times, floor_times = [], []
            for run in range(args.runs):
                print("%d x %s: run %d ..." % (count, fmt_size(size), run + 1), file=sys.stderr, flush=True)
                root = os.path.join(scratch, "run")
                shutil.rmtree(root, ignore_errors=True)
                layout = Layout(root, app, lists_tool, count, size, run)
                updater_times.append(run_updater(layout, updater))
                floor_times.append(run_floor(layout))
            syncs = renames = None
            if traced:
                root = os.path.join(scratch, "run")
                shutil.rmtree(root, ignore_errors=True)
                layout = Layout(root, app, lists_tool, count, size, 99)
                syncs, renames = strace_counts(layout, updater, os.path.join(scratch, "strace.txt"))
                layout.check_target("KestrovanUpdater under strace")
            shutil.rmtree(os.path.join(scratch, "run"), ignore_errors=True)
            median = lambda values, i: statistics.median(v[i] for v in values)
            rows.append((count, size, median(updater_times, 0), median(updater_times, 1),
                         median(floor_times, 0), median(floor_times, 1), syncs, renames))

    print("# KestrovanUpdater against the durable floor")
    print()
    print("Medians of %d runs; every file of the release replaces an installed one. Load average at the end: %s "
          "(the machine may be shared)." % (args.runs, ", ".join("%.1f" % x for x in os.getloadavg())))
    print()
    print("| release | updater wall | updater CPU | floor wall | floor CPU | ratio (wall) | "
          "updater fsyncs per file | updater renames per file |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for count, size, uw, uc, fw, fc, syncs, renames in rows:
        per_file = lambda n: "%.1f" % (n / count) if n is not None else "n/a (no strace)"
        print("| %d files of %s | %.2f s | %.2f s | %.2f s | %.2f s | %.2fx | %s | %s |" % (
            count, fmt_size(size), uw, uc, fw, fc, uw / fw if fw else float("nan"),
            per_file(syncs), per_file(renames)))
    print()
    print("The floor does 3 fsyncs and 1 rename per file. The updater also installs the unchanged "
          "Kestrovan.exe and writes its journal, markers and log.")


if __name__ == "__main__":
    main()
