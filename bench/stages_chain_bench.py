#!/usr/bin/env python3
"""KestrovanUpdater on a staged release that holds a chain of nested empty directories.

For each depth, lays out a small update (COUNT files of BYTES each) as
updater_bench.py does, then adds a chain of DEPTH empty directories to the
staged release (after its inventory is made: empty directories hold no release
file, so the release stays valid) and runs the real KestrovanUpdater on it
(--wait-pid 0), checking that the target holds the release afterwards. Prints
the median wall clock and CPU time (user + system) of --runs runs per depth;
depth 0 is the same update without a chain. The chain is built with mkdir
relative to a directory descriptor, so it may exceed PATH_MAX.
"""

import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_bench import Layout, run_updater  # noqa: E402


def add_chain(root, depth):
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
    finally:
        os.close(fd)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(here), "build", "linux"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--depths", default="0,500,1000,2000")
    ap.add_argument("--shape", default="20x4096", help="COUNTxBYTES of the release")
    ap.add_argument("--scratch", default=None)
    args = ap.parse_args()

    binary = lambda name: os.path.join(args.build, "bin", name)
    updater, lists_tool, app = binary("KestrovanUpdater"), binary("KestrovanUpdateLists"), binary("KestrovanSampleApp")
    count, size = (int(x) for x in args.shape.lower().split("x"))
    print("%-8s %12s %12s" % ("depth", "wall (ms)", "cpu (ms)"))
    for depth in (int(d) for d in args.depths.split(",")):
        walls, cpus = [], []
        for run in range(args.runs):
            with tempfile.TemporaryDirectory(dir=args.scratch) as root:
                layout = Layout(root, app, lists_tool, count, size, seed=run)
                add_chain(layout.source, depth)
                wall, cpu = run_updater(layout, updater)
                walls.append(wall)
                cpus.append(cpu)
                # TemporaryDirectory's clean-up works by path: take the chain
                # apart from its deepest directory first.
                top = os.open(layout.source, os.O_RDONLY | os.O_DIRECTORY)
                fds = [top]
                for _ in range(depth):
                    fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
                for parent in reversed(fds[:-1]):
                    os.close(fds.pop())
                    os.rmdir("d", dir_fd=parent)
                os.close(top)
        print("%-8d %12.1f %12.1f" % (depth, statistics.median(walls) * 1000, statistics.median(cpus) * 1000))


if __name__ == "__main__":
    main()
