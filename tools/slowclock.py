#!/usr/bin/env python3
"""Runs the CTest entries that boot the kernel with a slow guest clock.

Under `-icount shift=S,sleep=off` every guest instruction takes 2^S ns of
guest time, so ticks, timers and preemptions land many times per unit of
work: what a loaded host does to a vCPU, but reproducibly. A case that fails
here and passes at normal speed depends on the host's speed (a time limit
that does not scale with the work, a check made before the event it waits
for) or has a race that a slow machine opens wide. Not part of the test
command: a tool for hunting such faults.

  tools/slowclock.py [--shift S] [--jobs N] [--out DIR] [--max-cpus C] BUILD [REGEX]

Entries that already run under icount, talk to host peers (the user-mode
network, the middle box) or boot more CPUs than --max-cpus (several vCPUs
under icount share one host thread) are left out. Each entry's verdict
follows its CTest properties (pass and fail patterns, WILL_FAIL). Known to
differ under icount, and not faults: the TSC calibration cases compare
clocks, the clock-follows-the-host case does, and the tsc suite's exact bounds
under icount assume one instruction per nanosecond (shift 0). Above shift 9
on one CPU (8 on two) the timer interrupts alone nearly fill the machine.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

HOST_PEER_ARGS = ("--user-net", "--middlebox")


def entries(build, pattern, max_cpus):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                         stdout=subprocess.PIPE).stdout
    for t in json.loads(out)["tests"]:
        cmd = t.get("command", [])
        if not any(a.endswith("ktest_runner.py") for a in cmd):
            continue
        if "--icount" in cmd or any(a.startswith(HOST_PEER_ARGS) for a in cmd):
            continue
        cpus = 1
        for i, a in enumerate(cmd[:-1]):
            if a == "--smp":
                cpus = int(cmd[i + 1])
        if cpus > max_cpus or not re.search(pattern, t["name"]):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        props.setdefault("WORKING_DIRECTORY", build)
        yield t["name"], cmd, props


# CMake's "." also matches a newline.
def verdict(rc, text, props):
    if "PASS_REGULAR_EXPRESSION" in props:
        ok = any(re.search(p, text, re.S) for p in props["PASS_REGULAR_EXPRESSION"])
    else:
        ok = rc == 0
    if any(re.search(p, text, re.S) for p in props.get("FAIL_REGULAR_EXPRESSION", [])):
        ok = False
    if props.get("WILL_FAIL"):
        ok = not ok
    return ok


def run(entry, shift, out, timeout):
    name, cmd, props = entry
    log = os.path.join(out, name + ".log")
    # The CMOS clock follows the guest's clock, not the host's.
    cmd = cmd + ["--qemu-arg=-icount", f"--qemu-arg=shift={shift},sleep=off",
                 "--qemu-arg=-rtc", "--qemu-arg=clock=vm", "--save-log", log]
    try:
        p = subprocess.run(cmd, cwd=props["WORKING_DIRECTORY"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        rc, text = p.returncode, p.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        rc, text = "timeout", (e.stdout or b"").decode(errors="replace")
    with open(os.path.join(out, name + ".out"), "w") as f:
        f.write(text)
    return name, rc, verdict(rc, text, props) if rc != "timeout" else False


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("pattern", nargs="?", default=".")
    ap.add_argument("--shift", type=int, default=7)
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--out", default="slowclock")
    ap.add_argument("--max-cpus", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=3600, help="wall-clock seconds per entry")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    # The runner saves its log from the entry's own working directory.
    a.out = os.path.abspath(a.out)
    os.makedirs(a.out, exist_ok=True)
    todo = list(entries(build, a.pattern, a.max_cpus))
    failed = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as ex:
        futures = [ex.submit(run, e, a.shift, a.out, a.timeout) for e in todo]
        for f in concurrent.futures.as_completed(futures):
            name, rc, ok = f.result()
            print(f"{'ok  ' if ok else 'FAIL'} {name} (status {rc})", flush=True)
            if not ok:
                failed.append(name)
    print(f"slowclock: shift {a.shift}: {len(todo) - len(failed)} of {len(todo)} entries passed"
          + (f"; failed: {' '.join(sorted(failed))}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
