#!/usr/bin/env python3
"""Shows that check-objects.py refuses by-name calls however they are spelled.

Each case adds a call to a scratch copy of a common source file, compiles it
with that file's own compile command from a configured build (linux with g++,
windows with mingw-w64), and runs the gate's judgement on the object: the gate
must name the call. The tree as built must pass. A build that is not there is
skipped with its reason.

usage: check_objects_test.py [BUILD_ROOT]   (default: build/ of this clone)
"""
import importlib.machinery
import json
import re
import shlex
import subprocess
import sys
import tempfile
import types
import unittest
from pathlib import Path

_loader = importlib.machinery.SourceFileLoader(
    "check_objects", str(Path(__file__).resolve().parent / "check-objects.py"))
gate = types.ModuleType(_loader.name)
gate.__file__ = _loader.path
_loader.exec_module(gate)

BUILD_ROOT = gate.ROOT / "build"
COMMON = "delta/report.cpp"  # common code of the delta tool: no by-name call allowed

# (what is added, the name the gate must report); each body is a free function.
BOTH = [
    ("#include <filesystem>\nbool planted(const std::filesystem::path& p) "
     "{ return std::filesystem::exists(p); }", "std::filesystem::status"),
    ("#include <filesystem>\nbool planted(const std::filesystem::path& p) "
     "{ return std::filesystem::is_symlink(std::filesystem::symlink_status(p)); }",
     "std::filesystem::symlink_status"),
    ("#include <filesystem>\nint planted(const std::filesystem::path& p) { int n = 0; "
     "for (auto& e : std::filesystem::directory_iterator(p)) n += e.path().empty(); return n; }",
     "std::filesystem::__cxx11::directory_iterator::directory_iterator"),
    ("#include <filesystem>\nauto planted(const std::filesystem::path& p) "
     "{ return std::filesystem::last_write_time(p); }", "std::filesystem::last_write_time"),
    ("#include <filesystem>\nnamespace stdfs = std::filesystem;\n"
     "bool planted(const stdfs::path& p) { return stdfs::remove(p); }",
     "std::filesystem::remove"),
    ("#include <fstream>\n#include <string>\nbool planted(const std::string& p) "
     "{ std::ofstream out(p); return out.good(); }",
     "std::basic_filebuf<char, std::char_traits<char> >::open"),
]
POSIX = [
    ("#include <fcntl.h>\nint planted(const char* p) { return ::open(p, O_RDONLY); }", "open"),
    ("#include <sys/stat.h>\nint planted(const char* p) { struct stat s; return stat(p, &s); }",
     "stat"),
    ("#include <unistd.h>\nint planted(const char* p) { return unlink(p); }", "unlink"),
    ("#include <cstdio>\nint planted(const char* a, const char* b) "
     "{ return std::rename(a, b); }", "rename"),
    ("#include <cstdio>\nbool planted(const char* p) { return std::fopen(p, \"rb\"); }",
     "fopen"),
]
WINDOWS = [
    ("#include <windows.h>\nDWORD planted(const wchar_t* p) { return GetFileAttributesW(p); }",
     "GetFileAttributesW"),
    ("#include <windows.h>\nHANDLE planted(const wchar_t* p) "
     "{ WIN32_FIND_DATAW d; return FindFirstFileW(p, &d); }", "FindFirstFileW"),
    ("#include <windows.h>\nHANDLE planted(const wchar_t* p) "
     "{ return CreateFile2(p, GENERIC_READ, 0, OPEN_EXISTING, nullptr); }", "CreateFile2"),
    ("#include <windows.h>\nBOOL planted(const wchar_t* a, const wchar_t* b) "
     "{ return MoveFileWithProgressW(a, b, nullptr, nullptr, 0); }", "MoveFileWithProgressW"),
    ("#include <windows.h>\nBOOL planted(const wchar_t* p) { return DeleteFile(p); }",
     "DeleteFileW"),
    ("#include <windows.h>\nBOOL planted(const wchar_t* p) { return DeleteFileW(p); }",
     "DeleteFileW"),
    ("#include <io.h>\n#include <fcntl.h>\nint planted(const wchar_t* p) "
     "{ return _wopen(p, _O_RDONLY); }", "_wopen"),
    ("#include <cstdio>\nint planted(const wchar_t* p) { return _wremove(p); }", "_wremove"),
    ("#include <cstdio>\nint planted(const wchar_t* a, const wchar_t* b) "
     "{ return _wrename(a, b); }", "_wrename"),
    ("#include <windows.h>\n#include <shellapi.h>\nvoid* planted(const wchar_t* p) "
     "{ return ShellExecuteW(nullptr, L\"open\", p, nullptr, nullptr, SW_SHOW); }",
     "ShellExecuteW"),
]


def compile_command(build, source):
    source_dir = Path(gate.cache_value(build, "CMAKE_HOME_DIRECTORY")).resolve()
    for entry in json.loads((build / "compile_commands.json").read_text()):
        if Path(entry["file"]).resolve() == source_dir / source:
            return entry
    return None


class GateTest(unittest.TestCase):
    def build(self, preset):
        build = BUILD_ROOT / preset
        if not (build / "compile_commands.json").exists():
            self.skipTest(f"{preset} build not configured in {build}")
        return build

    def compiled_calls(self, build, codes, name=COMMON):
        """Compiles a scratch copy of the common file with `codes` appended (one compile for
        all, each case renamed to a function of its own); returns the calls the gate sees."""
        entry = compile_command(build, COMMON)
        self.assertIsNotNone(entry, f"{COMMON} has no compile command in {build}")
        body = "\n".join(code.replace("planted(", f"planted{i}(") for i, code in enumerate(codes))
        with tempfile.TemporaryDirectory() as tmp:
            scratch = Path(tmp) / Path(name).name
            scratch.write_text((gate.ROOT / COMMON).read_text() + "\n" + body + "\n")
            obj = Path(tmp) / "planted.o"
            args = shlex.split(entry["command"])
            args[args.index(entry["file"])] = str(scratch)
            args[args.index("-o") + 1] = str(obj)
            result = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr[-2000:])
            nm = gate.cache_value(build, "CMAKE_NM") or "nm"
            return gate.calls_in(nm, obj)

    def assert_refused(self, build, cases, name=COMMON):
        calls = self.compiled_calls(build, [code for code, _ in cases], name)
        findings = gate.judge(name, calls)
        for code, expected in cases:
            with self.subTest(preset=build.name, call=expected, code=code.splitlines()[-1]):
                self.assertTrue(any(f"by-name call {expected}" in f for f in findings),
                                f"gate missed {expected}: findings {findings}")

    def test_linux_build_refuses_by_name_calls_in_common_code(self):
        self.assert_refused(self.build("linux"), BOTH + POSIX)

    def test_windows_build_refuses_by_name_calls_in_common_code(self):
        self.assert_refused(self.build("windows"), BOTH + WINDOWS)

    def test_a_new_windows_front_end_file_is_checked_until_listed(self):
        build = self.build("windows")
        code = ("#include <windows.h>\nBOOL planted(const wchar_t* a, const wchar_t* b) "
                "{ return DeleteFileW(a) && MoveFileExW(a, b, 0); }")
        calls = self.compiled_calls(build, [code], "delta/front_end_win.cpp")
        findings = gate.judge("delta/front_end_win.cpp", calls)
        self.assertTrue(any("DeleteFileW" in f for f in findings), findings)
        self.assertTrue(any("MoveFileExW" in f for f in findings), findings)

    def test_the_untouched_common_file_makes_no_call(self):
        for preset in ("linux", "windows"):
            build = BUILD_ROOT / preset
            if not (build / "compile_commands.json").exists():
                continue
            with self.subTest(preset=preset):
                self.assertEqual(self.compiled_calls(build, []), [])

    def test_listed_calls_of_a_front_end_are_judged_one_by_one(self):
        allowed = {"x/main_win.cpp": (("CreateFileW",), "opens the root the user names")}
        self.assertEqual(gate.judge("x/main_win.cpp", ["CreateFileW"], allowed), [])
        self.assertEqual(len(gate.judge("x/main_win.cpp", ["CreateFileW", "DeleteFileW"],
                                        allowed)), 1)

    def test_the_tree_as_built_passes(self):
        for preset in ("linux", "windows"):
            build = BUILD_ROOT / preset
            if not (build / "bin").exists():
                continue
            with self.subTest(preset=preset):
                report, findings = gate.check(build)
                self.assertEqual(findings, [], "\n".join(report))

    def test_an_exception_that_excuses_nothing_is_a_finding(self):
        build = self.build("linux")
        stale = dict(gate.ALLOWED, **{COMMON: (gate.LAYER, "no longer needed")})
        _, findings = gate.check(build, stale)
        self.assertIn(f"{COMMON}: listed but makes no by-name call; remove its entry", findings)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILD_ROOT = Path(sys.argv.pop(1)).resolve()
    unittest.main()
