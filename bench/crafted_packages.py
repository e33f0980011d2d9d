#!/usr/bin/env python3
"""KestrovanDelta inspect and apply on packages built to be expensive.

Writes each package byte by byte (every digest right), runs `inspect` and
`apply` on it under GNU time and prints, per run, the exit code, the CPU time
(user + system), the elapsed time, the peak resident size and the first line
of the error stream. Not a test: it prints figures, it asserts nothing.

Shapes, all within the header limits:
  folded-names   32,768 records (16,384 added, 16,384 deleted) at the root,
                 whose names share their first 1,000 bytes once lowered and
                 differ in letter case all along them
  folded-dirs    the same with each name a directory holding one file: every
                 directory spelt differently
  deep-chains    16,384 unchanged files, each at the end of its own chain of
                 510 directories (a package of about 19 MB)
  every-limit    a valid package at the record, file, entry and path-length
                 limits: 16,384 files deleted and 16,384 added, each side
                 16,384 files and 16,384 directories, paths of 1,024 bytes;
                 applied to its real base tree
and `apply --expected-sha256` with a wrong digest on the deep-chains package.

usage: bench/crafted_packages.py [PROGRAM]  (default build/linux/bin/KestrovanDelta)
needs: /usr/bin/time (Debian package time)
"""
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

MAGIC = b"KSTVDELTA1\r\n\x1a\n\x00\x00"
UNCHANGED, ADD, DELETE = 0, 1, 2
EMPTY_SHA = hashlib.sha256(b"").digest()
ZERO = bytes(32)


def raw_frame(content):
    """One Zstandard frame holding `content` in one raw block."""
    assert len(content) < 256
    # Single segment, one-byte content size, no checksum.
    header = b"\x28\xb5\x2f\xfd\x20" + bytes([len(content)])
    block = (len(content) << 3) | 1  # raw, last
    return header + struct.pack("<I", block)[:3] + content


def tree_digest(files):
    h = hashlib.sha256(b"kestrovan-tree-v1\x00" + struct.pack(">Q", len(files)))
    for path, size, sha in files:
        h.update(struct.pack(">I", len(path)) + path + struct.pack(">Q", size) + sha)
    return h.digest()


def write_package(path, records):
    """records: (operation, path bytes, content bytes), in any order."""
    records = sorted(records, key=lambda r: r[1])
    base, target, body = [], [], []
    for op, name, content in records:
        sha = hashlib.sha256(content).digest()
        payload = raw_frame(content) if op == ADD else b""
        base_size, base_sha = (0, ZERO) if op == ADD else (len(content), sha)
        target_size, target_sha = (0, ZERO) if op == DELETE else (len(content), sha)
        if op != ADD:
            base.append((name, base_size, base_sha))
        if op != DELETE:
            target.append((name, target_size, target_sha))
        payload_sha = hashlib.sha256(payload).digest() if payload else ZERO
        body.append(struct.pack(">BBHIQQQ", op, 0, 0, len(name), base_size, target_size,
                                len(payload)) + base_sha + target_sha + payload_sha + name +
                    payload)
    body = b"".join(body)
    header = (MAGIC + struct.pack(">II", 1, 128) + tree_digest(base) + tree_digest(target) +
              struct.pack(">QQIIIIQ", sum(f[1] for f in base), sum(f[1] for f in target),
                          len(records), len(base), len(target), 0, len(body)))
    assert len(header) == 128
    with open(path, "wb") as f:
        f.write(header + body)
    return base


def case_variant(rng, text):
    """`text` (lower-case letters) with each letter upper-cased at random."""
    noise = rng.randbytes(len(text))
    return bytes(c - 32 * (r & 1) for c, r in zip(text.encode(), noise)).decode()


def folded(rng, as_directories):
    stem = ("abcdefghij" * 100)[:1000]
    records = []
    for i in range(32768):
        name = case_variant(rng, stem) + "-%05d" % i
        name = name + "/f" if as_directories else name
        records.append((ADD if i % 2 else DELETE, name.encode(), b""))
    return records


def deep_chains():
    chain = "d/" * 508
    return [(UNCHANGED, ("c%05d/%sf" % (i, chain)).encode(), b"") for i in range(16384)]


def every_limit():
    # Four shared directories, then one directory per file but for the last
    # five files of each side, which share one: 16,384 files and
    # 4 + 16,380 directories a side, each path 1,024 bytes long.
    shared = "/".join(c * 250 for c in "pqrs")
    records = []
    for side, op in (("b", DELETE), ("t", ADD)):
        for i in range(16384):
            directory = "%s%05d" % (side, min(i, 16379))
            name = "%s/%s/%s" % (shared, directory, "%013d" % i)
            assert len(name) == 1024
            records.append((op, name.encode(), bytes([i % 251])))
    return records


def materialize(root, files, contents):
    for path, _, _ in files:
        full = os.path.join(root, path.decode())
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(contents[path])


def run(label, argv):
    with tempfile.NamedTemporaryFile("r") as times:
        proc = subprocess.run(["/usr/bin/time", "-o", times.name, "-f", "%U %S %e %M"] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # GNU time puts "Command exited with non-zero status" first.
        user, system, elapsed, peak_kib = times.read().splitlines()[-1].split()
    error = proc.stderr.decode(errors="replace").strip().splitlines()
    message = error[0][:90] if error else ""
    print("| %s | %d | %.2f | %.2f | %.1f | %s |" % (
        label, proc.returncode, float(user) + float(system), float(elapsed),
        int(peak_kib) / 1024, message), flush=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    program = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else
                               os.path.join(here, "..", "build/linux/bin/KestrovanDelta"))
    work = tempfile.mkdtemp()
    try:
        rng = random.Random(35)
        shapes = [("folded-names", folded(rng, False)), ("folded-dirs", folded(rng, True)),
                  ("deep-chains", deep_chains()), ("every-limit", every_limit())]
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        print("program: %s" % program)
        print("| run | exit | CPU s | elapsed s | peak MiB | error stream |")
        print("|---|---:|---:|---:|---:|---|")
        for name, records in shapes:
            package = os.path.join(work, name + ".kdelta")
            base_files = write_package(package, records)
            size = os.path.getsize(package)
            base = empty
            if name == "every-limit":
                base = os.path.join(work, "base")
                materialize(base, base_files, {r[1]: r[2] for r in records})
            out = os.path.join(work, name + "-out")
            run("%s inspect (%.1f MB)" % (name, size / 1e6),
                [program, "inspect", "--input", package])
            run("%s apply" % name,
                [program, "apply", "--base", base, "--input", package, "--output", out])
            if name == "deep-chains":
                with open(package, "rb") as f:
                    wrong = hashlib.sha256(f.read()).digest()
                wrong = bytes([wrong[0] ^ 1]) + wrong[1:]
                run("deep-chains apply --expected-sha256 wrong",
                    [program, "apply", "--base", empty, "--input", package, "--output",
                     out + "-sha", "--expected-sha256", wrong.hex()])
                print("| (output of the wrong-digest run exists: %s) | | | | | |" %
                      os.path.exists(out + "-sha"))
            shutil.rmtree(out, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
