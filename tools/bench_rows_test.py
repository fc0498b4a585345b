#!/usr/bin/env python3
"""bench_rows: which rows a benchmark run asked for and lost."""
import os
import unittest

import bench_rows

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

README = """# Benchmark rows
- `startup_128M`, `startup_1024M`: start-up.
- `startup_work_per_added_page`: per page.
- `context_switch_roundtrip`: two wake-ups.
- `tcp_a_kib`, `tcp_b_MiBps` (selected together as `tcp_dl`; not under icount): rates.
- `oom_kill_to_victim_exit`: the kill (the case `oom_kill`, eight kills): time.
Text that is not a bullet: `not_a_row`.
"""


class Rows(unittest.TestCase):
    def test_cases(self):
        for sel, figures, lost in (
                ("all", "startup_128M 1\nstartup_1024M 2\nstartup_work_per_added_page 3\n"
                        "context_switch_roundtrip 4\ntcp_a_kib 5\ntcp_b_MiBps 6\noom_kill_to_victim_exit 7\n", []),
                # A boot cut short: every row after it is named.
                ("all", "startup_128M 1\n", ["startup_1024M", "startup_work_per_added_page",
                                             "context_switch_roundtrip", "tcp_a_kib", "tcp_b_MiBps",
                                             "oom_kill_to_victim_exit"]),
                ("context_switch_roundtrip", "", ["context_switch_roundtrip"]),
                ("tcp_dl", "tcp_a_kib 5\n", ["tcp_b_MiBps"]),
                ("startup", "startup_128M 1\nstartup_1024M 2\n", ["startup_work_per_added_page"]),
                # A case that reports rows of its own, and a word in parentheses, ask for no row.
                ("user_programs,oom_kill", "", []),
                ("not_a_row", "", [])):
            with self.subTest(sel=sel, figures=figures):
                self.assertEqual(bench_rows.missing(README, sel, figures), lost)

    def test_limit_follows_the_rows(self):
        self.assertEqual(bench_rows.limit(README, "context_switch_roundtrip"), 330)
        self.assertEqual(bench_rows.limit(README, "tcp_dl"), 360)
        self.assertEqual(bench_rows.limit(README, "user_programs"), 900)
        self.assertEqual(bench_rows.limit(README, "all"), 300 + 30 * 7)

    def test_project_readme_has_the_known_rows(self):
        with open(os.path.join(ROOT, "bench", "README.md")) as f:
            rows, groups = bench_rows.readme_rows(f.read())
        for r in ("startup_128M", "startup_work_3584M", "context_switch_roundtrip",
                  "hibernate_image_create_per_mib", "user_reset_to_first_instruction_smp4",
                  "tcp_host_download_10mib_from_httpd_MiBps"):
            self.assertIn(r, rows)
        self.assertNotIn("tcp_host_download_10mib", rows)
        self.assertEqual(len(rows), len(set(rows)))
        self.assertEqual(len(groups["tcp_host_download_10mib"]), 3)


if __name__ == "__main__":
    unittest.main()
