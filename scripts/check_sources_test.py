#!/usr/bin/env python3
"""Shows that check-sources.py finds what it must and passes what it may."""
import importlib.machinery
import tempfile
import types
import unittest
from pathlib import Path

_loader = importlib.machinery.SourceFileLoader(
    "check_sources", str(Path(__file__).resolve().parent / "check-sources.py"))
check = types.ModuleType(_loader.name)
check.__file__ = _loader.path
_loader.exec_module(check)


class CheckSourcesTest(unittest.TestCase):
    def findings(self, code, name="planted.cpp"):
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / name
            path.write_text(code)
            return check.check_calls([str(path)])

    def test_by_name_calls_are_found(self):
        planted = [
            "void f(const std::filesystem::path& p) { std::filesystem::remove(p); }",
            "void f() { fs::remove_all(root); }",
            "int f(const char* p) { int fd = open(p, O_RDONLY); return fd; }",
            "int f(const char* p) { return ::unlink(p); }",
            "void f() { if (mkdir(p, 0700) != 0) return; }",
            "void f() { DeleteFileW(L\"x\"); }",
            "void f() { MoveFileExW(a, b, MOVEFILE_REPLACE_EXISTING); }",
            "void f() { std::ofstream out(p); }",
            "void f() { FILE* f = fopen(p, \"rb\"); }",
        ]
        for code in planted:
            with self.subTest(code=code):
                self.assertEqual(len(self.findings(code)), 1, code)

    def test_members_declarations_comments_and_strings_pass(self):
        clean = [
            "class Pipe { ErrorCode open(); };",
            "void f(File& file) { file.open(name); }",
            "auto r = RootedDirectory::open(path, ec);",
            "void f(File* file) { file->rename(a, b); }",
            "// DeleteFileW(name) would follow the link",
            "/* std::filesystem::remove(p) */ int x;",
            "const char* text = \"rename(a, b)\";",
        ]
        for code in clean:
            with self.subTest(code=code):
                self.assertEqual(self.findings(code), [], code)

    def test_allowed_files_may_call_by_name(self):
        self.assertEqual(self.findings("int f() { return ::unlink(p); }", "store_posix.cpp"), [])
        self.assertEqual(self.findings("int f() { return ::unlink(p); }", "store.cpp")[0].count(
            "POSIX by-name file call"), 1)

    def test_misformatted_source_is_found_once(self):
        with tempfile.TemporaryDirectory(dir=check.ROOT / "scripts") as tmp:
            path = Path(tmp) / "misformatted.cpp"
            path.write_text("int  f( int a ){return a;}\nint g(int b) {  return b; }\n")
            findings = check.check_format([str(path.relative_to(check.ROOT))])
            self.assertEqual(len(findings), 1, findings)
            self.assertIn("misformatted.cpp:1:", findings[0])
            path.write_text("int f(int a) {\n    return a;\n}\n")
            self.assertEqual(check.check_format([str(path.relative_to(check.ROOT))]), [])


if __name__ == "__main__":
    unittest.main()
