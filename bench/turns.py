#!/usr/bin/env python3
"""Generate CPU time against zstd --patch-from, the two programs timed in turns.

For each pair directory PAIRS/<name>/{base,target}, each level and each
round: one `KestrovanDelta generate` of the whole pair and `zstd -T1 -LEVEL
--patch-from` of every changed or added file (the same commands bench.py
uses; `--ultra` above 19), each timed with GNU time, the two in turns (the
one that went second goes first in the next round). Taking turns puts both programs under the
same load, which on a shared machine moves far more between minutes than
between two programs run seconds apart. Prints per round the CPU time
(user + system) of both and their ratio, the payload bytes and the peak
resident sizes of both, then per pair and level the payloads against zstd's
patches, the lowest and median CPU of each and the median and spread of the
ratios. The package is applied once and the zstd patches decoded once per
pair and level and compared with the target before any figure is printed.

usage: bench/turns.py [--rounds N] [--levels L1,L2,...] [--only PAIR,...]
                      [--log FILE] [--delta PATH] PAIRS_DIR
"""

import argparse
import filecmp
import json
import os
import statistics
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean
import bench  # noqa: E402


def rate(a, b):
    return a / b if b else float("nan")


def run_pair(args, work, name, level, out):
    """Rounds of one pair at one level; returns the summary row."""
    pair = os.path.abspath(os.path.join(args.pairs, name))
    base, target = os.path.join(pair, "base"), os.path.join(pair, "target")
    files, base_files, target_files = bench.changed_files(base, target)
    overhead = bench.record_overhead(base_files, target_files)
    empty = os.path.join(work, "empty")
    open(empty, "wb").close()
    package = os.path.join(work, "package.kdelta")

    def ours():
        bench.remove(package)
        t, _ = bench.timed([args.delta, "generate", "--base", base, "--target", target,
                            "--output", package, "--level", str(level)])
        return t, os.path.getsize(package) - overhead

    def zstd():
        cpu, peak, size = 0.0, 0, 0
        for i, (_, old, new) in enumerate(files):
            patch = os.path.join(work, "patch%d" % i)
            enc, _ = bench.peer_commands("zstd", old or empty, new, patch, patch + ".out", level)
            bench.remove(patch)
            t, _ = bench.timed(enc)
            cpu += t.cpu
            peak = max(peak, t.peak_rss)
            # The CLI's frames carry a 4-byte checksum that ours leave out.
            size += os.path.getsize(patch) - 4
        return bench.Timing(0.0, cpu, peak), size

    ours_cpu, zstd_cpu, ratios = [], [], []
    ours_peak = zstd_peak = payloads = patches = 0
    for round_ in range(1, args.rounds + 1):
        # Whoever went second goes first in the next round.
        if round_ % 2:
            (o, payloads), (z, patches) = ours(), zstd()
        else:
            (z, patches), (o, payloads) = zstd(), ours()
        if round_ == 1:
            check(args, work, name, base, target, files, package, empty, level)
        ours_cpu.append(o.cpu)
        zstd_cpu.append(z.cpu)
        ratios.append(rate(o.cpu, z.cpu))
        ours_peak, zstd_peak = max(ours_peak, o.peak_rss), max(zstd_peak, z.peak_rss)
        print("| %s | %d | %d | %.2f s | %.2f s | %.3f | %s | %s | %.1f MiB | %.1f MiB |" % (
            name, level, round_, o.cpu, z.cpu, ratios[-1], "{:,}".format(payloads),
            "{:,}".format(patches), o.peak_rss / 1048576.0, z.peak_rss / 1048576.0), flush=True)
        out.write(json.dumps({"pair": name, "level": level, "round": round_, "ours_cpu": o.cpu,
                              "zstd_cpu": z.cpu, "payloads": payloads, "zstd_patches": patches,
                              "ours_peak": o.peak_rss, "zstd_peak": z.peak_rss}) + "\n")
        out.flush()
    return {"pair": name, "level": level, "payloads": payloads, "patches": patches,
            "ours_cpu": ours_cpu, "zstd_cpu": zstd_cpu, "ratios": ratios,
            "ours_peak": ours_peak, "zstd_peak": zstd_peak}


def check(args, work, name, base, target, files, package, empty, level):
    """The package applies and every zstd patch decodes to its target."""
    for i, (rel, old, new) in enumerate(files):
        patch = os.path.join(work, "patch%d" % i)
        _, dec = bench.peer_commands("zstd", old or empty, new, patch, patch + ".out", level)
        bench.timed(dec)
        if not filecmp.cmp(patch + ".out", new, shallow=False):
            raise RuntimeError("zstd decoded %s wrongly" % rel)
        bench.remove(patch + ".out")
    applied = os.path.join(work, "applied")
    bench.remove(applied)
    bench.timed([args.delta, "apply", "--base", base, "--input", package, "--output", applied])
    if not bench.trees_equal(applied, target):
        raise RuntimeError("apply did not rebuild the target of %s at level %d" % (name, level))
    bench.remove(applied)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pairs", help="directory of <pair>/base and <pair>/target")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--levels", "--level", default="15",
                    help="comma-separated compression levels (default 15)")
    ap.add_argument("--only", default="", help="comma-separated pair names (default: all)")
    ap.add_argument("--log", help="also append one JSON line per round to this file")
    ap.add_argument("--delta", default=os.path.join(os.path.dirname(here), "build", "linux", "bin",
                                                    "KestrovanDelta"))
    args = ap.parse_args()
    levels = [int(x) for x in args.levels.split(",")]
    names = sorted(d for d in os.listdir(args.pairs)
                   if os.path.isdir(os.path.join(args.pairs, d, "base")))
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    print("| pair | level | round | generate CPU | zstd CPU | ratio | payloads | zstd patches "
          "| generate peak | zstd peak |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    summary = []
    log = open(args.log, "a") if args.log else open(os.devnull, "w")
    with log, tempfile.TemporaryDirectory(prefix="kestrovan-turns-") as work:
        for name in names:
            for level in levels:
                summary.append(run_pair(args, work, name, level, log))
    print()
    print("| pair | level | payloads | zstd patches | size ratio | generate CPU min / median "
          "| zstd CPU min / median | CPU ratio median (lowest-highest) | generate peak "
          "| zstd peak |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in summary:
        print("| %s | %d | %s | %s | %.4f | %.2f / %.2f s | %.2f / %.2f s | %.3f (%.3f-%.3f) "
              "| %.1f MiB | %.1f MiB |" % (
                  r["pair"], r["level"], "{:,}".format(r["payloads"]),
                  "{:,}".format(r["patches"]), rate(r["payloads"], r["patches"]),
                  min(r["ours_cpu"]), statistics.median(r["ours_cpu"]), min(r["zstd_cpu"]),
                  statistics.median(r["zstd_cpu"]), statistics.median(r["ratios"]),
                  min(r["ratios"]), max(r["ratios"]), r["ours_peak"] / 1048576.0,
                  r["zstd_peak"] / 1048576.0))


if __name__ == "__main__":
    main()
