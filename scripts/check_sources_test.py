#!/usr/bin/env python3
"""Shows that check-sources.py finds a misformatted source, once, and passes it formatted."""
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
