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
IPv4 frames to the peer's MAC that carry UDP count as data frames too: the IP
header (version, length, checksum), the UDP length and checksum are checked,
and a good one is answered with the same payload from the destination's
address and port back to the source's.

The peer is an IPv4 host at its own address: it answers ARP requests for
that address (from any sender) and ICMP echo requests to it; a damaged
echo request is a fault like a damaged datagram.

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
IPPROTO_UDP = 17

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
# guest changed: only the time to live, one lower, and the header checksum.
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
# destination's), which the guest replaces with its own outgoing address.
FWD_DF, FWD_RR, FWD_BCAST, FWD_SRR = 1, 2, 4, 8
RR_OPTION = bytes([7, 11, 4]) + bytes(8) + b"\0"
ICMP_SR_FAILED = 5


def fwd_options(flags, dst):
    """The options of a forwarding request's datagrams, as sent."""
    if flags & FWD_RR:
        return RR_OPTION
    if flags & FWD_SRR:
        return bytes([137, 7, 4]) + dst + b"\0"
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
    # One hop recorded in the first slot: the pointer past it, the rest
    # untouched.
    if options and (header[20:23] != options[:2] + b"\x08" or header[27:] != options[7:]):
        return f"forwarded {tag:#x}/{n}: {'record' if flags & FWD_RR else 'source'} route {header[20:].hex()}"
    seq = (tag << 16) | n
    for i in range(FWD_HEAD, len(payload)):
        if payload[i] != pattern(seq, i):
            return f"forwarded {tag:#x}/{n}: payload byte {i} is {payload[i]:#04x}"
    return None


class Forwarding:
    """One peer's part in forwarding tests: it sends datagrams through the
    guest ('F'), checks the forwarded datagrams that reach it (putting
    fragments together), checks the guest's ICMP errors about the datagrams
    it sent, and reports its tally ('W').

    'F' tag:u16 count:u16 length:u16 ttl:u8 flags:u8 dst:4 [via:4]
          send `count` datagrams of `length` bytes (IP header included)
          from the peer's address to dst, at link level to the guest;
          flags FWD_DF, FWD_RR (a record-route option), FWD_BCAST (to
          the broadcast address instead), FWD_SRR (a strict source route
          through the guest's address via).
    'P' tag:u16 mtu:u16 guest:4
          tell the guest, at its address `guest`, that the path to the
          peer has MTU `mtu`: "fragmentation needed" quoting an echo reply
          from the guest to the peer.
    'W' tag:u16
          answer 'w' tag:u16 good:u32 bad:u32 largest:u16 exceeded:u16
          frag_needed:u16 redirects:u16 other:u16 mtu:u16 gateway:4
          recorded:4 latest:u16 sr_failed:u16 and the first fault as text: the forwarded datagrams checked, the largest
          IP packet (a fragment, say) of the latest request's datagrams that
          arrived, the ICMP errors quoting datagrams it sent (time
          exceeded, fragmentation needed, redirect, any other), the MTU of
          the last "fragmentation needed", the gateway of the last redirect
          the address the guest recorded in the last record-route or
          source-route option, the tag of the request whose datagram
          arrived last, and the "source route failed" errors."""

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
        self.pending = {}       # (src, dst, id) -> {offset: (data, more)}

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
                d = fwd_datagram(self.peer.ip, dst, tag, n, length, ttl, flags & (FWD_DF | FWD_RR | FWD_SRR), via)
                self.sent[struct.unpack(">H", d[4:6])[0]] = d
                frames.append(self.peer.eth(to, ETH_P_IP, d))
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
            return self.fragment(header, payload, (frag & 0x1FFF) * 8, bool(frag & 0x2000))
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
        if len(header) > 20:
            self.recorded = header[23:27]
        self.good += 1
        return []

    def fragment(self, header, data, offset, more):
        key = header[12:20] + header[4:6]
        if key not in self.pending and len(self.pending) >= self.MAX_PENDING:
            return self.fault("forwarded: too many datagrams in pieces")
        pieces = self.pending.setdefault(key, {})
        if more and len(data) % 8:
            return self.fault(f"forwarded fragment at {offset}: {len(data)} bytes, not a multiple of 8")
        if offset in pieces:
            return self.fault(f"forwarded fragment at {offset} twice")
        pieces[offset] = (header, data, more)
        at, whole, first, largest = 0, b"", None, 0
        while at in pieces:
            h, d, m = pieces[at]
            if first is None:
                first = h
            elif h[8] != first[8] or h[1] != first[1]:
                del self.pending[key]
                return self.fault("forwarded fragments: headers differ")
            whole += d
            at += len(d)
            largest = max(largest, len(h) + len(d))
            if not m:
                del self.pending[key]
                hdr = first[:2] + struct.pack(">H", len(first) + len(whole)) + first[4:6] + \
                    struct.pack(">H", struct.unpack(">H", first[6:8])[0] & 0x4000) + first[8:]
                return self.whole(hdr, whole, largest)
        return []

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
        self.forwarding = Forwarding(self)

    def fault(self, text):
        self.bad += 1
        self.faults.append(text)
        return []

    def eth(self, dst, ethertype, body):
        """A frame from the peer, padded as the wire pads it."""
        f = dst + self.mac + struct.pack(">H", ethertype) + body
        return f + bytes(max(0, MIN_FRAME - len(f)))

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
            return []
        if ethertype == ETH_P_ARP:
            return self.arp(frame)
        if ethertype == ETH_P_IP and frame[0:6] == self.mac:
            return self.ipv4(frame)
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
            kind, _, count, length = struct.unpack(">BBHH", body[7:13])
            if kind in KINDS:
                return kind_frames(kind, tag, count, length, self.mac, self.guest_mac)
        elif cmd == b"Q":
            fault = (self.faults[0] if self.faults else "").encode()[:80]
            return [self.guest_mac + self.mac + struct.pack(">H", CTRL_TYPE) + MAGIC + b"A" +
                    struct.pack(">HII", tag, self.good, self.bad) + fault]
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
        if struct.unpack(">H", header[6:8])[0] & 0x3FFF:
            self.ignored += 1
            return []
        proto, src, dst = header[9], header[12:16], header[16:20]
        if proto == IPPROTO_UDP:
            fault, d = check_udp(header, payload)
            if fault:
                return self.fault(fault)
            self.good += 1
            sport, dport, data = d
            return [self.eth(self.guest_mac, ETH_P_IP, udp_datagram(dst, src, dport, sport, data))]
        if proto == IPPROTO_ICMP and dst == self.ip:
            if len(payload) < 8 or csum(payload):
                return self.fault(f"icmp: {len(payload)}-byte message, bad checksum")
            if payload[0] != 8 or payload[1] != 0:
                self.ignored += 1
                return []
            self.good += 1
            reply = icmp_message(0, 0, payload[4:8], payload[8:])
            return [self.eth(self.guest_mac, ETH_P_IP,
                             ip_header(self.ip, src, IPPROTO_ICMP, len(reply)) + reply)]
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


def mac_arg(text):
    b = bytes.fromhex(text.replace(":", ""))
    if len(b) != 6:
        raise argparse.ArgumentTypeError(f"{text!r} is not a MAC address")
    return b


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
