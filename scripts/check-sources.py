#!/usr/bin/env python3
"""Source check run by CI before the builds: every C++ source is formatted as
.clang-format says. (By-name file calls are judged after the build, on the
objects the compiler produced: scripts/check-objects.py.)

usage: check-sources.py [FILE...]
       With FILEs, checks those (paths relative to the repository) instead of
       every tracked source. Exits 1 and lists each finding when one fails.
"""
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

SOURCE_PATTERNS = ("*.cpp", "*.h")


def tracked_sources():
    out = subprocess.run(["git", "ls-files", *SOURCE_PATTERNS], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def check_format(paths):
    # One clang-format run for all files; it names each file it would change.
    result = subprocess.run(["clang-format", "--dry-run", "-Werror", *paths], cwd=ROOT,
                            capture_output=True, text=True)
    if result.returncode == 0:
        return []
    bad = []
    for line in result.stderr.splitlines():
        match = re.match(r"^(.+?):(\d+):\d+: (?:error|warning): code should be clang-formatted", line)
        if match and match.group(1) not in [b[0] for b in bad]:
            bad.append((match.group(1), match.group(2)))
    if not bad:
        return ["clang-format failed: " + (result.stderr.strip().splitlines() or ["?"])[0]]
    return [f"{path}:{line}: not formatted as .clang-format says" for path, line in bad]


def main(argv):
    paths = argv or tracked_sources()
    findings = check_format(paths)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-sources: {len(findings)} finding(s); format with clang-format -i")
        return 1
    print(f"check-sources: {len(paths)} files, all formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
