#!/usr/bin/env python3
"""Drives the serial console of a booted normal image as a person at the
terminal would: waits for the shell's prompt, types commands and checks what
comes back, then types "exit" and waits for the machine to end.

  serial_session.py --image build/tovra.img --initrd build/tovra-initramfs-busybox.cpio
                    [--smp N] [--memory MiB] [--timeout S] [--append WORDS] [-v]
  serial_session.py --run-sh BUILD_DIR [--smp N] [--memory MiB] ...

With --run-sh the machine is started as a person starts it, by
scripts/run.sh --no-build (on what BUILD_DIR holds): "exit" must end QEMU
through what that script gives the machine. Either way the boot gets a
fresh random seed from this host (tools/seedinitrd.py), which init credits
to the entropy pool: /dev/random gives bytes at the first prompt.

--net (with --run-sh) boots with run.sh's --net, the NE2000 PCI card on
QEMU's user-mode network, and checks what init set up by DHCP before the
prompt instead of the terminal's steps: the card's address, the default
route and the name server, the loopback device, ping of the gateway, and
wget and nslookup against the host responders (tools/hostresponders.py) on
this host's loopback, which the gateway stands for. The guest's traffic
goes to QEMU's user-mode network and this host only.

The steps without --net: the controlling terminal ("tty"), a pipeline, a background job
("&", "jobs", "wait"), Ctrl-C of a running job (status 130), Ctrl-Z of
one and "fg", a line of the kernel log between commands, a flood of input
while the shell does not read, and "exit". Commands are typed with "\\r" as
the Enter key sends it. Checked output never matches the typed command's
echo: a word in the command is split with '' (echo a''b prints ab). The
kernel's lines, which may land in the middle of a command's output, are
checked apart from the shell's text.

Like tools/ktest_runner.py, a panic, oops, warning or bad-page report fails
the session, and so does a shell without job control. The verdict is the
last line:
  serial-session: PASS ...
  serial-session: FAIL: <step>: <reason>
Exit status 0 on a pass, 1 otherwise.
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostresponders  # noqa: E402
import hosttcp  # noqa: E402
import ktest_runner  # noqa: E402  (the fatal-report patterns)
import seedinitrd  # noqa: E402

PROMPT = re.compile(r"[~/][^\s#]* # ")
NO_JOB_CONTROL = re.compile(r"job control turned off")
# A kernel message on the line, with its time stamp: it may land in the
# middle of a command's output, as the kernel prints when it has something.
KMSG = re.compile(r"\[ *\d+\.\d{6}\] [^\n]*\n")
# What may still grow into a time stamp at the end of what came so far.
KMSG_START = re.compile(r"\[ *(\d+(\.\d{0,6}(\][^\n]*)?)?)?$")


class Failure(Exception):
    pass


class Session:
    def __init__(self, cmd, verbose, env=None):
        self.verbose = verbose
        # A session of its own: the whole group (a script, timeout, QEMU)
        # goes at the end.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self.raw = b""
        self.text = ""      # the output so far, carriage returns removed
        self.shell = ""     # the same without the kernel's lines
        self.kernel = []    # the kernel's lines, in order
        self.held = ""      # the start of what may be a kernel line
        self.pos = 0        # where the next expectation starts looking in shell

    def _sort(self, new):
        """Splits new output into the shell's text and the kernel's lines."""
        buf = self.held + new
        self.held = ""
        while buf:
            m = KMSG.search(buf)
            if m:
                self.shell += buf[:m.start()]
                self.kernel.append(m.group(0))
                buf = buf[m.end():]
                continue
            tail = KMSG_START.search(buf)
            if tail:
                self.shell += buf[:tail.start()]
                self.held = buf[tail.start():]
            else:
                self.shell += buf
            break

    def _read(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return None
        self.raw += chunk
        new = chunk.decode("utf-8", "replace").replace("\r", "")
        self.text += new
        self._sort(new)
        if self.verbose:
            sys.stdout.write(new)
            sys.stdout.flush()
        return True

    def expect(self, pattern, timeout, what, kernel=False):
        """Waits until pattern matches the shell's output after the last match
        (or, with kernel, one of the kernel's lines); the match."""
        rx = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        while True:
            if kernel:
                m = next((m for m in map(rx.search, self.kernel) if m), None)
                if m:
                    return m
            else:
                m = rx.search(self.shell, self.pos)
                if m:
                    self.pos = m.end()
                    return m
            self.check_fatal()
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure(f"{what}: no {rx.pattern!r} within {timeout:.0f}s")
            got = self._read(min(left, 0.5))
            if got is None:
                raise Failure(f"{what}: QEMU ended (status {self.proc.wait()}) before {rx.pattern!r}")

    def quiet(self, seconds, limit):
        """Reads until no output came for `seconds` (at most `limit` seconds)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            got = self._read(seconds)
            if got is None or got is False:
                return

    def send(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise Failure(f"cannot type: {e}")

    def type(self, line):
        self.send(line.encode() + b"\r")

    def command(self, line, expect, what, timeout=120):
        """Types a command line, checks its output and waits for the next prompt.
        The wait ends at the output; its bound only guards against a hang, and
        a loaded host may stall the machine for many seconds."""
        self.type(line)
        m = self.expect(expect, timeout, what) if expect else None
        self.expect(PROMPT, timeout, f"{what} (the prompt after it)")
        return m

    def check_fatal(self):
        lines = self.text.split("\n")
        fatal = ktest_runner.fatal_lines(lines)
        if fatal:
            raise Failure(f"kernel report: {fatal[0].strip()}")
        reports = [l for l in lines if ktest_runner.REPORT.search(l)]
        if reports:
            raise Failure(f"kernel report: {reports[0].strip()}")

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def flood(session, size):
    """Writes `size` bytes of input without a line end, as fast as QEMU takes them."""
    def writer():
        chunk = b"x" * 4096
        left = size
        try:
            while left > 0:
                n = min(left, len(chunk))
                session.proc.stdin.write(chunk[:n])
                session.proc.stdin.flush()
                left -= n
        except (BrokenPipeError, OSError):
            pass
    t = threading.Thread(target=writer, daemon=True)
    t.start()
    return t


# A foreground job for the keys: no word of it is what the checks look for
# ("re''ady" echoes as typed, prints as "ready").
JOB = "(echo re''ady; while :; do sleep 1; echo ti''ck; done)"


def steps(s, a):
    yield "boot"
    s.expect(r"init: starting the shell on the console", a.boot_timeout, "boot")
    s.expect(PROMPT, a.boot_timeout, "first prompt")

    yield "controlling terminal"
    s.command("tty", r"\n/dev/(ttyS0|console)\n", "tty")
    s.command("echo sid $(cut -d' ' -f6 /proc/$$/stat) pid $$", r"\nsid (\d+) pid \1\n",
              "the shell leads its session")

    yield "pipeline"
    s.command("seq 1 100 | grep 7 | wc -l", r"\n19\n", "seq | grep | wc")
    s.command("echo one two three | tr ' ' '\\n' | sort -r | head -n 2", r"\ntwo\nthree\n",
              "echo | tr | sort | head")

    yield "background job"
    s.command("sleep 3 &", None, "sleep in the background")
    s.command("jobs", r"\[1\]\+ +Running +sleep 3", "jobs")
    s.command("wait; echo wai''ted", r"\nwaited\n", "wait for the job", timeout=60)

    yield "Ctrl-C"
    # The job says it runs (a subshell holds the terminal before its first
    # command) and then ticks: a key is sent only once it is in front.
    s.type(JOB)
    s.expect(r"\nready\n", 60, "the job runs")
    s.send(b"\x03")
    s.expect(r"\^C", 60, "Ctrl-C echoed")
    s.expect(PROMPT, 60, "prompt after Ctrl-C (the job interrupted)")
    s.command("echo status $?", r"\nstatus 130\n", "exit status of the interrupted sleep")

    yield "Ctrl-Z and fg"
    s.type(JOB)
    s.expect(r"\nready\n", 60, "the job runs")
    s.send(b"\x1a")
    s.expect(r"\[1\]\+ +Stopped +\(echo", 60, "Ctrl-Z stops the job")
    s.expect(PROMPT, 60, "prompt after Ctrl-Z")
    s.type("fg")
    s.expect(r"done\)\n", 60, "fg names the job")
    s.expect(r"\ntick\n", 60, "the job goes on in front")
    s.send(b"\x03")
    s.expect(PROMPT, 60, "prompt after Ctrl-C of the resumed job")
    s.command("echo status $?", r"\nstatus 130\n", "exit status of the resumed job")

    yield "kernel log on the line"
    s.command("echo kmsg-li''ne-from-the-shell > /dev/kmsg; echo writ''ten", r"\nwritten\n",
              "a line for the kernel's log")
    s.expect(r"kmsg-line-from-the-shell", 60, "the kernel's line", kernel=True)
    s.command("echo after-the-k''ernel-line", r"\nafter-the-kernel-line\n", "the shell goes on")

    yield "input flood"
    s.type("sleep 4")
    time.sleep(0.5)
    writer = flood(s, a.flood)
    s.expect(PROMPT, 120, "prompt after the flood")
    writer.join(60)
    if writer.is_alive():
        raise Failure("QEMU took no more input")
    s.quiet(2, 60)
    s.send(b"\x03")
    s.expect(PROMPT, 20, "prompt after Ctrl-C of the flooded line")
    s.command("echo flood o''k", r"\nflood ok\n", "the shell after the flood")

    yield "exit"
    s.type("exit")
    s.expect(r"init: /bin/sh exited 0", 30, "exit")
    try:
        status = s.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the machine did not end after the shell")
    s._read(0)
    while s._read(0.2):
        pass
    s.check_fatal()
    if NO_JOB_CONTROL.search(s.text):
        raise Failure("the shell ran without job control")
    if status != 1:
        raise Failure(f"QEMU exit status {status}, expected 1 (init's pass code)")


def net_steps(s, a):
    yield "boot"
    s.expect(r"udhcpc: lease of 10\.0\.2\.15 obtained from 10\.0\.2\.2", a.boot_timeout, "DHCP lease")
    s.expect(r"init: starting the shell on the console", a.boot_timeout, "boot")
    s.expect(PROMPT, a.boot_timeout, "first prompt")

    yield "random"
    s.command("head -c 64 /dev/random | wc -c", r"\n64\n", "a read of /dev/random")

    yield "configuration"
    s.command("ip -4 addr show dev eth0", r"inet 10\.0\.2\.15/24 brd 10\.0\.2\.255 scope global eth0",
              "the leased address")
    s.command("ip route", r"\ndefault via 10\.0\.2\.2 dev eth0", "the default route")
    s.command("cat /etc/resolv.conf", r"\nnameserver 10\.0\.2\.3\n", "the name server")
    s.command("ip -4 addr show dev lo", r"inet 127\.0\.0\.1/8 scope host lo", "the loopback device")

    yield "ping"
    s.command("ping -c 3 10.0.2.2", r"3 packets transmitted, 3 packets received, 0% packet loss",
              "ping of the gateway")

    yield "wget"
    s.command(f"wget -q -O - http://10.0.2.2:{a.ports['http']}/big.sha256",
              rf"\n{a.big_digest}\n", "wget from the host")

    yield "nslookup"
    s.command(f"nslookup {hostresponders.DNS_NAME} 10.0.2.2:{a.ports['dns']}",
              r"\nAddress: 192\.0\.2\.53\n", "nslookup at the host's responder")

    yield "exit"
    s.type("exit")
    s.expect(r"init: /bin/sh exited 0", 30, "exit")
    try:
        status = s.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the machine did not end after the shell")
    while s._read(0.2):
        pass
    s.check_fatal()
    if status != 1:
        raise Failure(f"QEMU exit status {status}, expected 1 (init's pass code)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image")
    ap.add_argument("--initrd")
    ap.add_argument("--run-sh", metavar="BUILD_DIR", help="boot through scripts/run.sh --no-build")
    ap.add_argument("--memory", type=int, default=256)
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--timeout", type=float, default=300, help="the whole session, seconds")
    ap.add_argument("--boot-timeout", type=float, default=90)
    ap.add_argument("--flood", type=int, default=96 * 1024, help="bytes of the input flood")
    ap.add_argument("--append", default="")
    ap.add_argument("--qemu", default="qemu-system-i386")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--net", action="store_true", help="with --run-sh: run.sh --net and the network's steps")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    if a.net and not a.run_sh:
        ap.error("--net boots through run.sh: give --run-sh")
    env = None
    tmp = tempfile.TemporaryDirectory(prefix="serial-session-")
    responders = None
    if a.net:
        responders = subprocess.Popen([sys.executable, hostresponders.__file__],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        a.ports = dict(zip(("echo", "dns", "http"), (int(p) for p in responders.stdout.readline().split()[1:4])))
        a.big_digest = hosttcp.big_file()[1]
    if a.run_sh:
        run_sh = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "run.sh")
        cmd = [run_sh, "--no-build"] + (["--net"] if a.net else []) + a.append.split()
        env = dict(os.environ, TOVRA_BUILD_DIR=os.path.abspath(a.run_sh), TOVRA_MEMORY=str(a.memory),
                   TOVRA_QEMU_ARGS=" ".join(["-smp", str(a.smp)] + a.qemu_arg),
                   TOVRA_TIMEOUT=str(int(a.timeout) + 60))
        env.pop("TOVRA_EXTRA_INITRD", None)
    else:
        if not a.image or not a.initrd:
            ap.error("--image and --initrd, or --run-sh")
        append = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"
        if a.append:
            append += " " + a.append
        initrd = os.path.join(tmp.name, "initrd")
        seedinitrd.write_seeded(initrd, [a.initrd])
        cmd = [a.qemu, "-kernel", a.image, "-initrd", initrd, "-append", append, "-m", str(a.memory),
               "-smp", str(a.smp), "-display", "none", "-serial", "stdio", "-monitor", "none",
               "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + a.qemu_arg
    if a.verbose:
        print("+ " + " ".join(cmd), flush=True)
    s = Session(cmd, a.verbose, env)
    step = "start"
    timer = threading.Timer(a.timeout, s.close)
    timer.start()
    try:
        for step in (net_steps if a.net else steps)(s, a):
            if a.verbose:
                print(f"\nserial-session: step {step}", flush=True)
        booted = ("run.sh --net" if a.net else "run.sh") if a.run_sh else f"image={os.path.basename(a.image)}"
        verdict, code = f"PASS all steps [{booted} smp={a.smp}]", 0
    except Failure as e:
        verdict, code = f"FAIL: {step}: {e}", 1
    finally:
        timer.cancel()
        s.close()
        tmp.cleanup()
    if responders:
        out, _ = responders.communicate(timeout=60)
        if code == 0 and "hostresponders: verdict ok" not in out.splitlines():
            verdict, code = "FAIL: the host responders: " + " ".join(out.splitlines()[-3:]), 1
    if code and not a.verbose:
        print("\n".join(s.text.split("\n")[-120:]))
    print(f"serial-session: {verdict}")
    sys.exit(code)


if __name__ == "__main__":
    main()
