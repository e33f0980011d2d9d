#!/usr/bin/env python3
"""Source checks run by CI before the builds.

1. No by-name file call outside the files allowed to make one. The programs
   work from held handles and descriptors; only the platform layers turn a
   path into a handle, and only they may name a file to the system. Every
   allowance below carries its reason.
2. Every C++ source is formatted as .clang-format says.

usage: check-sources.py [--no-format] [FILE...]
       With FILEs, checks those (paths relative to the repository) instead of
       every tracked source. Exits 1 and lists each finding when one fails.
"""
import fnmatch
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Calls that resolve a path by name. The C library's calls are matched only
# where they stand as calls (after an operator, a parenthesis, "return" or a
# bare "::"), so that a member named open() or a declaration does not count.
C_CALL_PREFIX = r"(?:^|[=(,!{;&|]\s*|\breturn\s+|(?<![\w>])::)"
BANNED = [
    (r"std::filesystem::(?:remove_all|remove|rename|copy_file|copy|create_directories|"
     r"create_directory|create_symlink|resize_file|permissions)\s*\(", "std::filesystem by-name call"),
    (r"\bfs::(?:remove_all|remove|rename|copy_file|copy|create_directories|create_directory|"
     r"create_symlink|resize_file|permissions)\s*\(", "std::filesystem by-name call"),
    (r"\bstd::(?:ofstream|ifstream|fstream)\b", "stream opened by name"),
    (r"\b(?:fopen|freopen|_wfopen)\s*\(", "C stream opened by name"),
    (r"\b(?:CreateFileW|CreateFileA|DeleteFileW|DeleteFileA|MoveFileExW|MoveFileW|CopyFileW|"
     r"CopyFileExW|RemoveDirectoryW|CreateDirectoryW|CreateDirectoryExW|SetFileAttributesW|"
     r"ReplaceFileW|CreateHardLinkW)\s*\(", "Win32 by-name file call"),
    (C_CALL_PREFIX + r"(?:open|open64|creat|unlink|rename|mkdir|rmdir|remove|truncate|chmod|"
     r"chown|lchown|symlink|link)\s*\(", "POSIX by-name file call"),
]

# Files allowed to make by-name calls, each with its reason.
ALLOWED = [
    ("*_posix.cpp", "POSIX platform layer: turns paths into descriptors"),
    ("*_win.cpp", "Windows platform layer: turns paths into handles"),
    ("*_posix.h", "POSIX platform layer (header-only part)"),
    ("*_win.h", "Windows platform layer (header-only part)"),
    ("launcher/posix_support.cpp", "the launcher's POSIX platform layer (built only on POSIX)"),
    ("*_test.cpp", "tests lay out and inspect fixtures by name"),
    ("*/test_support*", "test helpers lay out fixtures by name"),
    ("*/testing/*", "test programs and helpers"),
    ("updater/engine/fault_injection.cpp", "test seam, linked only into tests"),
    ("updater/engine/engine_test_support.cpp", "test helpers, linked only into tests"),
    ("updater/engine/transaction_test_fixture.cpp", "test fixture, linked only into tests"),
    ("fuzz/*", "fuzz harnesses write seeds and scratch files of their own"),
    ("bench/*", "benchmarks read the corpus they are given"),
    ("demo/*", "the sample application records its own starts in its working directory"),
    ("updater/tools/*", "release-side tool: reads and writes the files its operator names"),
]

SOURCE_PATTERNS = ("*.cpp", "*.h")


def tracked_sources():
    out = subprocess.run(["git", "ls-files", *SOURCE_PATTERNS], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def allowance(path):
    for pattern, reason in ALLOWED:
        if fnmatch.fnmatch(path, pattern):
            return reason
    return None


def code_lines(text):
    """Yields (line number, code) with comments and string literals blanked."""
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        code = []
        i = 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                    continue
                in_block = False
                i = end + 2
                continue
            if line.startswith("//", i):
                break
            if line.startswith("/*", i):
                in_block = True
                i += 2
                continue
            if line[i] == '"':
                j = i + 1
                while j < len(line) and line[j] != '"':
                    j += 2 if line[j] == "\\" else 1
                code.append('""')
                i = j + 1
                continue
            code.append(line[i])
            i += 1
        yield number, "".join(code)


def check_calls(paths):
    findings = []
    compiled = [(re.compile(p), why) for p, why in BANNED]
    for path in paths:
        if allowance(path):
            continue
        text = (ROOT / path).read_text(encoding="utf-8", errors="replace")
        for number, code in code_lines(text):
            for regex, why in compiled:
                if regex.search(code):
                    findings.append(f"{path}:{number}: {why}: {code.strip()}")
    return findings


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
    do_format = "--no-format" not in argv
    paths = [a for a in argv if not a.startswith("--")] or tracked_sources()
    findings = check_calls(paths)
    if do_format:
        findings += check_format(paths)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-sources: {len(findings)} finding(s); a by-name call belongs in a platform "
              "layer (or add an allowance with its reason); format with clang-format -i")
        return 1
    print(f"check-sources: {len(paths)} files, no by-name call outside the platform layers, "
          "all formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
