#!/usr/bin/env python3
"""The runner's verdict on runs that restart the machine (--restarts), judged
from saved runs (--replay): a panic or the kernel's restart ends every boot
but the last, only the last boot's suites count, and a missing or extra
restart, or any other fatal line or report before the restart, fails the
run; the failure lines a failed run shows ahead of its tail; the user-mode
network's QEMU arguments, forwards and host responders' verdict; the
interrupt storms a hang's report names; the start-up interrupt log's report."""
import argparse
import hashlib
import os
import socket
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hosttcp  # noqa: E402
import ktest_runner  # noqa: E402

BANNER = "[    0.000000] Tovra version 0.1.0-rt (builder@tovra) #1 SMP PREEMPT RT"
CASE = "fatal_pstore_restart.a_panic_log_survives_a_warm_restart"


def first_boot(extra=()):
    return [BANNER, "[    0.5] Start-up complete",
            "[    0.6] KTEST SUITE fatal_pstore_restart cases=1",
            f"[    0.6] KTEST CASE {CASE}", *extra,
            "[    0.7] Kernel panic - not syncing: pstore ktest: the log of this panic",
            "[    0.7] Call Trace:",
            "[    0.7] Rebooting in 1 seconds..",
            "[    0.7] ---[ end Kernel panic - not syncing: pstore ktest: the log of this panic"]


def last_boot(result="PASS", extra=()):
    passed = 1 if result == "PASS" else 0
    return [BANNER, "[    0.5] Start-up complete",
            "[    0.6] KTEST SUITE fatal_pstore_restart cases=1",
            f"[    0.6] KTEST CASE {CASE}", *extra,
            f"[    0.8] KTEST RESULT {CASE} {result}",
            f"[    0.8] KTEST SUMMARY pass={passed} fail={1 - passed} total=1"]


class Restarts(unittest.TestCase):
    def judge(self, lines, restarts=1, status=1, how=("--suites", "fatal_pstore_restart")):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write("\n".join(lines + [f"ktest-runner: QEMU status {status}"]) + "\n")
            path = f.name
        try:
            a = ktest_runner.parser().parse_args(
                ["--replay", path, "--restarts", str(restarts), *how])
            code, reason, _ = ktest_runner.run(a)
        finally:
            os.unlink(path)
        return code, reason

    def test_a_panic_then_a_passing_boot_passes(self):
        code, reason = self.judge(first_boot() + last_boot())
        self.assertEqual(code, ktest_runner.EXIT_PASS, reason)

    def test_the_last_boot_is_judged(self):
        code, reason = self.judge(first_boot() + last_boot("FAIL"))
        self.assertEqual(code, ktest_runner.EXIT_FAIL, reason)
        code, reason = self.judge(first_boot() + last_boot() + [
            "[    0.9] Kernel panic - not syncing: again"])
        self.assertEqual(code, ktest_runner.EXIT_PANIC, reason)

    def test_the_number_of_restarts_counts(self):
        code, reason = self.judge(last_boot())
        self.assertEqual(code, ktest_runner.EXIT_PROTOCOL, reason)
        self.assertIn("0 restarts, expected 1", reason)
        code, reason = self.judge(first_boot() + first_boot() + last_boot())
        self.assertIn("2 restarts, expected 1", reason)
        code, reason = self.judge(first_boot() + first_boot() + last_boot(), restarts=2)
        self.assertEqual(code, ktest_runner.EXIT_PASS, reason)

    def test_a_restart_needs_a_panic_and_nothing_else_fatal(self):
        quiet = [l for l in first_boot() if "panic" not in l.lower()]
        code, reason = self.judge(quiet + last_boot())
        self.assertEqual(code, ktest_runner.EXIT_PROTOCOL, reason)
        self.assertIn("boot 1 restarted without a panic", reason)
        oops = first_boot(["[    0.65] BUG: unable to handle kernel NULL pointer dereference"])
        code, reason = self.judge(oops + last_boot())
        self.assertEqual(code, ktest_runner.EXIT_PANIC, reason)
        warned = first_boot(["[    0.65] WARNING: CPU: 0 PID: 1 at x.cpp:1 f+0x0/0x10"])
        code, reason = self.judge(warned + last_boot())
        self.assertEqual(code, ktest_runner.EXIT_PANIC, reason)

    def test_a_restart_the_kernel_was_asked_for_ends_a_boot_too(self):
        asked = [BANNER, "[    0.5] Start-up complete", "[    1.0] reboot: Restarting system",
                 "In resume (status=0)"]
        second = [BANNER, "[    0.5] Start-up complete", "[    1.2] reboot: System halted"]
        how = ("--no-end", "--expect", "In resume", "--expect", "System halted$")
        code, reason = self.judge(asked + second, how=how)
        self.assertEqual(code, ktest_runner.EXIT_PASS, reason)
        code, reason = self.judge(asked[:2] + asked[3:] + second, how=how)
        self.assertIn("boot 1 restarted without a panic or a restart", reason)
        code, reason = self.judge(asked[:3] + second, how=how)
        self.assertIn("never printed: In resume", reason)

    def test_without_restarts_a_panic_still_fails(self):
        code, reason = self.judge(first_boot() + last_boot(), restarts=0)
        self.assertEqual(code, ktest_runner.EXIT_PANIC, reason)


class SplitLines(unittest.TestCase):
    """An expected program line that a kernel message was printed into (the
    console is shared) still counts; a line that never came whole does not."""
    HOW = ("--no-end", "--expect", "startapplets: all passed")

    def test_cases(self):
        split = ["startapplets: a[    3.698976] Switched to clocksource tsc", "ll passed"]
        cut = ["startapplets: a[    3.698976] Switched to clocksource tsc", "nother line"]
        for what, extra, code in (("whole", ["startapplets: all passed"], ktest_runner.EXIT_PASS),
                                  ("split by a kernel message", split, ktest_runner.EXIT_PASS),
                                  ("cut, never whole", cut, ktest_runner.EXIT_PROTOCOL)):
            lines = [BANNER, "[    0.5] Start-up complete", *extra, "[    4.0] reboot: System halted"]
            got = Restarts.judge(self, lines, restarts=0, how=self.HOW)
            self.assertEqual(got[0], code, f"{what}: {got[1]}")


class LateLines(unittest.TestCase):
    """A kernel line that reaches the console long after lines stamped later
    fails the run; replays of the log, a clock that starts again and a new
    boot do not."""
    CASES = [
        ("in order", ["[   1.000000] a", "[ 200.000000] b", "[ 400.000000] c"], None),
        ("late, then fresh lines", ["[  10.000000] a", "[ 300.000000] b", "[  20.000000] late",
                                    "[ 301.000000] c"], "late"),
        ("late as the last line", ["[  10.000000] a", "[ 300.000000] b", "[  20.000000] late"],
         "late"),
        ("within the limit", ["[  10.000000] a", "[  69.000000] b", "[  10.000001] c",
                              "[  70.000000] d"], None),
        ("a replay of the log", ["[   1.000000] a", "[   2.000000] b", "[ 300.000000] c",
                                 "[   1.000000] a", "[   2.000000] b", "[ 301.000000] d"], None),
        ("a clock that starts again", ["[ 300.000000] a", "[   0.100000] b", "[   0.200000] c",
                                       "[   5.000000] d"], None),
        ("late after the clock started again", ["[ 300.000000] a", "[   0.100000] b",
                                                "[ 100.000000] c", "[   1.000000] late",
                                                "[ 101.000000] d"], "late"),
        ("a new boot", ["[ 300.000000] a", BANNER, "[   0.100000] b"], None),
        ("user output and untimed lines", ["[ 300.000000] a", "x [   1.000000] y",
                                           "[    1.0] short", "[ 301.000000] b"], None),
    ]

    def test_cases(self):
        for what, lines, late in self.CASES:
            got = ktest_runner.late_line(lines)
            self.assertEqual(got and got[0].split()[-1], late, what)

    def test_a_late_line_fails_a_passing_run(self):
        lines = last_boot(extra=["[  90.000000] x", "[   0.650000] hrtimer: interrupt took 36038066 ns"])
        r = Restarts.judge(self, lines, restarts=0)
        self.assertEqual(r[0], ktest_runner.EXIT_FAIL, r[1])
        self.assertIn("hrtimer: interrupt took", r[1])
        self.assertEqual(Restarts.judge(self, last_boot(), restarts=0)[0], ktest_runner.EXIT_PASS)


class FailOn(unittest.TestCase):
    """--fail-on: a line it matches fails a run that saw every expected line,
    whatever else the run printed; without the option the same run passes."""
    RUN = [BANNER, "[    0.5] Start-up complete", "fuzz: round 0",
           "[   23.1] INFO: rcu_preempt detected stalls on CPUs/tasks: { P55}",
           "fuzz: done", "init: all programs passed"]

    def test_cases(self):
        expect = ("--expect", "fuzz: done", "--expect", "init: all programs passed")
        stall = ("--fail-on", "detected stalls? on CPU", "--fail-on", "soft lockup")
        cases = [
            (expect, self.RUN, ktest_runner.EXIT_PASS, "all expected lines seen"),
            (expect + stall, self.RUN, ktest_runner.EXIT_FAIL, "a report that fails this run: [   23.1] INFO"),
            (expect + stall, self.RUN[:3] + self.RUN[4:], ktest_runner.EXIT_PASS, "all expected lines seen"),
        ]
        for how, lines, code, reason in cases:
            got = StartUpHalts.judge(self, lines, *how)
            self.assertEqual(got[0], code, (how, got))
            self.assertTrue(got[1].startswith(reason), (how, got))


class RepeatedStalls(unittest.TestCase):
    """A flavour that reports a stall again and again fails the run (a CPU
    that lost its tick), though every expected line came; another flavour's
    reports do not add to its count, and a stall case's few reports pass."""
    def run_with(self, preempt, sched):
        stalls = ([f"[ {20 + 21 * i}.1] INFO: rcu_preempt detected stalls on CPUs/tasks: {{ 3}} "
                   f"(detected by 0, t=5252 jiffies, g={100 + i}, c={99 + i}, q=12)" for i in range(preempt)] +
                  [f"[ {30 + 21 * i}.1] INFO: rcu_sched self-detected stall on CPU {{ 3}}  (t=5250 "
                   f"jiffies g={200 + i} c={199 + i} q=0)" for i in range(sched)])
        lines = [BANNER, "[    0.5] Start-up complete", *stalls, "fuzz: done"]
        return StartUpHalts.judge(self, lines, "--expect", "fuzz: done")

    def test_cases(self):
        limit = ktest_runner.STALL_REPORTS_MAX
        for preempt, sched, code in ((limit, 0, ktest_runner.EXIT_FAIL),
                                     (limit - 1, limit - 1, ktest_runner.EXIT_PASS),
                                     (2, 1, ktest_runner.EXIT_PASS)):
            got = self.run_with(preempt, sched)
            self.assertEqual(got[0], code, (preempt, sched, got))
            if code == ktest_runner.EXIT_FAIL:
                self.assertIn(f"g={100 + limit - 1}", got[1])


class StartUpHalts(unittest.TestCase):
    """Start-up code that halts ends a suite run with its reason at once;
    a boot that expects the halt still passes."""
    HALT = ["", "The initial RAM disk lies where the kernel goes at 16 MiB, and there is no "
            "RAM to move it to.", "System halted."]

    def judge(self, lines, *how):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write("\n".join(lines + ["ktest-runner: QEMU status None"]) + "\n")
            path = f.name
        try:
            code, reason, _ = ktest_runner.run(ktest_runner.parser().parse_args(["--replay", path, *how]))
        finally:
            os.unlink(path)
        return code, reason

    def test_cases(self):
        cases = [
            (("--suites", "boot"), ktest_runner.EXIT_FAIL, "start-up halted: The initial RAM disk lies"),
            (("--expect", "^setup: moved", "--no-end"), ktest_runner.EXIT_FAIL,
             "start-up halted: The initial RAM disk lies"),
            (("--expect", "no RAM to move it to", "--expect", "^System halted\\.$", "--no-end"),
             ktest_runner.EXIT_PASS, "all expected lines seen"),
        ]
        for how, code, reason in cases:
            got = self.judge(self.HALT, *how)
            self.assertEqual(got[0], code, (how, got))
            self.assertTrue(got[1].startswith(reason), (how, got))
        # A program's own "System halted." inside a kernel message is no start-up halt.
        self.assertIsNone(ktest_runner.start_up_halt(["[ 1.0] reboot: System halted"]))

    def test_a_disk_moved_below_16_mib_must_clear_the_loaded_image(self):
        def unplaceable(loaded, disk):
            with tempfile.TemporaryDirectory() as d:
                image, initrd = os.path.join(d, "img"), os.path.join(d, "cpio")
                head = bytearray(0x264)
                head[0x1f1] = 4
                with open(image, "wb") as f:
                    f.write(bytes(head) + bytes(5 * 512 - len(head) + loaded))
                with open(initrd, "wb") as f:
                    f.write(bytes(disk))
                return ktest_runner.initrd_over_kernel_unplaceable(image, initrd)
        mib = 1 << 20
        self.assertIsNone(unplaceable(8 * mib, 64 << 10))
        # The move starts on a page: a disk of part of a page starts lower.
        self.assertIsNone(unplaceable(15 * mib - (64 << 10), (64 << 10) - 100))
        self.assertIn("cannot be placed", unplaceable(15 * mib - (64 << 10) + 50, (64 << 10) - 100))
        self.assertIn("cannot be placed", unplaceable(15 * mib + (200 << 10), 100 << 10))


class EarlyFailures(unittest.TestCase):
    def test_each_failure_comes_with_the_lines_before_it(self):
        lines = [f"[ 0.{i}] line {i}" for i in range(10)]
        lines[2] = "[ 0.2] smpboot: ksoftirqd/1/12 of CPU 1 runs on CPU 0"
        lines[3] = "[ 0.3] kernel BUG at ../kernel/smpboot.cpp:103!"
        lines[8] = "[ 0.8] KTEST FAILED a.b x.cpp:1: no"
        got = ktest_runner.early_failure_lines(lines)
        self.assertEqual(got, lines[0:4] + lines[5:9])
        self.assertEqual(ktest_runner.early_failure_lines(lines[4:8]), [])

    def test_a_programs_failed_case_is_a_failure_line(self):
        lines = ["memcgswap: ok swapon", "memcgswap: FAIL race-slots-back: SwapFree 0 kB",
                 "ring captures in order: FAIL (V3)", "memcgswap: some FAILED",
                 "init: some programs failed"]
        self.assertEqual(ktest_runner.early_failure_lines(lines, before=0), lines[1:3])



INFO_PCI = """  Bus  0, device   0, function 0:
    Host bridge: PCI device 8086:1237
      PCI subsystem 1af4:1100
      id ""
  Bus  0, device   2, function 0:
    VGA controller: PCI device 1234:1111
      PCI subsystem 1af4:1100
      BAR0: 32 bit prefetchable memory at 0xfd000000 [0xfdffffff].
      BAR6: 32 bit memory at 0xffffffffffffffff [0x0000fffe].
      id ""
  Bus  0, device   4, function 0:
    PCI bridge: PCI device 1b36:0001
      IRQ 10, pin A
      BUS 0.
      secondary bus 1.
      subordinate bus 2.
      BAR0: 64 bit memory at 0xfea12000 [0xfea120ff].
      id "br1"
  Bus  1, device   2, function 0:
    Class 0255: PCI device 1b36:0005
      BAR0: 32 bit memory at 0xffffffffffffffff [0x00000ffe].
      BAR1: I/O at 0xc000 [0xc0ff].
      id ""
"""


class InterruptStorms(unittest.TestCase):
    """A hang's report names an interrupt line raised past the storm rate
    between two readings of the monitor's "info irq", and no other."""

    def test_only_the_storming_line_is_named(self):
        before = ktest_runner.irq_counts(
            "IRQ statistics for ioapic:\r\n 0: 500\r\n 11: 7\r\n"
            "IRQ statistics for isa-i8259:\r\n 0: 1\r\n")
        after = ktest_runner.irq_counts(
            "IRQ statistics for ioapic:\r\n 0: 1500\r\n 11: 90007\r\n 14: 3\r\n"
            "IRQ statistics for isa-i8259:\r\n 0: 1\r\n")
        self.assertEqual(after[("ioapic", 11)], 90007)
        self.assertEqual(ktest_runner.interrupt_storms(before, after, 1.0),
                         ["ktest-runner: hang: interrupt storm: ioapic line 11 90000 a second"])

    def test_no_reading_reports_nothing(self):
        self.assertEqual(ktest_runner.irq_counts(None), {})
        self.assertEqual(ktest_runner.interrupt_storms({}, {}, 1.0), [])


class StalledCpus(unittest.TestCase):
    """At an RCU stall report each CPU's local APIC is summed up from the
    monitor's "info lapic": what is in service and pending, the priorities
    and the timer."""

    LAPIC = ("dumping local APIC state for CPU 3 \r\n\r\n"
             "LVT0\t 0x00010700 active-hi edge  masked    ExtINT (vec 0)\r\n"
             "LVTT\t 0x000000ef active-hi edge   one-shot     Fixed  (vec 239)\r\n"
             "Timer\t DCR=0x3 (divide by 16) initial_count = 241137 current_count = 0\r\n"
             "SPIV\t 0x000001ff APIC enabled, focus=off, spurious vec 255\r\n"
             "ICR\t 0x000008fd logical edge de-assert no-shorthand\r\n"
             "ISR\t 0xe1\r\n"
             "IRR\t 0x41 0xef\r\n\r\n"
             "APR 0x03 TPR 0x00 DFR 0x0f LDR 0x08 PPR 0xe0\r\n")

    def test_both_reports_are_seen(self):
        for line in ("[   22.197591] INFO: rcu_preempt detected stalls on CPUs/tasks: {",
                     "[   22.200376] INFO: rcu_preempt self-detected stall on CPU { 2}  (t=5250 "
                     "jiffies g=4294967014 c=4294967013 q=0)"):
            self.assertTrue(ktest_runner.RCU_STALL.search(line), line)

    def test_summary_keeps_what_decides_delivery(self):
        self.assertEqual(
            ktest_runner.lapic_summary(self.LAPIC),
            "LVTT 0x000000ef active-hi edge one-shot Fixed (vec 239); "
            "Timer DCR=0x3 (divide by 16) initial_count = 241137 current_count = 0; "
            "SPIV 0x000001ff APIC enabled, focus=off, spurious vec 255; ISR 0xe1; IRR 0x41 0xef; "
            "APR 0x03 TPR 0x00 DFR 0x0f LDR 0x08 PPR 0xe0")
        self.assertEqual(ktest_runner.lapic_summary(None), "no answer from the monitor")

    def test_listed_among_the_early_failures(self):
        line = "ktest-runner: stall: CPU 3: local APIC: ISR 0xe1"
        self.assertTrue(ktest_runner.EARLY_FAILURE.search(line))


class EarlyInterruptLog(unittest.TestCase):
    """The start-up interrupt log's report: an exception taken where a
    hardware interrupt was just delivered (the interrupt is then lost with
    its vector in service) is named, one elsewhere or a software interrupt
    at the same place is not; lines that are no register dump are kept;
    the last deliveries close the report."""

    DUMP = ("EAX=00000296 EBX=c2161f98 ECX=00000000 EDX=00000000\n"
            "EIP=c1375e9a EFL=00000296 [--S-AP-] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"
            "ES =007b 00000000 ffffffff 00cff300 DPL=3 DS   [-WA]\n"
            "GDT=     c1f0e000 000000ff\nIDT=     c1f0d000 000007ff\n"
            "CR0=80050033 CR2=00000000 CR3=02162000 CR4=000006f0\n"
            "DR6=ffff0ff0 DR7=00000400\nCCS=00000000 CCD=c784de48 CCO=EFLAGS\n"
            "EFER=0000000000000000\n")

    def report(self, *deliveries, extra=""):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            for n, d in enumerate(deliveries):
                f.write(f"Servicing hardware INT=0x{d[0]}\n" if d[1] == "0" and int(d[0], 16) >= 0x20 else
                        "check_exception old: 0xffffffff new 0xe\n")
                f.write(f"{n:6d}: v={d[0]} e=0000 i={d[1]} cpl=0 IP=0060:{d[2]} pc={d[2]} "
                        f"SP=0068:{d[3]} env->regs[R_EAX]=00000296\n" + self.DUMP)
            f.write(extra)
        try:
            return ktest_runner.early_log_report(f.name, "hang", last=2)
        finally:
            os.unlink(f.name)

    def test_cases(self):
        lost = ("0e", "0", "c1375e9a", "c784de48")
        cases = [
            # (deliveries, extra log text, lines expected)
            ([("ef", "0", "c1375e9a", "c784de48"), ("fd", "0", "c1043d62", "c788bf5c"), lost],
             "", ["interrupt 0xef just delivered: 2: v=0e"]),
            ([("ef", "0", "c1375e9a", "c784de48"), ("0e", "0", "c1375e9a", "c784de00")], "", []),
            ([("ef", "0", "c1043d62", "c788bf5c"), ("03", "1", "c1043d62", "c788bf5c")], "", []),
            ([("ef", "0", "c1375e9a", "c784de48")],
             "Invalid write at addr 0xFEE000B0, size 4, region '(null)', reason: rejected\n",
             ["emulator log: Invalid write at addr 0xFEE000B0"]),
        ]
        for deliveries, extra, expected in cases:
            got = self.report(*deliveries, extra=extra)
            named = [l for l in got if "last deliveries" not in l]
            self.assertEqual(len(named), len(expected), (deliveries, got))
            for l, e in zip(named, expected):
                self.assertIn(e, l)
            tail = [l for l in got if "last deliveries" in l]
            self.assertEqual(len(tail), min(2, len(deliveries)), got)
            self.assertIn(f"v={deliveries[-1][0]}", tail[-1])

    def test_no_log_reports_nothing(self):
        self.assertEqual(ktest_runner.early_log_report("/nonexistent/interrupts.log", "stall"), [])


class InfoPci(unittest.TestCase):
    """The runner's reading of the monitor's "info pci", which judges the
    kernel's own listing of its buses."""

    def test_tokens_of_each_function(self):
        got = ktest_runner.parse_info_pci(INFO_PCI)
        self.assertEqual(got, {
            "00:00.0": {"8086:1237", "sub=1af4:1100"},
            # The ROM and unmapped BARs are left out.
            "00:02.0": {"1234:1111", "sub=1af4:1100", "bar0=mem32p:0xfd000000-0xfdffffff"},
            "00:04.0": {"1b36:0001", "pin=A", "bus=01-02", "bar0=mem64:0xfea12000-0xfea120ff"},
            "01:02.0": {"1b36:0005", "bar1=io:0xc000-0xc0ff"},
        })

    def test_differences_name_the_function_and_tokens(self):
        monitor = ktest_runner.parse_info_pci(INFO_PCI)
        listing = ktest_runner.parse_pci_listing([
            "00:00.0 8086:1237 sub=1af4:1100",
            "00:02.0 1234:1111 sub=1af4:1100 bar0=mem32p:0xfd000000-0xfdffffff",
            "00:04.0 1b36:0001 pin=A bus=01-03 bar0=mem64:0xfea12000-0xfea120ff",
            "00:05.0 8086:100e",
        ])
        self.assertEqual(ktest_runner.compare_pci(listing, monitor), [
            "00:04.0: kernel bus=01-03 | monitor bus=01-02",
            "00:05.0 listed by the kernel, not by the monitor",
            "01:02.0 missing from the kernel's listing",
        ])
        self.assertEqual(ktest_runner.compare_pci(monitor, monitor), [])

    def test_kernel_messages_inside_a_line_are_taken_out(self):
        console = [
            "KTEST PCI-DEV 00:04.0 1b36:0001 pin=A[    5.104321] tsc: Refined TSC clocksource calibration: 2400.001 MHz",
            "[    5.104400] KTEST PCI-DEV 00:03.0 8086:100e",
            " bus=01-02",
            "[    5.2] not a time stamp",
            "KTEST PCI-DEV 00:05.0 8086:100e",
        ]
        got, held = [], ""
        for line in console:
            line, held = ktest_runner.unspliced_line(held, line)
            if line is not None:
                got.append(line)
        self.assertEqual(got, [
            # The kernel's own line as it came.
            "[    5.104400] KTEST PCI-DEV 00:03.0 8086:100e",
            "KTEST PCI-DEV 00:04.0 1b36:0001 pin=A bus=01-02",
            "[    5.2] not a time stamp",
            "KTEST PCI-DEV 00:05.0 8086:100e",
        ])
        self.assertEqual(held, "")

    def test_a_request_with_a_kernel_message_printed_into_it_is_seen(self):
        # The kernel's message came before the program's newline, or in the
        # middle of its line: the request is acted on once, whole.
        for console in (["KTEST HOST-TCP get 8080 /big 7008[   39.162265] random: nonblocking pool is initialized", ""],
                        ["KTEST HOST-TCP get 80[   39.162265] random: nonblocking pool is initialized", "80 /big 7008"],
                        ["KTEST HOST-TCP get 8080 /big 7008"]):
            got, held = [], ""
            for line in console:
                whole, held = ktest_runner.unspliced_line(held, line)
                m = ktest_runner.program_request(ktest_runner.HOST_TCP, line, whole)
                if m:
                    got.append(m.groups())
            self.assertEqual(got, [("get", "8080", "/big", "7008")], console)


if __name__ == "__main__":
    unittest.main()


class UserNet(unittest.TestCase):
    def test_card_forwards_and_ports(self):
        a = argparse.Namespace(qemu_arg=["-S"], append="quiet", user_net_fwd=[7007, 53],
                               user_net_tcp_fwd=[8080])
        resp = ktest_runner.start_user_net(a)
        try:
            netdev = a.qemu_arg[a.qemu_arg.index("-netdev") + 1]
            self.assertTrue(netdev.startswith("user,id=u0,net=10.0.2.0/24,host=10.0.2.2"))
            self.assertNotIn("restrict", netdev)
            # IPv6 beside IPv4 (QEMU turns IPv4 off when only IPv6 is named).
            self.assertIn(",ipv4=on,ipv6=on,ipv6-net=fec0::/64,ipv6-host=fec0::2", netdev)
            for gport in (7007, 53):
                self.assertIn(f"hostfwd=udp:127.0.0.1:{a.forwards[gport]}-:{gport}", netdev)
            self.assertIn(f"hostfwd=tcp:127.0.0.1:{a.tcp_forwards[8080]}-:8080", netdev)
            self.assertIn("ne2k_pci,netdev=u0,mac=52:54:00:12:34:56", a.qemu_arg)
            self.assertRegex(a.append, r"^hostecho=\d+ hostdns=\d+ hosthttp=\d+ quiet$")
            self.assertEqual(a.qemu_arg[0], "-S")
        finally:
            lines = ktest_runner.stop_netpeer(resp)
        self.assertEqual(ktest_runner.helper_verdict(0, "ok", lines, "hostresponders", "x"), (0, "ok"))

    def test_a_bad_request_fails_a_passing_run(self):
        a = argparse.Namespace(qemu_arg=[], append="", user_net_fwd=[], user_net_tcp_fwd=[])
        resp = ktest_runner.start_user_net(a)
        dns = int(a.append.split()[1].split("=")[1])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"not a query", ("127.0.0.1", dns))
        lines = ktest_runner.stop_netpeer(resp)
        code, reason = ktest_runner.helper_verdict(ktest_runner.EXIT_PASS, "all expected lines seen",
                                                   lines, "hostresponders", "the host responders")
        self.assertEqual(code, ktest_runner.EXIT_FAIL)
        self.assertTrue(reason.startswith("hostresponders: verdict bad dns: "), reason)
        self.assertEqual(ktest_runner.helper_verdict(ktest_runner.EXIT_PASS, "", [], "hostresponders",
                                                     "the host responders"),
                         (ktest_runner.EXIT_FAIL, "the host responders gave no verdict"))
        # A run that failed already keeps its own reason.
        self.assertEqual(ktest_runner.helper_verdict(ktest_runner.EXIT_HANG, "hang", lines,
                                                     "hostresponders", "x"),
                         (ktest_runner.EXIT_HANG, "hang"))

    def test_host_tcp_jobs_report_and_reply(self):
        # The host's own file server stands in for a guest's httpd behind a
        # forward; a one-shot sender for nc -l; the reply is what the guest
        # compares with its own checksum.
        http = hosttcp.HttpServer()
        try:
            with socket.socket() as srv:
                srv.bind(("127.0.0.1", 0))
                srv.listen(1)

                def send_once():
                    c, _ = srv.accept()
                    with c:
                        c.sendall(b"x" * 100000)
                threading.Thread(target=send_once, daemon=True).start()
                a = argparse.Namespace(tcp_forwards={8080: http.port, 8081: srv.getsockname()[1]},
                                       host_http=http.port)
                reply, line = ktest_runner.host_tcp_job(a, "get", 8080, "/big")
                self.assertEqual(reply, f"get-{hosttcp.BIG_SIZE}-{http.digest}")
                self.assertIn("host loopback", line)
                reply, line = ktest_runner.host_tcp_job(a, "read", 8081, "-")
                self.assertEqual(reply, f"read-100000-{hashlib.sha256(b'x' * 100000).hexdigest()}")
                reply, line = ktest_runner.host_tcp_job(a, "get", 8080, "/nothing")
                self.assertEqual(reply, "get-failed")
                self.assertIn("status 404", line)
                reply, line = ktest_runner.host_tcp_job(a, "read", 9, "-")
                self.assertEqual(reply, "none")
        finally:
            http.stop()
        m = ktest_runner.HOST_TCP.search("[ 2.0] KTEST HOST-TCP telnet 2323 echo+hi 7008")
        self.assertEqual(m.groups(), ("telnet", "2323", "echo+hi", "7008"))
        m = ktest_runner.HOST_TCP.search("KTEST HOST-TCP get6 8080 /big 7008")
        self.assertEqual(m.groups(), ("get6", "8080", "/big", "7008"))
        self.assertIsNone(ktest_runner.HOST_TCP.search("KTEST HOST-TCP get66 8080 /big 7008"))
        # No IPv6 forward into the user network: never the IPv4 one instead.
        a = argparse.Namespace(tcp_forwards={8080: 1}, host_http=1)
        self.assertEqual(ktest_runner.host_tcp_job(a, "get6", 8080, "/big")[0], "none")

    def test_sends_to_a_forward(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(30)
            a = argparse.Namespace(forwards={7007: s.getsockname()[1]})
            self.assertIsNone(ktest_runner.send_to_forward(a, 7007, "hello"))
            self.assertEqual(s.recv(64), b"hello\n")
            self.assertEqual(ktest_runner.send_to_forward(a, 7008, "x"), "no forward to guest port 7008")
        m = ktest_runner.HOST_UDP_SEND.search("[ 1.0] KTEST HOST-UDP-SEND 7007 hello-from-host")
        self.assertEqual(m.groups(), ("7007", "hello-from-host"))
