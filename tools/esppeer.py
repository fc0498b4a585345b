#!/usr/bin/env python3
"""The host's end of a guest's ESP security associations: a relay between
QEMU's UDP socket back end and a tap device in a network namespace that
encrypts what the namespace sends to the guest and decrypts what the guest
sends, written from the ESP wire format (RFC 4303) with AES-CBC (RFC 3602)
and HMAC-SHA1-96 (RFC 2404). The namespace's own stack answers echo
requests and serves TCP behind it; the host's transform layer plays no
part.

Four association pairs run at once, with fixed SPIs and keys that the
guest's test uses too (ASSOCIATIONS):
  tunnel     outer 10.0.3.15 <-> 10.0.3.1, inner 10.0.4.15 <-> 10.0.4.1
  transport  10.0.3.15 <-> 10.0.3.2
  tunnel     outer fd00:6d62::15 <-> fd00:6d62::1, inner fd00:6d63::15 <-> fd00:6d63::1
  transport  fd00:6d62::15 <-> fd00:6d62::2
The namespace holds the peer's addresses and a TCP echo server on
ECHO_PORT of each. Transport mode keeps the hop limit, so that neighbour
discovery between a transport pair's addresses works through it.

Frames from the guest: ESP to the peer's outer address is checked (SPI,
sequence number against a 64-packet window, ICV, padding) and what it held
goes to the tap; a bad one is dropped and counted. A plain packet between
protected addresses is counted as a fault ("plain") and dropped. Anything
else (ARP, neighbour discovery) passes.

Control datagrams ride inside the tunnel: a UDP datagram from the guest to
CTRL_PORT holds a command; the answer goes back the same way, after the
frames the command asked for:
  tally              "good G bad B plain P" then the first faults
  hostile KIND PORT  an ESP datagram to the guest's UDP PORT spoilt as KIND
                     (HOSTILE); then one good datagram to PORT, "mark"
  replay PORT        the last datagram to PORT sent again, unchanged
Run as root:
  esppeer.py NETNS TAP    prints "port P" (QEMU's UDP port), relays until
                          standard input closes, prints the tally and
                          "esppeer: verdict ok" or "verdict bad ...".
  esppeer.py echo PORT    the echo server (inside the namespace).
"""
import hashlib
import hmac
import ipaddress
import os
import select
import socket
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netmiddlebox  # noqa: E402

ESP = 50
UDP = 17
CTRL_PORT = 7002
ICV_LEN = 12
IV_LEN = 16
WINDOW = 64
MAX_FRAME = 65536
ETH_IPV4, ETH_IPV6 = 0x0800, 0x86DD

# The guest's test holds the same values.
SPI_TO_GUEST = 0x1000
SPI_TO_PEER = 0x2000
ENC_KEY = bytes(range(0x10, 0x20))
AUTH_KEY = bytes(range(0x40, 0x54))
ECHO_PORT = 7004
INNER_MTU = 1400

ADDRS = {
    4: {"outer": ("10.0.3.15", "10.0.3.1"), "inner": ("10.0.4.15", "10.0.4.1")},
    6: {"outer": ("fd00:6d62::15", "fd00:6d62::1"), "inner": ("fd00:6d63::15", "fd00:6d63::1")},
}
# (mode, family, outer (guest, peer), SPI offset) of each pair run at once;
# a pair's SPIs are SPI_TO_GUEST and SPI_TO_PEER plus its offset.
ASSOCIATIONS = (("tunnel", 4, ("10.0.3.15", "10.0.3.1"), 0),
                ("transport", 4, ("10.0.3.15", "10.0.3.2"), 1),
                ("tunnel", 6, ("fd00:6d62::15", "fd00:6d62::1"), 2),
                ("transport", 6, ("fd00:6d62::15", "fd00:6d62::2"), 3))
PEER_ADDRS = ("10.0.3.1/24", "10.0.3.2/24", "10.0.4.1/24",
              "fd00:6d62::1/64", "fd00:6d62::2/64", "fd00:6d63::1/64")

HOSTILE = ("unknown-spi", "bad-icv", "truncated", "long-pad", "old-seq", "zero-seq")


class EspError(Exception):
    """A packet the receiver refuses; args[0] is the kind."""


def icv(key, data):
    return hmac.new(key, data, hashlib.sha1).digest()[:ICV_LEN]


def esp_seal(spi, seq, payload, next_header, iv, enc_key=ENC_KEY, auth_key=AUTH_KEY, pad=None):
    """An ESP packet (from the SPI on) carrying payload. pad, when given,
    replaces the self-describing padding (for spoilt packets)."""
    if pad is None:
        n = (-(len(payload) + 2)) % 16
        pad = bytes(range(1, n + 1))
    plain = payload + pad + bytes([len(pad), next_header])
    if len(plain) % 16:
        raise ValueError("plaintext is not a whole number of blocks")
    enc = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).encryptor()
    body = struct.pack("!II", spi, seq) + iv + enc.update(plain) + enc.finalize()
    return body + icv(auth_key, body)


class Receiver:
    """The inbound association: anti-replay window and checks in RFC 4303
    order (sequence number, ICV, then decryption and trailer)."""

    def __init__(self, spi, enc_key=ENC_KEY, auth_key=AUTH_KEY):
        self.spi, self.enc_key, self.auth_key = spi, enc_key, auth_key
        self.top, self.seen = 0, set()

    def open(self, esp):
        if len(esp) < 8 + IV_LEN + 16 + ICV_LEN:
            raise EspError("short")
        spi, seq = struct.unpack("!II", esp[:8])
        if spi != self.spi:
            raise EspError("spi")
        if seq == 0 or seq + WINDOW <= self.top:
            raise EspError("window")
        if seq in self.seen:
            raise EspError("replay")
        body, tag = esp[:-ICV_LEN], esp[-ICV_LEN:]
        if not hmac.compare_digest(icv(self.auth_key, body), tag):
            raise EspError("icv")
        ct = body[8 + IV_LEN:]
        if len(ct) % 16:
            raise EspError("blocks")
        dec = Cipher(algorithms.AES(self.enc_key), modes.CBC(body[8:8 + IV_LEN])).decryptor()
        plain = dec.update(ct) + dec.finalize()
        pad_len, next_header = plain[-2], plain[-1]
        if pad_len + 2 > len(plain):
            raise EspError("pad")
        if plain[-2 - pad_len:-2] != bytes(range(1, pad_len + 1)):
            raise EspError("pad-bytes")
        self.seen.add(seq)
        if seq > self.top:
            self.top = seq
            self.seen = {s for s in self.seen if s + WINDOW > seq}
        return next_header, plain[:-2 - pad_len]


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4_header(src, dst, proto, length, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, 0, 0x4000, ttl, proto, 0,
                    ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed)
    return h[:10] + struct.pack("!H", csum(h)) + h[12:]


def ip6_header(src, dst, proto, length, hop=64):
    return struct.pack("!IHBB16s16s", 6 << 28, length, proto, hop,
                       ipaddress.IPv6Address(src).packed, ipaddress.IPv6Address(dst).packed)


def ip_header(family, src, dst, proto, length, hop=64):
    return (ip4_header if family == 4 else ip6_header)(src, dst, proto, length, hop)


def hop_limit(packet):
    """The TTL or hop limit of a whole IP packet."""
    return packet[8] if packet[0] >> 4 == 4 else packet[7]


def udp_datagram(family, src, dst, sport, dport, payload):
    """A whole IP packet with a UDP datagram and its checksum."""
    length = 8 + len(payload)
    s, d = ipaddress.ip_address(src).packed, ipaddress.ip_address(dst).packed
    pseudo = (s + d + struct.pack("!BBH", 0, UDP, length) if family == 4
              else s + d + struct.pack("!IxxxB", length, UDP))
    u = struct.pack("!HHHH", sport, dport, length, 0) + payload
    c = csum(pseudo + u) or 0xFFFF
    u = u[:6] + struct.pack("!H", c) + u[8:]
    return ip_header(family, src, dst, UDP, length) + u


def parse_ip(packet):
    """(family, src, dst, proto, header length, payload) of a packet without
    IPv6 extension headers, or None."""
    if len(packet) >= 20 and packet[0] >> 4 == 4:
        ihl = (packet[0] & 15) * 4
        total = struct.unpack("!H", packet[2:4])[0]
        if ihl < 20 or total < ihl or total > len(packet):
            return None
        return (4, str(ipaddress.IPv4Address(packet[12:16])), str(ipaddress.IPv4Address(packet[16:20])),
                packet[9], ihl, packet[ihl:total])
    if len(packet) >= 40 and packet[0] >> 4 == 6:
        plen = struct.unpack("!H", packet[4:6])[0]
        if 40 + plen > len(packet):
            return None
        return (6, str(ipaddress.IPv6Address(packet[8:24])), str(ipaddress.IPv6Address(packet[24:40])),
                packet[6], 40, packet[40:40 + plen])
    return None


def canon(addr):
    return str(ipaddress.ip_address(addr))


class Peer:
    """Both associations of one mode and family, and the faults seen."""

    def __init__(self, mode, family, iv_source=os.urandom, outer=None, spi_offset=0):
        if mode not in ("tunnel", "transport") or family not in ADDRS:
            raise ValueError(f"no such association: {mode} over IPv{family}")
        self.mode, self.family = mode, family
        self.outer = tuple(canon(a) for a in (outer or ADDRS[family]["outer"]))   # (guest, peer)
        self.inner = (tuple(canon(a) for a in ADDRS[family]["inner"])
                      if mode == "tunnel" else self.outer)
        self.spi_out = SPI_TO_GUEST + spi_offset
        self.rx = Receiver(SPI_TO_PEER + spi_offset)
        self.seq = 0
        self.iv = iv_source
        self.good = self.bad = self.plain = 0
        self.faults = []
        self.last_to = {}       # guest UDP port -> last ESP packet (whole IP) sent to it

    def protected(self, src, dst):
        """Whether a packet from src to dst, inner addresses, is covered."""
        g, p = self.inner
        return (src, dst) in ((g, p), (p, g))

    def seal(self, packet, seq=None, spi=None, spoil=None):
        """The ESP packet that carries a plain IP packet to the guest."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        if spi is None:
            spi = self.spi_out
        fam, src, dst, proto, hlen, payload = parse_ip(packet)
        if self.mode == "tunnel":
            inner, nh = packet, (4 if fam == 4 else 41)
        else:
            inner, nh = payload, proto
        esp = esp_seal(spi, seq, inner, nh, self.iv(IV_LEN))
        hop = 64 if self.mode == "tunnel" else hop_limit(packet)
        if spoil == "long-pad":
            # Claims more padding than the whole plaintext holds.
            esp = esp_fix_padlen(esp, 255)
        if spoil == "bad-icv":
            esp = esp[:-1] + bytes([esp[-1] ^ 1])
        elif spoil == "truncated":
            esp = esp[:8 + IV_LEN + 4]
        return ip_header(self.family, self.outer[1], self.outer[0], ESP, len(esp), hop) + esp

    def open(self, packet):
        """The plain packet an ESP packet from the guest carried, or None
        (counted as bad)."""
        fam, src, dst, proto, hlen, esp = parse_ip(packet)
        try:
            nh, inner = self.rx.open(esp)
        except EspError as e:
            self.bad += 1
            self.faults.append(f"esp from {src}: {e.args[0]}")
            return None
        self.good += 1
        if self.mode == "tunnel":
            return inner
        return ip_header(fam, src, dst, nh, len(inner), hop_limit(packet)) + inner


def esp_fix_padlen(esp, value):
    """The same packet with its pad-length byte set to value (sealed again,
    so that only the trailer is wrong)."""
    spi, seq = struct.unpack("!II", esp[:8])
    iv = esp[8:8 + IV_LEN]
    dec = Cipher(algorithms.AES(ENC_KEY), modes.CBC(iv)).decryptor()
    plain = bytearray(dec.update(esp[8 + IV_LEN:-ICV_LEN]) + dec.finalize())
    plain[-2] = value
    enc = Cipher(algorithms.AES(ENC_KEY), modes.CBC(iv)).encryptor()
    body = esp[:8 + IV_LEN] + enc.update(bytes(plain)) + enc.finalize()
    return body + icv(AUTH_KEY, body)


class Relay:
    """Guest frames (UDP datagrams from QEMU) <-> tap frames, through the
    association pairs (peers) whose addresses they carry."""

    def __init__(self, udp, tap_fd, peers):
        self.udp, self.tap_fd, self.peers = udp, tap_fd, peers
        self.guest = None
        self.guest_mac = self.tap_mac = None

    def to_guest(self, ip_packet):
        eth = ETH_IPV4 if ip_packet[0] >> 4 == 4 else ETH_IPV6
        frame = self.guest_mac + self.tap_mac + struct.pack("!H", eth) + ip_packet
        if self.guest is not None:
            self.udp.sendto(frame, self.guest)

    def to_tap(self, ip_packet, src_mac):
        eth = ETH_IPV4 if ip_packet[0] >> 4 == 4 else ETH_IPV6
        os.write(self.tap_fd, (self.tap_mac or b"\xff" * 6) + src_mac + struct.pack("!H", eth) + ip_packet)

    def from_guest(self):
        frame, addr = self.udp.recvfrom(MAX_FRAME)
        self.guest = addr
        if len(frame) < 14:
            return
        self.guest_mac = frame[6:12]
        ip = parse_ip(frame[14:]) if struct.unpack("!H", frame[12:14])[0] in (ETH_IPV4, ETH_IPV6) else None
        if ip is None:
            os.write(self.tap_fd, frame)
            return
        fam, src, dst, proto, hlen, payload = ip
        if fam == 4 and struct.unpack("!H", frame[14 + 6:14 + 8])[0] & 0x3FFF:
            # A transform's packet must fit the link: a fragment is a fault.
            for p in self.peers:
                if (src, dst) in (p.outer, p.inner):
                    p.plain += 1
                    p.faults.append(f"plain fragment {src} -> {dst} proto {proto}")
                    return
        for p in self.peers:
            if fam == p.family and proto == ESP and (src, dst) == p.outer:
                plain = p.open(frame[14:14 + hlen + len(payload)])
                if plain is not None and not self.control(p, plain):
                    self.to_tap(plain, frame[6:12])
                return
        for p in self.peers:
            if fam == p.family and p.protected(src, dst):
                p.plain += 1
                p.faults.append(f"plain {src} -> {dst} proto {proto}")
                return
        os.write(self.tap_fd, frame)

    def control(self, p, plain):
        """Handles a command datagram; whether plain was one."""
        ip = parse_ip(plain)
        if ip is None or ip[3] != UDP or len(ip[5]) < 8:
            return False
        fam, src, dst, proto, hlen, u = ip
        sport, dport = struct.unpack("!HH", u[:4])
        if dport != CTRL_PORT:
            return False
        words = u[8:].decode(errors="replace").split()
        answer = self.command(p, words, src, dst)
        self.send_udp(p, dst, src, CTRL_PORT, sport, answer.encode())
        return True

    def send_udp(self, p, src, dst, sport, dport, payload, spoil=None, seq=None, spi=None):
        packet = udp_datagram(p.family, src, dst, sport, dport, payload)
        esp = p.seal(packet, seq=seq, spi=spi, spoil=spoil)
        if spoil is None and spi is None and seq is None and dport != CTRL_PORT:
            p.last_to[dport] = esp
        self.to_guest(esp)

    def command(self, p, words, guest, me):
        if words == ["tally"]:
            return " ".join([f"good {p.good} bad {p.bad} plain {p.plain}"] + p.faults[:4])
        if len(words) == 3 and words[0] == "hostile" and words[1] in HOSTILE:
            port, kind = int(words[2]), words[1]
            if kind == "unknown-spi":
                self.send_udp(p, me, guest, CTRL_PORT, port, b"hostile", spi=0xDEAD)
            elif kind == "old-seq":
                self.send_udp(p, me, guest, CTRL_PORT, port, b"hostile", seq=max(1, p.seq - 2 * WINDOW))
            elif kind == "zero-seq":
                self.send_udp(p, me, guest, CTRL_PORT, port, b"hostile", seq=0)
            else:
                self.send_udp(p, me, guest, CTRL_PORT, port, b"hostile", spoil=kind)
            self.send_udp(p, me, guest, CTRL_PORT, port, b"mark")
            return "done"
        if len(words) == 2 and words[0] == "replay" and int(words[1]) in p.last_to:
            self.to_guest(p.last_to[int(words[1])])
            self.send_udp(p, me, guest, CTRL_PORT, int(words[1]), b"mark")
            return "done"
        return "unknown " + " ".join(words)

    def from_tap(self):
        frame = os.read(self.tap_fd, MAX_FRAME)
        if len(frame) < 14:
            return
        self.tap_mac = frame[6:12]
        ip = parse_ip(frame[14:]) if struct.unpack("!H", frame[12:14])[0] in (ETH_IPV4, ETH_IPV6) else None
        if ip is not None:
            for p in self.peers:
                if ip[0] == p.family and p.protected(ip[1], ip[2]):
                    if self.guest_mac is not None:
                        self.to_guest(p.seal(frame[14:14 + ip[4] + len(ip[5])]))
                    return
        if self.guest is not None:
            self.udp.sendto(frame, self.guest)

    def serve(self, stop_fd):
        while True:
            ready, _, _ = select.select([self.udp, self.tap_fd, stop_fd], [], [])
            for r in ready:
                if r == stop_fd:
                    if not os.read(stop_fd, 4096):
                        return
                elif r == self.udp:
                    self.from_guest()
                else:
                    self.from_tap()


def echo_server(port):
    """Echoes every TCP connection's bytes back until its end, one
    connection at a time, on every address of the namespace."""
    srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    srv.bind(("::", port))
    srv.listen(4)
    print("echo ready", flush=True)
    while True:
        conn, _ = srv.accept()
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)


def main(argv):
    if len(argv) == 3 and argv[1] == "echo":
        echo_server(int(argv[2]))
        return 0
    netns, tap = argv[1], argv[2]
    peers = [Peer(mode, fam, outer=outer, spi_offset=off) for mode, fam, outer, off in ASSOCIATIONS]
    ip = netmiddlebox.ip
    ip("netns", "add", netns)
    echo = None
    try:
        fd = netmiddlebox.open_tap(tap)
        ip("link", "set", tap, "netns", netns)
        ip("-n", netns, "link", "set", "lo", "up")
        for addr in PEER_ADDRS:
            ip("-n", netns, "addr", "add", addr, "dev", tap, *(("nodad",) if ":" in addr else ()))
        ip("-n", netns, "link", "set", tap, "up")
        # The guest's inner address is behind its outer one. What the
        # namespace sends the guest leaves room for ESP in a frame.
        ip("-n", netns, "route", "replace", "10.0.4.15/32", "via", "10.0.3.15", "dev", tap,
           "mtu", str(INNER_MTU))
        ip("-n", netns, "route", "replace", "10.0.3.15/32", "dev", tap, "mtu", str(INNER_MTU))
        ip("-n", netns, "-6", "route", "replace", "fd00:6d63::15/128", "via", "fd00:6d62::15", "dev", tap,
           "mtu", str(INNER_MTU))
        ip("-n", netns, "-6", "route", "replace", "fd00:6d62::15/128", "dev", tap, "mtu", str(INNER_MTU))
        echo = subprocess.Popen(["ip", "netns", "exec", netns, sys.executable, os.path.abspath(__file__),
                                 "echo", str(ECHO_PORT)], stdout=subprocess.PIPE, text=True)
        echo.stdout.readline()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        print(f"port {udp.getsockname()[1]}", flush=True)
        relay = Relay(udp, fd, peers)
        relay.serve(sys.stdin.fileno())
        os.close(fd)
    finally:
        if echo:
            echo.kill()
            echo.wait()
        subprocess.run(["ip", "netns", "del", netns], capture_output=True)
    plain = [f for p in peers for f in p.faults if f.startswith("plain")]
    for p in peers:
        print(f"esppeer: {p.mode} IPv{p.family}: good {p.good} bad {p.bad} plain {p.plain}", flush=True)
    print(f"esppeer: verdict bad {plain[0]}" if plain else "esppeer: verdict ok", flush=True)
    return 1 if plain else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
