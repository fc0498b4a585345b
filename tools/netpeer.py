#!/usr/bin/env python3
"""The host end of a guest's Ethernet card: QEMU's "-netdev socket,udp=..."
back end carries each frame as one UDP datagram on the loopback address,
and this peer reads and writes them.

The guest drives it, so nothing depends on timing: it asks for frames and
for the peer's tally with control frames, and the peer answers only then.

Control frames (EtherType CTRL_TYPE) start with MAGIC and a command byte:
  'S' tag:u16 kind:u8 0:u8 count:u16 length:u16
        send `count` frames of `kind` (KINDS), each `length` bytes long
        (for the data kinds: at least HEADER_LEN; shorter frames go out as
        they are, and QEMU's card pads them to 60 bytes).
  'Q' tag:u16
        answer with 'A' tag:u16 good:u32 bad:u32 then the first fault
        seen, as text: the data frames the peer checked so far.
Data frames (EtherType DATA_TYPE) carry seq:u32 length:u16 after the
Ethernet header and then pattern bytes (pattern(seq, i) at frame offset
i) up to `length`; a frame longer than `length` must be zero-padded to
60 bytes. Every byte of every data frame from the guest is checked.
IPv4 frames to PEER_MAC that carry UDP count as data frames too: the IP header
(version, length, checksum), the UDP length and checksum are checked, and a
good one is answered with the same payload from the destination's address
and port back to the source's.

The peer's address is PEER_MAC; the guest's card is given GUEST_MAC.
Run as a program it prints "port N" (its UDP port), serves until its
standard input closes, then prints its tally and "netpeer: verdict ok" or
"netpeer: verdict bad ..." and exits 0 or 1.
"""
import os
import select
import socket
import struct
import sys

CTRL_TYPE = 0x88B5
DATA_TYPE = 0x88B6
MAGIC = b"TVNP"
PEER_MAC = bytes.fromhex("020000000001")
GUEST_MAC = bytes.fromhex("525400123456")
FOREIGN_MAC = bytes.fromhex("020000000099")
# A group no device joins by itself (every IPv4 device joins 224.0.0.1).
MCAST_MAC = bytes.fromhex("01005e7f0009")
BROADCAST = b"\xff" * 6
ETH_HLEN = 14
HEADER_LEN = ETH_HLEN + 6
MIN_FRAME = 60

# What 'S' sends: (name, destination, body). Data frames carry the pattern;
# "lie" frames an 802.3 length field of 1500 whatever their size; "zeros"
# frames nothing but zeros after the header: one longer than the card's
# receive ring wraps over its own ring header, which then reads as zeros.
KINDS = {
    0: ("unicast", GUEST_MAC, "data"),
    1: ("broadcast", BROADCAST, "data"),
    2: ("multicast", MCAST_MAC, "data"),
    3: ("foreign", FOREIGN_MAC, "data"),
    4: ("length-lie", GUEST_MAC, "lie"),
    5: ("zeros", GUEST_MAC, "zeros"),
}


def pattern(seq, i):
    return (seq * 7 + i * 13 + (i >> 8)) & 0xFF


def data_frame(dst, seq, length):
    """A data frame of `length` bytes (at least HEADER_LEN)."""
    head = dst + PEER_MAC + struct.pack(">HIH", DATA_TYPE, seq, length)
    return head + bytes(pattern(seq, i) for i in range(HEADER_LEN, length))


def kind_frames(kind, tag, count, length):
    """The frames an 'S' request asks for."""
    _, dst, body = KINDS[kind]
    frames = []
    for n in range(count):
        seq = (tag << 16) | n
        if body == "data":
            frames.append(data_frame(dst, seq, max(length, HEADER_LEN))[:length])
        elif body == "lie":
            rest = bytes(pattern(seq, i) for i in range(ETH_HLEN, max(length, ETH_HLEN)))
            frames.append(dst + PEER_MAC + struct.pack(">H", 1500) + rest)
        else:
            frames.append(dst + PEER_MAC + struct.pack(">H", DATA_TYPE) +
                          bytes(max(length, ETH_HLEN) - ETH_HLEN))
    return frames


def check_data_frame(frame):
    """None when `frame` is a well-formed data frame from the guest, else
    what is wrong with it."""
    if len(frame) < HEADER_LEN:
        return f"{len(frame)}-byte frame is shorter than its header"
    seq, length = struct.unpack(">IH", frame[ETH_HLEN:HEADER_LEN])
    want = max(length, MIN_FRAME)
    if len(frame) != want:
        return f"seq {seq:#x}: {len(frame)} bytes, expected {want}"
    if frame[0:6] != PEER_MAC:
        return f"seq {seq:#x}: destination {frame[0:6].hex()}"
    if frame[6:12] != GUEST_MAC:
        return f"seq {seq:#x}: source {frame[6:12].hex()}"
    for i in range(HEADER_LEN, len(frame)):
        expect = pattern(seq, i) if i < length else 0
        if frame[i] != expect:
            return f"seq {seq:#x}: byte {i} is {frame[i]:#04x}, expected {expect:#04x}"
    return None


def csum(data):
    """The Internet checksum of data."""
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_datagram(src_ip, dst_ip, sport, dport, payload, ident=0):
    """An IPv4 header and UDP datagram, checksums filled in."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = src_ip + dst_ip + struct.pack(">BBH", 0, 17, len(udp))
    c = csum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0, 64, 17, 0, src_ip, dst_ip)
    ip = ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]
    return ip + udp


def check_udp_frame(frame):
    """(fault, None) for a bad IPv4/UDP frame from the guest, else (None,
    (source ip, destination ip, source port, destination port, payload))."""
    if frame[6:12] != GUEST_MAC:
        return f"udp: source {frame[6:12].hex()}", None
    ip = frame[ETH_HLEN:]
    if ip[0] != 0x45:
        return f"udp: ip header starts {ip[:1].hex()}", None
    total = struct.unpack(">H", ip[2:4])[0]
    want = max(ETH_HLEN + total, MIN_FRAME)
    if total < 28 or len(frame) != want:
        return f"udp: {len(frame)} bytes for ip length {total}", None
    if csum(ip[:20]):
        return "udp: ip header checksum", None
    udp = ip[20:total]
    sport, dport, ulen, check = struct.unpack(">HHHH", udp[:8])
    if ulen != len(udp):
        return f"udp: length {ulen} in a {len(udp)}-byte datagram", None
    if check == 0 or csum(ip[12:20] + struct.pack(">BBH", 0, 17, ulen) + udp):
        return f"udp: checksum {check:#06x}", None
    if any(frame[ETH_HLEN + total:]):
        return "udp: padding not zero", None
    return None, (ip[12:16], ip[16:20], sport, dport, udp[8:])


class Peer:
    """The frame logic, apart from the socket: handle() takes one frame
    from the guest and returns the frames to send back."""

    def __init__(self):
        self.good = 0
        self.bad = 0
        self.faults = []
        self.ignored = 0

    def handle(self, frame):
        if len(frame) < ETH_HLEN:
            self.ignored += 1
            return []
        ethertype = struct.unpack(">H", frame[12:14])[0]
        if ethertype == DATA_TYPE:
            fault = check_data_frame(frame)
            if fault:
                self.bad += 1
                self.faults.append(fault)
            else:
                self.good += 1
            return []
        if (ethertype == 0x0800 and frame[0:6] == PEER_MAC and len(frame) >= ETH_HLEN + 20 and
                frame[ETH_HLEN] >> 4 == 4 and frame[ETH_HLEN + 9] == 17):
            fault, dgram = check_udp_frame(frame)
            if fault:
                self.bad += 1
                self.faults.append(fault)
                return []
            self.good += 1
            src, dst, sport, dport, payload = dgram
            return [GUEST_MAC + PEER_MAC + struct.pack(">H", 0x0800) +
                    udp_datagram(dst, src, dport, sport, payload)]
        body = frame[ETH_HLEN:]
        if ethertype != CTRL_TYPE or not body.startswith(MAGIC) or len(body) < 7:
            self.ignored += 1
            return []
        cmd = body[4:5]
        tag = struct.unpack(">H", body[5:7])[0]
        if cmd == b"S" and len(body) >= 13:
            kind, _, count, length = struct.unpack(">BBHH", body[7:13])
            if kind in KINDS:
                return kind_frames(kind, tag, count, length)
        elif cmd == b"Q":
            fault = (self.faults[0] if self.faults else "").encode()[:80]
            return [GUEST_MAC + PEER_MAC + struct.pack(">H", CTRL_TYPE) + MAGIC + b"A" +
                    struct.pack(">HII", tag, self.good, self.bad) + fault]
        self.ignored += 1
        return []

    def verdict(self):
        lines = [f"netpeer: {self.good} good, {self.bad} bad data frames, "
                 f"{self.ignored} other frames"]
        lines += [f"netpeer: fault: {f}" for f in self.faults[:10]]
        if self.bad:
            lines.append(f"netpeer: verdict bad {self.faults[0]}")
        else:
            lines.append("netpeer: verdict ok")
        return lines


def serve(sock, peer, stop_fd):
    """Answers the guest until stop_fd is readable (closed). QEMU's
    address is the source of its first datagram."""
    qemu = None
    while True:
        ready, _, _ = select.select([sock, stop_fd], [], [])
        if sock in ready:
            frame, qemu = sock.recvfrom(1 << 17)
            for out in peer.handle(frame):
                sock.sendto(out, qemu)
        if stop_fd in ready:
            if not os.read(stop_fd, 4096):
                return


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(f"port {sock.getsockname()[1]}", flush=True)
    peer = Peer()
    serve(sock, peer, sys.stdin.fileno())
    print("\n".join(peer.verdict()), flush=True)
    return 1 if peer.bad else 0


if __name__ == "__main__":
    sys.exit(main())
