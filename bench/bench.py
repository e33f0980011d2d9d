#!/usr/bin/env python3
"""Delta package sizes and times against zstd --patch-from, xdelta3 and bsdiff.

For each pair directory PAIRS/<name>/{base,target}:
  - each KestrovanDelta given with --delta builds a package of the whole pair
    (generate) and rebuilds the target tree from it (apply);
  - every changed or added file is also encoded and decoded by each peer tool,
    and the peer's sizes and times are summed over those files.
Sizes are exact byte counts; times are medians of --runs runs. Every decoded
file and every applied tree is compared with the target before a figure is
used. Results go to OUT/bench-<stamp>.md, .json and .svg.
"""

import argparse
import datetime
import filecmp
import hashlib
import json
import math
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
import svgchart  # noqa: E402

HEADER_BYTES = 128
RECORD_FIXED_BYTES = 128
ZSTD_DEFAULT_WINDOW_LOG_LIMIT = 27  # above this the zstd CLI decoder needs --long


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.digest()


def list_tree(root):
    """Relative path (with '/') -> absolute path, regular files only."""
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            files[rel] = full
    return files


def changed_files(base_dir, target_dir):
    """Pairs (rel, base path or None, target path) of files that differ."""
    base, target = list_tree(base_dir), list_tree(target_dir)
    result = []
    for rel in sorted(target, key=lambda p: p.encode()):
        b, t = base.get(rel), target[rel]
        if b is not None and os.path.getsize(b) == os.path.getsize(t) and sha256_file(
            b
        ) == sha256_file(t):
            continue
        result.append((rel, b, t))
    return result, base, target


def record_overhead(base, target):
    """Bytes of the package that are not payload: header plus one fixed part
    and path per record, for every path of either tree."""
    paths = set(base) | set(target)
    return HEADER_BYTES + sum(RECORD_FIXED_BYTES + len(p.encode()) for p in paths)


class Timing:
    """Wall-clock and CPU (user + system) seconds and peak resident size of one
    child process."""

    def __init__(self, wall, cpu, peak_rss):
        self.wall, self.cpu, self.peak_rss = wall, cpu, peak_rss


def median_timing(timings):
    return {"wall_s": statistics.median(t.wall for t in timings),
            "cpu_s": statistics.median(t.cpu for t in timings),
            "peak_rss": max(t.peak_rss for t in timings)}


def timed(cmd):
    """Runs cmd under GNU time; returns (Timing, standard output). GNU time
    reports the peak resident size of the command itself (a child forked from
    this script would carry the interpreter's size over exec)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(mode="r") as report:
        proc = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report.name] + cmd,
                              stdout=out, stderr=err)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            raise RuntimeError("command failed (%d): %s\n%s" % (
                proc.returncode, " ".join(cmd), err.read().decode(errors="replace")))
        wall, user, system, rss_kib = report.read().split()[-4:]
        return Timing(float(wall), float(user) + float(system), int(rss_kib) * 1024), out.read()


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def zstd_window_log(base_size, target_size):
    # The window must reach from the end of the new file back over the whole
    # old one; the CLI uses the same rule (highest bit of the larger size, +1).
    return max(10, math.floor(math.log2(max(base_size, target_size, 1))) + 1)


def peer_commands(tool, base, target, patch, decoded, level):
    """(encode command, decode command) for one file; base may be an empty file."""
    if tool == "zstd":
        # One thread, as ours runs.
        flags = ["-T1", "-%d" % level] if level <= 19 else ["-T1", "--ultra", "-%d" % level]
        wlog = zstd_window_log(os.path.getsize(base), os.path.getsize(target))
        long_flags = ["--long=%d" % wlog] if wlog > ZSTD_DEFAULT_WINDOW_LOG_LIMIT else []
        if os.path.getsize(base) == 0:
            enc = ["zstd", "-q", "-f"] + flags + [target, "-o", patch]
            dec = ["zstd", "-q", "-f", "-d", patch, "-o", decoded]
        else:
            enc = ["zstd", "-q", "-f"] + flags + long_flags + ["--patch-from=" + base, target, "-o", patch]
            dec = ["zstd", "-q", "-f", "-d"] + long_flags + ["--patch-from=" + base, patch, "-o", decoded]
        return enc, dec
    if tool == "xdelta3":
        # The source window must hold the whole old file; the default is 64 MiB.
        srcwin = ["-B", str(os.path.getsize(base))] if os.path.getsize(base) > (1 << 26) else []
        enc = ["xdelta3", "-9", "-f", "-e"] + srcwin + ["-s", base, target, patch]
        dec = ["xdelta3", "-f", "-d"] + srcwin + ["-s", base, patch, decoded]
        return enc, dec
    if tool == "bsdiff":
        return ["bsdiff", base, target, patch], ["bspatch", base, decoded, patch]
    raise ValueError(tool)


PEER_FLAGS = {
    "zstd": "zstd -T1 -LEVEL --patch-from=OLD (and --long=W when the window needs more than 2^27; plain -LEVEL for added files)",
    "xdelta3": "xdelta3 -9 -e -s OLD (and -B OLD size when the old file exceeds the default 64 MiB source window; empty OLD for added files)",
    "bsdiff": "bsdiff OLD NEW (a one-byte OLD for added files: bsdiff cannot map an empty file)",
}
PEERS = ["zstd", "xdelta3", "bsdiff"]


def bench_peer(tool, files, work, runs, level):
    empty = os.path.join(work, "empty")
    with open(empty, "wb") as f:
        # bsdiff cannot map an empty old file; one zero byte stands in.
        f.write(b"\0" if tool == "bsdiff" else b"")
    total = {"size": 0, "files": {},
             "encode": {"wall_s": 0.0, "cpu_s": 0.0, "peak_rss": 0},
             "decode": {"wall_s": 0.0, "cpu_s": 0.0, "peak_rss": 0}}
    for rel, base, target in files:
        base = base or empty
        patch = os.path.join(work, "patch")
        decoded = os.path.join(work, "decoded")
        enc, dec = peer_commands(tool, base, target, patch, decoded, level)
        enc_times, dec_times = [], []
        for _ in range(runs):
            remove(patch)
            enc_times.append(timed(enc)[0])
            remove(decoded)
            dec_times.append(timed(dec)[0])
            if not filecmp.cmp(decoded, target, shallow=False):
                raise RuntimeError("%s decoded %s wrongly" % (tool, rel))
        size = os.path.getsize(patch)
        total["files"][rel] = size
        total["size"] += size
        for key, timings in (("encode", enc_times), ("decode", dec_times)):
            for k, v in median_timing(timings).items():
                # Times add up over the files; the peak is the largest one.
                total[key][k] = max(total[key][k], v) if k == "peak_rss" else total[key][k] + v
        remove(patch)
        remove(decoded)
    return total


def trees_equal(a, b):
    fa, fb = list_tree(a), list_tree(b)
    if set(fa) != set(fb):
        return False
    return all(filecmp.cmp(fa[p], fb[p], shallow=False) for p in fa)


def bench_ours(exe, pair_dir, work, runs, level):
    base = os.path.join(pair_dir, "base")
    target = os.path.join(pair_dir, "target")
    package = os.path.join(work, "package.kdelta")
    applied = os.path.join(work, "applied")
    gen_times, apply_times = [], []
    report = None
    for _ in range(runs):
        remove(package)
        t, out = timed([exe, "generate", "--base", base, "--target", target, "--output", package, "--level", str(level)])
        gen_times.append(t)
        report = json.loads(out.decode())
        remove(applied)
        t, _ = timed([exe, "apply", "--base", base, "--input", package, "--output", applied])
        apply_times.append(t)
        if not trees_equal(applied, target):
            raise RuntimeError("apply did not rebuild the target tree of " + pair_dir)
    size = os.path.getsize(package)
    remove(package)
    remove(applied)
    return {
        "size": size,
        "generate": median_timing(gen_times),
        "apply": median_timing(apply_times),
        "operations": report["operations"],
    }


def fmt_bytes(n):
    return "{:,}".format(n)


def fmt_s(s):
    return "%.2f s" % s if s >= 1 else "%.0f ms" % (s * 1000)


def fmt_mib(n):
    return "%.1f MiB" % (n / 1048576.0)


def ratio(a, b):
    return "%.3f" % (a / b) if b else "n/a"


def render_markdown(results, args, versions):
    ours = [label for label, _ in args.delta]
    lines = []
    lines.append("# Delta package sizes: ours against zstd --patch-from, xdelta3 and bsdiff")
    lines.append("")
    lines.append("Measured %s on %s (%d cores), level %d, medians of %d runs." % (
        results["stamp"], platform.node() or "this machine", os.cpu_count() or 0, args.level, args.runs))
    lines.append("")
    lines.append("Tools: " + "; ".join("%s %s" % (k, v) for k, v in versions.items()) + ".")
    lines.append("")
    lines.append("Peer commands, per changed or added file, summed per pair:")
    lines.append("")
    for tool in PEERS:
        lines.append("- " + PEER_FLAGS[tool].replace("LEVEL", str(args.level)))
    lines.append("")
    lines.append("Record overhead: the package's header (128 bytes) plus 128 bytes and the path for every path "
                 "of either tree, unchanged files included; the peers have no equivalent, so "
                 "\"payloads\" is the package less that overhead.")
    lines.append("")
    lines.append("## Sizes (bytes)")
    lines.append("")
    head = ["pair", "changed files", "their new size"]
    for label in ours:
        head += [label + " package", label + " payloads"]
    head += PEERS
    for label in ours:
        head += ["%s/%s" % (label, t) for t in PEERS]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for pair in results["pairs"]:
        row = [pair["name"], str(len(pair["files"])), fmt_bytes(pair["changed_target_bytes"])]
        for label in ours:
            o = pair["ours"][label]
            row += [fmt_bytes(o["size"]), fmt_bytes(o["size"] - pair["overhead"])]
        row += [fmt_bytes(pair["peers"][t]["size"]) for t in PEERS]
        for label in ours:
            row += [ratio(pair["ours"][label]["size"], pair["peers"][t]["size"]) for t in PEERS]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("Targets: package <= zstd sum + record overhead, and package < xdelta3 sum.")
    lines.append("")
    lines.append("| pair | build | record overhead | package - overhead - zstd | <= zstd + overhead | < xdelta3 |")
    lines.append("|---|---|---:|---:|---|---|")
    for pair in results["pairs"]:
        for label in ours:
            size = pair["ours"][label]["size"]
            z, x = pair["peers"]["zstd"]["size"], pair["peers"]["xdelta3"]["size"]
            lines.append("| %s | %s | %s | %+d | %s | %s |" % (
                pair["name"], label, fmt_bytes(pair["overhead"]), size - pair["overhead"] - z,
                "yes" if size <= z + pair["overhead"] else "no", "yes" if size < x else "no"))
    lines.append("")
    for kind, title in (("cpu_s", "CPU time, user + system (median)"), ("wall_s", "Wall-clock time (median)")):
        lines.append("## " + title)
        lines.append("")
        head = ["pair"]
        for label in ours:
            head += [label + " generate", label + " apply"]
        for t in PEERS:
            head += [t + " encode", t + " decode"]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
        for pair in results["pairs"]:
            row = [pair["name"]]
            for label in ours:
                o = pair["ours"][label]
                row += [fmt_s(o["generate"][kind]), fmt_s(o["apply"][kind])]
            for t in PEERS:
                p = pair["peers"][t]
                row += [fmt_s(p["encode"][kind]), fmt_s(p["decode"][kind])]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    lines.append("## Against zstd --patch-from (CPU time ratio, median)")
    lines.append("")
    lines.append("Targets: generate <= 1.1 x zstd encode and apply <= 1.1 x zstd decode, with the package's "
                 "payloads no larger than zstd's patches.")
    lines.append("")
    lines.append("| pair | build | generate / zstd encode | apply / zstd decode | payloads - zstd (bytes) |")
    lines.append("|---|---|---:|---:|---:|")
    for pair in results["pairs"]:
        z = pair["peers"]["zstd"]
        for label in ours:
            o = pair["ours"][label]
            lines.append("| %s | %s | %s | %s | %+d |" % (
                pair["name"], label, ratio(o["generate"]["cpu_s"], z["encode"]["cpu_s"]),
                ratio(o["apply"]["cpu_s"], z["decode"]["cpu_s"]),
                o["size"] - pair["overhead"] - z["size"]))
    lines.append("")
    lines.append("## Peak resident size (largest process)")
    lines.append("")
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|")
    for pair in results["pairs"]:
        row = [pair["name"]]
        for label in ours:
            o = pair["ours"][label]
            row += [fmt_mib(o["generate"]["peak_rss"]), fmt_mib(o["apply"]["peak_rss"])]
        for t in PEERS:
            p = pair["peers"][t]
            row += [fmt_mib(p["encode"]["peak_rss"]), fmt_mib(p["decode"]["peak_rss"])]
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("Load average at the end of the run: %s (the machine is shared; CPU time is the steadier figure)."
                 % ", ".join("%.1f" % x for x in os.getloadavg()))
    lines.append("")
    lines.append("Ours: whole-tree commands (scans, hashing, verification of the written package and of the "
                 "rebuilt tree included). Peers: the sum over the changed files of one process per file.")
    lines.append("")
    lines.append("## Operations chosen")
    lines.append("")
    for pair in results["pairs"]:
        for label in ours:
            ops = ", ".join("%s %d" % (k, v) for k, v in pair["ours"][label]["operations"].items())
            lines.append("- %s, %s: %s" % (pair["name"], label, ops))
    lines.append("")
    lines.append("## Per file (bytes)")
    lines.append("")
    lines.append("| pair | file | old | new | " + " | ".join(PEERS) + " |")
    lines.append("|---|---|---:|---:|" + "---:|" * len(PEERS))
    for pair in results["pairs"]:
        for f in pair["files"]:
            lines.append("| %s | %s | %s | %s | %s |" % (
                pair["name"], f["path"], fmt_bytes(f["base_size"]), fmt_bytes(f["target_size"]),
                " | ".join(fmt_bytes(pair["peers"][t]["files"][f["path"]]) for t in PEERS)))
    lines.append("")
    return "\n".join(lines)


def tool_versions():
    def first_line(cmd):
        try:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            return p.stdout.decode(errors="replace").strip().splitlines()[0]
        except (OSError, IndexError):
            return "unknown"

    return {
        "zstd": first_line(["zstd", "--version"]).replace("*", "").split(",")[0].strip(),
        "xdelta3": first_line(["xdelta3", "-V"]).split(",")[0].strip(),
        "bsdiff": first_line(["dpkg-query", "-W", "-f", "${Version}", "bsdiff"]),
    }


def main():
    global PEERS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pairs", help="directory of <pair>/base and <pair>/target")
    ap.add_argument("--delta", action="append", default=[], metavar="LABEL=PATH",
                    help="a KestrovanDelta program to measure (repeatable)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--level", type=int, default=15)
    ap.add_argument("--peers", default=",".join(PEERS),
                    help="comma-separated, zstd and xdelta3 and optionally bsdiff (which "
                         "needs about 17 times the old file in memory)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    args = ap.parse_args()
    PEERS = [t for t in args.peers.split(",") if t]
    if not set(PEERS) <= set(PEER_FLAGS) or not {"zstd", "xdelta3"} <= set(PEERS):
        sys.exit("--peers takes zstd, xdelta3 and optionally bsdiff: " + args.peers)
    args.delta = [tuple(d.split("=", 1)) if "=" in d else ("ours", d) for d in args.delta]

    pair_names = sorted(
        d for d in os.listdir(args.pairs)
        if os.path.isdir(os.path.join(args.pairs, d, "base")) and os.path.isdir(os.path.join(args.pairs, d, "target"))
    )
    if not pair_names:
        sys.exit("no <pair>/base and <pair>/target directories in " + args.pairs)

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    results = {"stamp": stamp, "level": args.level, "runs": args.runs, "pairs": []}
    with tempfile.TemporaryDirectory(prefix="kestrovan-bench-") as work:
        for name in pair_names:
            pair_dir = os.path.abspath(os.path.join(args.pairs, name))
            files, base, target = changed_files(os.path.join(pair_dir, "base"), os.path.join(pair_dir, "target"))
            pair = {
                "name": name,
                "files": [{"path": r, "base_size": os.path.getsize(b) if b else 0,
                           "target_size": os.path.getsize(t)} for r, b, t in files],
                "changed_target_bytes": sum(os.path.getsize(t) for _, _, t in files),
                "overhead": record_overhead(base, target),
                "peers": {},
                "ours": {},
            }
            for tool in PEERS:
                print("%s: %s ..." % (name, tool), file=sys.stderr, flush=True)
                pair["peers"][tool] = bench_peer(tool, files, work, args.runs, args.level)
            for label, exe in args.delta:
                print("%s: %s ..." % (name, label), file=sys.stderr, flush=True)
                pair["ours"][label] = bench_ours(exe, pair_dir, work, args.runs, args.level)
            results["pairs"].append(pair)

    os.makedirs(args.out, exist_ok=True)
    base_name = os.path.join(args.out, "bench-" + stamp)
    markdown = render_markdown(results, args, tool_versions())
    with open(base_name + ".md", "w") as f:
        f.write(markdown)
    with open(base_name + ".json", "w") as f:
        json.dump(results, f, indent=1)
    series = [label for label, _ in args.delta] + PEERS
    groups = []
    for pair in results["pairs"]:
        values = [pair["ours"][label]["size"] for label, _ in args.delta]
        values += [pair["peers"][t]["size"] for t in PEERS]
        notes = ["(package: payloads {:,} B + records {:,} B)".format(
            pair["ours"][label]["size"] - pair["overhead"], pair["overhead"]) for label, _ in args.delta]
        notes += [None] * len(PEERS)
        groups.append((pair["name"], values, notes))
    with open(base_name + ".svg", "w") as f:
        f.write(svgchart.bar_chart("Delta size per tool and pair (level %d)" % args.level, series, groups))
    print(markdown)
    print("written: %s.md, %s.json, %s.svg" % (base_name, base_name, base_name), file=sys.stderr)


if __name__ == "__main__":
    main()
