#!/usr/bin/env python3
"""Two guests of the test image on one QEMU socket link, each judged by its
own ktest_runner.py: guest a listens on a free 127.0.0.1 port, guest b
connects to it once a's QEMU listens. Both run suite xfrm_guests with
"xfrm_guest=a" or "xfrm_guest=b" (ESP tunnels between them, set up by the
suite). The run passes when both runners pass and each guest printed the
line saying its side was done.

Usage: xfrm_guests.py RUNNER_ARGS... (--image, --smp, --memory, --timeout,
given to both runners).
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ktest_runner.py")
GUESTS = {
    "a": ("52:54:00:12:34:61", "xfrm_guest a: echo and TCP through both tunnels"),
    "b": ("52:54:00:12:34:62", "xfrm_guest b: served the echoes of a"),
}
LISTEN_GUARD = 120      # seconds: a hang guard, not a verdict


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port (read from /proc, so
    that no probe connection takes the listener's one peer)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as f:
        next(f)
        return any(w[1] == want and w[3] == "0A" for w in (l.split() for l in f))


def start(role, endpoint, args, log):
    mac, _ = GUESTS[role]
    cmd = [sys.executable, RUNNER, *args, "--suites", "xfrm_guests", "--append", f"xfrm_guest={role}",
           "--save-log", log,
           "--qemu-arg=-netdev", f"--qemu-arg=socket,id=g0,{endpoint}",
           "--qemu-arg=-device", f"--qemu-arg=ne2k_pci,netdev=g0,mac={mac}"]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    args = sys.argv[1:]
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="xfrm-guests") as tmp:
        logs = {r: os.path.join(tmp, f"{r}.log") for r in GUESTS}
        procs = {"a": start("a", f"listen=127.0.0.1:{port}", args, logs["a"])}
        deadline = time.monotonic() + LISTEN_GUARD
        while not listening(port):
            if procs["a"].poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        else:
            procs["b"] = start("b", f"connect=127.0.0.1:{port}", args, logs["b"])
        failed = "b" not in procs
        if failed:
            print(f"xfrm-guests: guest a's QEMU never listened on 127.0.0.1:{port}")
        for role, p in procs.items():
            out, _ = p.communicate()
            for line in out.splitlines():
                print(f"guest {role}: {line}")
            _, done = GUESTS[role]
            lines = open(logs[role], errors="replace").read() if os.path.exists(logs[role]) else ""
            if p.returncode != 0:
                failed = True
            elif done not in lines:
                print(f"xfrm-guests: guest {role} never said \"{done}\"")
                failed = True
    print("xfrm-guests: " + ("FAIL" if failed else "PASS"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
