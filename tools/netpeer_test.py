#!/usr/bin/env python3
"""The host frame peer: the frames it sends on request, its byte-by-byte
check of the guest's data frames, its tally, and one exchange over its
UDP socket as QEMU's back end would make it."""
import os
import signal
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netpeer as np  # noqa: E402


def ctrl(cmd, tag, rest=b""):
    return (np.PEER_MAC + np.GUEST_MAC + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + cmd +
            struct.pack(">H", tag) + rest)


def send_req(tag, kind, count, length):
    return ctrl(b"S", tag, struct.pack(">BBHH", kind, 0, count, length))


def guest_frame(seq, length):
    """A data frame as the guest's card puts it on the wire (padded to 60)."""
    f = bytearray(np.PEER_MAC + np.GUEST_MAC + struct.pack(">HIH", np.DATA_TYPE, seq, length))
    f += bytes(np.pattern(seq, i) for i in range(np.HEADER_LEN, length))
    return bytes(f) + bytes(max(0, np.MIN_FRAME - len(f)))


def answer(frames):
    (a,) = frames
    tag, good, bad, _ = struct.unpack(">HIII", a[19:33])
    return tag, good, bad, a[33:].decode()


class Requests(unittest.TestCase):
    def test_kinds(self):
        p = np.Peer()
        cases = [  # kind, length, destination, frame length, EtherType
            (0, 60, np.GUEST_MAC, 60, np.DATA_TYPE),
            (1, 1514, np.BROADCAST, 1514, np.DATA_TYPE),
            (2, 100, np.MCAST_MAC, 100, np.DATA_TYPE),
            (3, 64, np.FOREIGN_MAC, 64, np.DATA_TYPE),
            (0, 1600, np.GUEST_MAC, 1600, np.DATA_TYPE),
            (4, 60, np.GUEST_MAC, 60, 1500),
            (5, 14000, np.GUEST_MAC, 14000, np.DATA_TYPE),
        ]
        for kind, length, dst, size, ethertype in cases:
            with self.subTest(kind=kind, length=length):
                frames = p.handle(send_req(7, kind, 3, length))
                self.assertEqual(len(frames), 3)
                for n, f in enumerate(frames):
                    self.assertEqual(len(f), size)
                    self.assertEqual(f[:12], dst + np.PEER_MAC)
                    self.assertEqual(struct.unpack(">H", f[12:14])[0], ethertype)
                    if kind == 5:
                        self.assertEqual(f[14:], bytes(size - 14))
                    elif kind != 4:
                        self.assertEqual(struct.unpack(">IH", f[14:20]), ((7 << 16) | n, size))
                        self.assertEqual(f[20:], bytes(np.pattern((7 << 16) | n, i)
                                                       for i in range(20, size)))

    def test_truncated_frame_is_cut(self):
        (f,) = np.Peer().handle(send_req(1, 0, 1, 10))
        self.assertEqual(f, np.GUEST_MAC + np.PEER_MAC[:4])

    def test_garbage_requests_answer_nothing(self):
        p = np.Peer()
        for frame in (b"", b"short", ctrl(b"S", 1, b"\x09\x00\x00\x01\x00\x3c"),
                      ctrl(b"S", 1, b"\x00"), ctrl(b"X", 1)):
            self.assertEqual(p.handle(frame), [])
        self.assertEqual(p.ignored, 5)


class Checks(unittest.TestCase):
    def test_good_frames_counted(self):
        p = np.Peer()
        for seq, length in ((1, 20), (2, 59), (3, 60), (4, 61), (5, 1514)):
            self.assertEqual(p.handle(guest_frame(seq, length)), [])
        self.assertEqual(answer(p.handle(ctrl(b"Q", 9))), (9, 5, 0, ""))
        self.assertEqual(p.verdict()[-1], "netpeer: verdict ok")
        self.assertIn("netpeer: 0 data frames came after one sent later", p.verdict())

    def test_frames_out_of_order_are_told(self):
        # The host may deliver datagrams out of order: each frame with a
        # lower number than one before it counts, and is still good.
        p = np.Peer()
        for seq in (1, 2, 5, 3, 4, 6, 6, 7):
            p.handle(guest_frame(seq, 64))
        self.assertEqual(answer(p.handle(ctrl(b"Q", 1)))[1:3], (8, 0))
        self.assertIn("netpeer: 2 data frames came after one sent later", p.verdict())

    def test_every_fault_is_seen(self):
        good = guest_frame(0x10002, 100)
        cases = [  # name, frame, fault text
            ("payload byte", good[:50] + bytes([good[50] ^ 1]) + good[51:], "byte 50"),
            ("last byte", good[:-1] + bytes([good[-1] ^ 0x80]), "byte 99"),
            ("short", good[:99], "99 bytes, expected 100"),
            ("long", good + b"\0", "101 bytes, expected 100"),
            ("padding", guest_frame(3, 30)[:59] + b"\x01", "byte 59"),
            ("unpadded", guest_frame(3, 30)[:30], "30 bytes, expected 60"),
            ("destination", np.BROADCAST + good[6:], "destination"),
            ("source", good[:6] + np.FOREIGN_MAC + good[12:], "source"),
            ("runt", good[:16], "shorter than its header"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer()
                p.handle(frame)
                tag, good_n, bad_n, fault = answer(p.handle(ctrl(b"Q", 1)))
                self.assertEqual((good_n, bad_n), (0, 1))
                self.assertIn(text, fault)
                self.assertTrue(p.verdict()[-1].startswith("netpeer: verdict bad"))


def guest_udp(payload):
    """A datagram as netpoll sends it from 10.0.2.15:6665 to 10.0.2.2:6666."""
    f = (np.PEER_MAC + np.GUEST_MAC + struct.pack(">H", 0x0800) +
         np.udp_datagram(bytes([10, 0, 2, 15]), bytes([10, 0, 2, 2]), 6665, 6666, payload, 7))
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


class Datagrams(unittest.TestCase):
    def test_good_datagrams_are_counted_and_echoed(self):
        for payload in (b"", b"hi", b"x" * 1000):
            with self.subTest(len(payload)):
                p = np.Peer()
                (echo,) = p.handle(guest_udp(payload))
                self.assertEqual(echo[:14], np.GUEST_MAC + np.PEER_MAC + b"\x08\x00")
                ip = echo[14:]
                self.assertEqual(np.csum(ip[:20]), 0)
                self.assertEqual((ip[12:16], ip[16:20]), (bytes([10, 0, 2, 2]), bytes([10, 0, 2, 15])))
                self.assertEqual(struct.unpack(">HH", ip[20:24]), (6666, 6665))
                self.assertEqual(len(echo), max(60, 42 + len(payload)))
                self.assertEqual(ip[28:28 + len(payload)], payload)
                self.assertEqual(ip[28 + len(payload):], bytes(len(echo) - 42 - len(payload)))
                self.assertEqual(np.csum(ip[12:20] + struct.pack(">BBH", 0, 17, 8 + len(payload)) +
                                         ip[20:28 + len(payload)]), 0)
                self.assertEqual(answer(p.handle(ctrl(b"Q", 2)))[1:3], (1, 0))

    def test_damaged_datagrams_are_faults(self):
        good = guest_udp(b"a payload of 30 bytes, no pad")
        cases = [  # name, frame, fault text
            ("ip checksum", good[:24] + bytes([good[24] ^ 1]) + good[25:], "ip header checksum"),
            ("udp checksum", good[:-1] + bytes([good[-1] ^ 1]), "checksum"),
            ("ip length", good[:17] + bytes([good[17] + 1]) + good[18:], "bytes for ip length"),
            ("source", good[:6] + np.FOREIGN_MAC + good[12:], "source"),
            ("padding", guest_udp(b"")[:-1] + b"\x01", "padding"),
            ("zeros", np.PEER_MAC + np.GUEST_MAC + b"\x08\x00" + bytes(46), "header starts 00"),
            ("ihl 4", good[:14] + b"\x44" + good[15:], "header starts 44"),
            ("udp length", good[:38] + bytes([good[38], good[39] + 1]) + good[40:], "udp: length"),
            ("udp zero checksum", good[:40] + b"\0\0" + good[42:], "udp: checksum 0x0000"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer()
                self.assertEqual(p.handle(frame), [])
                _, good_n, bad_n, fault = answer(p.handle(ctrl(b"Q", 1)))
                self.assertEqual((good_n, bad_n), (0, 1))
                self.assertIn(text, fault)


GUEST_IP = bytes([10, 0, 2, 15])


def arp_request(tpa, sha=np.GUEST_MAC, spa=GUEST_IP, op=1, htype=1):
    body = struct.pack(">HHBBH6s4s6s4s", htype, 0x0800, 6, 4, op, sha, spa, bytes(6), tpa)
    return np.BROADCAST + sha + b"\x08\x06" + body + bytes(18)


def check_arp_reply(test, frame, mac, ip, sha, spa):
    test.assertEqual(len(frame), 60)
    test.assertEqual(frame[:14], sha + mac + b"\x08\x06")
    test.assertEqual(struct.unpack(">HHBBH6s4s6s4s", frame[14:42]),
                     (1, 0x0800, 6, 4, 2, mac, ip, sha, spa))
    test.assertEqual(frame[42:], bytes(18))


def guest_ip(proto, body, src=GUEST_IP, dst=np.PEER_IP, mac=np.PEER_MAC, frag=0):
    f = mac + np.GUEST_MAC + b"\x08\x00" + np.ip_header(src, dst, proto, len(body), 9, frag) + body
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


class Host(unittest.TestCase):
    def test_arp_requests_for_the_peer_are_answered(self):
        other_mac = bytes.fromhex("525400abcdef")
        p = np.Peer()
        (r,) = p.handle(arp_request(np.PEER_IP))
        check_arp_reply(self, r, np.PEER_MAC, np.PEER_IP, np.GUEST_MAC, GUEST_IP)
        # Whoever asks is answered at its own address.
        (r,) = p.handle(arp_request(np.PEER_IP, other_mac, bytes([10, 0, 2, 99])))
        check_arp_reply(self, r, np.PEER_MAC, np.PEER_IP, other_mac, bytes([10, 0, 2, 99]))
        for name, frame in (("another address", arp_request(bytes([10, 0, 2, 3]))),
                            ("a reply", arp_request(np.PEER_IP, op=2)),
                            ("another hardware", arp_request(np.PEER_IP, htype=6)),
                            ("truncated", arp_request(np.PEER_IP)[:41])):
            with self.subTest(name):
                self.assertEqual(p.handle(frame), [])
        self.assertEqual((p.good, p.bad), (0, 0))

    def test_addresses_from_options(self):
        mac, ip, guest = bytes.fromhex("020000000002"), bytes([10, 0, 3, 2]), bytes.fromhex("525400123457")
        p = np.Peer(mac, ip, guest)
        self.assertEqual(p.handle(arp_request(np.PEER_IP, guest)), [])
        (r,) = p.handle(arp_request(ip, guest))
        check_arp_reply(self, r, mac, ip, guest, GUEST_IP)
        # Frames to the default MAC, or from the default guest, are not its.
        ping = np.icmp_message(8, 0, b"\0\1\0\2", b"abc")
        self.assertEqual(p.handle(guest_ip(1, ping, dst=ip)), [])
        self.assertEqual(p.handle(guest_ip(1, ping, dst=ip, mac=mac)), [])  # from another card
        self.assertEqual(p.bad, 1)
        f = guest_ip(1, ping, dst=ip, mac=mac)
        (r,) = p.handle(f[:6] + guest + f[12:])
        self.assertEqual(r[:12], guest + mac)
        self.assertEqual(r[26:34], ip + GUEST_IP)
        (d,) = p.handle(send_req(3, 0, 1, 64))
        self.assertEqual(d[:12], guest + mac)

    def test_echo_requests_are_answered(self):
        for data in (b"", b"ping data", bytes(range(256)) * 5):
            with self.subTest(len(data)):
                p = np.Peer()
                (r,) = p.handle(guest_ip(1, np.icmp_message(8, 0, b"\x12\x34\x00\x07", data)))
                self.assertEqual(r[:14], np.GUEST_MAC + np.PEER_MAC + b"\x08\x00")
                ip = r[14:]
                total = struct.unpack(">H", ip[2:4])[0]
                self.assertEqual(total, 28 + len(data))
                self.assertEqual((np.csum(ip[:20]), ip[9], ip[12:16], ip[16:20]),
                                 (0, 1, np.PEER_IP, GUEST_IP))
                self.assertEqual(ip[20:28], np.icmp_message(0, 0, b"\x12\x34\x00\x07", data)[:8])
                self.assertEqual(ip[28:total], data)
                self.assertEqual(np.csum(ip[20:total]), 0)
                self.assertEqual(r[14 + total:], bytes(len(r) - 14 - total))
                self.assertEqual((p.good, p.bad), (1, 0))

    def test_other_icmp_is_not_answered(self):
        ping = np.icmp_message(8, 0, b"\0\1\0\2", b"abc")
        cases = [  # name, frame, bad
            ("echo reply", guest_ip(1, np.icmp_message(0, 0, b"\0\1\0\2", b"abc")), 0),
            ("echo code 1", guest_ip(1, np.icmp_message(8, 1, b"\0\1\0\2", b"abc")), 0),
            ("another address", guest_ip(1, ping, dst=bytes([10, 0, 2, 3])), 0),
            ("bad checksum", guest_ip(1, ping[:2] + b"\0\0" + ping[4:]), 1),
            ("runt", guest_ip(1, ping[:7]), 1),
        ]
        for name, frame, bad in cases:
            with self.subTest(name):
                p = np.Peer()
                self.assertEqual(p.handle(frame), [])
                self.assertEqual(p.bad, bad)


def start_program(*args, **kw):
    return subprocess.Popen([sys.executable, np.__file__, *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, **kw)


def guest_datagram(dport, payload, frag=0, ident=0x4242, dst=np.PEER_IP, options=b""):
    """An IPv4 header and UDP datagram from the guest's port 5000."""
    d = np.udp_datagram(GUEST_IP, dst, 5000, dport, payload)
    return np.ip_header(GUEST_IP, dst, 17, len(d) - 20, ident, frag, options=options) + d[20:]


def on_wire(packet, dst=np.PEER_MAC, src=np.GUEST_MAC):
    f = dst + src + b"\x08\x00" + packet
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


def command_once(p, text):
    """The frames one command datagram brings, and its answer."""
    frames = p.handle(on_wire(guest_datagram(np.CTRL_PORT, text.encode())))
    *out, a = frames
    ip = a[14:]
    total = struct.unpack(">H", ip[2:4])[0]
    test = unittest.TestCase()
    test.assertEqual((ip[12:16], ip[16:20], struct.unpack(">HH", ip[20:24])),
                     (np.PEER_IP, GUEST_IP, (np.CTRL_PORT, 5000)))
    test.assertLessEqual(len(out), np.CHUNK)
    return out, ip[28:total].decode()


def command(p, text):
    """The frames a text command brings, asking for the next ones while
    the answer says there are more, and its last answer."""
    out, answer = command_once(p, text)
    while answer.startswith("more "):
        more, answer = command_once(p, "next")
        out += more
    return out, answer


def ip_of(frame):
    """The IPv4 packet in a frame from the peer, without the padding."""
    ip = frame[14:]
    return ip[:struct.unpack(">H", ip[2:4])[0]]


def glue(frames):
    """Reassembles fragments as a plain receiver would (no overlaps): the
    header of the first and the payload."""
    parts, head, end = {}, None, None
    for f in frames:
        ip = ip_of(f)
        hlen = (ip[0] & 15) * 4
        frag = struct.unpack(">H", ip[6:8])[0]
        off = (frag & 0x1FFF) * 8
        parts[off] = ip[hlen:]
        if off == 0:
            head = ip[:hlen]
        if not frag & 0x2000:
            end = off + len(ip) - hlen
    body = b"".join(parts[o] for o in sorted(parts))
    assert len(body) == end, (len(body), end)
    return head, body


class Fragments(unittest.TestCase):
    def test_guest_fragments_are_reassembled_and_echoed_in_fragments(self):
        data = bytes(np.pattern(3, i) for i in range(10000))
        whole = guest_datagram(4000, data)
        for order in ("in", "reverse", "mixed"):
            with self.subTest(order):
                p = np.Peer()
                frags = np.fragments(whole[:20], whole[20:], 1500, order)
                self.assertEqual(len(frags), 7)
                out = []
                for f in frags:
                    out += p.handle(on_wire(f))
                self.assertEqual((p.good, p.bad, p.records), (1, 0, ["reasm 10008 7"]))
                self.assertEqual(len(out), 7)
                self.assertTrue(all(len(f) <= 1514 for f in out))
                head, body = glue(out)
                self.assertEqual((head[12:16], head[16:20]), (np.PEER_IP, GUEST_IP))
                self.assertEqual(struct.unpack(">HHH", body[:6]), (4000, 5000, 10008))
                self.assertEqual(body[8:], data)
                self.assertEqual(np.csum(head[12:20] + struct.pack(">BBH", 0, 17, len(body)) + body), 0)

    def test_badly_cut_datagrams_are_faults(self):
        whole = guest_datagram(4000, bytes(3000))
        first, second, last = np.fragments(whole[:20], whole[20:], 1500)

        def refrag(pkt, field, cut=None):
            h = bytearray(pkt[:20])
            body = pkt[20:cut]
            struct.pack_into(">HHH", h, 2, 20 + len(body), 0x4242, field)
            struct.pack_into(">H", h, 10, 0)
            struct.pack_into(">H", h, 10, np.csum(bytes(h)))
            return bytes(h) + body
        cases = [  # name, fragments, fault text
            ("not a multiple of 8", [refrag(first, 0x2000, -1)], "1479-byte fragment at 0"),
            ("overlap", [first, refrag(second, 0x2000 | 180)], "fragment at 1440 overlaps"),
            ("past 64 KiB", [refrag(last, 8189)], "ends past 64 KiB"),
            ("reserved flag", [refrag(first, 0xA000)], "reserved flag"),
        ]
        for name, frags, text in cases:
            with self.subTest(name):
                p = np.Peer()
                for f in frags:
                    self.assertEqual(p.handle(on_wire(f)), [])
                self.assertEqual(p.bad, 1)
                self.assertIn(text, p.faults[0])

    def test_datagrams_the_guest_asks_for(self):
        cases = [  # length, mtu, order, fragments, first offset
            (10000, 1500, "in", 7, 0),
            (10000, 1500, "reverse", 7, 8880),
            (10000, 1000, "mixed", 11, 976),
            (100, 1500, "in", 1, 0),
        ]
        for length, mtu, order, count, first in cases:
            with self.subTest(length=length, mtu=mtu, order=order):
                p = np.Peer()
                out, answer = command(p, f"udp 4000 {length} {mtu} {order}")
                self.assertEqual(answer, f"ok {count}")
                self.assertEqual(len(out), count)
                self.assertTrue(all(len(ip_of(f)) <= mtu for f in out))
                self.assertEqual((struct.unpack(">H", ip_of(out[0])[6:8])[0] & 0x1FFF) * 8, first)
                head, body = glue(out)
                self.assertEqual(struct.unpack(">HHH", body[:6]), (np.ECHO_PORT, 4000, 8 + length))
                self.assertEqual(body[8:], bytes(np.pattern(length, i) for i in range(length)))
                self.assertEqual(np.csum(head[12:20] + struct.pack(">BBH", 0, 17, len(body)) + body), 0)
        p = np.Peer()
        for bad in ("udp 4000 100 1500 sideways", "udp 4000 100 60 in", "udp 4000", "fly", ""):
            self.assertEqual(command(p, bad)[0], [])
            self.assertTrue(command(p, bad)[1].startswith("err"), bad)


class Chunks(unittest.TestCase):
    def test_long_commands_go_in_chunks(self):
        p = np.Peer()
        out, answer = command_once(p, "bad garp 14")
        self.assertEqual((len(out), answer), (np.CHUNK, f"more {14 - np.CHUNK}"))
        more, answer = command_once(p, "next")
        self.assertEqual((len(more), answer), (np.CHUNK, f"more {14 - 2 * np.CHUNK}"))
        last, answer = command_once(p, "next")
        self.assertEqual((len(last), answer), (14 - 2 * np.CHUNK, "ok 14"))
        self.assertEqual(out + more + last, np.Peer().hostile(GUEST_IP, "garp", 14))
        # Nothing more: "next" sends nothing and repeats the answer.
        self.assertEqual(command_once(p, "next"), ([], "ok 14"))
        # A new command forgets what an unfinished one left.
        command_once(p, "bad garp 14")
        self.assertEqual(command_once(p, "tally")[0], [])
        self.assertEqual(command_once(p, "next")[0], [])


class PathMtu(unittest.TestCase):
    def test_too_big_df_datagrams_get_fragmentation_needed(self):
        p = np.Peer()
        self.assertEqual(command(p, "mtu 1000"), ([], "ok"))
        cases = [  # name, packet, answer type
            ("df, too big", guest_datagram(4000, bytes(1200), 0x4000), 3),
            ("df, fits", guest_datagram(4000, bytes(972), 0x4000), 17),
            ("no df", guest_datagram(4000, bytes(1200)), 17),
        ]
        for name, pkt, proto_or_type in cases:
            with self.subTest(name):
                (r,) = p.handle(on_wire(pkt))
                ip = ip_of(r)
                if proto_or_type == 17:
                    self.assertEqual(ip[9], 17)
                    continue
                self.assertEqual((ip[9], ip[12:16], ip[16:20]), (1, np.PEER_IP, GUEST_IP))
                icmp = ip[20:]
                self.assertEqual(np.csum(icmp), 0)
                self.assertEqual(struct.unpack(">BBHHH", icmp[:8])[0:2] + struct.unpack(">H", icmp[6:8]),
                                 (3, 4, 1000))
                self.assertEqual(icmp[8:], pkt[:28])
        self.assertEqual(command(p, "mtu 0"), ([], "ok"))
        (r,) = p.handle(on_wire(guest_datagram(4000, bytes(1200), 0x4000)))
        self.assertEqual(ip_of(r)[9], 17)


def igmp_frame(msg, group_dst, ttl=1, mac=None):
    ip = np.ip_header(GUEST_IP, group_dst, 2, len(msg), 5, ttl=ttl, options=np.ROUTER_ALERT) + msg
    return on_wire(ip, mac or np.mcast_mac(group_dst))


class Igmp(unittest.TestCase):
    def test_reports_and_leaves_are_recorded(self):
        g = bytes([239, 1, 2, 3])
        v3 = np.icmp_message(0x22, 0, struct.pack(">HH", 0, 2),
                             struct.pack(">BBH4s", 4, 0, 0, g) +
                             struct.pack(">BBH4s4s", 1, 0, 1, bytes([239, 9, 9, 9]), bytes([10, 0, 2, 2])))
        frames = [
            igmp_frame(np.icmp_message(0x16, 0, g, b""), g),
            igmp_frame(np.icmp_message(0x12, 0, g, b""), g),
            igmp_frame(np.icmp_message(0x17, 0, g, b""), bytes([224, 0, 0, 2])),
            igmp_frame(v3, bytes([224, 0, 0, 22])),
        ]
        p = np.Peer()
        for f in frames:
            self.assertEqual(p.handle(f), [])
        self.assertEqual(p.records, [
            "igmp v2 report 239.1.2.3 to 239.1.2.3", "igmp v1 report 239.1.2.3 to 239.1.2.3",
            "igmp v2 leave 239.1.2.3 to 224.0.0.2",
            "igmp v3 report 239.1.2.3 type 4 sources 0 to 224.0.0.22",
            "igmp v3 report 239.9.9.9 type 1 sources 1 to 224.0.0.22"])
        self.assertEqual(command(p, "records")[1], "\n".join(p.records))
        self.assertEqual(command(p, "clear")[1], "ok")
        self.assertEqual(command(p, "records")[1], "")
        self.assertEqual((p.good, p.bad), (4 + 3, 0))

    def test_bad_reports_are_faults(self):
        g = bytes([239, 1, 2, 3])
        msg = np.icmp_message(0x16, 0, g, b"")
        cases = [  # name, frame, fault text
            ("ttl", igmp_frame(msg, g, ttl=2), "ttl 2"),
            ("checksum", igmp_frame(msg[:2] + b"\0\0" + msg[4:], g), "bad checksum"),
            ("ethernet address", igmp_frame(msg, g, mac=np.mcast_mac(bytes([239, 1, 2, 4]))), "to 01005e010204"),
            ("v3 records", igmp_frame(np.icmp_message(0x22, 0, struct.pack(">HH", 0, 2),
                                                      struct.pack(">BBH4s", 4, 0, 0, g)),
                                      bytes([224, 0, 0, 22])), "runs past"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer()
                self.assertEqual(p.handle(frame), [])
                self.assertEqual(p.bad, 1)
                self.assertIn(text, p.faults[0])

    def test_queries(self):
        cases = [  # version, group, destination, length, max response
            (1, "0.0.0.0", "224.0.0.1", 8, 0),
            (2, "0.0.0.0", "224.0.0.1", 8, 10),
            (2, "239.1.2.3", "239.1.2.3", 8, 10),
            (3, "0.0.0.0", "224.0.0.1", 12, 10),
        ]
        for version, group, dst, length, maxresp in cases:
            with self.subTest(version=version, group=group):
                out, answer = command(np.Peer(), f"igmp {version} {group}")
                self.assertEqual(answer, "ok")
                (q,) = out
                dst_ip = socket.inet_aton(dst)
                self.assertEqual(q[:6], np.mcast_mac(dst_ip))
                ip = ip_of(q)
                self.assertEqual((ip[0], ip[8], ip[9], ip[16:20], ip[20:24]), (0x46, 1, 2, dst_ip, np.ROUTER_ALERT))
                self.assertEqual(np.csum(ip[:24]), 0)
                msg = ip[24:]
                self.assertEqual((len(msg), msg[0], msg[1], msg[4:8], np.csum(msg)),
                                 (length, 0x11, maxresp, socket.inet_aton(group), 0))


def icmp_from_guest(type_, code, quote, rest=bytes(4)):
    msg = np.icmp_message(type_, code, rest, quote)
    return on_wire(np.ip_header(GUEST_IP, np.PEER_IP, 1, len(msg), 77) + msg)


class Hostile(unittest.TestCase):
    def frames(self, kind, n=None):
        p = np.Peer()
        out, answer = command(p, f"bad {kind}" + (f" {n}" if n is not None else ""))
        self.assertEqual(answer, f"ok {len(out)}")
        return p, out

    def test_header_faults(self):
        cases = [  # kind, what is wrong in the one packet
            ("ihl4", lambda ip, n: ip[0] == 0x44),
            ("version6", lambda ip, n: ip[0] == 0x65),
            ("total-long", lambda ip, n: struct.unpack(">H", ip[2:4])[0] == n + 100 and np.csum(ip[:20]) == 0),
            ("total-short", lambda ip, n: struct.unpack(">H", ip[2:4])[0] == 16 and np.csum(ip[:20]) == 0),
            ("checksum", lambda ip, n: np.csum(ip[:20]) != 0),
            ("option-past", lambda ip, n: ip[0] == 0x46 and ip[20:22] == b"\x07\x08" and np.csum(ip[:24]) == 0),
            ("srr-pointer", lambda ip, n: ip[0] == 0x47 and ip[20:23] == b"\x83\x07\x02" and
             np.csum(ip[:28]) == 0),
            ("udp-length", lambda ip, n: struct.unpack(">H", ip[24:26])[0] == n - 20 + 100 and np.csum(ip[:20]) == 0),
            ("icmp-truncated", lambda ip, n: ip[9] == 1 and ip[20:22] == b"\x03\x03" and n == 20 + 8 + 12 and
             np.csum(ip[20:n]) == 0),
        ]
        for kind, wrong in cases:
            with self.subTest(kind):
                _, (f,) = self.frames(kind, 4000)
                self.assertEqual(f[:14], np.GUEST_MAC + np.PEER_MAC + b"\x08\x00")
                ip = f[14:]
                hlen = (ip[0] & 15) * 4 if ip[0] >> 4 == 4 and ip[0] & 15 >= 5 else 20
                n = len(f) - 14 if kind != "icmp-truncated" else 40
                if kind in ("total-long", "udp-length"):
                    n = 20 + 8 + 32
                self.assertTrue(wrong(ip, n), ip[:40].hex())
                self.assertEqual(ip[12:16] + ip[16:20], np.PEER_IP + GUEST_IP)
                if kind not in ("icmp-truncated",):
                    self.assertEqual(struct.unpack(">H", ip[hlen + 2:hlen + 4])[0], 4000)

    def test_overlap_glues_to_a_good_datagram_only_by_the_rules(self):
        _, out = self.frames("overlap", 4000)
        self.assertEqual(len(out), 3)

        def glue_by(old_wins_before, new_wins_after):
            """Glues in arrival order: where a fragment overlaps one before
            it and where it overlaps one after it, who wins."""
            held = []  # [offset, bytes], sorted
            for f in out:
                ip = ip_of(f)
                off, data = (struct.unpack(">H", ip[6:8])[0] & 0x1FFF) * 8, bytearray(ip[20:])
                for h in held:
                    o, d = h
                    lo, hi = max(o, off), min(o + len(d), off + len(data))
                    if lo >= hi:
                        continue
                    new_wins = new_wins_after if o >= off else not old_wins_before
                    if new_wins:
                        d[lo - o:hi - o] = data[lo - off:hi - off]
                    else:
                        data[lo - off:hi - off] = d[lo - o:hi - o]
                held = sorted(held + [[off, data]])
            buf = {}
            for o, d in held:
                for i, b in enumerate(d):
                    buf[o + i] = b
            return bytes(buf[i] for i in sorted(buf))
        good = glue_by(True, True)
        head = ip_of(out[0])
        self.assertEqual(len(good), 40)
        self.assertEqual(np.csum(head[12:20] + struct.pack(">BBH", 0, 17, 40) + good), 0)
        self.assertEqual(good[8:], bytes(np.pattern(4000, i) for i in range(32)))
        self.assertNotEqual(glue_by(False, True), good)
        self.assertNotEqual(glue_by(True, False), good)

    def test_fragment_kinds(self):
        _, out = self.frames("oversize")
        self.assertEqual(len(out), 45)
        head, body = glue(out)
        self.assertGreater(len(head) + len(body), 65535)
        _, (f,) = self.frames("incomplete")
        self.assertEqual(struct.unpack(">H", ip_of(f)[6:8])[0], 0x2000)
        _, out = self.frames("flood", 50)
        self.assertEqual(len(out), 50)
        self.assertEqual(len({ip_of(f)[4:6] for f in out}), 50)

    def test_arp_kinds(self):
        _, (r,) = self.frames("arp-reply")
        self.assertEqual(r[:14], np.GUEST_MAC + np.PEER_MAC + b"\x08\x06")
        self.assertEqual(struct.unpack(">HHBBH6s4s6s4s", r[14:42]),
                         (1, 0x0800, 6, 4, 2, np.STRANGER_MAC, bytes([10, 0, 2, 77]), np.GUEST_MAC, GUEST_IP))
        _, out = self.frames("garp", 150)
        self.assertEqual(len(out), 150)
        for n, f in enumerate(out):
            self.assertEqual(f[:14], np.BROADCAST + np.PEER_MAC + b"\x08\x06")
            sha, spa, tpa = f[22:28], f[28:32], f[38:42]
            self.assertEqual((spa, tpa), (bytes([10, 0, 2, 100 + n % 100]),) * 2)
            self.assertEqual(sha[4:], struct.pack(">H", n))

    def test_icmp_errors_must_quote_what_the_peer_sent(self):
        p, (f,) = self.frames("incomplete")
        sent = ip_of(f)
        ident = struct.unpack(">H", sent[4:6])[0]
        cases = [  # name, quote, fault text or None
            ("header and 8 bytes", sent[:28], None),
            ("the whole packet", sent, None),
            ("short", sent[:27], "27-byte quote"),
            ("a byte changed", sent[:20] + bytes([sent[20] ^ 1]) + sent[21:28], "quote"),
            ("past the packet", sent + b"\0", "quote"),
            ("unknown", sent[:4] + b"\x00\x01" + sent[6:28], "about no packet"),
        ]
        for name, quote, text in cases:
            with self.subTest(name):
                p.records, p.bad, p.faults = [], 0, []
                self.assertEqual(p.handle(icmp_from_guest(11, 1, quote)), [])
                if text is None:
                    self.assertEqual((p.bad, p.records), (0, [f"icmp 11 1 0x0 about {ident:#06x}"]))
                else:
                    self.assertEqual((p.bad, p.records), (1, []))
                    self.assertIn(text, p.faults[0])


class Socket(unittest.TestCase):
    def test_options_through_the_program(self):
        mac, guest = bytes.fromhex("020000000002"), bytes.fromhex("525400123457")
        peer = start_program("--mac", "02:00:00:00:00:02", "--ip", "10.0.3.2",
                             "--guest-mac", "52:54:00:12:34:57")
        try:
            port = int(peer.stdout.readline().split()[1])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(60)
            s.sendto(arp_request(bytes([10, 0, 3, 2]), guest), ("127.0.0.1", port))
            check_arp_reply(self, s.recv(1 << 16), mac, bytes([10, 0, 3, 2]), guest, GUEST_IP)
            s.close()
            out, _ = peer.communicate(timeout=60)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        self.assertEqual(peer.returncode, 0)
        self.assertIn("netpeer: verdict ok", out)
        bad = start_program("--mac", "02:00:00", stderr=subprocess.DEVNULL)
        bad.communicate(timeout=60)
        self.assertNotEqual(bad.returncode, 0)

    def test_exchange_through_the_program(self):
        peer = start_program()
        try:
            port = int(peer.stdout.readline().split()[1])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(60)
            s.sendto(send_req(2, 0, 2, 70), ("127.0.0.1", port))
            got = [s.recv(1 << 16) for _ in range(2)]
            self.assertEqual(got, np.kind_frames(0, 2, 2, 70))
            s.sendto(guest_frame(5, 64), ("127.0.0.1", port))
            s.sendto(guest_frame(6, 64)[:-1], ("127.0.0.1", port))
            s.sendto(ctrl(b"Q", 3), ("127.0.0.1", port))
            self.assertEqual(answer([s.recv(1 << 16)])[:3], (3, 1, 1))
            s.close()
            out, _ = peer.communicate(timeout=60)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        self.assertEqual(peer.returncode, 1)
        self.assertIn("netpeer: verdict bad seq 0x6: 63 bytes, expected 64", out)

    def test_datagrams_the_host_dropped_are_told(self):
        # A peer that reads nothing meanwhile (stopped) gets more than its
        # receive buffer holds: its answer and verdict count what the host
        # dropped, and the good frames it did read.
        peer = start_program()
        try:
            port = int(peer.stdout.readline().split()[1])
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(60)
            # The first datagram tells the peer where to answer.
            s.sendto(ctrl(b"Q", 1), ("127.0.0.1", port))
            self.assertEqual(answer([s.recv(1 << 16)])[:3], (1, 0, 0))
            rcvbuf = int(open("/proc/sys/net/core/rmem_max").read())
            frame = guest_frame(7, 1000)
            count = 2 * rcvbuf // len(frame) + 64
            peer.send_signal(signal.SIGSTOP)
            try:
                for _ in range(count):
                    s.sendto(frame, ("127.0.0.1", port))
            finally:
                peer.send_signal(signal.SIGCONT)
            s.sendto(ctrl(b"Q", 2), ("127.0.0.1", port))
            a = s.recv(1 << 16)
            tag, good, bad, dropped = struct.unpack(">HIII", a[19:33])
            s.close()
            out, _ = peer.communicate(timeout=60)
        finally:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        self.assertEqual((tag, bad), (2, 0))
        self.assertGreater(dropped, 0)
        self.assertEqual(good + dropped, count)
        self.assertIn(f"{dropped} dropped by the host for a full buffer", out)


A_IP, B_IP = bytes([10, 0, 2, 2]), bytes([10, 0, 3, 2])
A_MAC, B_MAC = np.PEER_MAC, bytes.fromhex("020000000002")
GUEST_A, GUEST_B = np.GUEST_MAC, bytes.fromhex("525400123457")


def fwd_request(tag, count, length, ttl, df, dst, rr=False, bcast=False, via=None, ra=False):
    flags = (np.FWD_DF if df else 0) | (np.FWD_RR if rr else 0) | (np.FWD_BCAST if bcast else 0)
    flags |= (np.FWD_SRR if via else 0) | (np.FWD_RA if ra else 0)
    return (A_MAC + GUEST_A + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + b"F" +
            struct.pack(">HHHBB4s4s", tag, count, length, ttl, flags, dst, via or bytes(4)))


def fwd_tally(peer, tag=0x77):
    (a,) = peer.handle(peer.guest_mac + peer.mac + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + b"W" +
                       struct.pack(">H", tag))
    t = struct.unpack(">HIIHHHHHH4s4sHH", a[19:53])
    assert t[0] == tag
    return t[1:], a[53:].rstrip(b"\0").decode()


def route(frame, out_mac, guest_mac, hops=1, record=None, pointer=8, dst=None):
    """The frame as a router passes it on: new link addresses, the time to
    live spent, its address recorded in a record-route or source-route
    option, a new destination, and the checksum summed again."""
    ip = bytearray(frame[14:])
    ip[8] = (ip[8] - hops) & 0xFF
    hl = (ip[0] & 15) * 4
    if record is not None:
        ip[22] = pointer
        ip[23:27] = record
    if dst is not None:
        ip[16:20] = dst
    ip[10:12] = b"\0\0"
    ip[10:12] = struct.pack(">H", np.csum(bytes(ip[:hl])))
    total = struct.unpack(">H", ip[2:4])[0]
    f = out_mac + guest_mac + frame[12:14] + bytes(ip[:total])
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


def fragments(frame, size):
    """The IP packet of frame cut into fragments of at most `size` bytes."""
    ip = frame[14:]
    total = struct.unpack(">H", ip[2:4])[0]
    data, step, out = ip[20:total], (size - 20) & ~7, []
    for off in range(0, len(data), step):
        piece = data[off:off + step]
        more = 0x2000 if off + step < len(data) else 0
        h = bytearray(ip[:20])
        h[2:4] = struct.pack(">H", 20 + len(piece))
        h[6:8] = struct.pack(">H", more | (off // 8))
        h[10:12] = b"\0\0"
        h[10:12] = struct.pack(">H", np.csum(bytes(h)))
        f = frame[:14] + bytes(h) + piece
        out.append(f + bytes(max(0, np.MIN_FRAME - len(f))))
    return out


def icmp_error(sent, type_, code, rest, spent=0, quote=576 - 28):
    """The guest's ICMP error to A about the datagram of frame `sent`."""
    ip = bytearray(sent[14:14 + struct.unpack(">H", sent[16:18])[0]])
    if spent:
        ip[8] -= spent
        ip[10:12] = b"\0\0"
        ip[10:12] = struct.pack(">H", np.csum(bytes(ip[:20])))
    msg = np.icmp_message(type_, code, rest, bytes(ip[:quote]))
    f = A_MAC + GUEST_A + b"\x08\x00" + np.ip_header(bytes([10, 0, 2, 15]), A_IP, 1, len(msg)) + msg
    return f + bytes(max(0, np.MIN_FRAME - len(f)))


class Forwarding(unittest.TestCase):
    def peers(self):
        return np.Peer(A_MAC, A_IP, GUEST_A), np.Peer(B_MAC, B_IP, GUEST_B)

    def test_datagrams_sent_as_asked(self):
        a, _ = self.peers()
        for length, ttl, df in ((60, 64, False), (1500, 1, True), (48, 0, False)):
            with self.subTest(length=length, ttl=ttl, df=df):
                frames = a.handle(fwd_request(5, 3, length, ttl, df, B_IP))
                self.assertEqual(len(frames), 3)
                for n, f in enumerate(frames):
                    self.assertEqual(f[:14], GUEST_A + A_MAC + b"\x08\x00")
                    ip = f[14:]
                    self.assertEqual(np.csum(ip[:20]), 0)
                    self.assertEqual(struct.unpack(">H", ip[2:4])[0], length)
                    self.assertEqual((ip[8], ip[12:16], ip[16:20]), (ttl, A_IP, B_IP))
                    self.assertEqual(struct.unpack(">H", ip[6:8])[0], 0x4000 if df else 0)
                    self.assertEqual(struct.unpack(">H", ip[4:6])[0], 0x500 | n)
        (f,) = a.handle(fwd_request(6, 1, 60, 64, False, B_IP, bcast=True))
        self.assertEqual(f[:6], np.BROADCAST)

    def test_forwarded_datagrams_are_checked(self):
        def judge(cases, fault_text=None):
            """Each frame to a fresh B: recorded (the slot B saw) or a fault."""
            for name, frame, recorded in cases:
                with self.subTest(name):
                    p = np.Peer(B_MAC, B_IP, GUEST_B)
                    p.handle(frame)
                    (good_n, bad_n, *_, got, _, _), fault = fwd_tally(p)
                    if recorded:
                        self.assertEqual((good_n, bad_n, got), (1, 0, recorded))
                    else:
                        self.assertEqual((good_n, bad_n), (0, 1))
                        if fault_text:
                            self.assertIn(fault_text, fault)

        a, b = self.peers()
        (sent,) = a.handle(fwd_request(7, 1, 300, 64, False, B_IP))
        good = route(sent, B_MAC, GUEST_B)

        def damaged(at, xor):
            ip = bytearray(good)
            ip[at] ^= xor
            return bytes(ip)

        cases = [  # name, frame, fault text (None: good)
            ("routed", good, None),
            ("time to live kept", route(sent, B_MAC, GUEST_B, 0), "header"),
            ("two hops spent", route(sent, B_MAC, GUEST_B, 2), "header"),
            ("checksum not summed again", good[:24] + sent[24:26] + good[26:], "ip header checksum"),
            ("payload byte", damaged(100, 4), "checksum"),
            ("identifier", route(damaged(19, 1), B_MAC, GUEST_B, 0), "header"),
            ("from the wrong card", good[:6] + GUEST_A + good[12:], "source"),
        ]
        for name, frame, text in cases:
            with self.subTest(name):
                p = np.Peer(B_MAC, B_IP, GUEST_B)
                self.assertEqual(p.handle(frame), [])
                (good_n, bad_n, largest, *_), fault = fwd_tally(p)
                if text is None:
                    self.assertEqual((good_n, bad_n, largest, p.bad), (1, 0, 300, 0))
                else:
                    self.assertEqual((good_n, bad_n, p.bad), (0, 1, 1))
                    self.assertIn(text, fault)
        # A record-route option: the router's address in the first slot.
        (sent_rr,) = a.handle(fwd_request(7, 1, 300, 64, False, B_IP, rr=True))
        self.assertEqual(sent_rr[14:15], b"\x48")
        self.assertEqual(sent_rr[34:46], np.RR_OPTION)
        router = bytes([10, 0, 3, 15])
        cases = [  # name, frame, recorded (None: a fault)
            ("recorded", route(sent_rr, B_MAC, GUEST_B, record=router), router),
            ("not recorded", route(sent_rr, B_MAC, GUEST_B), None),
            ("pointer kept", route(sent_rr, B_MAC, GUEST_B, record=router, pointer=4), None),
            ("two slots", route(route(sent_rr, B_MAC, GUEST_B, 0, router)[:41] + router + sent_rr[45:],
                                B_MAC, GUEST_B, record=router, pointer=12), None),
        ]
        judge(cases, "record route")
        # A strict source route through the router: addressed to it, the
        # destination in the slot, which the router swaps for its address.
        guest = bytes([10, 0, 2, 15])
        (sent_sr,) = a.handle(fwd_request(7, 1, 300, 64, False, B_IP, via=guest))
        self.assertEqual((sent_sr[14], sent_sr[30:34], sent_sr[34:42]),
                         (0x47, guest, bytes([137, 7, 4]) + B_IP + b"\0"))
        cases = [  # name, frame, recorded (None: a fault)
            ("routed", route(sent_sr, B_MAC, GUEST_B, record=router, dst=B_IP), router),
            ("destination kept", route(sent_sr, B_MAC, GUEST_B, record=router), None),
            ("slot kept", route(sent_sr, B_MAC, GUEST_B, record=B_IP, dst=B_IP), B_IP),
            ("pointer kept", route(sent_sr, B_MAC, GUEST_B, record=router, dst=B_IP, pointer=4), None),
        ]
        judge(cases)
        # A router alert passes as it was.
        (sent_ra,) = a.handle(fwd_request(7, 1, 300, 64, False, B_IP, ra=True))
        self.assertEqual((sent_ra[14], sent_ra[34:38]), (0x46, bytes([148, 4, 0, 0])))
        for name, frame, ok in (("kept", route(sent_ra, B_MAC, GUEST_B), True),
                                ("changed", route(sent_ra[:37] + b"\x01" + sent_ra[38:], B_MAC, GUEST_B), False)):
            with self.subTest(name):
                p = np.Peer(B_MAC, B_IP, GUEST_B)
                p.handle(frame)
                (good_n, bad_n, *_), fault = fwd_tally(p)
                self.assertEqual((good_n, bad_n), (1, 0) if ok else (0, 1))
        # The datagram check by itself: a payload byte changed fails it.
        self.assertIsNotNone(np.check_fwd_datagram(good[14:34], damaged(60, 1)[34:314]))

    def test_fragments_put_together(self):
        a, _ = self.peers()
        (sent,) = a.handle(fwd_request(8, 1, 1500, 64, False, B_IP))
        pieces = fragments(route(sent, B_MAC, GUEST_B), 1000)
        self.assertEqual(len(pieces), 2)
        for order in (pieces, pieces[::-1]):
            with self.subTest(reverse=order is not pieces):
                b = np.Peer(B_MAC, B_IP, GUEST_B)
                for f in order:
                    self.assertEqual(b.handle(f), [])
                (good_n, bad_n, largest, *_), _ = fwd_tally(b)
                self.assertEqual((good_n, bad_n, largest), (1, 0, 996))
        # The largest packet is the latest request's.
        (small,) = a.handle(fwd_request(10, 1, 200, 64, False, B_IP))
        b.handle(route(small, B_MAC, GUEST_B))
        self.assertEqual(fwd_tally(b)[0][:3], (2, 0, 200))
        self.assertEqual(fwd_tally(b)[0][-2], 10)
        b = np.Peer(B_MAC, B_IP, GUEST_B)
        b.handle(pieces[0])
        b.handle(pieces[0])
        self.assertIn("overlaps", b.faults[0])
        self.assertEqual(fwd_tally(b)[0][:2], (0, 1))

    def test_icmp_errors_about_sent_datagrams(self):
        a, _ = self.peers()
        (sent,) = a.handle(fwd_request(9, 1, 1200, 64, True, B_IP))
        gw = bytes([10, 0, 2, 3])
        cases = [  # name, frame, (exceeded, frag_needed, redirects, other, mtu, gateway), fault
            ("time exceeded", icmp_error(sent, 11, 0, bytes(4)), (1, 0, 0, 0, 0, bytes(4)), None),
            ("fragmentation needed", icmp_error(sent, 3, 4, b"\0\0\x03\xe8"),
             (0, 1, 0, 0, 1000, bytes(4)), None),
            ("redirect, after the hop", icmp_error(sent, 5, 1, gw, spent=1), (0, 0, 1, 0, 0, gw), None),
            ("host unreachable", icmp_error(sent, 3, 1, bytes(4), quote=28), (0, 0, 0, 1, 0, bytes(4)), None),
            ("source route failed", icmp_error(sent, 3, 5, bytes(4)), (0, 0, 0, 0, 0, bytes(4)), None),
            ("quote with other bytes", icmp_error(sent, 11, 0, bytes(4))[:-30] + b"\x55" * 30, None, "checksum"),
            ("quote altered", icmp_error(sent, 11, 0, bytes(4), spent=2), None, "not the datagram"),
        ]
        for name, frame, want, text in cases:
            with self.subTest(name):
                p = np.Peer(A_MAC, A_IP, GUEST_A)
                p.forwarding.sent = dict(a.forwarding.sent)
                self.assertEqual(p.handle(frame), [])
                counts, fault = fwd_tally(p)
                if text is None:
                    self.assertEqual(counts[3:9], want)
                    self.assertEqual(p.bad, 0)
                else:
                    self.assertIn(text, p.faults[0])
        p = np.Peer(A_MAC, A_IP, GUEST_A)
        p.handle(icmp_error(sent, 11, 0, bytes(4)))
        self.assertIn("never sent", p.faults[0])
        # A quoted header with options: a strict source route that failed.
        (sent_sr,) = a.handle(fwd_request(11, 1, 200, 64, False, bytes([10, 9, 0, 1]),
                                          via=bytes([10, 0, 2, 15])))
        a.handle(icmp_error(sent_sr, 3, 5, bytes(4)))
        counts, _ = fwd_tally(a)
        self.assertEqual((counts[-1], counts[6], a.bad), (1, 0, 0))

    def test_ipv6_datagrams_through_the_guest(self):
        a, _ = self.peers()
        b_ip6, a_ip6 = np.peer_ip6(B_IP), np.peer_ip6(A_IP)
        self.assertEqual(a_ip6, np.PEER_IP6)
        guest6 = np.PEER_IP6[:15] + b"\x01"

        def request(tag, count, length, hops, flags=0, dst=b_ip6):
            return (A_MAC + GUEST_A + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + b"G" +
                    struct.pack(">HHHBB16s", tag, count, length, hops, flags, dst))

        frames = a.handle(request(12, 2, 300, 64))
        self.assertEqual([f[:14] for f in frames], [GUEST_A + A_MAC + b"\x86\xdd"] * 2)
        self.assertEqual([(f[14 + 7], f[22:38], len(f)) for f in frames], [(64, a_ip6, 314)] * 2)
        (ll,) = a.handle(request(13, 1, 10, 64, np.FWD6_LLSRC))
        self.assertEqual((ll[22:38], len(ll)), (np.link_local(A_MAC), 14 + np.FWD6_MIN))

        def routed(frame, hops=1, at=None, value=None):
            ip = bytearray(frame[14:])
            ip[7] = (ip[7] - hops) & 0xFF
            if at is not None:
                ip[at] = value
            return B_MAC + GUEST_B + frame[12:14] + bytes(ip)

        cases = [  # name, frame, good, fault
            ("one hop fewer", routed(frames[0]), 1, None),
            ("hop limit as sent", routed(frames[0], hops=0), 0, "hop limit 64"),
            ("two hops fewer", routed(frames[0], hops=2), 0, "hop limit 62"),
            ("a payload byte changed", routed(frames[1], at=200, value=frames[1][14 + 200] ^ 1), 0, "checksum"),
            ("another source", routed(frames[1], at=23, value=9), 0, "checksum"),
        ]
        for name, frame, good, text in cases:
            with self.subTest(name):
                b = np.Peer(B_MAC, B_IP, GUEST_B)
                self.assertEqual(b.handle(frame), [])
                counts, fault = fwd_tally(b)
                self.assertEqual(counts[:2], (good, 1 - good))
                if text:
                    self.assertIn(text, fault)
                else:
                    self.assertEqual(counts[2], 300)

        def error(type_, code, rest, sent, spent=0, cut=None):
            quote = bytearray(sent[14:])[:cut]
            quote[7] = (quote[7] - spent) & 0xFF
            msg = np.icmp6_message(guest6, a_ip6, type_, code, rest, bytes(quote))
            return A_MAC + GUEST_A + b"\x86\xdd" + np.ip6_packet(guest6, a_ip6, 58, msg)

        big = a.handle(request(14, 1, 1500, 64))[0]
        cases = [  # name, frame, (exceeded, frag_needed, other, mtu), fault
            ("time exceeded", error(3, 0, bytes(4), frames[0]), (1, 0, 0, 0), None),
            ("packet too big, cut to the minimum MTU", error(2, 0, struct.pack(">I", 1280), big, cut=1232),
             (0, 1, 0, 1280), None),
            ("beyond scope, after the hop", error(1, 2, bytes(4), ll, spent=1), (0, 0, 1, 0), None),
            ("quote longer than the minimum MTU allows", error(2, 0, struct.pack(">I", 1280), big, cut=1233),
             None, "not the datagram"),
            ("quote altered", error(3, 0, bytes(4), frames[0], spent=2), None, "not the datagram"),
        ]
        for name, frame, want, text in cases:
            with self.subTest(name):
                p = np.Peer(A_MAC, A_IP, GUEST_A)
                p.forwarding.sent = dict(a.forwarding.sent)
                self.assertEqual(p.handle(frame), [])
                counts, fault = fwd_tally(p)
                if text is None:
                    self.assertEqual((counts[3], counts[4], counts[6], counts[7]), want)
                    self.assertEqual(p.bad, 0)
                else:
                    self.assertIn(text, fault)
        p = np.Peer(A_MAC, A_IP, GUEST_A)
        p.handle(error(3, 0, bytes(4), frames[0]))
        self.assertIn("never sent", p.faults[0])

    def test_path_mtu_told_to_the_guest(self):
        b = np.Peer(B_MAC, B_IP, GUEST_B)
        guest = bytes([10, 0, 3, 15])
        (f,) = b.handle(GUEST_B + B_MAC + struct.pack(">H", np.CTRL_TYPE) + np.MAGIC + b"P" +
                        struct.pack(">HH4s", 3, 1000, guest))
        self.assertEqual(f[:14], GUEST_B + B_MAC + b"\x08\x00")
        ip = f[14:]
        self.assertEqual(np.csum(ip[:20]), 0)
        self.assertEqual((ip[9], ip[12:16], ip[16:20]), (1, B_IP, guest))
        msg = ip[20:struct.unpack(">H", ip[2:4])[0]]
        self.assertEqual(np.csum(msg), 0)
        self.assertEqual(struct.unpack(">BBHHH", msg[:8])[:2] + struct.unpack(">H", msg[6:8]), (3, 4, 1000))
        quote = msg[8:]
        self.assertEqual(len(quote), 28)
        self.assertEqual(np.csum(quote[:20]), 0)
        self.assertEqual((quote[9], quote[12:16], quote[16:20], quote[20]), (1, guest, B_IP, 0))

    def test_the_guests_own_datagrams_are_not_claimed(self):
        # From the guest's address on the link: echoed as before.
        (echo,) = np.Peer().handle(guest_udp(b"hello"))
        self.assertEqual(echo[26:30], bytes([10, 0, 2, 2]))


GUEST6 = bytes.fromhex("fd006e64000000000000000000000015")


def guest_icmp6(dst, type_, rest, body, dst_mac=np.PEER_MAC, hop_limit=255, src=GUEST6):
    msg = np.icmp6_message(src, dst, type_, 0, rest, body)
    return (dst_mac + np.GUEST_MAC + struct.pack(">H", np.ETH_P_IPV6) +
            np.ip6_packet(src, dst, np.IPPROTO_ICMPV6, msg, hop_limit))


def icmp6_of(frame):
    """(source, destination, hop limit, message) of an IPv6 frame, its
    checksum verified."""
    ip = frame[14:]
    plen = struct.unpack(">H", ip[4:6])[0]
    src, dst, msg = ip[8:24], ip[24:40], ip[40:40 + plen]
    pseudo = src + dst + struct.pack(">IxxxB", len(msg), np.IPPROTO_ICMPV6)
    assert np.csum(pseudo + msg) == 0, "bad checksum"
    return src, dst, ip[7], msg


class Ipv6(unittest.TestCase):
    def test_neighbour_solicitations(self):
        p = np.Peer()
        ll = np.link_local(np.PEER_MAC)
        cases = [  # target, source, answered, to, flags
            (np.PEER_IP6, GUEST6, True, GUEST6, 0x60),
            (ll, GUEST6, True, GUEST6, 0x60),
            (GUEST6, GUEST6, False, None, 0),
            (np.PEER_IP6, bytes(16), True, np.ALL_NODES6, 0x20),
        ]
        for target, src, answered, to, flags in cases:
            with self.subTest(target=target.hex(), src=src.hex()):
                ns = guest_icmp6(np.solicited_node(target), 135, bytes(4), target,
                                 dst_mac=np.mcast_mac6(np.solicited_node(target)), src=src)
                out = p.handle(ns)
                self.assertEqual(len(out), 1 if answered else 0)
                if answered:
                    s, d, hops, msg = icmp6_of(out[0])
                    self.assertEqual((s, d, hops, msg[0], msg[4]), (target, to, 255, 136, flags))
                    self.assertEqual(msg[8:24], target)
                    self.assertEqual(msg[24:32], b"\x02\x01" + np.PEER_MAC)
        self.assertEqual(p.bad, 0)

    def test_claimed_address_answers_probes_only(self):
        p = np.Peer()
        claimed = GUEST6[:15] + b"\x99"
        probe = guest_icmp6(np.solicited_node(claimed), 135, bytes(4), claimed,
                            dst_mac=np.mcast_mac6(np.solicited_node(claimed)), src=bytes(16))
        self.assertEqual(p.handle(probe), [])
        p.command(bytes([10, 0, 2, 15]), b"claim6 fd00:6e64::99")
        (na,) = p.handle(probe)
        self.assertEqual(na[:6], np.GUEST_MAC)
        s, d, _, msg = icmp6_of(na)
        self.assertEqual((s, d, msg[0], msg[4], msg[8:24]), (claimed, np.ALL_NODES6, 136, 0x20, claimed))
        p.command(bytes([10, 0, 2, 15]), b"claim6 -")
        self.assertEqual(p.handle(probe), [])

    def test_echo_and_packet_too_big(self):
        p = np.Peer()
        for size, mtu, kind in ((56, 0, 129), (1400, 1280, 2), (3000, 1280, 2), (1200, 1280, 129)):
            with self.subTest(size=size, mtu=mtu):
                p.command(bytes([10, 0, 2, 15]), f"mtu6 {mtu}".encode())
                data = bytes(i & 0xFF for i in range(size))
                req = guest_icmp6(np.PEER_IP6, 128, b"\x12\x34\x00\x07", data, hop_limit=64)
                (out,) = p.handle(req)
                s, d, _, msg = icmp6_of(out)
                self.assertEqual((s, d, msg[0]), (np.PEER_IP6, GUEST6, kind))
                if kind == 129:
                    self.assertEqual(msg[4:], b"\x12\x34\x00\x07" + data)
                else:
                    self.assertEqual(struct.unpack(">I", msg[4:8])[0], mtu)
                    self.assertEqual(msg[8:], req[14:14 + min(1232, 48 + size)])
        self.assertEqual(p.bad, 0)

    def test_bad_guest_messages_are_faults(self):
        cases = [  # what, frame
            ("hop limit 254 on a solicitation",
             guest_icmp6(np.PEER_IP6, 135, bytes(4), np.PEER_IP6, hop_limit=254)),
            ("checksum", guest_icmp6(np.PEER_IP6, 128, bytes(4), b"x")[:-1] + b"y"),
            ("payload length past the frame", guest_icmp6(np.PEER_IP6, 128, bytes(4), b"")[:-4]),
        ]
        for what, frame in cases:
            with self.subTest(what):
                p = np.Peer()
                self.assertEqual(p.handle(frame), [])
                self.assertEqual(p.bad, 1)

    def test_hostile_frames_are_well_formed_but_unacceptable(self):
        p = np.Peer()
        for kind, type_, hops, check in (
                ("ns-len0", 135, 255, lambda m: m[24:26] == b"\x01\x00"),
                ("ns-past-end", 135, 255, lambda m: m[25] * 8 > len(m) - 24),
                ("ns-hop254", 135, 254, lambda m: True),
                ("na-unsolicited", 136, 255, lambda m: m[8:24] != GUEST6),
                ("redirect-offlink", 137, 255, lambda m: len(m) == 40),
                ("redirect-nonrouter", 137, 255, lambda m: len(m) == 40),
                ("error-truncated", 1, 64, lambda m: len(m) == 28)):
            with self.subTest(kind):
                out, answer = p.command(bytes([10, 0, 2, 15]), f"bad6 {kind} fd00:6e64::15".encode())
                self.assertEqual(answer, b"ok 1")
                s, d, h, msg = icmp6_of(out[0])
                self.assertEqual((d, h, msg[0]), (GUEST6, hops, type_))
                self.assertTrue(check(msg))
                # Only the non-router redirect comes from a link-local address.
                self.assertEqual(s[0] != 0xfe, kind in ("ns-len0", "ns-past-end", "ns-hop254", "na-unsolicited",
                                                        "redirect-offlink", "error-truncated"))

    def test_router_messages(self):
        """Each router message is well formed, from the peer's link-local
        address with hop limit 255 (1 for the query), its options whole."""
        p = np.Peer()
        ll = np.link_local(np.PEER_MAC)

        def options(msg, at):
            kinds = []
            while at < len(msg):
                self.assertGreater(msg[at + 1], 0)
                kinds.append(msg[at])
                at += 8 * msg[at + 1]
            self.assertEqual(at, len(msg))
            return kinds

        for kind, n, type_, check in (
                ("ra-router", 0, 134, lambda m: m[6:8] == b"\x07\x08" and options(m, 16) == [1]),
                ("ra-lifetime0", 0, 134, lambda m: m[6:8] == bytes(2) and options(m, 16) == [1]),
                ("ra-mtu", 1000, 134, lambda m: options(m, 16) == [1, 5] and m[28:32] == struct.pack(">I", 1000)),
                ("ra-route", 0, 134, lambda m: options(m, 16) == [1, 24] and m[26] == 48),
                ("ra-prefixes", 20, 134, lambda m: options(m, 16) == [1] + [3] * 20),
                ("redirect", 0, 137, lambda m: m[8:24] == np.link_local(np.STRANGER_MAC) and options(m, 40) == [2])):
            with self.subTest(kind):
                out, answer = p.command(bytes([10, 0, 2, 15]), f"nd6 {kind} fd00:6e64::15 {n}".encode())
                self.assertEqual(answer, b"ok 1")
                s, d, h, msg = icmp6_of(out[0])
                self.assertEqual((s, h, msg[0]), (ll, 255, type_))
                self.assertEqual(d, GUEST6 if kind == "redirect" else np.ALL_NODES6)
                self.assertTrue(check(msg))
        out, answer = p.command(bytes([10, 0, 2, 15]), b"nd6 mld-query fd00:6e64::15")
        ip = out[0][14:]
        self.assertEqual((ip[6], ip[7], ip[40:48]), (0, 1, bytes([58, 0, 5, 2, 0, 0, 1, 0])))
        msg = ip[48:]
        pseudo = ll + np.ALL_NODES6 + struct.pack(">IxxxB", len(msg), np.IPPROTO_ICMPV6)
        self.assertEqual((np.csum(pseudo + msg), msg[0], len(msg)), (0, 130, 28))

    def test_mld2_reports_recorded(self):
        p = np.Peer()
        ll = np.link_local(np.GUEST_MAC)
        mcr = bytes.fromhex("ff020000000000000000000000000016")
        records = bytes([2, 0, 0, 0]) + bytes(16) + bytes([4, 0, 0, 1]) + bytes(32)

        def report(recs, count):
            msg = np.icmp6_message(ll, mcr, 143, 0, struct.pack(">HH", 0, count), recs)
            hbh = bytes([58, 0, 5, 2, 0, 0, 1, 0])
            return p.eth(np.PEER_MAC, np.ETH_P_IPV6, np.ip6_packet(ll, mcr, 0, hbh + msg, 1))

        p.handle(report(records, 2))
        self.assertEqual(p.records[-1], "icmp6 mld2 2 4")
        bad = p.bad
        p.handle(report(records, 3))
        self.assertEqual(p.bad, bad + 1, "a record past the report")
        p.handle(report(records + b"\0", 2))
        self.assertEqual(p.bad, bad + 2, "bytes past the last record")


if __name__ == "__main__":
    unittest.main()
