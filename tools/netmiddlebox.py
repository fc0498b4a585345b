#!/usr/bin/env python3
"""A middle box between a guest's card and a host network namespace, which
loses, reorders and duplicates frames as a seed says.

QEMU's socket back end ("-netdev socket,udp=127.0.0.1:PORT,...") sends the
guest's frames as UDP datagrams to PORT; the box writes them to a tap
device and sends what the tap device gives back to the guest's side (the
address of the last datagram that came from it). Each frame, either way,
is first handed to Impairment.decide, which returns what to send now: the
frame, nothing (lost), the frame twice, or the frame held back and sent
after the next one (reordered). The decisions come from a generator seeded
with the seed and the direction, so a run is repeatable. With the scope
"tcp" only TCP segments (over IPv4 or IPv6) are impaired and every other
frame passes, so that neighbour discovery, echo and datagram checks
beside the TCP transfers depend on no luck. Those frames go to the guest
at most PACE_FRAMES per PACE_S: QEMU's NE2000 drops what its 16 KiB
receive ring cannot hold, and a datagram in nine fragments would not fit
in one burst.

Run as root (tools/ktest_runner.py --middlebox does):
  netmiddlebox.py NETNS TAPNAME ADDR/PREFIX[,ADDR/PREFIX...] LOSS REORDER DUP SEED [tcp]
it creates the namespace NETNS (which must not exist) with the tap device
TAPNAME holding each ADDR/PREFIX (IPv6 ones without duplicate-address
detection, usable at once), prints "port P" (the UDP port for QEMU),
relays until its standard input closes, then prints its tally, deletes the
namespace and prints "netmiddlebox: verdict ok" (or "verdict bad ...").
"""
import fcntl
import os
import random
import select
import socket
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TAP, IFF_NO_PI = 0x0002, 0x1000
MAX_FRAME = 65536
# Half the ring per window: a guest would have to leave its card alone for
# two windows to lose a frame.
PACE_FRAMES, PACE_S = 4, 0.25


class Impairment:
    """Loss, reordering and duplication of one direction's frames. Rates are
    fractions of the frames; at most one frame is held back at a time."""

    def __init__(self, loss, reorder, dup, seed, only=None):
        for name, v in (("loss", loss), ("reorder", reorder), ("dup", dup)):
            if not 0 <= v < 1:
                raise ValueError(f"{name} rate {v} is not in [0, 1)")
        self.loss, self.reorder, self.dup = loss, reorder, dup
        self.rng = random.Random(seed)
        self.only = only
        self.held = None
        self.counts = {"passed": 0, "lost": 0, "reordered": 0, "duplicated": 0, "spared": 0}

    def decide(self, frame):
        """The frames to send now, in order, for one arriving frame."""
        if self.only is not None and not self.only(frame):
            # Out of scope: neither rolled for nor releasing a held frame,
            # so the impaired stream sees the same decisions either way.
            self.counts["spared"] += 1
            return [frame]
        roll = self.rng.random()
        out = []
        if roll < self.loss:
            self.counts["lost"] += 1
        elif roll < self.loss + self.reorder:
            if self.held is None:
                self.counts["reordered"] += 1
                self.held = frame
                return []
            # One frame is held already: this one passes (and overtakes it
            # no further).
            self.counts["passed"] += 1
            out = [frame]
        elif roll < self.loss + self.reorder + self.dup:
            self.counts["duplicated"] += 1
            out = [frame, frame]
        else:
            self.counts["passed"] += 1
            out = [frame]
        if self.held is not None:
            out.append(self.held)
            self.held = None
        return out

    def flush(self):
        """What is held back (at the end, or when the line goes quiet)."""
        out = [self.held] if self.held is not None else []
        self.held = None
        return out


class Relay:
    """Moves frames between the UDP socket (the guest's side) and a tap
    descriptor through one Impairment per direction."""

    def __init__(self, udp, tap_fd, to_host, to_guest, clock=time.monotonic):
        self.udp, self.tap_fd = udp, tap_fd
        self.to_host, self.to_guest = to_host, to_guest
        self.guest = None
        self.bad = []
        self.clock = clock
        self.paced, self.window, self.in_window = [], None, 0

    def release(self):
        """Sends the paced frames that the current window has room for."""
        now = self.clock()
        if self.window is None or now - self.window >= PACE_S:
            self.window, self.in_window = now, 0
        while self.paced and self.in_window < PACE_FRAMES:
            self.udp.sendto(self.paced.pop(0), self.guest)
            self.in_window += 1

    def from_guest(self):
        data, addr = self.udp.recvfrom(MAX_FRAME)
        self.guest = addr
        for f in self.to_host.decide(data):
            os.write(self.tap_fd, f)

    def from_host(self):
        data = os.read(self.tap_fd, MAX_FRAME)
        spared = self.to_guest.counts["spared"]
        frames = self.to_guest.decide(data)
        if self.guest is None:
            return      # nobody to send to yet: the frame is lost
        if self.to_guest.counts["spared"] != spared:
            self.paced += frames
            self.release()
            return
        for f in frames:
            self.udp.sendto(f, self.guest)

    def idle(self):
        """Nothing came for a while: send what is held back."""
        for f in self.to_host.flush():
            os.write(self.tap_fd, f)
        for f in self.to_guest.flush():
            if self.guest is not None:
                self.udp.sendto(f, self.guest)

    def serve(self, stop_fd, idle_s=0.05):
        while True:
            wait = min(idle_s, PACE_S) if self.paced else idle_s
            ready, _, _ = select.select([self.udp, self.tap_fd, stop_fd], [], [], wait)
            if self.paced:
                self.release()
            if not ready:
                self.idle()
            for r in ready:
                if r == stop_fd:
                    if not os.read(stop_fd, 4096):
                        return
                elif r == self.udp:
                    self.from_guest()
                else:
                    try:
                        self.from_host()
                    except OSError as e:
                        self.bad.append(f"tap: {e}")
                        return


ETH_IPV4, ETH_IPV6, IPPROTO_TCP = 0x0800, 0x86DD, 6


def is_tcp(frame):
    """Whether an Ethernet frame carries a TCP segment directly in IPv4 or
    IPv6 (a fragment or an extension header counts as no TCP)."""
    if len(frame) < 14:
        return False
    kind = int.from_bytes(frame[12:14], "big")
    if kind == ETH_IPV4:
        return len(frame) >= 14 + 20 and frame[14 + 9] == IPPROTO_TCP
    if kind == ETH_IPV6:
        return len(frame) >= 14 + 40 and frame[14 + 6] == IPPROTO_TCP
    return False


SCOPES = {"all": None, "tcp": is_tcp}


def open_tap(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
    return fd


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def main(argv):
    netns, tap, addrs = argv[1], argv[2], argv[3].split(",")
    loss, reorder, dup = (float(x) for x in argv[4:7])
    seed = int(argv[7])
    only = SCOPES[argv[8] if len(argv) > 8 else "all"]
    to_host = Impairment(loss, reorder, dup, seed * 2, only)
    to_guest = Impairment(loss, reorder, dup, seed * 2 + 1, only)
    ip("netns", "add", netns)
    try:
        fd = open_tap(tap)
        # The descriptor stays the device's after the move.
        ip("link", "set", tap, "netns", netns)
        ip("-n", netns, "link", "set", "lo", "up")
        for addr in addrs:
            ip("-n", netns, "addr", "add", addr, "dev", tap, *(["nodad"] if ":" in addr else []))
        ip("-n", netns, "link", "set", tap, "up")
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        print(f"port {udp.getsockname()[1]}", flush=True)
        relay = Relay(udp, fd, to_host, to_guest)
        relay.serve(sys.stdin.fileno())
        os.close(fd)
    finally:
        subprocess.run(["ip", "netns", "del", netns], capture_output=True)
    for name, imp in (("to the host", to_host), ("to the guest", to_guest)):
        c = imp.counts
        print(f"netmiddlebox: {name}: {c['passed']} passed, {c['lost']} lost, "
              f"{c['reordered']} reordered, {c['duplicated']} duplicated, {c['spared']} spared", flush=True)
    print(f"netmiddlebox: verdict bad {relay.bad[0]}" if relay.bad else "netmiddlebox: verdict ok",
          flush=True)
    return 1 if relay.bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
