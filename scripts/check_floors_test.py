#!/usr/bin/env python3
"""Tests of check_floors.py on small source trees made for each case."""

import contextlib
import importlib.util
import io
import pathlib
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check_floors.py"
_spec = importlib.util.spec_from_file_location("check_floors", SCRIPT)
check_floors = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_floors)

TABLE = """# Project

### Floors of the tree

| floor | folders |
|---|---|
| 0 | `core/common`, `net` |
| 1 | `core/crypto`, `core/store` |
| 2 | `core/vault` |
| 3 | `apps/desktop/commands`, `apps/desktop/p2p` |
| 4 | `apps/desktop` |
| any | `*_test.cpp`, `**/testing/`, `tests/` |

## Next section

| floor | folders |
|---|---|
| 0 | `core/vault` |
"""


def run(files, readme=TABLE):
    """Runs the check on a tree of `files` ({path: text}); returns its exit code and output."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "core").mkdir()
        if readme is not None:
            (root / "README.md").write_text(readme)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        output = io.StringIO()
        with contextlib.redirect_stdout(output), contextlib.redirect_stderr(output):
            code = check_floors.main([str(root)])
        return code, output.getvalue()


class CheckFloors(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downward and own-folder includes pass",
             {"core/vault/a.cpp": '#include "core/vault/a.h"\n#include "core/crypto/b.h"\n#include "core/common/c.h"\n'},
             0, None),
            ("an upward include names the file, the line and both floors",
             {"core/crypto/seal.cpp": '#include <vector>\n\n#include "core/vault/open.h"\n'},
             1, "core/crypto/seal.cpp:3: upward include: core/crypto (floor 1) includes core/vault (floor 2)"),
            ("another folder on the same floor is refused",
             {"core/store/db.h": '#pragma once\n#include "core/crypto/secret.h"\n'},
             1, "core/store/db.h:2: on the same floor include: core/store (floor 1) includes core/crypto (floor 1)"),
            ("tests and test support may include any folder",
             {"core/common/clock_test.cpp": '#include "core/vault/open.h"\n',
              "core/crypto/testing/fixture.h": '#include "core/vault/open.h"\n'},
             0, None),
            ("a benchmark is not exempt unless the table says so",
             {"core/common/clock_bench.cpp": '#include "core/vault/open.h"\n'},
             1, "core/common/clock_bench.cpp:1: upward include"),
            ("a folder without a floor is refused",
             {"core/extra/x.cpp": '#include "core/common/c.h"\n'},
             1, "folder 'core/extra' has no floor"),
            ("an include of a folder without a floor is refused",
             {"core/vault/x.cpp": '#include "core/extra/y.h"\n'},
             1, "core/vault/x.cpp:1: includes folder 'core/extra', which has no floor"),
            ("only the first table after the heading is read",
             {"core/common/x.cpp": '#include "core/vault/y.h"\n'},
             1, "core/common (floor 0) includes core/vault (floor 2)"),
        ]
        for name, files, want_code, want_text in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, want_code, output)
                if want_text:
                    self.assertIn(want_text, output)

    # Each form an include takes that the compiler follows: the file it names is made, so the
    # include resolves the way a build resolves it.
    def test_angled_includes_of_the_tree_count_and_system_headers_do_not(self):
        code, output = run({"core/vault/open.h": "",
                            "net/if.h": "",
                            "core/crypto/seal.cpp": "#include <core/vault/open.h>\n",
                            "core/common/clock.cpp": "#include <net/if.h>\n#include <sys/socket.h>\n",
                            "net/host.cpp": "#include <netinet/in.h>\n#include <arpa/inet.h>\n"})
        self.assertEqual(code, 1, output)
        self.assertIn("core/crypto/seal.cpp:1: upward include: core/crypto (floor 1) includes core/vault (floor 2)",
                      output)
        self.assertIn("core/common/clock.cpp:1: on the same floor include: core/common (floor 0) includes net (floor 0)",
                      output)
        self.assertNotIn("net/host.cpp", output)
        self.assertNotIn("sys/socket", output)

    def test_parent_relative_includes_are_followed_from_the_including_file(self):
        code, output = run({"core/vault/open.h": "",
                            "core/crypto/seal.cpp": '#include "../vault/open.h"\n',
                            "core/crypto/sub/key.cpp": '#include "../../vault/gone.h"\n',
                            "core/vault/list.cpp": '#include "../common/clock.h"\n#include "./open.h"\n'})
        self.assertEqual(code, 1, output)
        self.assertIn("core/crypto/seal.cpp:1: upward include: core/crypto (floor 1) includes core/vault", output)
        self.assertIn("core/crypto/sub/key.cpp:1: upward include: core/crypto (floor 1) includes core/vault", output)
        self.assertNotIn("core/vault/list.cpp", output)

    def test_every_header_and_source_suffix_is_read(self):
        files = {f"core/crypto/x{suffix}": '#include "core/vault/y.hpp"\n'
                 for suffix in (".h", ".hpp", ".hh", ".inc", ".cpp", ".cc", ".c")}
        files["core/vault/y.hpp"] = ""
        code, output = run(files)
        self.assertEqual(code, 1, output)
        for name in files:
            if name.startswith("core/crypto/"):
                self.assertIn(f"{name}:1: upward include", output)

    # Forms that compile and that a reading of quoted and angled includes of the usual suffixes,
    # with every `tests/` folder free, let through.
    def test_every_form_that_compiles_is_held_to_the_floors(self):
        upward = "upward include: core/crypto (floor 1) includes core/vault (floor 2)"
        cases = [
            ("a tests/ folder below the top is bound by its folder's floor",
             {"core/crypto/tests/seal.cpp": '#include "core/vault/open.h"\n'},
             ["core/crypto/tests/seal.cpp:1: " + upward]),
            ("an include named by a macro the file defines",
             {"core/crypto/seal.cpp": '#define KW_OPEN "core/vault/open.h"\n#include KW_OPEN\n',
              "core/crypto/key.cpp": "#define KW_OPEN <core/vault/open.h>  // angled\n#  include   KW_OPEN\n"},
             ["core/crypto/seal.cpp:2: " + upward, "core/crypto/key.cpp:2: " + upward]),
            ("an include through a macro the check cannot follow",
             {"core/crypto/seal.cpp": "#define KW_NAME(x) #x\n#include KW_HEADER\n"},
             ["core/crypto/seal.cpp:2: include through the macro KW_HEADER, which the check cannot follow"]),
            ("#include_next, quoted and angled",
             {"core/crypto/seal.h": '#include_next "core/vault/open.h"\n# include_next <core/vault/list.h>\n'},
             ["core/crypto/seal.h:1: " + upward, "core/crypto/seal.h:2: " + upward]),
            ("a .tcc part, and a part of any suffix that a source includes",
             {"core/crypto/seal.tcc": '#include "core/vault/open.h"\n',
              "core/crypto/key.cpp": '#include "key.parts"\n',
              "core/crypto/key.parts": '#include "../vault/list.h"\n'},
             ["core/crypto/seal.tcc:1: " + upward, "core/crypto/key.parts:1: " + upward]),
        ]
        for name, files, wants in cases:
            with self.subTest(name):
                files = {"core/vault/open.h": "", "core/vault/list.h": "", **files}
                code, output = run(files)
                self.assertEqual(code, 1, output)
                for want in wants:
                    self.assertIn(want, output)
        # The top tests/ folder and a testing/ folder at any depth stay free.
        code, output = run({"tests/road/road.cpp": '#include "apps/desktop/main.h"\n',
                            "testing/child.h": '#include "core/vault/open.h"\n',
                            "core/crypto/testing/fixture.h": '#include "core/vault/open.h"\n',
                            "core/vault/open.h": ""})
        self.assertEqual(code, 0, output)

    def test_files_outside_every_folder_of_the_table_are_refused(self):
        code, output = run({"core/loose.cpp": '#include "core/vault/open.h"\n',
                            "loose.cpp": "",
                            "core/common/x.cpp": '#include "core/loose.h"\n',
                            "core/common/x_test.cpp": '#include "core/loose.h"\n',
                            "tests/road/road.cpp": '#include "apps/desktop/main.h"\n'})
        self.assertEqual(code, 1, output)
        self.assertIn("core/loose.cpp:1: folder 'core' has no floor", output)
        self.assertIn("loose.cpp:1: folder '.' has no floor", output)
        self.assertIn("core/common/x.cpp:1: includes folder 'core', which has no floor", output)
        self.assertNotIn("x_test.cpp", output)
        self.assertNotIn("tests/road", output)

    def test_a_split_folder_places_each_of_its_subfolders(self):
        code, output = run({"apps/desktop/main.cpp": '#include "apps/desktop/commands/dispatcher.h"\n',
                            "apps/desktop/commands/dispatcher.h": '#include "apps/desktop/p2p/manager.h"\n',
                            "apps/desktop/p2p/manager.h": "",
                            "apps/desktop/testing/fixture.h": '#include "apps/desktop/main.h"\n',
                            "apps/desktop/extra/x.cpp": "",
                            "core/vault/sub/deep.cpp": '#include "core/vault/open.h"\n'})
        self.assertEqual(code, 1, output)
        self.assertIn("on the same floor include: apps/desktop/commands (floor 3) includes apps/desktop/p2p (floor 3)",
                      output)
        self.assertIn("apps/desktop/extra/x.cpp:1: folder 'apps/desktop/extra' has no floor", output)
        self.assertNotIn("apps/desktop/testing", output)
        self.assertNotIn("core/vault/sub", output)
        self.assertNotIn("main.cpp", output)

    def test_include_circles_between_folders_are_refused_whatever_the_floors(self):
        cases = [
            ("two folders",
             {"apps/desktop/p2p/daemon.cpp": '#include "apps/desktop/commands/rules.h"\n',
              "apps/desktop/commands/rules.h": '#include "apps/desktop/p2p/daemon.h"\n'},
             "include circle between the folders apps/desktop/commands, apps/desktop/p2p"),
            ("three folders",
             {"apps/desktop/app_state.h": '#include "apps/desktop/p2p/manager.h"\n',
              "apps/desktop/p2p/manager.h": '#include "apps/desktop/commands/gate.h"\n',
              "apps/desktop/commands/gate.h": '#include "apps/desktop/app_state.h"\n'},
             "include circle between the folders apps/desktop, apps/desktop/commands, apps/desktop/p2p"),
            ("a folder and its subfolder on one floor",
             {"core/vault/open.h": '#include "core/vault/sub/rows.h"\n',
              "core/vault/sub/rows.h": '#include "core/vault/open.h"\n'},
             "include circle between the folders core/vault, core/vault/sub"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                code, output = run(files)
                self.assertEqual(code, 1, output)
                self.assertIn(want, output)
                for path in files:
                    self.assertIn(path + ":1: #include", output)

    def test_tests_and_their_support_stay_out_of_the_circle_scan(self):
        code, output = run({"core/vault/open_test.cpp": '#include "core/vault/testing/fixture.h"\n',
                            "core/vault/testing/fixture.h": '#include "core/vault/open.h"\n',
                            "core/vault/open.h": '#include "core/crypto/seal.h"\n'})
        self.assertEqual(code, 0, output)

    def test_a_missing_table_is_an_error_not_a_pass(self):
        for name, readme in [("no readme", None), ("no section", "# Project\n\n## Layout\n")]:
            with self.subTest(name):
                code, output = run({"core/common/x.cpp": ""}, readme)
                self.assertEqual(code, 2, output)
                self.assertIn("check_floors:", output)


if __name__ == "__main__":
    unittest.main()
