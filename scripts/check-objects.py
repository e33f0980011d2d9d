#!/usr/bin/env python3
"""The by-name gate, judged on what the compiler produced.

The programs work from held handles and descriptors: only the platform layers
turn a name into a handle. This check reads every object file linked into the
shipped programs (KestrovanUpdater, KestrovanDelta, KestrovanLauncher and
KestrovanUpdateLists) with nm, and holds each undefined symbol against one
list of functions that resolve a name on the file system: Win32, CRT and
POSIX calls, every std::filesystem operation that takes a path, and file
streams opened by name. The handle-relative calls (the *at family,
NtCreateFile with a root handle) are how the programs work and stay allowed.

An object may make such calls only when its source file is listed in
ALLOWED below, by its own path, with the reason and the calls it may make.
Nothing is exempted by the ending of its name: a new file is checked until
it is listed. Which objects belong to the programs is read from CMake's file
API (the targets the four programs link, transitively), not from file names.

usage: check-objects.py BUILD_DIR [BUILD_DIR...]
       Prints which object calls what, then every finding; exits 1 when a
       call is made from a file not allowed to make it.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

PROGRAMS = ("KestrovanUpdater", "KestrovanDelta", "KestrovanLauncher", "KestrovanUpdateLists")

# C library and system calls that resolve a path name (POSIX and the Windows
# CRT). Symbol names as the linker sees them, without the import prefix.
C_CALLS = {
    # POSIX
    "open", "open64", "creat", "creat64", "fopen", "fopen64", "freopen", "freopen64",
    "stat", "stat64", "lstat", "lstat64", "__xstat", "__xstat64", "__lxstat", "__lxstat64",
    "statx", "statfs", "statfs64", "statvfs", "statvfs64", "access", "eaccess", "euidaccess",
    "unlink", "remove", "rename", "mkdir", "rmdir", "opendir", "realpath",
    "canonicalize_file_name", "chmod", "chown", "lchown", "truncate", "truncate64", "symlink",
    "link", "readlink", "mkfifo", "mknod", "chdir", "chroot", "utime", "utimes", "lutimes",
    "getxattr", "lgetxattr", "setxattr", "lsetxattr", "removexattr", "lremovexattr",
    "listxattr", "llistxattr", "execv", "execve", "execvp", "execvpe", "execl", "execle",
    "execlp", "posix_spawn", "posix_spawnp", "system", "popen", "dlopen", "mkstemp",
    "mkstemp64", "mkdtemp", "tmpnam", "tempnam",
    # Windows CRT
    "_open", "_wopen", "_sopen", "_wsopen", "_sopen_s", "_wsopen_s", "_wfopen", "_wfopen_s",
    "fopen_s", "_wfreopen", "_fsopen", "_wfsopen", "_remove", "_wremove", "_unlink",
    "_wunlink", "_rename", "_wrename", "_mkdir", "_wmkdir", "_rmdir", "_wrmdir", "_chdir",
    "_wchdir", "_chmod", "_wchmod", "_access", "_waccess", "_access_s", "_waccess_s",
    "_fullpath", "_wfullpath", "_system", "_wsystem", "_popen", "_wpopen",
}
# Prefixes of CRT and Win32 families (stat variants, exec and spawn variants,
# find-first, and the Win32 calls with their A/W/Ex/2 forms).
PREFIXES = (
    "_stat", "_wstat", "_lstat", "_findfirst", "_wfindfirst", "_exec", "_wexec", "_spawn",
    "_wspawn", "_utime", "_wutime",
    "CreateFile", "OpenFile", "DeleteFile", "MoveFile", "CopyFile", "ReplaceFile",
    "CreateDirectory", "RemoveDirectory", "FindFirstFile", "FindFirstStream",
    "GetFileAttributes", "SetFileAttributes", "CreateHardLink", "CreateSymbolicLink",
    "GetFullPathName", "GetLongPathName", "GetShortPathName", "ShellExecute",
    "SetCurrentDirectory", "GetCompressedFileSize", "GetBinaryType", "LoadLibrary",
    "CreateProcess", "WinExec", "SetFileSecurity", "GetFileSecurity", "GetNamedSecurityInfo",
    "SetNamedSecurityInfo", "DecryptFile", "EncryptFile", "GetVolumeInformation",
    "GetDiskFreeSpace", "OpenMutex", "PathFileExists", "SHFileOperation", "SHCreateDirectory",
)
WIN32_SUFFIX = re.compile(r"^(?:A|W|ExA|ExW|Ex|2|WithProgressA|WithProgressW|TransactedA|"
                          r"TransactedW|FromAppW|AsUserA|AsUserW|WithLogonW|WithTokenW)?$")

# std::filesystem: the path type and the error type are strings and
# exceptions; every other function of the namespace reaches the file system
# by name (status, exists, remove, directory_iterator, canonical, ...).
FS_PURE = re.compile(r"^std::filesystem::(?:__cxx11::)?(?:path|filesystem_error)\b")
# A file stream or file buffer opened by name.
STREAM = re.compile(r"^std::(?:__cxx11::)?basic_(?:filebuf|i?o?fstream)<.*>::"
                    r"(?:open|basic_i?o?fstream)\((?:char const\*|wchar_t const\*|"
                    r"std::(?:__cxx11::)?basic_string|std::filesystem)")

# The files whose objects may make by-name calls, each with its reason: the
# platform layers ("*": turning a name into a handle is what they are for),
# and elsewhere the exact calls a file may make. A file that makes no such
# call is not listed, so that a call added to it is seen.
LAYER = "*"
ALLOWED = {
    # The updater
    "updater/canonical_posix.cpp": (LAYER, "resolves the request's paths to their real place "
                                    "before any handle exists (realpath)"),
    "updater/canonical_win.cpp": (LAYER, "resolves the request's paths to their real place "
                                  "before any handle exists (a handle's final path)"),
    "updater/installation_posix.cpp": (LAYER, "opens the installation roots the request names; "
                                       "starts the program named by --restart"),
    "updater/installation_win.cpp": (LAYER, "starts the program named by --restart through "
                                     "the desktop shell"),
    "updater/message_box_win.cpp": (("CreateFileW",), "opens the console's output "
                                    "(CONOUT$) for --help when the parent gave none"),
    "updater/process_wait_posix.cpp": (LAYER, "reads /proc of the waited process"),
    "updater/engine/rooted_directory_posix.cpp": (LAYER, "opens a root, then every element "
                                                  "relative to a held descriptor"),
    "updater/engine/rooted_directory_win.cpp": (LAYER, "opens a root, then every element "
                                                "relative to a held handle"),
    "updater/engine/plain_classes_win.cpp": (LAYER, "before a plain-class rename or delete, "
                                             "opens a held directory's name to see that it "
                                             "still leads to the held directory"),
    "updater/engine/trust_rule_posix.cpp": (LAYER, "reads the ACL of a held O_PATH descriptor "
                                            "through /proc/self/fd (fgetxattr refuses one)"),
    # The release tool reads the tree and writes the lists its operator names.
    "updater/tools/update_lists.cpp": ((
        "std::basic_filebuf<char, std::char_traits<char> >::open",
        "std::basic_ifstream<char, std::char_traits<char> >::basic_ifstream",
        "std::filesystem::__cxx11::recursive_directory_iterator::operator*",
        "std::filesystem::__cxx11::recursive_directory_iterator::operator++",
        "std::filesystem::__cxx11::recursive_directory_iterator::recursive_directory_iterator",
        "std::filesystem::__cxx11::recursive_directory_iterator::~recursive_directory_iterator",
        "std::filesystem::relative", "std::filesystem::symlink_status"),
        "release-side tool: reads the release tree its operator names, on the vendor's "
        "machine"),
    "updater/tools/output_file_posix.cpp": (LAYER, "creates the list file its operator names"),
    "updater/tools/output_file_win.cpp": (LAYER, "creates the list file its operator names"),
    # The delta tool
    "delta/tree/file_system_posix.cpp": (LAYER, "opens \"/\", then every element relative "
                                         "to a held descriptor; the location checks' "
                                         "queries of the paths named"),
    "delta/tree/file_system_win.cpp": (LAYER, "the location checks' queries of the paths "
                                       "named (attributes, final path); every element "
                                       "relative to a held handle"),
    "delta/tree/nt_file_win.cpp": (LAYER, "opens a drive's root, the one directory opened by "
                                   "name; the rest relative to held handles"),
    # The launcher
    "launcher/pipe_posix.cpp": (LAYER, "the broker's socket directory and the peer's "
                                "executable"),
    "launcher/pipe_win.cpp": (LAYER, "the broker's named pipe and the peer's image"),
    "launcher/posix_support.cpp": (LAYER, "PAM, the working directory and the program started"),
    "launcher/shell_launch_win.cpp": (LAYER, "starts the program through the desktop shell or "
                                      "under the named account"),
}


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(symbols, out))


def by_name_call(symbol, readable):
    """The call a symbol names when it resolves a name on the file system, else None."""
    name = symbol
    for prefix in ("__imp_", "__imp__"):
        if name.startswith(prefix):
            name = name[len(prefix):]
            break
    name = name.split("@")[0]
    if name in C_CALLS:
        return name
    for prefix in PREFIXES:
        if name.startswith(prefix) and (WIN32_SUFFIX.match(name[len(prefix):]) or
                                        prefix.startswith("_")):
            return name
    if readable.startswith("std::filesystem::") and not FS_PURE.match(readable):
        if not readable.startswith(("typeinfo", "vtable")):
            return readable.split("(")[0]
    if STREAM.match(readable):
        return readable.split("(")[0]
    return None


def undefined_symbols(nm, obj):
    out = subprocess.run([nm, "-u", "--format=just-symbols", str(obj)], capture_output=True,
                         text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{nm} failed on {obj}: {out.stderr.strip()}")
    return sorted({line.strip() for line in out.stdout.splitlines() if line.strip()})


def calls_in(nm, obj):
    symbols = undefined_symbols(nm, obj)
    readable = demangle(symbols)
    return sorted({c for s in symbols if (c := by_name_call(s, readable.get(s, s)))})


def cache_value(build, key):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(key + ":"):
            return line.split("=", 1)[1]
    return ""


def codemodel(build):
    """The file API's code model, asked for (and CMake rerun) when missing."""
    api = build / ".cmake" / "api" / "v1"
    query = api / "query" / "codemodel-v2"
    replies = sorted((api / "reply").glob("codemodel-v2-*.json"))
    if not query.exists() or not replies:
        query.parent.mkdir(parents=True, exist_ok=True)
        query.touch()
        subprocess.run(["cmake", str(build)], check=True, capture_output=True)
        replies = sorted((api / "reply").glob("codemodel-v2-*.json"))
    model = json.loads(replies[-1].read_text())
    targets = {}
    for ref in model["configurations"][0]["targets"]:
        targets[ref["id"]] = json.loads((api / "reply" / ref["jsonFile"]).read_text())
    return targets


def program_objects(build):
    """(source relative to the repository, object path) of everything the programs link."""
    targets = codemodel(build)
    wanted = [t for t in targets.values() if t["name"] in PROGRAMS]
    seen = {}
    while wanted:
        target = wanted.pop()
        if target["id"] in seen:
            continue
        seen[target["id"]] = target
        wanted += [targets[d["id"]] for d in target.get("dependencies", []) if d["id"] in targets]
    source_dir = Path(cache_value(build, "CMAKE_HOME_DIRECTORY")).resolve()
    outputs = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        match = re.search(r"(?:^|\s)-o\s+(\S+)", entry["command"])
        if match:
            outputs[Path(match.group(1)).as_posix()] = Path(entry["file"]).resolve()
    objects = []
    for target in seen.values():
        if target["type"] not in ("EXECUTABLE", "STATIC_LIBRARY", "OBJECT_LIBRARY"):
            continue
        prefix = (Path(target["paths"]["build"]) / "CMakeFiles" /
                  (target["name"] + ".dir")).as_posix() + "/"
        for output, source in outputs.items():
            if output.startswith(prefix):
                objects.append((source.relative_to(source_dir).as_posix(), build / output))
    return sorted(set(objects))


def judge(source, calls, allowed=None):
    """The findings for the by-name calls one object of `source` makes."""
    permit = (ALLOWED if allowed is None else allowed).get(source)
    if permit is None:
        return [f"{source}: by-name call {c}" for c in calls]
    if permit[0] == "*":
        return []
    return [f"{source}: by-name call {c} (allowed: {', '.join(permit[0])})" for c in calls
            if c not in permit[0]]


def check(build, allowed=None):
    """Returns (report lines, findings) for one build directory."""
    allowed = ALLOWED if allowed is None else allowed
    nm = cache_value(build, "CMAKE_NM") or "nm"
    report, findings = [], []
    objects = program_objects(build)
    if not objects:
        findings.append(f"{build}: no object of the programs found (is it built?)")
    calling = set()
    for source, obj in objects:
        if not obj.exists():
            findings.append(f"{source}: object {obj} missing (build first)")
            continue
        calls = calls_in(nm, obj)
        if not calls:
            continue
        calling.add(source)
        permit = allowed.get(source)
        report.append(f"  {source}: {', '.join(calls)}" +
                      (f"   [{permit[1]}]" if permit else ""))
        findings += judge(source, calls, allowed)
    # An exception that no longer excuses anything would let a call added to
    # its file pass unseen: a listed file built here must still need it.
    built = {source for source, obj in objects if obj.exists()}
    findings += [f"{source}: listed but makes no by-name call; remove its entry"
                 for source in sorted(built & set(allowed) - calling)]
    return report, findings


def main(argv):
    if not argv:
        print(__doc__.strip().splitlines()[-4], file=sys.stderr)
        return 2
    status = 0
    for build in (Path(a).resolve() for a in argv):
        report, findings = check(build)
        print(f"check-objects: {build.name}: by-name calls of the programs' objects")
        print("\n".join(report) if report else "  none")
        for finding in findings:
            print(f"check-objects: {build.name}: {finding}")
        if findings:
            print(f"check-objects: {build.name}: {len(findings)} finding(s); a by-name call "
                  "belongs in a platform layer listed in scripts/check-objects.py")
            status = 1
        else:
            print(f"check-objects: {build.name}: {len(program_objects(build))} objects; "
                  f"by-name calls in {len(report)}, each a listed file's")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
