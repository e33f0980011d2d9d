#!/usr/bin/env python3
"""Generate CPU time against zstd --patch-from, the two programs timed in turns.

For each pair directory PAIRS/<name>/{base,target} and each round: one
`KestrovanDelta generate` of the whole pair, then `zstd -T1 -LEVEL
--patch-from` of every changed or added file (the same commands bench.py
uses), each timed with GNU time. Taking turns puts both programs under the
same load, which on a shared machine moves far more between minutes than
between two programs run seconds apart. Prints per round the CPU time
(user + system) of both and their ratio, and per pair the payload bytes and
peak resident sizes of both, then the median and the spread of the ratios.
The package is applied once and the zstd patches decoded once per pair and
compared with the target before any figure is printed.

usage: bench/turns.py [--rounds N] [--level L] [--delta PATH] PAIRS_DIR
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


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pairs", help="directory of <pair>/base and <pair>/target")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--level", type=int, default=15)
    ap.add_argument("--delta", default=os.path.join(os.path.dirname(here), "build", "linux", "bin",
                                                    "KestrovanDelta"))
    args = ap.parse_args()
    names = sorted(d for d in os.listdir(args.pairs)
                   if os.path.isdir(os.path.join(args.pairs, d, "base")))
    print("| pair | round | generate CPU | zstd CPU | ratio | payloads | zstd patches "
          "| generate peak | zstd peak |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    summary = []
    with tempfile.TemporaryDirectory(prefix="kestrovan-turns-") as work:
        for name in names:
            pair = os.path.abspath(os.path.join(args.pairs, name))
            base, target = os.path.join(pair, "base"), os.path.join(pair, "target")
            files, base_files, target_files = bench.changed_files(base, target)
            overhead = bench.record_overhead(base_files, target_files)
            empty = os.path.join(work, "empty")
            open(empty, "wb").close()
            package = os.path.join(work, "package.kdelta")
            ratios = []
            for round_ in range(1, args.rounds + 1):
                bench.remove(package)
                ours, _ = bench.timed([args.delta, "generate", "--base", base, "--target",
                                         target, "--output", package, "--level", str(args.level)])
                payloads = os.path.getsize(package) - overhead
                zstd_cpu, zstd_peak, zstd_size = 0.0, 0, 0
                for i, (rel, old, new) in enumerate(files):
                    patch = os.path.join(work, "patch%d" % i)
                    enc, dec = bench.peer_commands("zstd", old or empty, new, patch,
                                                   patch + ".out", args.level)
                    bench.remove(patch)
                    t, _ = bench.timed(enc)
                    zstd_cpu += t.cpu
                    zstd_peak = max(zstd_peak, t.peak_rss)
                    # The CLI's frames carry a 4-byte checksum that ours leave out.
                    zstd_size += os.path.getsize(patch) - 4
                    if round_ == 1:
                        bench.timed(dec)
                        if not filecmp.cmp(patch + ".out", new, shallow=False):
                            raise RuntimeError("zstd decoded %s wrongly" % rel)
                        bench.remove(patch + ".out")
                if round_ == 1:
                    applied = os.path.join(work, "applied")
                    bench.remove(applied)
                    bench.timed([args.delta, "apply", "--base", base, "--input", package,
                                 "--output", applied])
                    if not bench.trees_equal(applied, target):
                        raise RuntimeError("apply did not rebuild the target of " + name)
                    bench.remove(applied)
                ratio = ours.cpu / zstd_cpu
                ratios.append(ratio)
                print("| %s | %d | %.2f s | %.2f s | %.3f | %s | %s | %.1f MiB | %.1f MiB |" % (
                    name, round_, ours.cpu, zstd_cpu, ratio, "{:,}".format(payloads),
                    "{:,}".format(zstd_size), ours.peak_rss / 1048576.0, zstd_peak / 1048576.0),
                    flush=True)
            summary.append((name, statistics.median(ratios), min(ratios), max(ratios)))
    print()
    print("| pair | median ratio | lowest | highest |")
    print("|---|---:|---:|---:|")
    for name, med, low, high in summary:
        print("| %s | %.3f | %.3f | %.3f |" % (name, med, low, high))


if __name__ == "__main__":
    main()
