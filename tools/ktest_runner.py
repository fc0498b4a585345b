#!/usr/bin/env python3
"""Boots a Tovra image under QEMU with a timeout and judges the run from the
serial output.

Two modes:
  --suites S    run in-kernel test suites ("ktest=S"); the run passes only if
                the kernel prints a summary with no failure, every started
                case reports a result, and QEMU exits through the exit device
                with the pass code.
                With "all" in the selection, every suite the image lists and
                every suite the sources define (--sources-list) must report
                each of its cases exactly once. The kernel gets
                "possible_cpus=N" unless --append sets it: 4, or one more
                than --smp, so that a possible CPU stays offline, and
                "testblk.nr_disks=2" (two RAM test disks) unless --append
                sets it. Every boot gets "noisapnp" unless it runs "all" or
                the isapnp suite, --append names "isapnp", or --isapnp.
  --expect RE   boot and wait until every regular expression has matched a
                line of output (repeatable) and start-up has reached its end
                (its last line, END_OF_STARTUP); --no-end for a boot that is
                meant to stop earlier (a refusal), which passes at the last
                match. --expect-fatal: the boot is meant to end in a fatal
                report (a provoked double fault, say) whose lines the
                expressions match; those lines are then the outcome, and a
                fatal line that no expression matches still fails the run.
                "@KERNEL_MIB@" in an expression stands for the MiB of RAM
                the image needs: 16 MiB plus its header's init_size,
                rounded up.

A test that prints NMI_REQUEST on the console gets a non-maskable
interrupt: the runner sends "nmi" to QEMU's monitor, a Unix socket of its
own. A line "KTEST MONITOR <command>" has the runner run that monitor
command (an injected machine check, say); a command that fails or that the
monitor refuses adds a "ktest-runner:" line saying so. A line "KTEST
MONITOR-WHEN-SUSPENDED <seconds> <command>" has the runner wait until QEMU
reports the guest suspended ("info status"; a sleeping guest prints
nothing), then those seconds more, then run the command (system_wakeup). Lines "KTEST PCI-DEV
..." followed by "KTEST PCI-CHECK <port>" have the runner compare the
kernel's listing of its PCI functions with the monitor's "info pci" and
write 0x5a (same) or 0xa5 (different, with "ktest-runner: info pci:" lines
saying how) to that I/O port, which the test polls for its verdict. A line
"KTEST SCREEN-CHECK <port> <offset> <row> <hex>" has the runner read the VGA
text memory from 0xb8000 + offset ("pmemsave") and compare the characters of
that row (80 columns, trailing blanks dropped) with the hex-encoded text,
writing the same verdicts to the port; "KTEST SCREEN-DUMP <name>" saves a
picture of the screen as <name>.png into --screens DIR (when given). A line
"KTEST FB-CHECK <port> <paddr> <rowbytes> <stride> <rows> <crc>" has the
runner read frame-buffer memory from physical <paddr> ("pmemsave": the
pixels as the device holds them, not as the guest reads them) and compare
the CRC-32 (zlib's) of the first <rowbytes> bytes of each of <rows> lines
<stride> bytes apart with <crc> (8 hex digits), writing the same verdicts
to the port; "KTEST FB-DUMP <port> <name> <paddr> <bytes>" keeps those
bytes as <name>.fb beside a picture <name>.png in --screens DIR (without
--screens it keeps nothing) and then writes the verdict. --serial2 FILE
gives the machine a second serial port (ttyS1) writing into FILE; a line
"KTEST BRAILLE-CHECK <port> <n> <hex>" has the runner decode the braille
console's packets in it (tools/brailledecode.py) and write the verdict:
the same only when every packet is well formed, n packets came since the
previous check ("any": any number) and the last one holds the 40 cells
<hex>. At the
first RCU stall report the runner reads every CPU's local APIC ("info
lapic": in service, pending, priorities, timer), its halt and interrupt
flags and its counts of local-timer, reschedule and call interrupts into
"ktest-runner: stall:" lines, which a failed run lists among its early
failure lines.

Either way a panic, oops or early fault report, a hang, or a missing
summary fails the run (the reports of a case that announced them
with "KTEST EXPECT <case> oopses=N" excepted, a panic never), and so does a warning,
bad-page report or archive unpacked short that no test case expected (in --expect mode: that no expression matches). The
verdict is the last line printed:
  ktest-runner: PASS ...
  ktest-runner: FAIL: <reason> ...
Exit status: 0 pass, 1 test failures, 2 panic or oops, 3 hang (timeout),
4 protocol error (no summary, unexpected exit), 5 QEMU could not start.

A hang is a guest that printed no line for --timeout seconds: the limit
counts from the last line, so a long run that keeps reporting cases is never
cut short by a busy host. Until the guest's first line (firmware, loading and
unpacking print nothing) the limit is at least BOOT_SILENCE seconds: a loaded
host can take longer than a short --timeout just to start the kernel.
--ceiling bounds the whole run all the same
(default: ten times --timeout, at least 20 minutes) against a guest that
loops printing.

--restarts N: the guest is meant to restart itself N times within one QEMU
process (QEMU then runs without -no-reboot, so that a reset keeps the
machine and its memory): every boot before the last must end in a panic or
in the kernel's own restart (RESTART) and show no other fatal line or
report, and only the last boot is judged as above. A boot begins with the
kernel's banner line (BOOT_BANNER); a further restart fails the run at once.
--memory-file: the guest's RAM is a file of the runner's, shared with QEMU;
with --restarts, a QEMU that ends after the kernel powered off
(POWER_DOWN) is started again on the same file, as a machine that
hibernated is switched on again, and that boot counts as a restart.

--expect-exit N: in --expect mode the run goes on after start-up until
QEMU ends by itself (a power-off or, under -no-reboot, a reset: status 0)
and passes only with exit status N. --no-exit-device leaves QEMU's exit
device out, so that the guest must end the machine some other way.

A boot of the normal image (--initrd in --expect mode) gets a fresh random
seed from this host after its archive (tools/seedinitrd.py), which the first
program credits to the kernel's entropy pool; --no-seed leaves it out.

--firmware-log: the firmware's debug port (0x402) writes into the serial
output too, so that expressions can match the firmware's lines (between
two boots, say).

--nic ne2k_pci|ne2k_isa gives the machine that NE2000 card (MAC
52:54:00:12:34:56; the ISA card at port 0x300, line 5) on QEMU's UDP socket
back end, whose other end is the host frame peer (tools/netpeer.py) on the
loopback address. The peer's report lines follow the guest's, and a peer
that saw a damaged frame from the guest (or gave no verdict) fails a run
that would pass. Given again, it adds a further card with a peer process of
its own (at most one ISA card): card i has MAC 52:54:00:12:34:56+i, its peer
MAC 02:00:00:00:00:01+i and address 10.0.2+i.2, and its peer's lines say
"netpeer<i>:"; every peer's verdict counts.

--user-net gives the machine QEMU's NE2000 PCI card on the user-mode
network instead (guest 10.0.2.15/24, gateway 10.0.2.2, which stands for the
host's loopback) and starts the host responders (tools/hostresponders.py):
a UDP echo server and a DNS-style responder on 127.0.0.1 ports of the
runner's choice, which the guest finds on its command line as
"hostecho=PORT hostdns=PORT" (the gateway's ports). --user-net-fwd GPORT
(repeatable) forwards a free UDP port of the host's loopback to the
guest's GPORT; a guest line "KTEST HOST-UDP-SEND GPORT TEXT" has the
runner send TEXT (and a newline) there. The responders also serve the TCP
tests' 10 MiB file over HTTP ("hosthttp=PORT"). --user-net-tcp-fwd GPORT
forwards a free TCP port of the host's loopback to the guest's GPORT; a
guest line "KTEST HOST-TCP KIND GPORT ARG REPLYPORT" has the runner, in a
thread of its own, GET the path ARG from the guest's HTTP server (KIND
get), read one connection to its end (read) or run the shell command ARG
("+" for spaces) through the guest's telnetd (telnet), print a line
"ktest-runner: host-tcp ..." with what came and how fast, and send the
result (tools/hosttcp.py) to the guest's UDP forward REPLYPORT. A
responder that saw a bad request (or gave no verdict) fails a run that
would pass.

--esp-peer (root) gives the machine the NE2000 PCI card on the host's ESP
peer (tools/esppeer.py), whose namespace answers behind its tunnel and
transport associations; a plain packet between protected addresses fails
the run.

--middlebox LOSS,REORDER,DUP,SEED[,tcp] (root) gives the machine the NE2000
PCI card on a middle box of ours (tools/netmiddlebox.py) that loses,
reorders and duplicates that fraction of the frames each way (with "tcp"
only TCP segments), from the seed, on the way to a tap device 10.0.3.1/24
and fd00:6d62::1/64 in a network namespace of the run's own, whose IPv6
datagrams to the guest's fd00:6d62::15 are cut to 1280 bytes; there the
host responders run on both families ("mbhttp=PORT mbecho=PORT"; the guest
is 10.0.3.15) and the "KTEST HOST-TCP" jobs run against 10.0.3.15 (a KIND
ending in 6: fd00:6d62::15) and answer to 10.0.3.15. The verdicts and
tallies of the box and the responders join the run's. --user-net gives
the guest IPv6 too: fec0::2 stands for the host's ::1, where the
responders also answer (no forward reaches the guest over IPv6).

--save-log FILE keeps the run's lines (and QEMU's exit status) for a later
--replay FILE, which judges them again under other options without booting:
the runner's own checks of a whole-suite run reuse that run's output.
"""
import argparse
import os
import re
import select
import shlex
import signal
import socket
import subprocess
import struct
import sys
import tempfile
import threading
import time
import zlib

import brailledecode
import hostresponders
import hosttcp
import esppeer
import netmiddlebox
import netpeer
import seedinitrd

EXIT_PASS, EXIT_FAIL, EXIT_PANIC, EXIT_HANG, EXIT_PROTOCOL, EXIT_QEMU = range(6)

POSSIBLE_CPUS = 4
MAX_CPUS = 32
TEST_DISKS = 2
# Least silence allowed before the guest's first line.
BOOT_SILENCE = 120.0
# Under instruction counting a busy wait costs the host many times the guest
# time it takes (each read of the time-stamp counter ends a translated
# block): the ISA plug-and-play scan's 0.3 s of waits took over 60 s of a
# loaded host. A silence is a hang only after this long.
ICOUNT_SILENCE = 300.0
# The last line start_kernel prints (init/main.cpp).
END_OF_STARTUP = re.compile(r"\] Start-up complete$")
# The first line of every boot.
BOOT_BANNER = re.compile(r"\] Tovra version ")
# A kernel line's guest time stamp, at the start of the line.
LINE_STAMP = re.compile(r"^\[\s*(\d+)\.(\d{6})\] ")
# Guest seconds by which a line may come after a line stamped later.
LATE_LINE_SECONDS = 60.0
# Reports that fail a run unless a test case declared them: an archive the
# root file system could not hold in full leaves the run without its files,
# and a CPU that went idle with a softirq nobody will run has lost work.
REPORT = re.compile(r"WARNING: CPU: \d+|BUG: Bad page state|BUG: Bad rss-counter state|"
                    r"Initramfs unpacking: .* dropped|NOHZ: local_softirq_pending")
# Suites that "all" skips: the runner's self-tests, the deliberate panics and
# the memory programs (their boots bring stress-ng and the swap disks), the
# machine checks, the NE2000 cards on the host frame peers, the PCI resources
# of a machine with bridges, the fix-up
# rows for the PCI boots' edu devices, the fix-ups' work on those boots,
# the PCI BIOS cases that need a bridge, the error-record store's device
# and the GPE that a device added to the
# "pc" machine raises (that device would be in the other suites' way), the
# legacy device options of the command line, the slab leak check (its real
# work draws the TCP secret and changes other state that later suites expect
# untouched), the hypervisor guests that need the simulator's boot option,
# the Fast Open key's first drawing (once per boot, and the tcp_fastopen
# suite needs it), and the user programs, which run on one CPU in
# ktest-uprog-smp1 and on four in ktest-smp4-256M (the one-CPU all run would
# only repeat the first).
NAMED_ONLY = ("ktest_selftest_", "fatal_", "ne2k", "uprog_nic", "uprog_fwd", "uprog_mem", "mce_hw", "uprog_mce",
               "pci_res_q35", "netdev_boot", "pci_fixup", "pci_quirks_boot", "erst_", "acpi_gpe_hw",
               "pci_bios", "acpi_cpu_hotplug", "sched_rt_bandwidth", "slab_leak",
               "trace_event_boot", "atkbd_keys", "hvsim_", "pm_test_levels", "hibernate_swap",
               "hibernate_reboot", "uprog_hibernate", "hibernate_highmem", "acpi_gpio_fw",
               "marvessa", "setovra_hooks", "setovra_fs", "setovra_net", "cpuidle")
# Whole names, where a prefix would take in other suites too.
NAMED_ONLY_EXACT = frozenset(("uprog", "uprog_loader", "uprog_tty", "uprog_mroute6",
                              "tcp_fastopen_first_key"))


def named_only(suite):
    return suite.startswith(NAMED_ONLY) or suite in NAMED_ONLY_EXACT


KTEST_SOURCE_CASE = re.compile(r"^\s*KTEST\(\s*(\w+)\s*,", re.M)

# The count of the runner's NMIs that the kernel found too early in a case
# for its hang report (kernel/ktest/hang_dump.cpp).
DECLINED_DUMPS = "ktest_hang_dump_declined"
# A test asks for an NMI (arch/x86/kernel/nmi_ktest.cpp).
NMI_REQUEST = re.compile(r"KTEST NMI-REQUEST$")
# A test asks for a monitor command (arch/x86/kernel/cpu/mcheck/mce_hw_ktest.cpp).
MONITOR_REQUEST = re.compile(r"KTEST MONITOR (\S.*)$")
# A test about to sleep asks for a command once the guest sleeps (kernel/power).
MONITOR_WHEN_SUSPENDED = re.compile(r"KTEST MONITOR-WHEN-SUSPENDED (\d+) (\S.*)$")
# How long a guest may take to reach its sleep: a hang guard only.
SUSPEND_GUARD_S = 120
# An RCU stall report: some CPU owes a quiescent state. The local APICs tell
# a CPU that cannot take interrupts (a vector left in service, a priority
# raised, the APIC off) from one that is never interrupted. The report's
# list of CPUs comes in pieces among the other CPUs' backtraces, so every
# CPU is read.
RCU_STALL = re.compile(r"detected stalls? on CPU")
# A CPU that never takes its tick again keeps one flavour reporting the same
# stall every stall period, and each report moves the silence limit on: the
# boot would run to its ceiling. This many reports of one flavour end it (a
# stall case makes two or three).
STALL_REPORTS_MAX = 6
STALL_FLAVOUR = re.compile(r"INFO: (\S+) (?:detected stalls?|self-detected stall) on CPU")


def counts_stall(counts, line):
    """Counts line if it is a stall report; whether its flavour has now
    reached STALL_REPORTS_MAX."""
    m = STALL_FLAVOUR.search(line)
    if not m:
        return False
    counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return counts[m.group(1)] == STALL_REPORTS_MAX


def repeated_stall(lines):
    """The stall report that reached STALL_REPORTS_MAX for its flavour, or None."""
    counts = {}
    return next((l for l in lines if counts_stall(counts, l)), None)

# A test lists its view of the PCI tree and asks the runner to compare it
# with the monitor's "info pci" (drivers/pci/probe_ktest.cpp); the verdict
# goes back through an I/O port the test names, which the test polls.
PCI_LISTING = re.compile(r"KTEST PCI-DEV (.*)$")
PCI_CHECK = re.compile(r"KTEST PCI-CHECK (0x[0-9a-f]+)$")
# A test has drawn on the VGA text screen: the runner reads QEMU's text
# memory and compares one row, answering through the test's port.
SCREEN_CHECK = re.compile(r"KTEST SCREEN-CHECK (0x[0-9a-f]+) (\d+) (\d+) ([0-9a-f]*)$")
SCREEN_DUMP = re.compile(r"KTEST SCREEN-DUMP ([A-Za-z0-9_-]+)$")
FB_CHECK = re.compile(r"KTEST FB-CHECK (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+) (\d+) (\d+) ([0-9a-f]{8})$")
BRAILLE_CHECK = re.compile(r"KTEST BRAILLE-CHECK (0x[0-9a-f]+) (\d+|any) ([0-9a-f]{80})$")
FB_DUMP = re.compile(r"KTEST FB-DUMP (0x[0-9a-f]+) ([A-Za-z0-9_-]+) (0x[0-9a-f]+) (\d+)$")
# Bounds what a guest line may have the monitor save: 64 MiB.
FB_MAX_BYTES = 64 << 20
PCI_MATCH, PCI_MISMATCH = 0x5a, 0xa5
# A test asks for a datagram from the host's loopback to a forwarded port.
HOST_UDP_SEND = re.compile(r"KTEST HOST-UDP-SEND (\d+) (\S+)$")
# KIND with a 6 (get6, ...) reaches the guest over IPv6.
HOST_TCP = re.compile(r"KTEST HOST-TCP ((?:get|read|telnet)6?|flood6) (\d+) (\S+) (\d+)$")
# A kernel message with its time stamp: on the shared console it may land in
# the middle of a program's line, whose rest follows on the next line.
KMSG_INSIDE = re.compile(r"\[ *\d+\.\d{6}\] ")

FATAL = re.compile(r"Kernel panic - not syncing|kernel BUG at|BUG: Int \d+|"
                   r"Oops:|general protection fault|BUG: unable to handle|"
                   r"double fault|: [0-9a-f]{4} \[#\d+\]")
PANIC = re.compile(r"Kernel panic - not syncing")
# Start-up code that refuses to go on prints its reason, then this, and
# stops: nothing more comes.
START_UP_HALT = re.compile(r"^System halted\.$")
# The kernel's last line before a restart it was asked for.
RESTART = re.compile(r"\] reboot: Restarting system")
# The kernel's last line before it powers the machine off, or lets the
# firmware do so (ACPI S4).
POWER_DOWN = re.compile(r"\] reboot: Power down|\] ACPI: Preparing to enter system sleep state S4")
# A case that oopses on purpose announces it; its report lines (not a panic)
# are then expected until its result.
EXPECT_OOPS = re.compile(r"KTEST EXPECT (\S+) oopses=\d+")
CASE_EDGE = re.compile(r"KTEST (CASE|RESULT) ")


def fatal_lines(lines):
    """The fatal lines of the output, less the reports a case announced."""
    excused, out = False, []
    for l in lines:
        if EXPECT_OOPS.search(l):
            excused = True
        elif CASE_EDGE.search(l):
            excused = False
        elif FATAL.search(l) and (PANIC.search(l) or not excused):
            out.append(l)
    return out


def build_cmd(a, append):
    cmd = [a.qemu, "-kernel", a.image, "-append", append, "-m", getattr(a, "memory_arg", None) or str(a.memory),
           "-smp", str(a.smp), "-display", "none", "-serial", "stdio",
           "-monitor", f"unix:{a.monitor},server,nowait"]
    if not a.restarts:
        # A reset ends QEMU: a run restarts only when it means to.
        cmd.append("-no-reboot")
    if not a.no_exit_device:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if a.memory_file:
        cmd += ["-object", f"memory-backend-file,id=ram0,size={a.memory}M,"
                f"mem-path={a.memory_path},share=on", "-machine", "memory-backend=ram0"]
    if a.firmware_log:
        at = cmd.index("-serial")
        cmd[at:at + 2] = ["-chardev", "stdio,id=out,mux=on,signal=off", "-serial", "chardev:out",
                          "-device", "isa-debugcon,iobase=0x402,chardev=out"]
    if a.initrd:
        cmd += ["-initrd", a.initrd]
    if a.serial2:
        # Each run starts with an empty file: packets are counted from it.
        with open(a.serial2, "wb"):
            pass
        cmd += ["-serial", f"file:{os.path.abspath(a.serial2)}"]
    if a.icount or a.icount_shift is not None or a.icount_idle_real:
        sleep = "on" if a.icount_idle_real else "off"
        cmd += ["-icount", f"shift={a.icount_shift or 0},sleep={sleep}"]
    return cmd + early_log_args(a) + a.qemu_arg


def send_nmi(monitor):
    """Injects an NMI through QEMU's human monitor; a one-line reason when
    that fails."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(5)
            mon.connect(monitor)
            mon.sendall(b"nmi\n")
            # A prompt greets the connection and follows the command's run.
            seen = b""
            while seen.count(b"(qemu)") < 2:
                chunk = mon.recv(4096)
                if not chunk:
                    break
                seen += chunk
    except OSError as e:
        return f"cannot send an NMI: {e}"
    return None


def monitor_command(monitor, command):
    """Runs one command in QEMU's human monitor; its output, or None."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(5)
            mon.connect(monitor)
            mon.sendall(command.encode() + b"\n")
            seen = b""
            while seen.count(b"(qemu)") < 2:
                chunk = mon.recv(65536)
                if not chunk:
                    break
                seen += chunk
    except OSError:
        return None
    text = seen.decode("utf-8", "replace")
    return text.split("\n", 1)[1].rsplit("(qemu)", 1)[0] if "\n" in text else text


def run_monitor_request(monitor, command):
    """Runs a command a test asked for; a one-line reason when it failed."""
    out = monitor_command(monitor, command)
    if out is None:
        return f"cannot run monitor command {command!r}"
    # The monitor answers a refused command with a complaint, after the
    # line that echoes the command (whose own words must not count:
    # "pcie_aer_inject_error").
    answer = out.split("\n", 1)[1] if "\n" in out else ""
    if re.search(r"unknown command|invalid|error|disabled", answer, re.I):
        return f"monitor command {command!r} refused: {answer.strip()}"
    return None


def release_held_frames(monitor, lines):
    """After a wake-up from S3: a frame that reached a network back end
    while the guest slept waits in QEMU's queue for a run-state change, which
    the wake-up does not make, and no frame of that back end reaches the
    card again. A pause and a continue, once the guest runs, are that
    change (the guest's clocks stand still meanwhile)."""
    end = time.monotonic() + SUSPEND_GUARD_S
    while time.monotonic() < end:
        if "running" in (monitor_command(monitor, "info status") or ""):
            for command in ("stop", "cont"):
                failed = run_monitor_request(monitor, command)
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            return
        time.sleep(0.01)
    lines.append("ktest-runner: the guest did not run again after its wake-up")


def monitor_when_suspended(monitor, delay, command, lines, net=False):
    """In a thread: once the guest is suspended and delay seconds later,
    runs the command; a "ktest-runner:" line in lines if it could not. With
    net (the machine has a network back end), a wake-up also lets go of the
    frames QEMU held while the guest slept."""
    def work():
        end = time.monotonic() + SUSPEND_GUARD_S
        while time.monotonic() < end:
            status = monitor_command(monitor, "info status") or ""
            if "suspended" in status:
                time.sleep(delay)
                failed = run_monitor_request(monitor, command)
                if failed:
                    lines.append(f"ktest-runner: {failed}")
                elif net and command.split() == ["system_wakeup"]:
                    release_held_frames(monitor, lines)
                return
            time.sleep(0.1)
        lines.append(f"ktest-runner: the guest did not suspend for {command!r}")
    threading.Thread(target=work, daemon=True).start()


INFO_PCI_FUNCTION = re.compile(r"^\s*Bus\s+(\d+), device\s+(\d+), function (\d+):")
INFO_PCI_ID = re.compile(r": PCI device ([0-9a-f]{4}):([0-9a-f]{4})$")
INFO_PCI_SUBSYS = re.compile(r"^\s*PCI subsystem ([0-9a-f]{4}):([0-9a-f]{4})$")
INFO_PCI_PIN = re.compile(r"^\s*IRQ \d+, pin ([A-D])$")
INFO_PCI_SECONDARY = re.compile(r"^\s*secondary bus (\d+)\.$")
INFO_PCI_SUBORDINATE = re.compile(r"^\s*subordinate bus (\d+)\.$")
INFO_PCI_BAR = re.compile(r"^\s*BAR(\d): (?:(I/O)|(32|64) bit (prefetchable )?memory) "
                          r"at (0x[0-9a-f]+) \[(0x[0-9a-f]+)\]\.$")


def parse_info_pci(text):
    """The monitor's "info pci" as {"bb:dd.f": set of tokens}, in the form
    the kernel's listing uses: "vvvv:dddd", "sub=vvvv:dddd", "pin=A",
    "bus=SS-UU" (bridges, hexadecimal) and "barN=KIND:START-END" for the
    base address registers that are mapped (the ROM, BAR6, is left out)."""
    funcs, cur, sec = {}, None, None
    for line in text.splitlines():
        m = INFO_PCI_FUNCTION.match(line)
        if m:
            cur = set()
            funcs["%02x:%02x.%d" % tuple(int(g) for g in m.groups())] = cur
            sec = None
            continue
        if cur is None:
            continue
        m = INFO_PCI_ID.search(line)
        if m and "PCI device" in line and not line.strip().startswith("PCI subsystem"):
            cur.add(f"{m.group(1)}:{m.group(2)}")
            continue
        m = INFO_PCI_SUBSYS.match(line)
        if m:
            cur.add(f"sub={m.group(1)}:{m.group(2)}")
            continue
        m = INFO_PCI_PIN.match(line)
        if m:
            cur.add(f"pin={m.group(1)}")
            continue
        m = INFO_PCI_SECONDARY.match(line)
        if m:
            sec = int(m.group(1))
            continue
        m = INFO_PCI_SUBORDINATE.match(line)
        if m and sec is not None:
            cur.add("bus=%02x-%02x" % (sec, int(m.group(1))))
            continue
        m = INFO_PCI_BAR.match(line)
        if m:
            index, io, width, pref, start, end = m.groups()
            if index == "6" or int(start, 16) == (1 << 64) - 1:
                continue
            kind = "io" if io else f"mem{width}" + ("p" if pref else "")
            cur.add(f"bar{index}={kind}:{int(start, 16):#x}-{int(end, 16):#x}")
    return funcs


def parse_pci_listing(lines):
    """The kernel's "KTEST PCI-DEV bb:dd.f token..." lines in the same form."""
    funcs = {}
    for l in lines:
        words = l.split()
        if words:
            funcs[words[0]] = set(words[1:])
    return funcs


def unspliced_line(held, line):
    """A console line with a kernel message printed into the middle of a
    program's line taken out: (the line, or None while the program's line
    waits for its rest; the start held until then). held is the start given
    back before. The kernel's own lines start with their time stamp."""
    m = KMSG_INSIDE.search(line)
    if m and m.start() == 0:
        return line, held
    if m:
        return None, held + line[:m.start()]
    return held + line, ""


def rejoined_lines(lines):
    """The programs' lines that a kernel message was printed into, put back
    together (unspliced_line over a whole run)."""
    out, held = [], ""
    for line in lines:
        whole, held = unspliced_line(held, line)
        if whole is not None and whole != line:
            out.append(whole)
    return out


def program_request(pattern, line, whole):
    """A program's request on the console: in the line, or in the program's
    line put back together when a kernel message was printed into it (the
    whole line from unspliced_line, when it differs from this one)."""
    return pattern.search(line) or (whole is not None and whole != line and pattern.search(whole))


def compare_pci(listing, monitor):
    """What differs between the kernel's listing and the monitor's, one line each."""
    out = []
    for f in sorted(set(listing) | set(monitor)):
        if f not in monitor:
            out.append(f"{f} listed by the kernel, not by the monitor")
        elif f not in listing:
            out.append(f"{f} missing from the kernel's listing")
        elif listing[f] != monitor[f]:
            out.append(f"{f}: kernel {' '.join(sorted(listing[f] - monitor[f]))} | "
                       f"monitor {' '.join(sorted(monitor[f] - listing[f]))}")
    return out


def run_pci_check(monitor, listing, port):
    """Compares a listing with "info pci" and writes the verdict to the
    guest's port; the lines to add to the log."""
    text = monitor_command(monitor, "info pci")
    if text is None:
        diffs = ["cannot run monitor command 'info pci'"]
    else:
        diffs = compare_pci(parse_pci_listing(listing), parse_info_pci(text))
    verdict = PCI_MISMATCH if diffs else PCI_MATCH
    if monitor_command(monitor, f"o /b {port} {verdict:#x}") is None:
        diffs.append(f"cannot write the verdict to port {port}")
    return [f"ktest-runner: info pci: {d}" for d in diffs]


def run_screen_check(monitor, port, offset, row, want_hex):
    """Compares a row of the VGA text memory with the expected text and
    writes the verdict to the guest's port; the lines to add to the log."""
    want = bytes.fromhex(want_hex).decode("latin-1")
    problems = []
    with tempfile.TemporaryDirectory(prefix="ktest-screen-") as d:
        path = os.path.join(d, "text")
        got = None
        if monitor_command(monitor, f'pmemsave {0xb8000 + offset:#x} 4000 "{path}"') is None:
            problems.append("cannot run monitor command pmemsave")
        else:
            try:
                with open(path, "rb") as f:
                    cells = f.read()
                line = cells[row * 160:(row + 1) * 160:2]
                got = line.decode("latin-1").rstrip(" ")
            except OSError as e:
                problems.append(f"cannot read the screen: {e}")
        if got is not None and got != want:
            problems.append(f"row {row}: {got!r}, expected {want!r}")
    verdict = PCI_MISMATCH if problems else PCI_MATCH
    if monitor_command(monitor, f"o /b {port} {verdict:#x}") is None:
        problems.append(f"cannot write the verdict to port {port}")
    return [f"ktest-runner: screen: {p}" for p in problems]


def run_screen_dump(a, name):
    """Keeps a picture of the screen for a reader; a failure line or None."""
    if not a.screens:
        return None
    os.makedirs(a.screens, exist_ok=True)
    path = os.path.abspath(os.path.join(a.screens, name + ".png"))
    # The file name is the command's first argument, the format an option.
    out = monitor_command(a.monitor, f"screendump {path} -f png")
    if out is None or not os.path.exists(path):
        return f"cannot save a screen picture to {path}"
    return None


def run_fb_check(monitor, port, paddr, rowbytes, stride, rows, want):
    """Compares the CRC-32 of a rectangle of frame-buffer memory with the
    guest's and writes the verdict to its port; the lines to add to the log."""
    problems = []
    size = stride * (rows - 1) + rowbytes if rows else 0
    if not 0 < size <= FB_MAX_BYTES or rowbytes > stride:
        problems.append(f"bad rectangle: {rowbytes} bytes in {rows} lines of {stride}")
    else:
        with tempfile.TemporaryDirectory(prefix="ktest-fb-") as d:
            path = os.path.join(d, "fb")
            if monitor_command(monitor, f'pmemsave {paddr:#x} {size} "{path}"') is None:
                problems.append("cannot run monitor command pmemsave")
            else:
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                    crc = 0
                    for r in range(rows):
                        crc = zlib.crc32(data[r * stride:r * stride + rowbytes], crc)
                    if len(data) != size:
                        problems.append(f"read {len(data)} of {size} bytes")
                    elif crc != want:
                        problems.append(f"crc {crc:08x} at {paddr:#x}, expected {want:08x}")
                except OSError as e:
                    problems.append(f"cannot read the frame buffer: {e}")
    verdict = PCI_MISMATCH if problems else PCI_MATCH
    if monitor_command(monitor, f"o /b {port} {verdict:#x}") is None:
        problems.append(f"cannot write the verdict to port {port}")
    return [f"ktest-runner: fb: {p}" for p in problems]


def run_braille_check(a, state, port, count, want_hex):
    """Compares the braille packets that came since the last check with the
    guest's count and last cells; the lines to add to the log."""
    problems = []
    try:
        with open(a.serial2, "rb") as f:
            packets = brailledecode.decode(f.read())
    except (OSError, TypeError) as e:
        packets, problems = [], [f"cannot read the second serial port: {e}"]
    except brailledecode.Malformed as e:
        packets, problems = [], [f"malformed packet: {e}"]
    new = packets[state.get("braille_seen", 0):]
    state["braille_seen"] = len(packets)
    want = list(bytes.fromhex(want_hex))
    if not problems and count >= 0 and len(new) != count:
        problems.append(f"{len(new)} packets since the last check, expected {count}")
    if not problems and count < 0 and not packets:
        problems.append("no packet at all")
    if not problems and count and (new or packets)[-1] != want:
        problems.append(f"last packet {bytes(new[-1])!r}, expected {bytes(want)!r}")
    verdict = PCI_MISMATCH if problems else PCI_MATCH
    if monitor_command(a.monitor, f"o /b {port} {verdict:#x}") is None:
        problems.append(f"cannot write the verdict to port {port}")
    return [f"ktest-runner: braille: {p}" for p in problems]


def run_fb_dump(a, port, name, paddr, size):
    """Keeps frame-buffer bytes and a picture for a reader, then writes the
    verdict to the guest's port; a failure line or None."""
    failed = None
    if not a.screens:
        pass
    elif not 0 < size <= FB_MAX_BYTES:
        failed = f"frame-buffer dump {name}: bad size {size}"
    else:
        os.makedirs(a.screens, exist_ok=True)
        path = os.path.abspath(os.path.join(a.screens, name + ".fb"))
        out = monitor_command(a.monitor, f'pmemsave {paddr:#x} {size} "{path}"')
        if out is None or not os.path.exists(path):
            failed = f"cannot save frame-buffer bytes to {path}"
        else:
            failed = run_screen_dump(a, name)
    verdict = PCI_MISMATCH if failed else PCI_MATCH
    if monitor_command(a.monitor, f"o /b {port} {verdict:#x}") is None:
        failed = failed or f"cannot write the verdict to port {port}"
    return failed


def kernel_elf(image):
    """The kernel ELF beside the image (vmNAME beside NAME.img), or ""."""
    d, base = os.path.split(image)
    return os.path.join(d, "vm" + base[:-4]) if base.endswith(".img") else ""


SYMBOL_ADDRESSES = {}


def kernel_word(a, symbol, offset=0):
    """The 32-bit word at a kernel data symbol (plus offset), read through
    the monitor; None without the ELF's symbol or an answer."""
    elf = kernel_elf(a.image)
    if (elf, symbol) not in SYMBOL_ADDRESSES:
        addr = None
        if elf and os.path.exists(elf):
            try:
                out = subprocess.run(["nm", elf], capture_output=True, text=True,
                                     timeout=30).stdout
            except (OSError, subprocess.TimeoutExpired):
                out = ""
            addr = next((int(f[0], 16) for f in (l.split() for l in out.splitlines())
                         if len(f) == 3 and f[2] == symbol), None)
        SYMBOL_ADDRESSES[(elf, symbol)] = addr
    addr = SYMBOL_ADDRESSES[(elf, symbol)]
    if addr is None:
        return None
    text = monitor_command(a.monitor, f"x /1xw {(addr + offset) & 0xffffffff:#x}") or ""
    word = re.findall(r"0x([0-9a-f]{8})", text.split(":", 1)[-1])
    return int(word[0], 16) if word else None


# Offsets in the per-CPU interrupt statistics (irq_cpustat_t).
IRQ_STAT_FIELDS = (("local timer", 8), ("reschedule", 36), ("call", 40))


def cpu_irq_counts(a, cpus, what):
    """Each CPU's local-timer, reschedule and call interrupt counts: a CPU
    stalled with a count of 0 never took its first tick."""
    out = []
    for cpu in cpus:
        base = kernel_word(a, "__per_cpu_offset", 4 * cpu)
        if base is None:
            return out
        counts = []
        for name, off in IRQ_STAT_FIELDS:
            v = kernel_word(a, "irq_stat", (base + off) & 0xffffffff)
            counts.append(f"{name} {v if v is not None else '?'}")
        out.append(f"ktest-runner: {what}: CPU {cpu}: interrupts taken: " + ", ".join(counts))
    return out


# The emulator's log of every interrupt and exception it delivers, kept
# for start-up only (until the switch to the TSC clock source, or this
# size): a CPU left with its local timer's vector in service and no tick
# since shows there what its last timer interrupt met. Mistaken device
# accesses ("guest errors") stay logged for the whole run.
EARLY_LOG_END = re.compile(r"Switched to clocksource")
EARLY_LOG_LIMIT = 64 << 20
DELIVERY = re.compile(r"^\s*\d+: v=([0-9a-f]{2}) e=[0-9a-f]+ i=(\d) cpl=\d IP=(\S+) pc=\S+ SP=(\S+)")
# The register dump that follows each delivery line.
REGISTER_DUMP = re.compile(r"^(\s|[A-Z]{2,3}\s?=|[A-Z]{2}[0-9]?=|GDT=|IDT=|CR0=|DR[0-7]=|CCS=|EFER=|"
                           r"FCW=|FPR[0-7]|XMM\d|SMM|Servicing hardware INT|check_exception)")


def early_log_args(a):
    """The emulator options that keep the start-up interrupt log, unless
    the caller logs something of its own."""
    if not getattr(a, "early_log", None) or "-d" in a.qemu_arg or "-D" in a.qemu_arg:
        return []
    return ["-d", "int,guest_errors", "-D", a.early_log]


def end_early_log(a):
    monitor_command(a.monitor, "log guest_errors")


def early_log_report(path, what, last=24):
    """Report lines from the start-up interrupt log: each exception taken
    at the very place and stack of a hardware interrupt delivered just
    before (an exception while delivering it: the interrupt is lost, its
    vector stays in service), the last deliveries, and every other line
    that is no register dump."""
    try:
        with open(path, "r", errors="replace") as f:
            text = f.read()
    except OSError:
        return []
    out, recent, tail, other = [], [], [], []
    for line in text.splitlines():
        d = DELIVERY.match(line)
        if d:
            vec, soft, ip, sp = int(d.group(1), 16), d.group(2) == "1", d.group(3), d.group(4)
            if vec < 0x20 and not soft:
                for hv, hip, hsp in recent:
                    if hip == ip and hsp == sp:
                        out.append(f"ktest-runner: {what}: exception at the place and stack of "
                                   f"interrupt {hv:#04x} just delivered: {line.strip()}")
                        break
            elif not soft:
                recent = (recent + [(vec, ip, sp)])[-16:]
            tail = (tail + [line.strip()])[-last:]
        elif line.strip() and not REGISTER_DUMP.match(line):
            other.append(line.strip())
    out += [f"ktest-runner: {what}: emulator log: {l}" for l in other[:40]]
    out += [f"ktest-runner: {what}: last deliveries: {l}" for l in tail]
    return out


def symbolizer(image):
    """Address -> "name+0xoff" from the symbols of the kernel ELF beside the
    image (vmNAME beside NAME.img), or a plain address without it."""
    elf = kernel_elf(image)
    syms = []
    if elf and os.path.exists(elf):
        try:
            out = subprocess.run(["nm", "-n", "-C", elf], capture_output=True, text=True,
                                 timeout=30).stdout
        except (OSError, subprocess.TimeoutExpired):
            out = ""
        for l in out.splitlines():
            f = l.split(" ", 2)
            if len(f) == 3 and f[1] in "tTwW":
                syms.append((int(f[0], 16), f[2]))
    syms.sort()

    def name(addr):
        lo, hi = 0, len(syms)
        while lo < hi:
            mid = (lo + hi) // 2
            if syms[mid][0] <= addr:
                lo = mid + 1
            else:
                hi = mid
        if lo == 0 or addr - syms[lo - 1][0] > 0x100000:
            return f"{addr:#x}"
        return f"{syms[lo - 1][1]}+{addr - syms[lo - 1][0]:#x}"
    return name


KERNEL_BASE = 0xC0000000


def callers(a, name, ebp, depth=8):
    """The return addresses of the frame-pointer chain from ebp (kernel
    stacks only), each by symbol."""
    out = []
    for _ in range(depth):
        if ebp < KERNEL_BASE or ebp & 3:
            break
        text = monitor_command(a.monitor, f"x /2xw {ebp:#x}") or ""
        words = re.findall(r"0x([0-9a-f]{8})", text.split(":", 1)[-1])
        if len(words) < 2:
            break
        up, ret = int(words[0], 16), int(words[1], 16)
        if ret < KERNEL_BASE:
            break
        out.append(name(ret))
        if up <= ebp:
            break
        ebp = up
    return out


def irq_counts(text):
    """{(controller, line): count} from the monitor's "info irq"."""
    counts, chip = {}, None
    for line in (text or "").splitlines():
        head = re.match(r"IRQ statistics for (\S+):", line.strip())
        if head:
            chip = head.group(1)
            continue
        m = re.match(r"\s*(\d+):\s*(\d+)\s*$", line)
        if chip and m:
            counts[(chip, int(m.group(1)))] = int(m.group(2))
    return counts


# Interrupts a second on one line past which a hang is reported as a storm:
# a tick at 1000 Hz and busy devices stay well below it.
STORM_RATE = 20000


def interrupt_storms(before, after, seconds):
    """Report lines for the interrupt lines raised faster than STORM_RATE
    between two "info irq" readings: a CPU taking one interrupt after
    another shows only where they land, so the line is named too."""
    out = []
    for key in sorted(after):
        rate = (after[key] - before.get(key, 0)) / seconds
        if rate >= STORM_RATE:
            out.append(f"ktest-runner: hang: interrupt storm: {key[0]} line {key[1]} "
                       f"{int(rate)} a second")
    return out


def storms_now(a):
    first = irq_counts(monitor_command(a.monitor, "info irq"))
    if not first:
        return []
    time.sleep(1.0)
    return interrupt_storms(first, irq_counts(monitor_command(a.monitor, "info irq")), 1.0)


def lapic_summary(text):
    """The lines of the monitor's "info lapic" that say whether the CPU can
    take an interrupt, on one line."""
    keep = [re.sub(r"\s+", " ", l.strip()) for l in (text or "").splitlines()
            if re.match(r"\s*(LVTT|Timer|SPIV|ISR|IRR|APR)\b", l)]
    return "; ".join(keep) or "no answer from the monitor"


def stalled_cpus_lapics(a, cpus, what="stall"):
    """A report line for each CPU's local APIC."""
    return [f"ktest-runner: {what}: CPU {cpu}: local APIC: "
            f"{lapic_summary(monitor_command(a.monitor, f'info lapic {cpu}'))}" for cpu in cpus]


def cpu_flags_summary(a, what):
    """Each CPU's halt state, interrupt flag and interrupt shadow (II) as
    the monitor sees them: a CPU that keeps an interrupt pending in its
    APIC's IRR with interrupts on is one the emulator never offers it to."""
    text = monitor_command(a.monitor, "info registers -a") or ""
    out = []
    for part in re.split(r"(?=CPU#\d+\r?\n)", text):
        cpu = re.match(r"CPU#(\d+)", part)
        efl = re.search(r"EFL=([0-9a-f]+)", part)
        if cpu and efl:
            flags = " ".join(f"{k}={v}" for k, v in re.findall(r"\b(II|HLT|SMM)=(\d)", part))
            on = "on" if int(efl.group(1), 16) & 0x200 else "off"
            out.append(f"ktest-runner: {what}: CPU {cpu.group(1)}: interrupts {on}, {flags}")
    return out


def where_cpus_are(a):
    """On a hang: each CPU's instruction pointer and, for a CPU that is not
    idle (running, or halted with interrupts off), the callers on its stack,
    by symbol, for the report."""
    text = monitor_command(a.monitor, "info registers -a")
    if not text:
        return []
    name = symbolizer(a.image)
    out = []
    for part in re.split(r"(?=CPU#\d+\r?\n)", text):
        cpu = re.match(r"CPU#(\d+)", part)
        eip = re.search(r"EIP=([0-9a-f]+)", part)
        if cpu and eip:
            halted = bool(re.search(r"HLT=1", part))
            # Halted with interrupts off, only an NMI wakes it: it is stuck
            # where it halted, not idle, so its callers matter.
            efl = re.search(r"EFL=([0-9a-f]+)", part)
            stuck = halted and efl and not int(efl.group(1), 16) & 0x200
            where = name(int(eip.group(1), 16))
            regs = dict(re.findall(r"\b(E[A-D]X)=([0-9a-f]+)", part))
            if where.startswith("arch_spin_lock_wait+") and "ECX" in regs:
                # The lock, the ticket waited for and the one now served.
                where += (f" [lock {int(regs['ECX'], 16):#x} ticket {int(regs.get('EDX', '0'), 16) & 0xff}"
                          f" serving {int(regs.get('EAX', '0'), 16) & 0xff}]")
            ebp = re.search(r"EBP=([0-9a-f]+)", part)
            if (not halted or stuck) and ebp and int(eip.group(1), 16) >= KERNEL_BASE:
                where = " < ".join([where] + callers(a, name, int(ebp.group(1), 16)))
            out.append(f"ktest-runner: hang: CPU {cpu.group(1)} at {where}"
                       f"{' (halted)' if halted else ''}")
    return out + where_cpus_go(a, name)


def where_cpus_go(a, name, samples=8, gap=0.25):
    """Each CPU's instruction pointers and fault addresses (CR2) over a few
    samples, but for CPUs idle in a halt: a loop shows its extent, a fault
    that repeats its address."""
    seen = {}
    for _ in range(samples):
        time.sleep(gap)
        text = monitor_command(a.monitor, "info registers -a") or ""
        for part in re.split(r"(?=CPU#\d+\r?\n)", text):
            cpu = re.match(r"CPU#(\d+)", part)
            eip = re.search(r"EIP=([0-9a-f]+)", part)
            cr2 = re.search(r"CR2=([0-9a-f]+)", part)
            efl = re.search(r"EFL=([0-9a-f]+)", part)
            idle = re.search(r"HLT=1", part) and efl and int(efl.group(1), 16) & 0x200
            if cpu and eip and not idle:
                s = seen.setdefault(int(cpu.group(1)), ([], []))
                for lst, v in ((s[0], name(int(eip.group(1), 16))), (s[1], cr2 and cr2.group(1))):
                    if v and v not in lst:
                        lst.append(v)
    return [f"ktest-runner: hang: CPU {cpu} over {samples} samples: at {', '.join(ips[:8])}; "
            f"CR2 {', '.join(cr2s[:4])}" for cpu, (ips, cr2s) in sorted(seen.items())]


def done_booting(a, pending, ended):
    """A boot test without suites is judged once start-up ended with every
    expected line seen."""
    return bool(a.expect and not pending and not a.suites and (ended or a.no_end)
                and a.expect_exit is None)


def split_boots(lines):
    """The lines of each boot: the first boot takes what precedes the second
    banner."""
    starts = [i for i, l in enumerate(lines) if BOOT_BANNER.search(l)]
    if len(starts) < 2:
        return [lines]
    bounds = [0] + starts[1:] + [len(lines)]
    return [lines[bounds[i]:bounds[i + 1]] for i in range(len(bounds) - 1)]


def late_line(lines, limit=LATE_LINE_SECONDS):
    """The first kernel line that reached the console more than `limit`
    seconds of guest time behind the newest time stamp already seen, as
    (line, newest), or None. Guest time, not the host's: a loaded host
    stops the guest's clock with its processors, and an instruction-counted
    clock skips idle time. Each boot's clock starts again; a line seen
    before word for word is a replay of the log; a line followed by lines
    as old is a clock that started again (a sleep that reset the
    processors' counters), and the newest stamp follows it."""
    for boot in split_boots(lines):
        stamped = []
        for l in boot:
            m = LINE_STAMP.match(l)
            if m:
                stamped.append((l, int(m.group(1)) + int(m.group(2)) / 1e6))
        newest, seen = None, set()
        for k, (l, t) in enumerate(stamped):
            if l in seen:
                continue
            seen.add(l)
            if newest is not None and t < newest - limit:
                after = next((u for v, u in stamped[k + 1:] if v not in seen), None)
                if after is None or after >= newest - limit:
                    return l, newest
                newest = t
                continue
            newest = t if newest is None else max(newest, t)
    return None


def judge_restarts(a, lines):
    """With --restarts: (None, the last boot's lines) when the boots before
    it each ended in a panic and nothing else went wrong, else (the verdict,
    lines)."""
    boots = split_boots(lines)
    if len(boots) != a.restarts + 1:
        return (EXIT_PROTOCOL, f"{len(boots) - 1} restarts, expected {a.restarts}"), lines
    for n, boot in enumerate(boots[:-1], 1):
        fatal = fatal_lines(boot)
        ended = RESTART if not a.memory_file else re.compile(f"{RESTART.pattern}|{POWER_DOWN.pattern}")
        if not any(PANIC.search(l) for l in fatal) and not any(ended.search(l) for l in boot):
            return (EXIT_PROTOCOL, f"boot {n} restarted without a panic or a restart"), lines
        other = [l for l in fatal if not PANIC.search(l)]
        other += [l for l in boot if REPORT.search(l)]
        if other:
            return (EXIT_PANIC, f"boot {n} before its restart: {other[0].strip()}"), lines
    return None, boots[-1]


def fails_on(a, line):
    """Whether line is one of the reports that --fail-on makes fatal to this
    run (a hang report, a broken invariant's message)."""
    if not getattr(a, "fail_on", None):
        return False
    if not hasattr(a, "fail_on_re"):
        a.fail_on_re = [re.compile(r) for r in a.fail_on]
    return any(p.search(line) for p in a.fail_on_re)


def is_fatal(a, patterns, line):
    if not FATAL.search(line):
        return False
    return not (a.expect_fatal and any(p.search(line) for p in patterns))


STATUS_LINE = re.compile(r"^ktest-runner: QEMU status (-?\d+|None)$")


def run(a):
    """Boots the image as the options `a` (from parser()) say, or judges a
    saved run again (--replay)."""
    if a.replay:
        return replay(a)
    peers = start_netpeers(a)
    responders = start_user_net(a) if a.user_net else None
    box = start_middlebox(a) if a.middlebox else []
    esp = start_esp_peer(a) if a.esp_peer else None
    try:
        with tempfile.TemporaryDirectory(prefix="ktest-monitor-") as mondir:
            a.monitor = os.path.join(mondir, "monitor")
            a.memory_path = os.path.join(mondir, "ram")
            a.early_log = os.path.join(mondir, "interrupts.log")
            if a.initrd and not a.suites and not a.no_seed:
                # The first program credits it to the entropy pool.
                seeded = os.path.join(mondir, "initrd")
                seedinitrd.write_seeded(seeded, [a.initrd])
                a.initrd = seeded
            code, reason, lines, status = run_with_monitor(a)
    finally:
        peer_lines = [stop_netpeer(p) for p in peers]
        responder_lines = stop_netpeer(responders) if responders else []
        # The responders in the namespace first, then the box, which deletes it.
        box_lines = [l for p in box for l in stop_netpeer(p)]
        esp_lines = stop_netpeer(esp) if esp else []
    if esp:
        lines += esp_lines
        code, reason = helper_verdict(code, reason, esp_lines, "esppeer", "the ESP peer")
    if box:
        lines += box_lines
        code, reason = helper_verdict(code, reason, box_lines, "netmiddlebox", "the middle box")
        code, reason = helper_verdict(code, reason, box_lines, "hostresponders",
                                      "the responders behind the middle box")
    for i, out in enumerate(peer_lines):
        # The second card's peer speaks as netpeer1, and so on.
        name = f"netpeer{i}" if i else "netpeer"
        out = [l.replace("netpeer:", f"{name}:", 1) for l in out]
        lines += out
        code, reason = helper_verdict(code, reason, out, name,
                                      f"the frame peer of card {i}" if i else "the frame peer")
    lines += responder_lines
    if responders:
        code, reason = helper_verdict(code, reason, responder_lines, "hostresponders",
                                      "the host responders")
    if a.save_log:
        with open(a.save_log + ".tmp", "w") as f:
            f.write("\n".join(lines + [f"ktest-runner: QEMU status {status}"]) + "\n")
        os.replace(a.save_log + ".tmp", a.save_log)
    return code, reason, lines


def helper_verdict(code, reason, helper_lines, name, what):
    """A passing run fails when a host helper (name: its lines' prefix)
    reports a bad verdict or none."""
    bad = [l for l in helper_lines if l.startswith(f"{name}: verdict bad")]
    if code == EXIT_PASS and (bad or f"{name}: verdict ok" not in helper_lines):
        return EXIT_FAIL, bad[0] if bad else f"{what} gave no verdict"
    return code, reason


# QEMU's NE2000 cards on the frame peer (tools/netpeer.py): the ISA card at
# the usual port, on line 5 (QEMU's default, 9, is the ACPI SCI's).
NIC_DEVICES = {"ne2k_pci": "ne2k_pci", "ne2k_isa": "ne2k_isa,iobase=0x300,irq=5"}


def nic_addresses(i):
    """Card i's MAC, its peer's MAC and its peer's IPv4 address: the first
    card keeps the peer's defaults, each further one is the next MAC on
    both ends and the next /24 (10.0.2.2, 10.0.3.2, ...)."""
    guest = netpeer.GUEST_MAC[:5] + bytes([netpeer.GUEST_MAC[5] + i])
    peer = netpeer.PEER_MAC[:5] + bytes([netpeer.PEER_MAC[5] + i])
    ip = bytes([netpeer.PEER_IP[0], netpeer.PEER_IP[1], netpeer.PEER_IP[2] + i, netpeer.PEER_IP[3]])
    return guest, peer, ip


def start_netpeers(a):
    """Starts one frame peer per card (--nic, in order) and gives QEMU the
    cards, each on its peer's UDP port."""
    peers = []
    for i, nic in enumerate(a.nic or []):
        guest, mac, ip = nic_addresses(i)
        opts = []
        if i:
            opts = ["--guest-mac", guest.hex(), "--mac", mac.hex(), "--ip", ".".join(map(str, ip))]
        peer = subprocess.Popen([sys.executable, netpeer.__file__] + opts,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peers.append(peer)
        port = int(peer.stdout.readline().split()[1])
        a.qemu_arg = a.qemu_arg + [
            "-netdev", f"socket,id=n{i},udp=127.0.0.1:{port},localaddr=127.0.0.1:0",
            "-device", f"{NIC_DEVICES[nic]},netdev=n{i},mac={':'.join(f'{b:02x}' for b in guest)}"]
    return peers


def free_udp_port():
    """A UDP port of the host's loopback that is free now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_user_net(a):
    """Starts the host responders and gives QEMU the card on the user-mode
    network, with the forwards asked for. Its guest reaches only the
    gateway: the host's loopback, where the responders and the forwards
    are. The network stays unrestricted all the same: "restrict=on" cuts
    the guest's datagrams to the gateway's ports, the responders' way in
    (pings of the gateway and forwards from the host still pass, and
    "guestfwd", a restricted guest's way out, carries TCP alone). The name
    server 10.0.2.3 is never used (it would ask the host's resolver)."""
    # On "::" the responders answer the guest's IPv6 too: the user network
    # takes its datagrams and connections to fec0::2 to the host's ::1.
    resp = subprocess.Popen([sys.executable, hostresponders.__file__, "::"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    echo, dns, http = (int(p) for p in resp.stdout.readline().split()[1:4])
    a.forwards = {}
    a.tcp_forwards = {}
    netdev = "user,id=u0,net=10.0.2.0/24,host=10.0.2.2,ipv4=on,ipv6=on,ipv6-net=fec0::/64,ipv6-host=fec0::2"
    for gport in a.user_net_fwd:
        a.forwards[gport] = free_udp_port()
        netdev += f",hostfwd=udp:127.0.0.1:{a.forwards[gport]}-:{gport}"
    for gport in a.user_net_tcp_fwd:
        a.tcp_forwards[gport] = free_tcp_port()
        netdev += f",hostfwd=tcp:127.0.0.1:{a.tcp_forwards[gport]}-:{gport}"
    a.host_http = http
    mac = ":".join(f"{b:02x}" for b in netpeer.GUEST_MAC)
    a.qemu_arg = a.qemu_arg + ["-netdev", netdev, "-device", f"ne2k_pci,netdev=u0,mac={mac}"]
    a.append = f"hostecho={echo} hostdns={dns} hosthttp={http}" + (" " + a.append if a.append else "")
    return resp


def free_tcp_port():
    """A TCP port of the host's loopback that is free now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_tcp_job(a, kind, gport, arg):
    """One host-side TCP job of a guest's request: (reply to the guest,
    report line)."""
    hport = a.tcp_forwards.get(gport)
    if kind.endswith("6"):
        # QEMU forwards host ports to the guest's IPv4 address alone.
        return "none", f"host-tcp {kind} {gport}: the user network has no IPv6 forward"
    if hport is None:
        return "none", f"host-tcp {kind} {gport}: no TCP forward to guest port {gport}"
    reply, line = hosttcp.run_job(kind, "127.0.0.1", hport, arg, "127.0.0.1", a.host_http)
    # The report names the guest's port, not the forward's.
    return reply, line.replace(f"host-tcp {kind} {hport}:", f"host-tcp {kind} {gport}:", 1)


MIDDLEBOX_NETNS_PREFIX = "tovra-mb"
MIDDLEBOX_GUEST, MIDDLEBOX_HOST = "10.0.3.15", "10.0.3.1"
MIDDLEBOX_GUEST6, MIDDLEBOX_HOST6 = "fd00:6d62::15", "fd00:6d62::1"
# The host's IPv6 datagrams to the guest are cut to this, as the guest's own.
MIDDLEBOX_MTU6 = 1280


def start_middlebox(a):
    """Starts the middle box with its namespace and tap device, and the host
    responders in there (on both families); gives QEMU the card on the box.
    Returns the processes (the responders first)."""
    try:
        loss, reorder, dup, seed, *scope = a.middlebox.split(",")
        netmiddlebox.Impairment(float(loss), float(reorder), float(dup), int(seed))
        if scope and (len(scope) > 1 or scope[0] not in netmiddlebox.SCOPES):
            raise ValueError(f"scope {','.join(scope)} is none of {', '.join(netmiddlebox.SCOPES)}")
    except ValueError as e:
        raise SystemExit(f"ktest-runner: --middlebox {a.middlebox}: {e}")
    a.netns = f"{MIDDLEBOX_NETNS_PREFIX}{os.getpid()}"
    tap = f"tovmb{os.getpid() % 100000}"
    box = subprocess.Popen([sys.executable, netmiddlebox.__file__, a.netns, tap,
                            f"{MIDDLEBOX_HOST}/24,{MIDDLEBOX_HOST6}/64", loss, reorder, dup, seed, *scope],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = box.stdout.readline().split()
    if len(words) != 2 or words[0] != "port":
        box.stdin.close()
        raise SystemExit(f"ktest-runner: the middle box did not start: {box.stdout.read()}")
    # Every traceroute probe gets its error: the host's rate limit would
    # leave stars on a fast guest.
    for cmd in (["ip", "-n", a.netns, "-6", "route", "add", f"{MIDDLEBOX_GUEST6}/128", "dev", tap,
                 "mtu", str(MIDDLEBOX_MTU6)],
                ["ip", "netns", "exec", a.netns, "sysctl", "-qw", "net.ipv6.icmp.ratelimit=0"]):
        subprocess.run(cmd, check=True, capture_output=True)
    srv = subprocess.Popen(["ip", "netns", "exec", a.netns, sys.executable, hostresponders.__file__, "::"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    echo, _dns, a.mb_http = (int(p) for p in srv.stdout.readline().split()[1:4])
    mac = ":".join(f"{b:02x}" for b in netpeer.GUEST_MAC)
    a.qemu_arg = a.qemu_arg + ["-netdev", f"socket,id=m0,udp=127.0.0.1:{words[1]},localaddr=127.0.0.1:0",
                               "-device", f"ne2k_pci,netdev=m0,mac={mac}"]
    a.append = f"mbhttp={a.mb_http} mbecho={echo}" + (" " + a.append if a.append else "")
    return [srv, box]


def start_esp_peer(a):
    """Starts the host's ESP peer (tools/esppeer.py) with its namespace and
    tap device; gives QEMU the card on it."""
    netns = f"tovra-esp{os.getpid()}"
    tap = f"tovesp{os.getpid() % 100000}"
    peer = subprocess.Popen([sys.executable, esppeer.__file__, netns, tap],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = peer.stdout.readline().split()
    if len(words) != 2 or words[0] != "port":
        peer.stdin.close()
        raise SystemExit(f"ktest-runner: the ESP peer did not start: {peer.stdout.read()}")
    mac = ":".join(f"{b:02x}" for b in netpeer.GUEST_MAC)
    a.qemu_arg = a.qemu_arg + ["-netdev", f"socket,id=e0,udp=127.0.0.1:{words[1]},localaddr=127.0.0.1:0",
                               "-device", f"ne2k_pci,netdev=e0,mac={mac}"]
    return peer


def middlebox_job(a, kind, gport, arg, reply_port):
    """A host-side job run in the middle box's namespace against the guest;
    it sends the reply itself. Its report line."""
    # The reply goes over IPv4 either way: the guest's listener is IPv4.
    guest = MIDDLEBOX_GUEST6 if kind.endswith("6") else MIDDLEBOX_GUEST
    r = subprocess.run(["ip", "netns", "exec", a.netns, sys.executable, hosttcp.__file__, "job",
                        kind.rstrip("6"), guest, str(gport), arg, MIDDLEBOX_GUEST, str(reply_port),
                        MIDDLEBOX_HOST, str(a.mb_http)], capture_output=True, text=True, timeout=600)
    return (r.stdout.strip() or f"host-tcp {kind} {gport}: no report ({r.stderr.strip()[-200:]})")


def start_host_tcp(a, kind, gport, arg, reply_port, lines):
    """Runs a host-side TCP job in a thread; its report line joins lines and
    its result goes to the guest's reply_port."""
    def job():
        if getattr(a, "middlebox", None):
            line = middlebox_job(a, kind, gport, arg, reply_port)
            lines.append(f"ktest-runner: {line}")
            if a.verbose:
                print(f"ktest-runner: {line}", flush=True)
            return
        reply, line = host_tcp_job(a, kind, gport, arg)
        lines.append(f"ktest-runner: {line}")
        if a.verbose:
            print(f"ktest-runner: {line}", flush=True)
        failed = send_to_forward(a, reply_port, reply)
        if failed:
            lines.append(f"ktest-runner: {failed}")

    threading.Thread(target=job, daemon=True).start()


def send_to_forward(a, gport, text):
    """Sends text from the host's loopback to the port forwarded to the
    guest's gport; a one-line reason when that cannot be."""
    hport = getattr(a, "forwards", {}).get(gport)
    if hport is None:
        return f"no forward to guest port {gport}"
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(text.encode() + b"\n", ("127.0.0.1", hport))
    except OSError as e:
        return f"cannot send to the forward of guest port {gport}: {e}"
    return None


def stop_netpeer(peer):
    """Ends the frame peer or the host responders (their input closes) and
    returns the report lines."""
    try:
        out, _ = peer.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        peer.kill()
        out, _ = peer.communicate()
    return out.splitlines()


def replay(a):
    """The verdict on the lines of a saved run (--save-log)."""
    try:
        with open(a.replay, errors="replace") as f:
            lines = f.read().split("\n")
    except OSError as e:
        return EXIT_PROTOCOL, f"cannot read the saved run: {e}", []
    while lines and lines[-1] == "":
        lines.pop()
    m = STATUS_LINE.match(lines[-1]) if lines else None
    if not m:
        return EXIT_PROTOCOL, f"{a.replay} is no saved run (no QEMU status line)", lines
    lines.pop()
    status = None if m.group(1) == "None" else int(m.group(1))
    patterns = [re.compile(r) for r in a.expect]
    pending = [p for p in patterns if not any(p.search(l) for l in lines + rejoined_lines(lines))]
    ended = any(END_OF_STARTUP.search(l) for l in lines)
    code, reason = judge(a, lines, status, patterns, pending, ended, False, False)
    return code, reason, lines


def switch_on_again(a, proc, lines, boots):
    """With --memory-file and restarts left: whether QEMU ended because the
    kernel powered the machine off (its memory stays in the file)."""
    if not a.memory_file or boots > a.restarts:
        return False
    proc.wait()
    last = split_boots(lines)[-1]
    return proc.returncode == 0 and any(POWER_DOWN.search(l) for l in last)


def relaunch(cmd):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)


def run_with_monitor(a):
    append = "earlyprintk=serial,ttyS0,115200"
    if a.suites:
        append += f" ktest={a.suites}"
        # Several possible CPUs, so that per-CPU data is tested with several
        # units, and one of them offline for the cases that need one,
        # unless the caller chose.
        if "possible_cpus=" not in a.append:
            append += f" possible_cpus={min(max(POSSIBLE_CPUS, a.smp + 1), MAX_CPUS)}"
        # Two RAM test disks (testblk0, testblk1) for every suite and test
        # program, unless the caller chose the test disks itself.
        if "testblk.nr_disks=" not in a.append:
            append += f" testblk.nr_disks={TEST_DISKS}"
    # The ISA plug-and-play isolation spins close to a second of every boot
    # reading ports where QEMU's PC has no card; only the boots that test it
    # (its suite, every suite, --isapnp, an "isapnp" option) pay for it.
    picked = set(a.suites.split(",")) if a.suites else set()
    if not (a.isapnp or picked & {"all", "isapnp"} or "isapnp" in a.append):
        append += " noisapnp"
    if a.append:
        append += " " + a.append
    cmd = build_cmd(a, append)
    if a.verbose:
        print("+ " + " ".join(cmd), flush=True)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
    except OSError as e:
        return EXIT_QEMU, f"cannot start QEMU: {e}", [], None

    lines, buf = [], b""
    pending = [re.compile(r) for r in a.expect]
    patterns = list(pending)
    ended = False
    start = time.monotonic()
    ceiling = start + (a.ceiling if a.ceiling else max(10 * a.timeout, 1200))
    # A hang is silence: each line moves the limit on.
    deadline = min(start + max(a.timeout, BOOT_SILENCE), ceiling)
    timed_out = fatal = excused = False
    dying_at = None
    boots = 0
    pci_listing = []
    pci_held = ""
    braille_state = {}
    stall_seen = False
    stall_counts = {}
    early_logging = bool(early_log_args(a))
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            break
        if early_logging and os.path.exists(a.early_log) and os.path.getsize(a.early_log) > EARLY_LOG_LIMIT:
            end_early_log(a)
            early_logging = False
        r, _, _ = select.select([proc.stdout], [], [], min(left, 0.5))
        if not r:
            if proc.poll() is not None:
                if switch_on_again(a, proc, lines, boots):
                    proc = relaunch(cmd)
                    early_logging = bool(early_log_args(a))
                    continue
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            if switch_on_again(a, proc, lines, boots):
                proc = relaunch(cmd)
                early_logging = bool(early_log_args(a))
                continue
            break
        buf += chunk
        while b"\n" in buf and not done_booting(a, pending, ended):
            raw, buf = buf.split(b"\n", 1)
            line = raw.decode("utf-8", "replace").rstrip("\r")
            lines.append(line)
            if a.verbose:
                print(line, flush=True)
            deadline = min(time.monotonic() + a.timeout, ceiling, dying_at or ceiling)
            if early_logging and EARLY_LOG_END.search(line):
                end_early_log(a)
                early_logging = False
            if NMI_REQUEST.search(line):
                failed = send_nmi(a.monitor)
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            whole, pci_held = unspliced_line(pci_held, line)
            listed = whole is not None and PCI_LISTING.search(whole)
            if listed:
                pci_listing.append(listed.group(1))
            check = whole is not None and PCI_CHECK.search(whole)
            if check:
                found = run_pci_check(a.monitor, pci_listing, check.group(1))
                lines.extend(found)
                if a.verbose and found:
                    print("\n".join(found), flush=True)
                pci_listing = []
            screen = SCREEN_CHECK.search(line)
            if screen:
                found = run_screen_check(a.monitor, screen.group(1), int(screen.group(2)),
                                         int(screen.group(3)), screen.group(4))
                lines.extend(found)
                if a.verbose and found:
                    print("\n".join(found), flush=True)
            dump = SCREEN_DUMP.search(line)
            if dump:
                failed = run_screen_dump(a, dump.group(1))
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            fbc = FB_CHECK.search(line)
            if fbc:
                found = run_fb_check(a.monitor, fbc.group(1), int(fbc.group(2), 16), int(fbc.group(3)),
                                     int(fbc.group(4)), int(fbc.group(5)), int(fbc.group(6), 16))
                lines.extend(found)
                if a.verbose and found:
                    print("\n".join(found), flush=True)
            brl = BRAILLE_CHECK.search(line)
            if brl:
                found = run_braille_check(a, braille_state, brl.group(1),
                                          -1 if brl.group(2) == "any" else int(brl.group(2)),
                                          brl.group(3))
                lines.extend(found)
                if a.verbose and found:
                    print("\n".join(found), flush=True)
            fbd = FB_DUMP.search(line)
            if fbd:
                failed = run_fb_dump(a, fbd.group(1), fbd.group(2), int(fbd.group(3), 16), int(fbd.group(4)))
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            tcp = program_request(HOST_TCP, line, whole)
            if tcp:
                start_host_tcp(a, tcp.group(1), int(tcp.group(2)), tcp.group(3), int(tcp.group(4)), lines)
            send = program_request(HOST_UDP_SEND, line, whole)
            if send:
                failed = send_to_forward(a, int(send.group(1)), send.group(2))
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            stall = not stall_seen and RCU_STALL.search(line)
            if stall:
                stall_seen = True
                found = stalled_cpus_lapics(a, range(a.smp))
                found += cpu_flags_summary(a, "stall") + cpu_irq_counts(a, range(a.smp), "stall")
                found += early_log_report(a.early_log, "stall")
                lines.extend(found)
                if a.verbose:
                    print("\n".join(found), flush=True)
            later = MONITOR_WHEN_SUSPENDED.search(line)
            if later:
                monitor_when_suspended(a.monitor, int(later.group(1)), later.group(2), lines,
                                       net="-netdev" in a.qemu_arg)
            request = MONITOR_REQUEST.search(line)
            if request:
                failed = run_monitor_request(a.monitor, request.group(1))
                if failed:
                    lines.append(f"ktest-runner: {failed}")
            if BOOT_BANNER.search(line):
                boots += 1
                if a.restarts and boots > a.restarts + 1:
                    break
            if EXPECT_OOPS.search(line):
                excused = True
            elif CASE_EDGE.search(line):
                excused = False
            # A panic that restarts the machine, before the last boot.
            restarting = a.restarts and boots <= a.restarts and PANIC.search(line)
            repeats = counts_stall(stall_counts, line)
            if ((is_fatal(a, patterns, line) or fails_on(a, line) or repeats) and not fatal
                    and not restarting and (PANIC.search(line) or not excused or repeats)):
                fatal = True
                # A dying kernel may print more: collect it briefly, no more.
                dying_at = time.monotonic() + 3
                deadline = min(deadline, dying_at)
            # A kernel message printed into the middle of a program's line
            # (the console is shared) leaves the line whole only in `whole`.
            pending = [p for p in pending if not program_request(p, line, whole)]
            ended = ended or bool(END_OF_STARTUP.search(line))
            if START_UP_HALT.search(line) and (a.suites or pending) and not dying_at:
                dying_at = time.monotonic() + 3
                deadline = min(deadline, dying_at)
        if a.restarts and boots > a.restarts + 1:
            break
        if done_booting(a, pending, ended):
            # What follows the end of start-up (the first program, or the
            # panic for want of one) is not the boot's: the rest is dropped.
            buf = b""
            break
    if buf:
        lines.append(buf.decode("utf-8", "replace"))
    hang_lapics = []
    if timed_out and proc.poll() is None:
        # Whether each CPU could take an interrupt, before the NMI's own,
        # and whether its interrupt counts still move.
        hang_lapics = (stalled_cpus_lapics(a, range(a.smp), "hang") + cpu_flags_summary(a, "hang") +
                       cpu_irq_counts(a, range(a.smp), "hang"))
        time.sleep(1.0)
        hang_lapics += (stalled_cpus_lapics(a, range(a.smp), "hang 1 s later") +
                        cpu_flags_summary(a, "hang 1 s later") +
                        cpu_irq_counts(a, range(a.smp), "hang 1 s later") +
                        early_log_report(a.early_log, "hang"))
    if timed_out and proc.poll() is None and a.suites:
        # The kernel's NMI handler prints the stuck case's state, each CPU's
        # in turn; one that finds no case running long enough counts the NMI
        # instead, and then no report is coming.
        declined = kernel_word(a, DECLINED_DUMPS)
        if not send_nmi(a.monitor):
            end = time.monotonic() + 40
            while time.monotonic() < end and b"KTEST HANG-DUMP END" not in buf:
                r, _, _ = select.select([proc.stdout], [], [], 0.5)
                if (not r and declined is not None and b"KTEST HANG-DUMP " not in buf
                        and kernel_word(a, DECLINED_DUMPS) not in (declined, None)):
                    break
                if r:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    buf += chunk
            for raw in buf.split(b"\n"):
                line = raw.decode("utf-8", "replace").rstrip("\r")
                lines.append(line)
                if a.verbose:
                    print(line, flush=True)
            buf = b""
    if timed_out and proc.poll() is None:
        where = hang_lapics + where_cpus_are(a) + storms_now(a)
        lines += where
        if a.verbose and where:
            print("\n".join(where), flush=True)
    killed = False
    if proc.poll() is None:
        if (a.suites or a.expect_exit is not None) and not timed_out:
            # Give QEMU a moment to leave through the exit device.
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            killed = True
    status = proc.returncode
    if status is not None and status < 0 and not killed:
        # QEMU itself crashed: the command reruns the same machine.
        lines.append(f"ktest-runner: QEMU died of {signal.Signals(-status).name}; "
                     f"its command: {shlex.join(cmd)}")
    if timed_out and time.monotonic() >= ceiling - 0.5:
        hang = f"no verdict within the ceiling of {ceiling - start:.0f}s (hang)"
    else:
        hang = (f"no output for {a.timeout}s (hang)" if lines else
                f"no output at all within {max(a.timeout, BOOT_SILENCE)}s (hang)")
    code, reason = judge(a, lines, status, patterns, pending, ended, timed_out and not fatal,
                         hang)
    return code, reason, lines, status


def start_up_halt(lines):
    """The reason start-up code gave for halting (the line before its
    "System halted."), or None."""
    for i, l in enumerate(lines):
        if START_UP_HALT.search(l):
            reason = next((r.strip() for r in reversed(lines[:i]) if r.strip()), "")
            return reason or l
    return None


def judge(a, lines, status, patterns, pending, ended, hung, hang_reason):
    """The verdict on a run's lines: (exit code, reason)."""
    # A machine that hibernated goes on in a later boot with the cases an
    # earlier one started.
    a.earlier_cases = []
    if a.restarts:
        before = lines
        verdict, lines = judge_restarts(a, lines)
        if a.memory_file:
            a.earlier_cases = re.findall(r"KTEST CASE (\S+)", "\n".join(before[:len(before) - len(lines)]))
        if verdict:
            return verdict
        ended = any(END_OF_STARTUP.search(l) for l in lines)
    fatal_seen = [l for l in fatal_lines(lines) if is_fatal(a, patterns, l)]
    if fatal_seen:
        return EXIT_PANIC, f"panic or oops: {fatal_seen[0].strip()} (QEMU status {status})"
    failed_on = [l for l in lines if fails_on(a, l)]
    if failed_on:
        return EXIT_FAIL, f"a report that fails this run: {failed_on[0].strip()}"
    repeated = repeated_stall(lines)
    if repeated:
        return EXIT_FAIL, f"{STALL_REPORTS_MAX} RCU stall reports of one flavour, the last: {repeated.strip()}"
    halt = start_up_halt(lines)
    if halt and (a.suites or pending):
        return EXIT_FAIL, f"start-up halted: {halt}"
    if hung and (a.expect_exit is not None or
                 not (a.expect and not pending and not a.suites and (ended or a.no_end))):
        return EXIT_HANG, hang_reason
    late = late_line(lines)
    if late:
        return EXIT_FAIL, (f"a kernel line came {late[1]:.6f} s into the boot, "
                           f"long after its time stamp: {late[0].strip()}")

    if not a.suites:
        if pending:
            return EXIT_PROTOCOL, "never printed: " + ", ".join(p.pattern for p in pending)
        unexpected = [l for l in lines if REPORT.search(l) and not any(p.search(l) for p in patterns)]
        if unexpected:
            return EXIT_FAIL, f"unexpected report: {unexpected[0].strip()}"
        if not ended and not a.no_end:
            return EXIT_PROTOCOL, "start-up never reached its end (no 'Start-up complete')"
        if a.expect_exit is not None:
            if status != a.expect_exit:
                return EXIT_PROTOCOL, f"QEMU exit status {status}, expected {a.expect_exit}"
            return EXIT_PASS, f"all expected lines seen, QEMU exit status {status}"
        return EXIT_PASS, "all expected lines seen"
    if pending:
        return EXIT_PROTOCOL, "never printed: " + ", ".join(p.pattern for p in pending)
    return judge_ktest(a, lines, status)


def source_suites(list_file):
    """Suites that the in-kernel test sources named in list_file define."""
    suites = set()
    with open(list_file) as f:
        for path in f.read().split():
            with open(path, errors="replace") as src:
                suites.update(KTEST_SOURCE_CASE.findall(src.read()))
    return suites


def judge_ktest(a, lines, status):
    text = "\n".join(lines)

    summary = re.search(r"KTEST SUMMARY pass=(\d+) fail=(\d+) total=(\d+)", text)
    if not summary:
        return EXIT_PROTOCOL, f"no KTEST SUMMARY (QEMU status {status})"
    passed, failed, total = map(int, summary.groups())
    started = getattr(a, "earlier_cases", []) + re.findall(r"KTEST CASE (\S+)", text)
    results = re.findall(r"KTEST RESULT (\S+) (PASS|FAIL)", text)
    boot = re.search(r"KTEST REPORTS-AT-BOOT (.*)", text)
    if boot:
        return EXIT_FAIL, f"reports during start-up: {boot.group(1)}"
    # A report outside any case: neither the kernel's count nor a case saw it.
    case = None
    for l in lines:
        m = re.search(r"KTEST (CASE|RESULT) (\S+)", l)
        if m:
            case = m.group(2) if m.group(1) == "CASE" else None
        elif case is None and REPORT.search(l):
            return EXIT_FAIL, f"report outside any test case: {l.strip()}"
    if failed or any(r[1] == "FAIL" for r in results) or "KTEST NOSUITE" in text:
        bad = [r[0] for r in results if r[1] == "FAIL"] + re.findall(r"KTEST NOSUITE (\S+)", text)
        # The first failed check of each case, in the verdict itself: CI
        # shows a run's last lines, and the check may lie far above them.
        firsts = []
        for name in bad:
            m = re.search(r"KTEST FAILED " + re.escape(name) + r" (.*)", text)
            if m:
                firsts.append(f"{name} {m.group(1).strip()}")
        why = f"; first failed checks: {' | '.join(firsts)}" if firsts else ""
        return EXIT_FAIL, f"test failures: {failed} ({', '.join(bad)}){why}"
    if total == 0:
        return EXIT_FAIL, "test failures: no test case selected"
    names = [r[0] for r in results]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        return EXIT_PROTOCOL, f"cases reported more than once: {', '.join(twice)}"
    if len(started) != total or len(results) != total or passed != total:
        return EXIT_PROTOCOL, f"{total} cases announced, {len(results)} reported"
    if "all" in a.suites.split(","):
        listed = dict((n, int(c)) for n, c in re.findall(r"KTEST SUITE (\S+) cases=(\d+)", text))
        wanted = {n for n in listed if not named_only(n)}
        if a.sources_list:
            wanted |= {n for n in source_suites(a.sources_list) if not named_only(n)}
        ran = {}
        for n in names:
            suite = n.split(".", 1)[0]
            ran[suite] = ran.get(suite, 0) + 1
        missing = sorted(n for n in wanted if ran.get(n, 0) != listed.get(n, -1))
        if missing:
            return EXIT_FAIL, f"suites that did not run in full: {', '.join(missing)}"
    if status != 1:
        return EXIT_PROTOCOL, f"QEMU exit status {status}, expected 1 (pass code)"
    return EXIT_PASS, f"{passed} cases passed"


def parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", default="")
    ap.add_argument("--suites", default="")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--no-end", action="store_true",
                    help="--expect mode: the boot stops before start-up ends on purpose")
    ap.add_argument("--expect-exit", type=int, default=None,
                    help="--expect mode: wait for QEMU to end by itself (the guest powers "
                         "off or resets) with this exit status")
    ap.add_argument("--no-exit-device", action="store_true",
                    help="boot without QEMU's exit device")
    ap.add_argument("--fail-on", action="append", default=[], metavar="REGEX",
                    help="a line this matches ends and fails the run as an oops does (hang "
                         "reports, messages of a broken invariant)")
    ap.add_argument("--expect-fatal", action="store_true",
                    help="--expect mode: fatal lines that an expression matches are the expected end")
    ap.add_argument("--sources-list",
                    help="file listing the *_ktest.cpp sources; with 'all', each of their suites must run")
    ap.add_argument("--append", default="")
    ap.add_argument("--initrd")
    ap.add_argument("--no-seed", action="store_true",
                    help="--expect mode: no random seed after the archive (tools/seedinitrd.py)")
    ap.add_argument("--memory", type=int, default=128)
    ap.add_argument("--memory-over-kernel", type=int, metavar="MIB",
                    help="RAM: 16 MiB plus the memory the image says it needs, rounded up to "
                         "whole MiB, plus MIB (the end of RAM follows the kernel as it grows)")
    ap.add_argument("--memory-kib-over-kernel", type=int, metavar="KIB",
                    help="RAM whose usable part ends KIB KiB past the kernel's extent rounded "
                         "up to 64 KiB (the firmware keeps 128 KiB at the top)")
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=120,
                    help="seconds without a line of output that make a hang")
    ap.add_argument("--ceiling", type=float, default=0,
                    help="seconds the whole run may take (default: 10 x --timeout, at least 1200)")
    ap.add_argument("--save-log", help="keep the run's lines in this file for --replay")
    ap.add_argument("--replay", help="judge the lines a --save-log run kept instead of booting")
    ap.add_argument("--restarts", type=int, default=0,
                    help="the guest restarts itself this many times, each after a panic; "
                         "the last boot is judged")
    ap.add_argument("--memory-file", action="store_true",
                    help="the RAM is a file kept between QEMU runs; with --restarts a power-off "
                         "starts QEMU again on it")
    ap.add_argument("--firmware-log", action="store_true",
                    help="the firmware's debug port writes into the output too")
    ap.add_argument("--icount", action="store_true")
    ap.add_argument("--icount-shift", type=int, metavar="N",
                    help="instruction counting with 2^N ns per instruction: the same exact, "
                         "host-independent time as --icount for tests that need no 1 GHz "
                         "counter, at a fraction of the host work")
    ap.add_argument("--icount-idle-real", action="store_true",
                    help="instruction counting while a CPU runs, the host's clock while all "
                         "idle: a host that stalls a busy vCPU moves no guest timer (a "
                         "driver's transmit watchdog), and host peers still see the guest "
                         "wait in real time")
    ap.add_argument("--qemu", default="qemu-system-i386")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--nic", choices=["ne2k_pci", "ne2k_isa"], action="append",
                    help="give the machine this card on a host frame peer of its own "
                         "(tools/netpeer.py), whose verdict on the frames it checked joins the "
                         "run's; repeatable, one card (and peer) each time")
    ap.add_argument("--user-net", action="store_true",
                    help="give the machine an NE2000 PCI card on QEMU's user-mode network, "
                         "with the host responders (tools/hostresponders.py) on its gateway")
    ap.add_argument("--user-net-fwd", type=int, action="append", default=[], metavar="GPORT",
                    help="--user-net: forward a UDP port of the host's loopback to this guest port")
    ap.add_argument("--user-net-tcp-fwd", type=int, action="append", default=[], metavar="GPORT",
                    help="--user-net: forward a TCP port of the host's loopback to this guest port")
    ap.add_argument("--middlebox", metavar="LOSS,REORDER,DUP,SEED[,tcp]",
                    help="the card on a lossy middle box to a network namespace (root)")
    ap.add_argument("--esp-peer", action="store_true",
                    help="the card on the host's ESP peer in a network namespace (root)")
    ap.add_argument("--screens", metavar="DIR", help="where KTEST SCREEN-DUMP pictures go")
    ap.add_argument("--serial2", metavar="FILE", help="a second serial port (ttyS1) writing into FILE")
    ap.add_argument("--isapnp", action="store_true",
                    help="keep the ISA plug-and-play isolation at start-up (other boots get \"noisapnp\")")
    ap.add_argument("-v", "--verbose", action="store_true")
    return ap


# QEMU's firmware keeps the top of RAM for its tables: usable RAM, and the
# loader's place for the initial RAM disk, end this much below its size.
FIRMWARE_TOP_KIB = 128


def memory_kib_over_kernel(image, kib):
    """KiB of RAM whose usable part ends kib KiB past the kernel's extent
    (16 MiB plus the header's init_size, rounded up to 64 KiB)."""
    with open(image, "rb") as f:
        f.seek(0x260)
        init_size = struct.unpack("<I", f.read(4))[0]
    return 16 * 1024 + (init_size + 0xffff) // 0x10000 * 64 + FIRMWARE_TOP_KIB + kib


def initrd_over_kernel_unplaceable(image, initrd):
    """Why start-up could not move the initial RAM disk from over the
    kernel's end to below 16 MiB above the image's loaded bytes (the only
    room --memory-kib-over-kernel leaves), or None when it can."""
    with open(image, "rb") as f:
        head = f.read(0x264)
    setup_sects = head[0x1f1] or 4
    loaded = os.path.getsize(image) - (setup_sects + 1) * 512
    size = os.path.getsize(initrd)
    below = ((16 << 20) - size) & ~0xfff
    if below >= (1 << 20) + loaded:
        return None
    return (f"the image's loaded bytes end at {(1 << 20) + loaded:#x}: a disk of {size} bytes "
            f"moved below 16 MiB would start at {below:#x}, over them; the boot cannot be placed")


def memory_over_kernel(image, mib):
    """MiB of RAM that end mib MiB past the kernel's whole extent, which
    starts at 16 MiB and spans the header's init_size."""
    with open(image, "rb") as f:
        f.seek(0x260)
        init_size = struct.unpack("<I", f.read(4))[0]
    return 16 + (init_size + (1 << 20) - 1) // (1 << 20) + mib


# The kernel's reports, and a test program's or script's failed case
# ("name: FAIL detail"), which a long run's tail may have cut.
EARLY_FAILURE = re.compile(r"KTEST FAILED|BUG:|kernel BUG at|WARNING:|Oops|Kernel panic|: FAIL\b|"
                           r"ktest-runner: stall: CPU")


def early_failure_lines(lines, before=3):
    """Failure lines, each with the lines just before it: a report's cause
    is often printed one line ahead of it."""
    picked = set()
    for i, l in enumerate(lines):
        if EARLY_FAILURE.search(l):
            picked.update(range(max(i - before, 0), i + 1))
    return [lines[i] for i in sorted(picked)]


def main():
    ap = parser()
    a = ap.parse_args()
    if not a.suites and not a.expect:
        ap.error("give --suites or --expect")
    if not a.image and not a.replay:
        ap.error("give --image (or --replay)")
    if a.nic and a.nic.count("ne2k_isa") > 1:
        ap.error("one ISA card at most: a second would share its port")
    if a.esp_peer and (a.nic or a.user_net or a.middlebox):
        ap.error("--esp-peer gives the machine a card of its own: not with --nic, --user-net or --middlebox")
    if a.middlebox and (a.nic or a.user_net):
        ap.error("--middlebox gives the machine a card of its own: not with --nic or --user-net")
    if a.nic and a.user_net:
        ap.error("--nic and --user-net give the machine one card each with the same address")
    if (a.user_net_fwd or a.user_net_tcp_fwd) and not a.user_net:
        ap.error("--user-net-fwd forwards into the user-mode network: give --user-net")
    if a.icount or a.icount_shift is not None or a.icount_idle_real:
        a.timeout = max(a.timeout, ICOUNT_SILENCE)
    a.memory_arg = None
    if a.memory_kib_over_kernel is not None and a.image:
        kib = memory_kib_over_kernel(a.image, a.memory_kib_over_kernel)
        a.memory_arg = f"{kib}K"
        a.memory = kib // 1024
        unplaceable = a.initrd and initrd_over_kernel_unplaceable(a.image, a.initrd)
        if unplaceable:
            print(f"ktest-runner: FAIL: {unplaceable} [image={os.path.basename(a.image)}]")
            sys.exit(EXIT_PROTOCOL)
    if a.memory_over_kernel is not None and a.image:
        a.memory = memory_over_kernel(a.image, a.memory_over_kernel)
    if a.image:
        a.expect = [e.replace("@KERNEL_MIB@", str(memory_over_kernel(a.image, 0))) for e in a.expect]
    code, reason, lines = run(a)
    if code != EXIT_PASS and not a.verbose:
        # The failure lines first (they may lie before the tail), then the tail.
        tail = lines[-200:]
        early = early_failure_lines(lines[:-200])
        if early:
            print("\n".join(["ktest-runner: failure lines before the tail:"] + early))
        # A stuck run's state report, whole, however long.
        dump = next((i for i, l in enumerate(lines) if "KTEST HANG-DUMP " in l), None)
        if dump is not None and dump < len(lines) - 200:
            print("\n".join(lines[dump:len(lines) - 200]))
        print("\n".join(tail))
    label = "PASS" if code == EXIT_PASS else "FAIL"
    sep = " " if code == EXIT_PASS else ": "
    print(f"ktest-runner: {label}{sep}{reason} [image={os.path.basename(a.image)} "
          f"memory={a.memory}M suites={a.suites or '-'}]")
    sys.exit(code)


if __name__ == "__main__":
    main()
