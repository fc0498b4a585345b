#!/usr/bin/env python3
"""The host end of a guest's Ethernet card: QEMU's "-netdev socket,udp=..."
back end carries each frame as one UDP datagram on the loopback address,
and this peer reads and writes them.

The guest drives it, so nothing depends on timing: it asks for frames and
for the peer's tally with control frames, and the peer answers only then.

Control frames (EtherType CTRL_TYPE) start with MAGIC and a command byte:
  'S' tag:u16 kind:u8 delay:u8 count:u16 length:u16
        send `count` frames of `kind` (KINDS), each `length` bytes long
        (for the data kinds: at least HEADER_LEN; shorter frames go out as
        they are, and QEMU's card pads them to 60 bytes), `delay` tenths of
        a second later (a guest about to sleep has them arrive in its
        sleep).
  'Q' tag:u16
        answer with 'A' tag:u16 good:u32 bad:u32 dropped:u32 then the
        first fault seen, as text: the data frames the peer checked so far,
        and the datagrams the host dropped for want of room in the peer's
        socket (a guest that floods the peer faster than it reads loses
        frames there, before any check).
Data frames (EtherType DATA_TYPE) carry seq:u32 length:u16 after the
Ethernet header and then pattern bytes (pattern(seq, i) at frame offset
i) up to `length`; a frame longer than `length` must be zero-padded to
60 bytes. Every byte of every data frame from the guest is checked.
IPv4 frames to the peer's MAC that carry UDP count as data frames too: the IP
header (version, length, checksum), the UDP length and checksum are checked,
and a good one is answered with the same payload from the destination's
address and port back to the source's.

The peer is an IPv4 host at its own address: it answers ARP requests for
that address (from any sender) and ICMP echo requests to it; a damaged
echo request is a fault like a damaged datagram. The guest's fragments are
reassembled (each at most 1500 bytes, a multiple of 8 but the last, no
overlap, nothing past 64 KiB, else a fault); what the peer sends that is
longer than 1500 bytes goes in fragments. It records, for the guest to
read: the IGMP reports and leaves the guest sends (to the group's own
Ethernet address, TTL 1, checksum right, else a fault), the guest's ICMP
errors (whose quote must be the first bytes of a packet the peer sent, and
no more: a quote of anything else, or of bytes past that packet, is a
fault), and each datagram it reassembled.

Text commands: a UDP datagram to the peer's address and port CTRL_PORT
holding words; the answer is a datagram back, sent after the frames the
command asked for, so that a guest holding the answer has had them:
  mtu N           DF datagrams longer than N bytes (0: none) get ICMP
                  "fragmentation needed" with MTU N instead of an echo
  udp PORT LEN MTU in|reverse|mixed
                  a UDP datagram from port ECHO_PORT to the guest's PORT
                  with LEN bytes pattern(LEN, i), in fragments of MTU bytes
                  at most, in order, reversed or odd places first
  igmp 1|2|3 GROUP
                  an IGMP query of that version, general (GROUP 0.0.0.0,
                  to 224.0.0.1) or for GROUP
  bad KIND [N]    bad input (Peer.hostile); N is the UDP port (BAD_PORT
                  if not given) or the count
  records         the records, one a line; "clear" forgets them
  tally           the good and bad frames so far
The guest's address is the command's source. A command goes out CHUNK
frames at a time: while more remain the answer is "more N" (N frames
left), and "next" sends the next CHUNK; the last answer is the command's.

The peer is an IPv6 host too (Ipv6Host), at the link-local address of its
MAC and at peer_ip6(its IPv4 address): it answers neighbour solicitations for them (and,
after "claim6", duplicate-address probes for a guest's address), echo
requests to them, and records the guest's advertisements, solicitations
and errors. Every ICMPv6 message from the guest must carry a right
checksum and a neighbour-discovery message hop limit 255, else a fault.
Text commands for it (over IPv4 as above):
  mtu6 N          echo requests longer than N bytes (0: none) get "packet
                  too big" with MTU N, quoting at most 1232 bytes
  claim6 ADDR     answer probes for ADDR as its owner; "claim6 -" stops
  bad6 KIND       hostile neighbour discovery and ICMPv6 (Ipv6Host.hostile)
  nd6 KIND ADDR [N]
                  a router's message to the guest at ADDR (Ipv6Host.router):
                  advertisements, a redirect, an MLD query
MLDv2 reports from the guest are recorded with their record types
("icmp6 mld2 2 2": a query's answer lists types 1 and 2).

The peer's MAC is PEER_MAC and its IPv4 address PEER_IP; the guest's card
is given GUEST_MAC. Options change them (--mac, --ip, --guest-mac), so that
several peers can sit on several cards. Between two of them the guest can
be tested as a router: see Forwarding ('F' and 'W').
Run as a program it prints "port N" (its UDP port), serves until its
standard input closes, then prints its tally and "netpeer: verdict ok" or
"netpeer: verdict bad ..." and exits 0 or 1.
"""
import argparse
import os
import select
import socket
import struct
import sys
import time

CTRL_TYPE = 0x88B5
DATA_TYPE = 0x88B6
MAGIC = b"TVNP"
PEER_MAC = bytes.fromhex("020000000001")
GUEST_MAC = bytes.fromhex("525400123456")
PEER_IP = bytes([10, 0, 2, 2])
FOREIGN_MAC = bytes.fromhex("020000000099")
# A group no device joins by itself (every IPv4 device joins 224.0.0.1).
MCAST_MAC = bytes.fromhex("01005e7f0009")
BROADCAST = b"\xff" * 6
ETH_HLEN = 14
HEADER_LEN = ETH_HLEN + 6
MIN_FRAME = 60
ETH_P_IP = 0x0800
ETH_P_ARP = 0x0806
IPPROTO_ICMP = 1
IPPROTO_IGMP = 2
IPPROTO_UDP = 17
LINK_MTU = 1500
ECHO_PORT = 7
DISCARD_PORT = 9
# Where bad input goes by default (forwarding tests own datagrams to port 9).
BAD_PORT = 4000
CTRL_PORT = 7001
ETH_P_IPV6 = 0x86DD
IPPROTO_ICMPV6 = 58
# The test's own unique-local prefix: the peer is ::2 in it.
PEER_IP6 = bytes.fromhex("fd006e64000000000000000000000002")
ALL_NODES6 = bytes.fromhex("ff020000000000000000000000000001")
ALL_HOSTS = bytes([224, 0, 0, 1])
ROUTER_ALERT = b"\x94\x04\x00\x00"
STRANGER_MAC = bytes.fromhex("020000000077")
RECORDS = 64
# Frames sent at once for a command: the card's receive ring holds about
# nine of the longest, and QEMU drops what does not fit.
CHUNK = 6
SENT_KEPT = 4096
# The socket option that has each datagram carry the receive buffer's drops.
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)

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


def data_frame(dst, seq, length, src=PEER_MAC):
    """A data frame of `length` bytes (at least HEADER_LEN)."""
    head = dst + src + struct.pack(">HIH", DATA_TYPE, seq, length)
    return head + bytes(pattern(seq, i) for i in range(HEADER_LEN, length))


def kind_frames(kind, tag, count, length, src=PEER_MAC, guest=GUEST_MAC):
    """The frames an 'S' request asks for."""
    _, dst, body = KINDS[kind]
    if dst == GUEST_MAC:
        dst = guest
    frames = []
    for n in range(count):
        seq = (tag << 16) | n
        if body == "data":
            frames.append(data_frame(dst, seq, max(length, HEADER_LEN), src)[:length])
        elif body == "lie":
            rest = bytes(pattern(seq, i) for i in range(ETH_HLEN, max(length, ETH_HLEN)))
            frames.append(dst + src + struct.pack(">H", 1500) + rest)
        else:
            frames.append(dst + src + struct.pack(">H", DATA_TYPE) +
                          bytes(max(length, ETH_HLEN) - ETH_HLEN))
    return frames


def check_data_frame(frame, mac=PEER_MAC, guest=GUEST_MAC):
    """None when `frame` is a well-formed data frame from the guest, else
    what is wrong with it."""
    if len(frame) < HEADER_LEN:
        return f"{len(frame)}-byte frame is shorter than its header"
    seq, length = struct.unpack(">IH", frame[ETH_HLEN:HEADER_LEN])
    want = max(length, MIN_FRAME)
    if len(frame) != want:
        return f"seq {seq:#x}: {len(frame)} bytes, expected {want}"
    if frame[0:6] != mac:
        return f"seq {seq:#x}: destination {frame[0:6].hex()}"
    if frame[6:12] != guest:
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


def ip_header(src_ip, dst_ip, proto, length, ident=0, frag=0, ttl=64, options=b"", tos=0):
    """An IPv4 header for a `length`-byte payload, its checksum filled in."""
    ihl = 5 + len(options) // 4
    ip = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, tos, ihl * 4 + length, ident, frag, ttl, proto, 0,
                     src_ip, dst_ip) + options
    return ip[:10] + struct.pack(">H", csum(ip)) + ip[12:]


def udp_datagram(src_ip, dst_ip, sport, dport, payload, ident=0):
    """An IPv4 header and UDP datagram, checksums filled in."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    pseudo = src_ip + dst_ip + struct.pack(">BBH", 0, IPPROTO_UDP, len(udp))
    c = csum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    return ip_header(src_ip, dst_ip, IPPROTO_UDP, len(udp), ident) + udp


def icmp_message(type_, code, rest, body):
    """An ICMP message: type, code, checksum, the 4 bytes `rest`, body."""
    msg = struct.pack(">BBH", type_, code, 0) + rest + body
    return msg[:2] + struct.pack(">H", csum(msg)) + msg[4:]


def arp_packet(op, sha, spa, tha, tpa):
    """An Ethernet/IPv4 ARP packet."""
    return struct.pack(">HHBBH6s4s6s4s", 1, ETH_P_IP, 6, 4, op, sha, spa, tha, tpa)


def check_ip_frame(frame, guest=GUEST_MAC):
    """(fault, None) for a badly formed IPv4 frame from the guest, else (None,
    (header, payload)): the header with its options, the payload up to the
    total length."""
    if frame[6:12] != guest:
        return f"ip: source {frame[6:12].hex()}", None
    ip = frame[ETH_HLEN:]
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[0] & 15 < 5:
        return f"ip: header starts {ip[:1].hex()}", None
    hlen = (ip[0] & 15) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    want = max(ETH_HLEN + total, MIN_FRAME)
    if total < hlen or len(frame) != want:
        return f"ip: {len(frame)} bytes for ip length {total}", None
    if csum(ip[:hlen]):
        return "ip: ip header checksum", None
    if any(frame[ETH_HLEN + total:]):
        return "ip: padding not zero", None
    return None, (ip[:hlen], ip[hlen:total])


def check_udp(header, udp):
    """(fault, None) for a bad UDP datagram, else (None, (source port,
    destination port, payload)). A zero checksum is refused: the guest
    always sums."""
    if len(udp) < 8:
        return f"udp: {len(udp)}-byte datagram", None
    sport, dport, ulen, check = struct.unpack(">HHHH", udp[:8])
    if ulen != len(udp):
        return f"udp: length {ulen} in a {len(udp)}-byte datagram", None
    if check == 0 or csum(header[12:20] + struct.pack(">BBH", 0, IPPROTO_UDP, ulen) + udp):
        return f"udp: checksum {check:#06x}", None
    return None, (sport, dport, udp[8:])


# Datagrams that the guest forwards between two peers (each on a card of its
# own): the peer of one card sends them to the other's address through the
# guest (command 'F'), and whichever peer they reach checks them. Their UDP
# ports are FWD_PORT; their payload starts with FWD_MAGIC and says how they
# were sent, so that the receiving peer, another process, can tell what the
# guest changed: only the time to live, one lower, the header checksum, and
# what a router writes into the options asked for.
FWD_PORT = 9
FWD_MAGIC = b"TVFW"
FWD_HEAD = 20
ICMP_DEST_UNREACH, ICMP_REDIRECT, ICMP_TIME_EXCEEDED = 3, 5, 11
ICMP_FRAG_NEEDED = 4
# Request flags: DF; a record-route option with two empty slots (and an
# end-of-list byte), the first of which the guest must fill; sent in
# link-level broadcasts, which the guest must not forward; a strict source
# route: addressed to the guest, whose address the request gives, with the
# destination in the route's one slot (the UDP checksum is the
# destination's), which the guest replaces with its own outgoing address;
# a router-alert option, which must pass unchanged.
FWD_DF, FWD_RR, FWD_BCAST, FWD_SRR, FWD_RA = 1, 2, 4, 8, 16
RR_OPTION = bytes([7, 11, 4]) + bytes(8) + b"\0"
ICMP_SR_FAILED = 5


def fwd_options(flags, dst):
    """The options of a forwarding request's datagrams, as sent."""
    if flags & FWD_RR:
        return RR_OPTION
    if flags & FWD_SRR:
        return bytes([137, 7, 4]) + dst + b"\0"
    if flags & FWD_RA:
        return bytes([148, 4, 0, 0])
    return b""


def fwd_datagram(src_ip, dst_ip, tag, n, length, ttl, flags, via=None):
    """Datagram n of forwarding request tag: `length` bytes with the IP
    header and its options, at least 28 + FWD_HEAD and the options."""
    ident = ((tag & 0xFF) << 8) | (n & 0xFF)
    options = fwd_options(flags, dst_ip)
    head = FWD_MAGIC + struct.pack(">HHBBH4s4s", tag, n, ttl, flags, ident, src_ip, dst_ip)
    seq = (tag << 16) | n
    payload = head + bytes(pattern(seq, i) for i in range(FWD_HEAD, max(length - 28 - len(options), FWD_HEAD)))
    udp = struct.pack(">HHHH", FWD_PORT, FWD_PORT, 8 + len(payload), 0) + payload
    c = csum(src_ip + dst_ip + struct.pack(">BBH", 0, IPPROTO_UDP, len(udp)) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    to = via if flags & FWD_SRR else dst_ip
    return ip_header(src_ip, to, IPPROTO_UDP, len(udp), ident, 0x4000 if flags & FWD_DF else 0, ttl,
                     options) + udp


def check_fwd_datagram(header, udp):
    """None when a whole forwarded datagram is as its sender made it, bar a
    time to live one lower, else what is wrong."""
    fault, d = check_udp(header, udp)
    if fault:
        return "forwarded " + fault
    sport, dport, payload = d
    if sport != FWD_PORT or dport != FWD_PORT or len(payload) < FWD_HEAD or not payload.startswith(FWD_MAGIC):
        return f"forwarded: ports {sport}/{dport}, {len(payload)}-byte payload"
    tag, n, ttl, flags, ident, src, dst = struct.unpack(">HHBBH4s4s", payload[4:FWD_HEAD])
    frag = struct.unpack(">H", header[6:8])[0]
    got = (len(header), header[1], struct.unpack(">H", header[4:6])[0], frag & 0x4000,
           header[8], header[12:16], header[16:20])
    options = fwd_options(flags, dst)
    want = (20 + len(options), 0, ident, 0x4000 if flags & FWD_DF else 0, (ttl - 1) & 0xFF, src, dst)
    if got != want:
        return f"forwarded {tag:#x}/{n}: header (len, tos, id, df, ttl, src, dst) {got}, expected {want}"
    if flags & FWD_RA:
        if header[20:] != options:
            return f"forwarded {tag:#x}/{n}: router alert {header[20:].hex()}"
    # One hop recorded in the first slot: the pointer past it, the rest
    # untouched.
    elif options and (header[20:23] != options[:2] + b"\x08" or header[27:] != options[7:]):
        return f"forwarded {tag:#x}/{n}: {'record' if flags & FWD_RR else 'source'} route {header[20:].hex()}"
    seq = (tag << 16) | n
    for i in range(FWD_HEAD, len(payload)):
        if payload[i] != pattern(seq, i):
            return f"forwarded {tag:#x}/{n}: payload byte {i} is {payload[i]:#04x}"
    return None


# IPv6 datagrams through the guest ('G'): UDP to FWD_PORT whose payload
# starts with FWD6_MAGIC, the request and both addresses, so that the
# receiving peer can tell that only the hop limit changed, one lower.
FWD6_MAGIC = b"TVF6"
FWD6_HEAD = 4 + 6 + 32
FWD6_MIN = 40 + 8 + FWD6_HEAD
ICMP6_DEST_UNREACH, ICMP6_PKT_TOOBIG, ICMP6_TIME_EXCEED = 1, 2, 3
# Request flags: from the peer's link-local address instead of its global one.
FWD6_LLSRC = 1


def fwd6_datagram(src, dst, tag, n, length, hop_limit, flags):
    """Datagram n of IPv6 forwarding request tag: `length` bytes with the
    IPv6 header, at least FWD6_MIN."""
    head = FWD6_MAGIC + struct.pack(">HHBB16s16s", tag, n, hop_limit, flags, src, dst)
    seq = (tag << 16) | n
    payload = head + bytes(pattern(seq, i) for i in range(FWD6_HEAD, max(length - 48, FWD6_HEAD)))
    udp = struct.pack(">HHHH", FWD_PORT, FWD_PORT, 8 + len(payload), 0) + payload
    c = csum(src + dst + struct.pack(">IxxxB", len(udp), IPPROTO_UDP) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    return ip6_packet(src, dst, IPPROTO_UDP, udp, hop_limit)


def check_fwd6_datagram(ip):
    """None when a forwarded IPv6 packet is as its sender made it, bar a
    hop limit one lower, else what is wrong."""
    first, plen, nh, hops = struct.unpack(">IHBB", ip[:8])
    if first != 0x60000000 or nh != IPPROTO_UDP or 40 + plen != len(ip):
        return f"forwarded6: header {ip[:8].hex()} in {len(ip)} bytes"
    src, dst, udp = ip[8:24], ip[24:40], ip[40:]
    sport, dport, ulen, check = struct.unpack(">HHHH", udp[:8])
    if (sport, dport, ulen) != (FWD_PORT, FWD_PORT, len(udp)) or check == 0 or \
            csum(src + dst + struct.pack(">IxxxB", ulen, IPPROTO_UDP) + udp):
        return f"forwarded6 udp: ports {sport}/{dport}, length {ulen}, checksum {check:#06x}"
    payload = udp[8:]
    if len(payload) < FWD6_HEAD or not payload.startswith(FWD6_MAGIC):
        return f"forwarded6: {len(payload)}-byte payload"
    tag, n, sent_hops, flags, ssrc, sdst = struct.unpack(">HHBB16s16s", payload[4:FWD6_HEAD])
    if (hops, src, dst) != (sent_hops - 1, ssrc, sdst):
        return f"forwarded6 {tag:#x}/{n}: hop limit {hops} from {src.hex()} to {dst.hex()}, sent with {sent_hops}"
    seq = (tag << 16) | n
    for i in range(FWD6_HEAD, len(payload)):
        if payload[i] != pattern(seq, i):
            return f"forwarded6 {tag:#x}/{n}: payload byte {i} is {payload[i]:#04x}"
    return None


class Forwarding:
    """One peer's part in forwarding tests: it sends datagrams through the
    guest ('F'), checks the forwarded datagrams that reach it (putting
    fragments together), checks the guest's ICMP errors about the datagrams
    it sent, and reports its tally ('W').

    'F' tag:u16 count:u16 length:u16 ttl:u8 flags:u8 dst:4 via:4
          send `count` datagrams of `length` bytes (IP header included)
          from the peer's address to dst, at link level to the guest;
          flags FWD_DF, FWD_RR (a record-route option), FWD_BCAST (to
          the broadcast address instead), FWD_SRR (a strict source route
          through the guest's address via), FWD_RA (a router alert).
    'P' tag:u16 mtu:u16 guest:4
          tell the guest, at its address `guest`, that the path to the
          peer has MTU `mtu`: "fragmentation needed" quoting an echo reply
          from the guest to the peer.
    'G' tag:u16 count:u16 length:u16 hop_limit:u8 flags:u8 dst:16
          the same over IPv6 (fwd6_datagram), from the peer's global
          address, or its link-local one with FWD6_LLSRC; their ICMPv6
          errors count as time exceeded, fragmentation needed (packet too
          big, its MTU in mtu) and other.
    'W' tag:u16
          answer 'w' tag:u16 good:u32 bad:u32 largest:u16 exceeded:u16
          frag_needed:u16 redirects:u16 other:u16 mtu:u16 gateway:4
          recorded:4 latest:u16 sr_failed:u16 and the first fault as text:
          the forwarded datagrams checked; the largest IP packet (a
          fragment, say) of the latest request's datagrams that arrived;
          the ICMP errors quoting datagrams it sent (time exceeded,
          fragmentation needed, redirect, any other but "source route
          failed", which sr_failed counts); the MTU of the last
          "fragmentation needed"; the gateway of the last redirect; the
          address the guest recorded in the last record-route or
          source-route option; the tag of the request whose datagram
          arrived last."""

    MAX_PENDING = 64

    def __init__(self, peer):
        self.peer = peer
        self.good = self.bad = 0
        self.latest = self.largest = 0      # request tag, its largest packet
        self.exceeded = self.frag_needed = self.redirects = self.other = self.sr_failed = 0
        self.mtu = 0
        self.gateway = self.recorded = bytes(4)
        self.faults = []
        self.sent = {}          # ident -> the datagram as sent
        self.pieces = {}        # (id, src, dst) -> the largest piece so far

    def fault(self, text):
        self.bad += 1
        self.faults.append(text)
        self.peer.fault(text)
        return []

    def control(self, cmd, tag, body):
        """The frames answering command cmd, or None if it is not ours."""
        if cmd == b"F" and len(body) >= 21:
            count, length, ttl, flags, dst, via = struct.unpack(">HHBB4s4s", body[7:21])
            frames = []
            to = BROADCAST if flags & FWD_BCAST else self.peer.guest_mac
            for n in range(min(count, 256)):
                d = fwd_datagram(self.peer.ip, dst, tag, n, length, ttl, flags & ~FWD_BCAST, via)
                self.sent[struct.unpack(">H", d[4:6])[0]] = d
                frames.append(self.peer.eth(to, ETH_P_IP, d))
            return frames
        if cmd == b"G" and len(body) >= 29:
            count, length, hops, flags, dst = struct.unpack(">HHBB16s", body[7:29])
            src = self.peer.ipv6.addrs[0 if flags & FWD6_LLSRC else 1]
            frames = []
            for n in range(min(count, 256)):
                d = fwd6_datagram(src, dst, tag, n, max(length, FWD6_MIN), hops, flags)
                self.sent[("6", tag, n)] = d
                frames.append(self.peer.eth(self.peer.guest_mac, ETH_P_IPV6, d))
            while len(self.sent) > SENT_KEPT:
                del self.sent[next(iter(self.sent))]
            return frames
        if cmd == b"P" and len(body) >= 13:
            mtu, guest = struct.unpack(">H4s", body[7:13])
            reply = ip_header(guest, self.peer.ip, IPPROTO_ICMP, 8, tag) + struct.pack(">BBHHH", 0, 0, 0, tag, 1)
            msg = icmp_message(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, struct.pack(">HH", 0, mtu), reply)
            return [self.peer.eth(self.peer.guest_mac, ETH_P_IP,
                                  ip_header(self.peer.ip, guest, IPPROTO_ICMP, len(msg)) + msg)]
        if cmd == b"W":
            fault = (self.faults[0] if self.faults else "").encode()[:80]
            return [self.peer.eth(self.peer.guest_mac, CTRL_TYPE, MAGIC + b"w" + struct.pack(
                ">HIIHHHHHH4s4sHH", tag, self.good, self.bad, self.largest, self.exceeded,
                self.frag_needed, self.redirects, self.other, self.mtu, self.gateway,
                self.recorded, self.latest, self.sr_failed) + fault)]
        return None

    def claims(self, frame):
        """Whether an IPv4 frame to the peer is ours, before any check of
        it (a damaged one is then our fault to report): a forwarded
        datagram (or fragment), whose source is no host of this link but
        another peer or this one, or an ICMP error quoting one we sent."""
        ip = frame[ETH_HLEN:]
        if len(ip) < 20:
            return False
        src, dst, proto = ip[12:16], ip[16:20], ip[9]
        if proto == IPPROTO_UDP:
            return src == self.peer.ip or src[:3] != self.peer.ip[:3]
        msg = ip[max(20, (ip[0] & 15) * 4):]
        if proto == IPPROTO_ICMP and dst == self.peer.ip and len(msg) >= 8 + 28:
            q = msg[8:]
            qhl = (q[0] & 15) * 4
            return (msg[0] in (ICMP_DEST_UNREACH, ICMP_REDIRECT, ICMP_TIME_EXCEEDED) and
                    q[0] >> 4 == 4 and qhl >= 20 and len(q) >= qhl + 8 and q[9] == IPPROTO_UDP and
                    q[12:16] == self.peer.ip and struct.unpack(">H", q[qhl + 2:qhl + 4])[0] == FWD_PORT)
        return False

    def frame(self, frame):
        """Takes one of the frames claims() picked."""
        fault, dgram = check_ip_frame(frame, self.peer.guest_mac)
        if fault:
            return self.fault("forwarding " + fault)
        header, payload = dgram
        if header[9] == IPPROTO_ICMP:
            return self.icmp(payload)
        frag = struct.unpack(">H", header[6:8])[0]
        if frag & 0x3FFF:
            return self.fragment(header, payload, len(header) + len(payload))
        return self.whole(header, payload, len(header) + len(payload))

    def whole(self, header, udp, largest):
        """Checks a whole datagram whose largest packet on the wire had
        `largest` bytes."""
        if udp[8:12] == FWD_MAGIC and len(udp) >= 14:
            tag = struct.unpack(">H", udp[12:14])[0]
            if tag != self.latest:
                self.latest, self.largest = tag, 0
            self.largest = max(self.largest, largest)
        fault = check_fwd_datagram(header, udp)
        if fault:
            return self.fault(fault)
        if len(header) > 20 and header[20] != 148:
            self.recorded = header[23:27]
        self.good += 1
        return []

    def fragment(self, header, data, size):
        """One piece of a forwarded datagram, put together by the peer's
        own reassembly; the largest piece is the datagram's largest packet."""
        key = header[4:6] + header[12:20]
        if key not in self.pieces and len(self.pieces) >= self.MAX_PENDING:
            self.pieces.clear()
        self.pieces[key] = max(self.pieces.get(key, 0), size)
        bad = self.peer.bad
        whole = self.peer.reassemble(header, data)
        if self.peer.bad != bad:
            self.bad += 1
            self.faults.append(self.peer.faults[-1])
        if not whole:
            return []
        return self.whole(*whole, self.pieces.pop(key))

    def icmp(self, msg):
        if csum(msg):
            return self.fault("forwarding icmp: checksum")
        type_, code = msg[0], msg[1]
        quote = msg[8:]
        ident = struct.unpack(">H", quote[4:6])[0]
        sent = self.sent.get(ident)
        if sent is None:
            return self.fault(f"forwarding icmp {type_}/{code} quotes a datagram never sent (id {ident:#x})")
        # The header as sent, or as the guest had it after spending a hop.
        hl = (sent[0] & 15) * 4
        spent = bytearray(sent[:hl])
        spent[8] = (spent[8] - 1) & 0xFF
        spent[10:12] = b"\0\0"
        spent[10:12] = struct.pack(">H", csum(bytes(spent)))
        if quote[:hl] not in (sent[:hl], bytes(spent)) or quote[hl:] != sent[hl:len(quote)]:
            return self.fault(f"forwarding icmp {type_}/{code}: the quote is not the datagram sent")
        if type_ == ICMP_TIME_EXCEEDED and code == 0:
            self.exceeded += 1
        elif type_ == ICMP_DEST_UNREACH and code == ICMP_FRAG_NEEDED:
            self.frag_needed += 1
            self.mtu = struct.unpack(">H", msg[6:8])[0]
        elif type_ == ICMP_DEST_UNREACH and code == ICMP_SR_FAILED:
            self.sr_failed += 1
        elif type_ == ICMP_REDIRECT and code == 1:
            self.redirects += 1
            self.gateway = msg[4:8]
        else:
            self.other += 1
        return []

    def frame6(self, ip):
        """A forwarded IPv6 datagram (FWD6_MAGIC) that reached the peer."""
        fault = check_fwd6_datagram(ip)
        if fault:
            return self.fault(fault)
        tag = struct.unpack(">H", ip[52:54])[0]
        if tag != self.latest:
            self.latest, self.largest = tag, 0
        self.largest = max(self.largest, len(ip))
        self.good += 1
        return []

    def icmp6(self, msg):
        """An ICMPv6 error (checksum checked) quoting one of our IPv6
        datagrams: the quote must be the datagram as sent, or with the hop
        limit it had after a hop, and no longer than the minimum MTU allows."""
        quote = msg[8:]
        key = ("6", *struct.unpack(">HH", quote[52:56])) if len(quote) >= 56 else None
        sent = self.sent.get(key)
        if sent is None:
            return self.fault(f"forwarding icmp6 {msg[0]}/{msg[1]} quotes a datagram never sent")
        spent = sent[:7] + bytes([(sent[7] - 1) & 0xFF]) + sent[8:]
        if len(quote) > 1280 - 48 or quote not in (sent[:len(quote)], spent[:len(quote)]):
            return self.fault(f"forwarding icmp6 {msg[0]}/{msg[1]}: the quote is not the datagram sent")
        if msg[0] == ICMP6_TIME_EXCEED and msg[1] == 0:
            self.exceeded += 1
        elif msg[0] == ICMP6_PKT_TOOBIG and msg[1] == 0:
            self.frag_needed += 1
            self.mtu = min(struct.unpack(">I", msg[4:8])[0], 0xFFFF)
        else:
            self.other += 1
        return []


def mcast_mac(group):
    """The Ethernet address of an IPv4 multicast group."""
    return bytes([1, 0, 0x5E, group[1] & 0x7F, group[2], group[3]])


def fragments(header, payload, mtu, order="in"):
    """The IPv4 datagram `header` + `payload` cut into fragments of at most
    `mtu` bytes (options copied into every one, as if all were copied
    options), in order, reversed, or mixed (odd places first)."""
    hlen = len(header)
    step = (mtu - hlen) // 8 * 8
    if hlen + len(payload) <= mtu:
        return [header + payload]
    flags = struct.unpack(">H", header[6:8])[0] & 0x4000
    parts = []
    for off in range(0, len(payload), step):
        piece = payload[off:off + step]
        more = 0x2000 if off + step < len(payload) else 0
        h = bytearray(header)
        struct.pack_into(">HHH", h, 2, hlen + len(piece), struct.unpack(">H", header[4:6])[0],
                         flags | more | off // 8)
        struct.pack_into(">H", h, 10, 0)
        struct.pack_into(">H", h, 10, csum(bytes(h)))
        parts.append(bytes(h) + piece)
    if order == "reverse":
        parts.reverse()
    elif order == "mixed":
        parts = parts[1::2] + parts[0::2]
    return parts


def check_icmp(msg):
    return len(msg) >= 8 and not csum(msg)


def link_local(mac):
    """fe80:: and the modified EUI-64 identifier of mac."""
    return (bytes.fromhex("fe800000000000000000") [:8] +
            bytes([mac[0] ^ 2]) + mac[1:3] + b"\xff\xfe" + mac[3:6])



def peer_ip6(ip):
    """The peer's global IPv6 address: PEER_IP6 for PEER_IP, and the peer
    of each further card (10.0.(2+i).2) in subnet i of the same prefix."""
    return PEER_IP6[:6] + struct.pack(">H", (ip[2] - PEER_IP[2]) & 0xFFFF) + PEER_IP6[8:]

def solicited_node(addr):
    return bytes.fromhex("ff0200000000000000000001ff") + addr[13:16]


def mcast_mac6(addr):
    return b"\x33\x33" + addr[12:16]


def icmp6_message(src, dst, type_, code, rest, body):
    """An ICMPv6 message with its checksum over the pseudo-header."""
    msg = struct.pack(">BBH", type_, code, 0) + rest + body
    pseudo = src + dst + struct.pack(">IxxxB", len(msg), IPPROTO_ICMPV6)
    return msg[:2] + struct.pack(">H", csum(pseudo + msg)) + msg[4:]


def ip6_packet(src, dst, nexthdr, payload, hop_limit=64):
    return struct.pack(">IHBB16s16s", 0x60000000, len(payload), nexthdr, hop_limit, src,
                       dst) + payload


def ll_option(kind, mac, units=1):
    """A link-layer address option of `units` (1 is right for Ethernet)."""
    return (bytes([kind, units]) + mac + bytes(8 * units))[:max(2, 8 * units)]


class Ipv6Host:
    """The peer's IPv6 side: neighbour discovery for its addresses and
    for claimed ones, echo, "packet too big", and bad input on request."""

    def __init__(self, peer):
        self.peer = peer
        self.addrs = [link_local(peer.mac), peer_ip6(peer.ip)]
        self.claimed = None     # a guest address the peer answers probes for
        self.mtu = 0

    def frame(self, frame):
        ip = frame[ETH_HLEN:]
        if len(ip) < 40 or ip[0] >> 4 != 6:
            return self.peer.fault("ipv6: short or not version 6")
        plen, nh, hops = struct.unpack(">HBB", ip[4:8])
        if 40 + plen > len(ip):
            return self.peer.fault(f"ipv6: payload length {plen} past the frame")
        src, dst, payload = ip[8:24], ip[24:40], ip[40:40 + plen]
        if nh == IPPROTO_UDP and payload[8:12] == FWD6_MAGIC and frame[6:12] == self.peer.guest_mac:
            return self.peer.forwarding.frame6(ip[:40 + plen])
        if nh == 0 and len(payload) >= 8 and payload[0] == IPPROTO_ICMPV6:
            # A hop-by-hop header (an MLD report's router alert) before ICMPv6.
            payload = payload[8 * (payload[1] + 1):]
            nh = IPPROTO_ICMPV6
        if nh != IPPROTO_ICMPV6:
            self.peer.ignored += 1
            return []
        pseudo = src + dst + struct.pack(">IxxxB", len(payload), IPPROTO_ICMPV6)
        if len(payload) < 8 or csum(pseudo + payload):
            return self.peer.fault(f"icmpv6: bad checksum or length from {src.hex()}")
        type_ = payload[0]
        if 133 <= type_ <= 137 and hops != 255:
            return self.peer.fault(f"icmpv6: type {type_} with hop limit {hops}")
        self.peer.good += 1
        if type_ in (ICMP6_DEST_UNREACH, ICMP6_PKT_TOOBIG, ICMP6_TIME_EXCEED) and \
                payload[8 + 40 + 8:8 + 40 + 12] == FWD6_MAGIC:
            return self.peer.forwarding.icmp6(payload)
        if type_ == 135 and len(payload) >= 24:
            return self.solicitation(src, dst, payload)
        if type_ == 128 and dst in self.addrs:
            return self.echo(src, dst, ip[:40 + plen], payload)
        if type_ == 143:
            return self.mld2_report(payload)
        what = {129: "echo-reply", 133: "rs", 136: "na", 1: "unreach", 2: "toobig", 3: "exceeded",
                4: "paramprob"}.get(type_, f"type{type_}")
        target = payload[8:24].hex() if type_ in (135, 136, 137) and len(payload) >= 24 else ""
        self.peer.record(f"icmp6 {what} {target} from {src.hex()} to {dst.hex()}".rstrip())
        return []

    def send(self, dst_mac, src, dst, type_, code, rest, body, hop_limit=255):
        msg = icmp6_message(src, dst, type_, code, rest, body)
        return [self.peer.eth(dst_mac, ETH_P_IPV6, ip6_packet(src, dst, IPPROTO_ICMPV6, msg,
                                                               hop_limit))]

    def solicitation(self, src, dst, msg):
        target = msg[8:24]
        guest = self.peer.guest_mac
        if src == bytes(16):
            # A probe: an owner answers to all nodes, never solicited; the
            # frame goes to the guest's card, whose filter need not hold
            # the group.
            if target == self.claimed or target in self.addrs:
                self.peer.record(f"icmp6 dad {target.hex()} claimed")
                return self.send(guest, target, ALL_NODES6, 136, 0,
                                 b"\x20\0\0\0", target + ll_option(2, self.peer.mac))
            self.peer.record(f"icmp6 dad {target.hex()}")
            return []
        if target not in self.addrs:
            return []
        return self.send(guest, target, src, 136, 0, b"\x60\0\0\0", target +
                         ll_option(2, self.peer.mac))

    def echo(self, src, dst, packet, msg):
        if self.mtu and len(packet) > self.mtu:
            quote = packet[:1232]
            return self.send(self.peer.guest_mac, dst, src, 2, 0, struct.pack(">I", self.mtu),
                             quote, 64)
        return self.send(self.peer.guest_mac, dst, src, 129, 0, msg[4:8], msg[8:], 64)

    def mld2_report(self, msg):
        types, pos = [], 8
        for _ in range(struct.unpack(">H", msg[6:8])[0]):
            if pos + 20 > len(msg):
                return self.peer.fault("mld2: record past the report")
            types.append(str(msg[pos]))
            pos += 20 + 16 * struct.unpack(">H", msg[pos + 2:pos + 4])[0] + 4 * msg[pos + 1]
        if pos != len(msg):
            return self.peer.fault("mld2: report length")
        self.peer.record("icmp6 mld2 " + " ".join(types))
        return []

    def router(self, guest, kind, n):
        """What a router of the link sends the guest at `guest`: an
        advertisement that makes it the default router ("ra-router", with
        the source link-layer option), one that withdraws it
        ("ra-lifetime0"), an MTU option of n ("ra-mtu"), a route
        information option for fd00:7272::/48 ("ra-route"), n autonomous
        /64 prefixes fd00:8000::/64 onwards ("ra-prefixes"); a redirect of
        fd00:9999::1 to the link-local address of STRANGER_MAC
        ("redirect"); an MLDv2 general query with a router alert ("mld-query")."""
        me, mac, gmac = self.addrs[0], self.peer.mac, self.peer.guest_mac
        def ra(lifetime, opts):
            return self.send(gmac, me, ALL_NODES6, 134, 0, struct.pack(">BBH", 64, 0, lifetime),
                             bytes(8) + ll_option(1, mac) + opts)
        if kind == "ra-router":
            return ra(1800, b"")
        if kind == "ra-lifetime0":
            return ra(0, b"")
        if kind == "ra-mtu":
            return ra(0, struct.pack(">BBHI", 5, 1, 0, n))
        if kind == "ra-route":
            return ra(0, struct.pack(">BBBBI", 24, 3, 48, 0, 600) + bytes.fromhex("fd007272") + bytes(12))
        if kind == "ra-prefixes":
            opts = b"".join(struct.pack(">BBBBIII", 3, 4, 64, 0x40, 600, 600, 0) +
                            struct.pack(">HH", 0xfd00, 0x8000 + i) + bytes(12) for i in range(n))
            return ra(0, opts)
        if kind == "redirect":
            target = link_local(STRANGER_MAC)
            dest = bytes.fromhex("fd009999") + bytes(11) + b"\x01"
            return self.send(gmac, me, guest, 137, 0, bytes(4), target + dest +
                             ll_option(2, STRANGER_MAC))
        if kind == "mld-query":
            msg = icmp6_message(me, ALL_NODES6, 130, 0, struct.pack(">HH", 100, 0),
                                bytes(16) + struct.pack(">BBH", 2, 125, 0))
            hbh = bytes([IPPROTO_ICMPV6, 0, 5, 2, 0, 0, 1, 0])
            return [self.peer.eth(gmac, ETH_P_IPV6, ip6_packet(me, ALL_NODES6, 0, hbh + msg, 1))]
        raise ValueError(f"unknown kind {kind}")

    def hostile(self, guest, kind):
        """Bad neighbour discovery and ICMPv6 for the guest at `guest`
        (its address): each must be dropped and counted, none believed."""
        me, mac, gmac = self.addrs[1], self.peer.mac, self.peer.guest_mac
        nobody = PEER_IP6[:15] + b"\x77"
        ns = lambda opts: self.send(gmac, me, guest, 135, 0, bytes(4), guest + opts)
        if kind == "ns-len0":
            return ns(bytes([1, 0]) + mac)
        if kind == "ns-past-end":
            return ns(bytes([1, 2]) + mac)
        if kind == "ns-hop254":
            return self.send(gmac, me, guest, 135, 0, bytes(4), guest + ll_option(1, mac),
                             hop_limit=254)
        if kind == "na-unsolicited":
            # For an address the guest never asked about: no entry may appear.
            return self.send(gmac, nobody, guest, 136, 0, b"\x20\0\0\0", nobody +
                             ll_option(2, STRANGER_MAC))
        if kind == "redirect-offlink":
            # From a global source: only a router of the link may redirect.
            return self.send(gmac, me, guest, 137, 0, bytes(4), nobody + PEER_IP6)
        if kind == "redirect-nonrouter":
            # From a link-local neighbour that is not the guest's router.
            src = link_local(STRANGER_MAC)
            return self.send(gmac, src, guest, 137, 0, bytes(4), nobody + PEER_IP6)
        if kind == "error-truncated":
            # A destination unreachable quoting 20 bytes of an IPv6 header.
            return self.send(gmac, me, guest, 1, 4, bytes(4), ip6_packet(guest, me, 17, b"")[:20],
                             64)
        raise ValueError(f"unknown kind {kind}")



class Peer:
    """The frame logic, apart from the socket: handle() takes one frame
    from the guest and returns the frames to send back."""

    def __init__(self, mac=PEER_MAC, ip=PEER_IP, guest_mac=GUEST_MAC):
        self.mac = mac
        self.ip = ip
        self.guest_mac = guest_mac
        self.good = 0
        self.bad = 0
        self.faults = []
        self.ignored = 0
        # Datagrams the host dropped for a full receive buffer, as last told.
        self.dropped = 0
        # Data frames that came after one the guest sent later (its
        # sequence numbers grow), and the highest sequence number so far.
        self.late = 0
        self.last_seq = 0
        # Datagrams from the guest, the time of the last one (s from the
        # start), datagrams back: where a silent run's traffic stopped.
        self.traffic = [0, 0.0, 0]
        # Delayed answers to 'S': (when, frames).
        self.later = []
        self.ident = 0x100
        # DF datagrams longer than this are answered "fragmentation needed".
        self.pmtu = 0
        # Reassembly of the guest's fragments: key -> {offset: payload}, head, end.
        self.queues = {}
        # What the guest told the peer (IGMP, ICMP errors, reassemblies), in order.
        self.records = []
        # The IPv4 packets the peer sent, by (identifier, fragment field),
        # to check the guest's ICMP quotes against.
        self.sent = {}
        # What a command asked for beyond its first CHUNK frames, and its answer.
        self.pending, self.final = [], b""
        self.forwarding = Forwarding(self)
        self.ipv6 = Ipv6Host(self)

    def fault(self, text):
        self.bad += 1
        self.faults.append(text)
        return []

    def record(self, text):
        self.records = (self.records + [text])[-RECORDS:]

    def eth(self, dst, ethertype, body):
        """A frame from the peer, padded as the wire pads it."""
        f = dst + self.mac + struct.pack(">H", ethertype) + body
        return f + bytes(max(0, MIN_FRAME - len(f)))

    def next_ident(self):
        self.ident = (self.ident + 1) & 0xFFFF or 0x100
        return self.ident

    def packets(self, packets, dst_mac=None):
        """Frames for IPv4 packets from the peer, each remembered."""
        out = []
        for p in packets:
            self.sent[p[4:8]] = p
            out.append(self.eth(dst_mac or self.guest_mac, ETH_P_IP, p))
        while len(self.sent) > SENT_KEPT:
            del self.sent[next(iter(self.sent))]
        return out

    def datagram(self, dst, proto, body, src=None, mtu=LINK_MTU, order="in", frag=0, ttl=64,
                 options=b"", dst_mac=None):
        """Frames for one IPv4 datagram from the peer, fragmented to `mtu`."""
        length = len(body) if 20 + len(options) + len(body) <= 65535 else 0
        h = ip_header(src or self.ip, dst, proto, length, self.next_ident(), frag, ttl, options)
        return self.packets(fragments(h, body, mtu, order), dst_mac)

    def handle(self, frame):
        if len(frame) < ETH_HLEN:
            self.ignored += 1
            return []
        ethertype = struct.unpack(">H", frame[12:14])[0]
        if ethertype == DATA_TYPE:
            fault = check_data_frame(frame, self.mac, self.guest_mac)
            if fault:
                return self.fault(fault)
            self.good += 1
            seq = struct.unpack(">I", frame[ETH_HLEN:ETH_HLEN + 4])[0]
            if seq < self.last_seq:
                self.late += 1
            self.last_seq = max(self.last_seq, seq)
            return []
        if ethertype == ETH_P_ARP:
            return self.arp(frame)
        if ethertype == ETH_P_IP and frame[0:6] == self.mac:
            return self.ipv4(frame)
        if ethertype == ETH_P_IP and frame[0] & 1 and frame[6:12] == self.guest_mac:
            return self.ipv4_multicast(frame)
        if ethertype == ETH_P_IPV6 and (frame[0:6] == self.mac or frame[0:2] == b"\x33\x33"):
            return self.ipv6.frame(frame)
        body = frame[ETH_HLEN:]
        if ethertype != CTRL_TYPE or not body.startswith(MAGIC) or len(body) < 7:
            self.ignored += 1
            return []
        cmd = body[4:5]
        tag = struct.unpack(">H", body[5:7])[0]
        answer = self.forwarding.control(cmd, tag, body)
        if answer is not None:
            return answer
        if cmd == b"S" and len(body) >= 13:
            kind, delay, count, length = struct.unpack(">BBHH", body[7:13])
            if kind in KINDS:
                frames = kind_frames(kind, tag, count, length, self.mac, self.guest_mac)
                if not delay:
                    return frames
                self.later.append((time.monotonic() + delay / 10, frames))
                return []
        elif cmd == b"Q":
            fault = (self.faults[0] if self.faults else "").encode()[:80]
            return [self.guest_mac + self.mac + struct.pack(">H", CTRL_TYPE) + MAGIC + b"A" +
                    struct.pack(">HIII", tag, self.good, self.bad, self.dropped) + fault]
        self.ignored += 1
        return []

    def arp(self, frame):
        """Answers a request for the peer's address, whoever asks."""
        body = frame[ETH_HLEN:ETH_HLEN + 28]
        if len(body) < 28:
            self.ignored += 1
            return []
        htype, ptype, hlen, plen, op, sha, spa, _, tpa = struct.unpack(">HHBBH6s4s6s4s", body)
        if (htype, ptype, hlen, plen, op) != (1, ETH_P_IP, 6, 4, 1) or tpa != self.ip:
            self.ignored += 1
            return []
        return [self.eth(sha, ETH_P_ARP, arp_packet(2, self.mac, self.ip, sha, spa))]

    def ipv4(self, frame):
        if self.forwarding.claims(frame):
            return self.forwarding.frame(frame)
        fault, dgram = check_ip_frame(frame, self.guest_mac)
        if fault:
            return self.fault(fault)
        header, payload = dgram
        frag = struct.unpack(">H", header[6:8])[0]
        if frag & 0x8000:
            return self.fault("ip: reserved flag set")
        if self.pmtu and frag & 0x4000 and len(header) + len(payload) > self.pmtu:
            self.good += 1
            quote = header + payload[:8]
            return self.datagram(header[12:16], IPPROTO_ICMP,
                                 icmp_message(3, 4, struct.pack(">HH", 0, self.pmtu), quote))
        if frag & 0x3FFF:
            whole = self.reassemble(header, payload)
            if not whole:
                return []
            header, payload = whole
        return self.deliver(header, payload)

    def reassemble(self, header, payload):
        """The whole datagram once the guest's last fragment of it is in,
        else None; a badly cut datagram is a fault."""
        frag = struct.unpack(">H", header[6:8])[0]
        off, more = (frag & 0x1FFF) * 8, frag & 0x2000
        key = header[4:6] + header[9:10] + header[12:20]
        q = self.queues.setdefault(key, {"parts": {}, "head": None, "end": None})
        if (more and len(payload) % 8) or not payload:
            del self.queues[key]
            return self.fault(f"ip: {len(payload)}-byte fragment at {off}")
        if any(off < o + len(p) and o < off + len(payload) for o, p in q["parts"].items()):
            del self.queues[key]
            return self.fault(f"ip: fragment at {off} overlaps")
        if off + len(payload) > 65535 - 20:
            del self.queues[key]
            return self.fault(f"ip: fragment at {off} ends past 64 KiB")
        q["parts"][off] = payload
        if off == 0:
            q["head"] = header
        if not more:
            q["end"] = off + len(payload)
        if q["head"] is None or q["end"] is None or sum(map(len, q["parts"].values())) != q["end"]:
            return None
        del self.queues[key]
        body = b"".join(q["parts"][o] for o in sorted(q["parts"]))
        self.record(f"reasm {len(body)} {len(q['parts'])}")
        h = bytearray(q["head"])
        struct.pack_into(">HHH", h, 2, len(h) + len(body), struct.unpack(">H", h[4:6])[0],
                         struct.unpack(">H", h[6:8])[0] & 0x4000)
        struct.pack_into(">H", h, 10, 0)
        struct.pack_into(">H", h, 10, csum(bytes(h)))
        return bytes(h), body

    def deliver(self, header, payload):
        proto, src, dst = header[9], header[12:16], header[16:20]
        if proto == IPPROTO_UDP:
            fault, d = check_udp(header, payload)
            if fault:
                return self.fault(fault)
            self.good += 1
            sport, dport, data = d
            if dport == CTRL_PORT and dst == self.ip:
                out, answer = self.command(src, data)
                return out + self.datagram(src, IPPROTO_UDP,
                                           udp_datagram(dst, src, dport, sport, answer)[20:])
            return self.datagram(src, IPPROTO_UDP, udp_datagram(dst, src, dport, sport, data)[20:],
                                 src=dst)
        if proto == IPPROTO_ICMP and dst == self.ip:
            if not check_icmp(payload):
                return self.fault(f"icmp: {len(payload)}-byte message, bad checksum")
            self.good += 1
            if payload[0] in (3, 4, 5, 11, 12):
                return self.icmp_error(payload)
            if payload[0] != 8 or payload[1] != 0:
                return []
            return self.datagram(src, IPPROTO_ICMP, icmp_message(0, 0, payload[4:8], payload[8:]))
        if proto == IPPROTO_IGMP:
            return self.igmp(header, payload)
        self.ignored += 1
        return []

    def icmp_error(self, msg):
        """Records the guest's ICMP error about a packet the peer sent; the
        quote must be that packet's first bytes and no more."""
        quote = msg[8:]
        sent = self.sent.get(quote[4:8]) if len(quote) >= 20 else None
        if sent is None:
            return self.fault(f"icmp: type {msg[0]} code {msg[1]} about no packet the peer sent")
        hlen = (sent[0] & 15) * 4
        if len(quote) < min(len(sent), hlen + 8) or quote != sent[:len(quote)]:
            return self.fault(f"icmp: type {msg[0]} code {msg[1]}: its {len(quote)}-byte quote "
                              f"is not the {len(sent)}-byte packet's start")
        ident = struct.unpack(">H", quote[4:6])[0]
        self.record(f"icmp {msg[0]} {msg[1]} {struct.unpack('>I', msg[4:8])[0]:#x} "
                    f"about {ident:#06x}")
        return []

    def ipv4_multicast(self, frame):
        fault, dgram = check_ip_frame(frame, self.guest_mac)
        if fault:
            return self.fault(fault)
        header, payload = dgram
        if header[9] != IPPROTO_IGMP:
            self.ignored += 1
            return []
        if frame[0:6] != mcast_mac(header[16:20]):
            return self.fault(f"igmp: to {frame[0:6].hex()} for {socket.inet_ntoa(header[16:20])}")
        return self.igmp(header, payload)

    def igmp(self, header, msg):
        """Records the guest's IGMP reports and leaves."""
        if header[8] != 1 or len(msg) < 8 or csum(msg):
            return self.fault(f"igmp: ttl {header[8]}, {len(msg)}-byte message or bad checksum")
        kind = msg[0]
        dst = socket.inet_ntoa(header[16:20])
        group = socket.inet_ntoa(msg[4:8])
        self.good += 1
        if kind in (0x12, 0x16):
            self.record(f"igmp v{1 if kind == 0x12 else 2} report {group} to {dst}")
        elif kind == 0x17:
            self.record(f"igmp v2 leave {group} to {dst}")
        elif kind == 0x22:
            n, = struct.unpack(">H", msg[6:8])
            pos = 8
            for _ in range(n):
                if pos + 8 > len(msg):
                    return self.fault("igmp: v3 report runs past the message")
                rtype, aux, nsrc = struct.unpack(">BBH", msg[pos:pos + 4])
                self.record(f"igmp v3 report {socket.inet_ntoa(msg[pos + 4:pos + 8])} "
                            f"type {rtype} sources {nsrc} to {dst}")
                pos += 8 + 4 * nsrc + 4 * aux
            if pos != len(msg):
                return self.fault("igmp: v3 report runs past the message")
        else:
            self.record(f"igmp type {kind:#04x} {group} to {dst}")
        return []

    def command(self, guest, text):
        """A text command from the guest at `guest`: the frames it asks for
        and the answer, which follows them."""
        words = text.decode("ascii", "replace").split()
        if words == ["next"]:
            out, answer = self.pending, self.final
        else:
            try:
                out, answer = self.run(guest, words)
            except (ValueError, IndexError, KeyError, OSError) as e:
                out, answer = [], f"err {' '.join(words)}: {e}".encode()
        self.pending, self.final = out[CHUNK:], answer
        if self.pending:
            answer = f"more {len(self.pending)}".encode()
        return out[:CHUNK], answer

    def run(self, guest, words):
        cmd, args = words[0], words[1:]
        if cmd == "mtu":
            self.pmtu = int(args[0])
            return [], b"ok"
        if cmd == "udp":
            port, length, mtu, order = int(args[0]), int(args[1]), int(args[2]), args[3]
            if order not in ("in", "reverse", "mixed") or not 68 <= mtu <= LINK_MTU:
                raise ValueError("bad order or mtu")
            data = bytes(pattern(length, i) for i in range(length))
            body = udp_datagram(self.ip, guest, ECHO_PORT, port, data)[20:]
            out = self.datagram(guest, IPPROTO_UDP, body, mtu=mtu, order=order)
            return out, f"ok {len(out)}".encode()
        if cmd == "igmp":
            version, group = int(args[0]), socket.inet_aton(args[1])
            return self.igmp_query(version, group), b"ok"
        if cmd == "bad":
            out = self.hostile(guest, args[0], int(args[1]) if len(args) > 1 else BAD_PORT)
            return out, f"ok {len(out)}".encode()
        if cmd == "mtu6":
            self.ipv6.mtu = int(args[0])
            return [], b"ok"
        if cmd == "claim6":
            self.ipv6.claimed = None if args[0] == "-" else socket.inet_pton(socket.AF_INET6, args[0])
            return [], b"ok"
        if cmd == "bad6":
            guest6 = socket.inet_pton(socket.AF_INET6, args[1])
            out = self.ipv6.hostile(guest6, args[0])
            return out, f"ok {len(out)}".encode()
        if cmd == "nd6":
            guest6 = socket.inet_pton(socket.AF_INET6, args[1])
            out = self.ipv6.router(guest6, args[0], int(args[2]) if len(args) > 2 else 0)
            return out, f"ok {len(out)}".encode()
        if cmd == "records":
            return [], "\n".join(self.records).encode()
        if cmd == "clear":
            self.records = []
            return [], b"ok"
        if cmd == "tally":
            return [], f"good {self.good} bad {self.bad} {self.faults[:1]}".encode()
        raise ValueError("unknown command")

    def igmp_query(self, version, group):
        """A general query (group 0.0.0.0) to all hosts, or a group's own."""
        if version == 1:
            msg = icmp_message(0x11, 0, bytes(4), b"")
        elif version == 2:
            msg = icmp_message(0x11, 10, group, b"")
        else:
            msg = icmp_message(0x11, 10, group, struct.pack(">BBH", 2, 125, 0))
        dst = group if any(group) else ALL_HOSTS
        return self.datagram(dst, IPPROTO_IGMP, msg, ttl=1, options=ROUTER_ALERT,
                             dst_mac=mcast_mac(dst))

    def hostile(self, guest, kind, port):
        """The frames of one kind of bad input to the guest: a UDP datagram
        from DISCARD_PORT to `port` with a header of IHL 4 ("ihl4"), of
        version 6 ("version6"), a total length past the frame
        ("total-long") or below the header ("total-short"), a bad checksum
        ("checksum"), an option running past the header ("option-past"), a
        loose source route with its pointer below its first address
        ("srr-pointer"), fragments that overlap ("overlap": glued with the
        first-come bytes where a fragment overlaps the one before it and
        the new ones where it overlaps the one after, it is a good
        datagram), fragments that glue to more than 64 KiB ("oversize"),
        the first of three fragments only ("incomplete"; "flood": `port`
        such), a port unreachable quoting 12 bytes of a header
        ("icmp-truncated"), a UDP length 100 bytes past the datagram
        ("udp-length"); an ARP reply nobody asked for, from .77 of the
        peer's network ("arp-reply"), and `port` gratuitous ARP requests
        for .100 to .199 ("garp")."""
        data = bytes(pattern(port, i) for i in range(32))
        good = udp_datagram(self.ip, guest, DISCARD_PORT, port, data, self.next_ident())

        def patched(p, ihl_byte=None, total=None, check=None):
            h = bytearray(p)
            if ihl_byte is not None:
                h[0] = ihl_byte
            if total is not None:
                struct.pack_into(">H", h, 2, total)
            struct.pack_into(">H", h, 10, 0)
            struct.pack_into(">H", h, 10, csum(bytes(h[:20])) if check is None else check)
            return bytes(h)

        if kind == "ihl4":
            return self.packets([patched(good, ihl_byte=0x44)])
        if kind == "version6":
            return self.packets([patched(good, ihl_byte=0x65)])
        if kind == "total-long":
            return self.packets([patched(good, total=len(good) + 100)])
        if kind == "total-short":
            return self.packets([patched(good, total=16)])
        if kind == "checksum":
            return self.packets([patched(good, check=csum(good[:20]) ^ 0x1234 or 1)])
        if kind == "option-past":
            # A record-route option of 8 bytes in a 4-byte option area.
            return self.datagram(guest, IPPROTO_UDP, good[20:], options=b"\x07\x08\x04\x00")
        if kind == "srr-pointer":
            # A loose source route whose pointer (2) is below its first address.
            return self.datagram(guest, IPPROTO_UDP, good[20:],
                                 options=b"\x83\x07\x02" + self.ip + b"\x00")
        if kind == "overlap":
            # Cut so that the first-come bytes win where a fragment overlaps
            # the one before it, and the new bytes where it overlaps the one
            # after: garbage only where the other side must win.
            body = good[20:]
            h = ip_header(self.ip, guest, IPPROTO_UDP, len(body), self.next_ident())
            junk = bytes(0xA5 for _ in range(8))

            def piece(off, b, more):
                hh = bytearray(h)
                struct.pack_into(">HHH", hh, 2, 20 + len(b), struct.unpack(">H", h[4:6])[0],
                                 (0x2000 if more else 0) | off // 8)
                struct.pack_into(">H", hh, 10, 0)
                struct.pack_into(">H", hh, 10, csum(bytes(hh)))
                return bytes(hh) + b
            return self.packets([piece(0, body[0:24], True),
                                 piece(32, junk + body[40:], False),
                                 piece(16, junk + body[24:40], True)])
        if kind == "oversize":
            # Contiguous fragments whose whole would be 65,564 bytes.
            body = good[20:] + bytes(65544 - len(good[20:]))
            return self.datagram(guest, IPPROTO_UDP, body, mtu=LINK_MTU)
        if kind == "incomplete":
            body = udp_datagram(self.ip, guest, DISCARD_PORT, port, bytes(3000))[20:]
            return self.datagram(guest, IPPROTO_UDP, body)[:1]
        if kind == "flood":
            out = []
            for _ in range(port):
                body = udp_datagram(self.ip, guest, DISCARD_PORT, BAD_PORT, bytes(3000))[20:]
                out += self.datagram(guest, IPPROTO_UDP, body)[:1]
            return out
        if kind == "icmp-truncated":
            # Port unreachable quoting 12 bytes of a header.
            return self.datagram(guest, IPPROTO_ICMP, icmp_message(3, 3, bytes(4), good[:12]))
        if kind == "udp-length":
            u = bytearray(good[20:])
            struct.pack_into(">H", u, 4, len(u) + 100)
            return self.datagram(guest, IPPROTO_UDP, bytes(u))
        if kind == "arp-reply":
            return [self.eth(self.guest_mac, ETH_P_ARP,
                             arp_packet(2, STRANGER_MAC, self.ip[:3] + b"\x4d", self.guest_mac, guest))]
        if kind == "garp":
            out = []
            for n in range(port):
                mac = STRANGER_MAC[:4] + struct.pack(">H", n)
                ip = self.ip[:3] + bytes([100 + n % 100])
                out.append(self.eth(BROADCAST, ETH_P_ARP, arp_packet(1, mac, ip, bytes(6), ip)))
            return out
        raise ValueError("unknown kind")

    def verdict(self):
        lines = [f"netpeer: {self.good} good, {self.bad} bad data frames, "
                 f"{self.ignored} other frames"]
        lines.append(f"netpeer: {self.traffic[0]} datagrams in, the last at {self.traffic[1]:.1f} s, "
                     f"{self.traffic[2]} out, {self.dropped} dropped by the host for a full buffer")
        lines.append(f"netpeer: {self.late} data frames came after one sent later")
        lines += [f"netpeer: fault: {f}" for f in self.faults[:10]]
        if self.bad:
            lines.append(f"netpeer: verdict bad {self.faults[0]}")
        else:
            lines.append("netpeer: verdict ok")
        return lines


def mac_arg(text):
    b = bytes.fromhex(text.replace(":", ""))
    if len(b) != 6:
        raise argparse.ArgumentTypeError(f"{text!r} is not a MAC address")
    return b


def serve(sock, peer, stop_fd):
    """Answers the guest until stop_fd is readable (closed). QEMU's
    address is the source of its first datagram."""
    qemu = None
    start = time.monotonic()
    # Each datagram comes with the count of those the host dropped so far.
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
    except OSError:
        pass
    while True:
        wait = min(t for t, _ in peer.later) - time.monotonic() if peer.later else None
        ready, _, _ = select.select([sock, stop_fd], [], [], None if wait is None else max(wait, 0))
        now = time.monotonic()
        for due in [d for d in peer.later if d[0] <= now]:
            peer.later.remove(due)
            if qemu:
                for out in due[1]:
                    sock.sendto(out, qemu)
                    peer.traffic[2] += 1
        if sock in ready:
            frame, ancillary, _, qemu = sock.recvmsg(1 << 17, socket.CMSG_SPACE(4))
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(data) >= 4:
                    peer.dropped = struct.unpack("=I", data[:4])[0]
            peer.traffic[0] += 1
            peer.traffic[1] = time.monotonic() - start
            for out in peer.handle(frame):
                sock.sendto(out, qemu)
                peer.traffic[2] += 1
        if stop_fd in ready:
            if not os.read(stop_fd, 4096):
                return


def main():
    ap = argparse.ArgumentParser(description="The host frame peer of a guest's card.")
    ap.add_argument("--mac", type=mac_arg, default=PEER_MAC, help="the peer's MAC (aa:bb:...)")
    ap.add_argument("--ip", type=socket.inet_aton, default=PEER_IP, help="the peer's IPv4 address")
    ap.add_argument("--guest-mac", type=mac_arg, default=GUEST_MAC, help="the guest card's MAC")
    a = ap.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(f"port {sock.getsockname()[1]}", flush=True)
    peer = Peer(a.mac, a.ip, a.guest_mac)
    serve(sock, peer, sys.stdin.fileno())
    print("\n".join(peer.verdict()), flush=True)
    return 1 if peer.bad else 0


if __name__ == "__main__":
    sys.exit(main())
