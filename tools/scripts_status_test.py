#!/usr/bin/env python3
"""The test command's status: scripts/test.sh and .ci/run end non-zero when
any layer fails, whichever it is, and print the count of failures last.
scripts/run.sh, bench.sh and test.sh print their usage for --help and refuse
an unknown switch, building and booting nothing either way."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A stand-in for CTest: a run that includes the layer named in FAIL reports
# one of two failed.
FAKE_CTEST = """#!/bin/sh
label=""
while [ $# -gt 0 ]; do [ "$1" = -L ] && label=$2; shift; done
case "$label" in
*"$FAIL"*)
    echo "50% tests passed, 1 tests failed out of 2"
    exit 8;;
esac
echo "100% tests passed, 0 tests failed out of 2"
"""


class Status(unittest.TestCase):
    def run_ci(self, fail):
        with tempfile.TemporaryDirectory() as tree:
            for rel in ("scripts/test.sh", ".ci/run"):
                os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
                shutil.copy(os.path.join(ROOT, rel), os.path.join(tree, rel))
            bin_dir = os.path.join(tree, "fakebin")
            os.makedirs(bin_dir)
            os.makedirs(os.path.join(tree, "build"))
            for path, text in ((os.path.join(tree, "scripts", "build.sh"), "#!/bin/sh\n"),
                               (os.path.join(bin_dir, "ctest"), FAKE_CTEST)):
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAIL=fail,
                       TOVRA_CACHE_DIR=os.path.join(tree, "cache"))
            done = subprocess.run([os.path.join(tree, ".ci", "run")], env=env, capture_output=True,
                                  text=True, timeout=60)
            return done.returncode, done.stdout.strip().splitlines()[-1]

    def test_each_layer(self):
        for fail, code, last in (("none", 0, "tests: 4 passed, 0 failed"),
                                 ("host", 1, "tests: 3 passed, 1 failed"),
                                 ("kernel", 1, "tests: 3 passed, 1 failed"),
                                 ("user", 1, "tests: 3 passed, 1 failed")):
            with self.subTest(fail=fail):
                rc, line = self.run_ci(fail)
                self.assertEqual(rc, code)
                self.assertEqual(line, last)


class RunScript(unittest.TestCase):
    def run_script(self, *args):
        """(status, output, whether QEMU was started)."""
        with tempfile.TemporaryDirectory() as tree:
            for rel in ("scripts/run.sh", "scripts/machine.sh"):
                os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
                shutil.copy(os.path.join(ROOT, rel), os.path.join(tree, rel))
            bin_dir = os.path.join(tree, "fakebin")
            os.makedirs(bin_dir)
            os.makedirs(os.path.join(tree, "tools"))
            marker = os.path.join(tree, "started")
            fakes = ((os.path.join(tree, "scripts", "build.sh"), "#!/bin/sh\n"),
                     (os.path.join(tree, "tools", "seedinitrd.py"), "import sys\nopen(sys.argv[1], 'w').close()\n"),
                     (os.path.join(bin_dir, "timeout"), f"#!/bin/sh\necho \"$@\" > {marker}\n"))
            for path, text in fakes:
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            done = subprocess.run(["sh", os.path.join(tree, "scripts", "run.sh"), *args], env=env,
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stdout + done.stderr, os.path.exists(marker)

    def test_switches(self):
        for args, code, text, boots in ((["--help"], 0, "usage: ./scripts/run.sh", False),
                                        (["-h"], 0, "usage: ./scripts/run.sh", False),
                                        (["--no-build", "--hepl"], 2, "run: unknown option --hepl", False),
                                        # Words after "--" and kernel options are the kernel's.
                                        (["--no-build", "--", "--help"], 0, "", True),
                                        (["--no-build", "quiet"], 0, "", True)):
            with self.subTest(args=args):
                rc, out, started = self.run_script(*args)
                self.assertEqual(rc, code, out)
                self.assertIn(text, out)
                self.assertEqual(started, boots)


class BenchAndTestScripts(unittest.TestCase):
    """Neither builds (scripts/setup.sh or build.sh) for a switch."""
    def test_switches(self):
        for script, args, code, text in (("bench.sh", ["--help"], 0, "usage: ./scripts/bench.sh"),
                                         ("bench.sh", ["-h"], 0, "usage: ./scripts/bench.sh"),
                                         ("bench.sh", ["--rows"], 2, "bench: unknown option --rows"),
                                         ("test.sh", ["--help"], 0, "usage: ./scripts/test.sh"),
                                         ("test.sh", ["-j4"], 2, "test: takes no arguments (got -j4)")):
            with self.subTest(script=script, args=args), tempfile.TemporaryDirectory() as tree:
                os.makedirs(os.path.join(tree, "scripts"))
                shutil.copy(os.path.join(ROOT, "scripts", script), os.path.join(tree, "scripts"))
                marker = os.path.join(tree, "started")
                for step in ("setup.sh", "build.sh"):
                    path = os.path.join(tree, "scripts", step)
                    with open(path, "w") as f:
                        f.write(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
                    os.chmod(path, 0o755)
                done = subprocess.run(["sh", os.path.join(tree, "scripts", script), *args],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    unittest.main()
