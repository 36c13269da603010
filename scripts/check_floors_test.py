#!/usr/bin/env python3
"""Tests of check_floors.py on small source trees made for each case."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check_floors.py"

TABLE = """# Project

### Floors of the core

| floor | core folders |
|---|---|
| 0 | `common` |
| 1 | `crypto`, `store` |
| 2 | `vault` |
| any | `*_test.cpp`, `testing/` |

## Next section

| floor | core folders |
|---|---|
| 0 | `vault` |
"""


def run(files, readme=TABLE):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "core").mkdir()
        if readme is not None:
            (root / "README.md").write_text(readme)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckFloors(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward and own-folder includes pass",
             {"core/vault/a.cpp": '#include "core/vault/a.h"\n#include "core/crypto/b.h"\n#include "core/common/c.h"\n'},
             0, None),
            ("an upward include names the file, the line and both floors",
             {"core/crypto/seal.cpp": '#include <vector>\n\n#include "core/vault/open.h"\n'},
             1, "core/crypto/seal.cpp:3: upward include: crypto (floor 1) includes vault (floor 2)"),
            ("another folder on the same floor is refused",
             {"core/store/db.h": '#pragma once\n#include "core/crypto/secret.h"\n'},
             1, "core/store/db.h:2: on the same floor include: store (floor 1) includes crypto (floor 1)"),
            ("tests and test support may include any folder",
             {"core/common/clock_test.cpp": '#include "core/vault/open.h"\n',
              "core/crypto/testing/fixture.h": '#include "core/vault/open.h"\n'},
             0, None),
            ("a benchmark is not exempt unless the table says so",
             {"core/common/clock_bench.cpp": '#include "core/vault/open.h"\n'},
             1, "core/common/clock_bench.cpp:1: upward include"),
            ("a folder without a floor is refused",
             {"core/extra/x.cpp": '#include "core/common/c.h"\n'},
             1, "folder 'extra' has no floor"),
            ("an include of a folder without a floor is refused",
             {"core/vault/x.cpp": '#include "core/extra/y.h"\n'},
             1, "core/vault/x.cpp:1: includes folder 'extra', which has no floor"),
            ("only the first table after the heading is read",
             {"core/common/x.cpp": '#include "core/vault/y.h"\n'},
             1, "common (floor 0) includes vault (floor 2)"),
        ]
        for name, files, want_code, want_text in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, want_code, output)
                if want_text:
                    self.assertIn(want_text, output)

    def test_a_missing_table_is_an_error_not_a_pass(self):
        for name, readme in [("no readme", None), ("no section", "# Project\n\n## Layout\n")]:
            with self.subTest(name):
                code, output = run({"core/common/x.cpp": ""}, readme)
                self.assertEqual(code, 2, output)
                self.assertIn("check_floors:", output)


if __name__ == "__main__":
    unittest.main()
