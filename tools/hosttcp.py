#!/usr/bin/env python3
"""The host's side of the guest's TCP tests on QEMU's user-mode network.

  big_file()       the 10 MiB test file: the same bytes on every run (a
                   seeded generator), with its SHA-256.
  HttpServer       serves GET /big and /big.sha256 on 127.0.0.1 (the guest
                   reaches it as the gateway 10.0.2.2), in a thread.
  fetch_http()     a host client's GET from a guest server (busybox httpd
                   through a forward): length, SHA-256, seconds.
  read_stream()    everything a guest sends on one connection to its end
                   (busybox nc -l through a forward).
  telnet_shell()   a telnet session with a guest's telnetd: refuses every
                   option, runs one command and looks for its output.

  syn_frame()      one SYN as a whole Ethernet frame over IPv6.
  syn_flood()      a bounded run of them from a source that never answers,
                   written to a device of the namespace past the host's
                   stack (which would reset each SYN-ACK and so empty the
                   guest's queue again).

  run_job()        one of those for a guest's request, with its report.

The runner (tools/ktest_runner.py) starts them on the guest's request,
lines "KTEST HOST-TCP KIND GPORT ARG REPLYPORT", and sends the result as
one datagram to the guest's REPLYPORT: "get-N-SHA256", "read-N-SHA256",
"telnet-ok" or "telnet-bad"; a flood (KIND flood6, ARG the number of
SYNs, "+read" after it for a real connection from the host's stack from
the flood's middle on, read as by read, the flood going on until it ends) answers "flood-SENT" or
"flood-SENT-N-SHA256".

As a program, for the runner's middle box (inside its network namespace):
  hosttcp.py job KIND HOST PORT ARG REPLYHOST REPLYPORT SCALEHOST SCALEPORT
                               runs one job (SCALEPORT 0: no scale fetch),
                               prints its report line and sends the reply
                               datagram (HOST, REPLYHOST: either family)
"""
import hashlib
import http.server
import random
import socket
import struct
import sys
import threading
import time

import netpeer

BIG_SIZE = 10 << 20
BIG_SEED = 45


def big_file():
    """(bytes, hex SHA-256) of the test file."""
    data = random.Random(BIG_SEED).randbytes(BIG_SIZE)
    return data, hashlib.sha256(data).hexdigest()


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 (the server's name for it)
        files = self.server.files
        body = files.get(self.path)
        if body is None:
            self.server.unknown.append(self.path)
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
            self.server.served += 1
        except OSError as e:
            self.server.broken.append(f"{self.path}: {e}")

    def log_message(self, *args):
        pass


class _Http6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        # "::" takes IPv4 peers as well, as mapped addresses.
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET


class HttpServer:
    """The test file's server on addr (127.0.0.1; "::" for both families)
    at a free port, in a thread."""

    def __init__(self, addr="127.0.0.1"):
        data, digest = big_file()
        self.digest = digest
        cls = _Http6Server if family(addr) == socket.AF_INET6 else http.server.ThreadingHTTPServer
        self.httpd = cls((addr, 0), _Handler)
        self.httpd.daemon_threads = True
        self.httpd.files = {"/big": data, "/big.sha256": (digest + "\n").encode()}
        self.httpd.served = 0
        self.httpd.unknown = []
        self.httpd.broken = []
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def report(self):
        """Report lines; requests for unknown paths are faults."""
        s = self.httpd
        lines = [f"hostresponders: http: {s.served} files served"]
        lines += [f"hostresponders: fault: http: no such file {p}" for p in s.unknown[:5]]
        lines += [f"hostresponders: http: transfer broken: {b}" for b in s.broken[:5]]
        return lines, [f"http: no such file {p}" for p in s.unknown]


def _connect(port, timeout, host="127.0.0.1"):
    # The guest listens before it asks: a refusal is retried briefly only.
    end = time.monotonic() + min(timeout, 10)
    while True:
        try:
            return socket.create_connection((host, port), timeout=timeout)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def read_stream(port, timeout=120, request=b"", host="127.0.0.1"):
    """Connects to port, sends request, reads to the end: (bytes, hex
    SHA-256, seconds). Raises OSError when it cannot."""
    s = _connect(port, timeout, host)
    h = hashlib.sha256()
    n = 0
    start = time.monotonic()
    with s:
        if request:
            s.sendall(request)
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            h.update(b)
            n += len(b)
    return n, h.hexdigest(), time.monotonic() - start


def split_http(raw):
    """(status code, body) of a whole HTTP/1.x response; ValueError for a
    malformed one or a body that disagrees with its Content-Length."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError("no end of the header")
    lines = head.split(b"\r\n")
    parts = lines[0].split()
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
        raise ValueError(f"bad status line {lines[0][:40]!r}")
    code = int(parts[1])
    for l in lines[1:]:
        name, _, value = l.partition(b":")
        if name.strip().lower() == b"content-length":
            if int(value) != len(body):
                raise ValueError(f"Content-Length {int(value)}, {len(body)} bytes came")
    return code, body


def fetch_http(port, path, timeout=120, host="127.0.0.1"):
    """GET path from host:port with a fresh connection that the server
    closes: (body length, hex SHA-256, seconds)."""
    s = _connect(port, timeout, host)
    start = time.monotonic()
    chunks = []
    with s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: tovra\r\n\r\n".encode())
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            chunks.append(b)
    secs = time.monotonic() - start
    code, body = split_http(b"".join(chunks))
    if code != 200:
        raise ValueError(f"status {code}")
    return len(body), hashlib.sha256(body).hexdigest(), secs


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def telnet_filter(data, state):
    """Strips telnet commands from data: (text, replies). state is a dict
    kept between calls (a command cut between two reads). Every DO gets a
    WONT and every WILL a DONT; subnegotiations are skipped."""
    text, replies = bytearray(), bytearray()
    buf = state.get("held", b"") + data
    i = 0
    while i < len(buf):
        c = buf[i]
        if state.get("sb"):
            if c == IAC and i + 1 < len(buf) and buf[i + 1] == SE:
                state["sb"] = False
                i += 2
                continue
            if c == IAC and i + 1 >= len(buf):
                break
            i += 1
            continue
        if c != IAC:
            text.append(c)
            i += 1
            continue
        if i + 1 >= len(buf):
            break
        cmd = buf[i + 1]
        if cmd in (DO, DONT, WILL, WONT):
            if i + 2 >= len(buf):
                break
            opt = buf[i + 2]
            if cmd == DO:
                replies += bytes([IAC, WONT, opt])
            elif cmd == WILL:
                replies += bytes([IAC, DONT, opt])
            i += 3
        elif cmd == SB:
            state["sb"] = True
            i += 2
        elif cmd == IAC:
            text.append(IAC)
            i += 2
        else:
            i += 2
    state["held"] = bytes(buf[i:])
    return bytes(text), bytes(replies)


def telnet_shell(port, command, want, timeout=60, host="127.0.0.1"):
    """Runs command in a telnet session and waits for want in the output:
    None on success, else the reason."""
    try:
        s = _connect(port, timeout, host)
    except OSError as e:
        return f"no connection: {e}"
    state, seen = {}, b""
    end = time.monotonic() + timeout
    sent = False
    with s:
        s.settimeout(1)
        while time.monotonic() < end:
            try:
                b = s.recv(4096)
            except socket.timeout:
                b = None
            if b == b"":
                break
            if b:
                text, replies = telnet_filter(b, state)
                if replies:
                    s.sendall(replies)
                seen += text
            if want.encode() in seen:
                s.sendall(b"exit\r\n")
                return None
            if not sent and (b is None or b"#" in seen or b"$" in seen):
                s.sendall(command.encode() + b"\r\n")
                sent = True
    return f"no {want!r} in {seen[-120:]!r}"


TELNET_WANT = "tel45net"

# The flood's source: in the test's own prefix, held by nobody, so that the
# guest's SYN-ACKs find no neighbour and no reset drains its queue.
FLOOD_SOURCE6 = "fd00:6d62::66"
FLOOD_FIRST_PORT = 20000
FLOOD_MAX = 1000
# One SYN per gap: the NE2000's receive ring holds a few dozen frames.
FLOOD_GAP_S = 0.01
FLOOD_SEED = 45


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def syn_frame(dst_mac, src_mac, src, dst, sport, dport, seq, mss=1220):
    """A SYN with an MSS option from [src]:sport to [dst]:dport as an
    Ethernet frame."""
    s6, d6 = socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst)
    opts = struct.pack("!BBH", 2, 4, mss)
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, (5 + len(opts) // 4) << 4, 0x02,
                      65535, 0, 0) + opts
    pseudo = s6 + d6 + struct.pack("!IxxxB", len(tcp), socket.IPPROTO_TCP)
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip6 = struct.pack("!IHBB", 6 << 28, len(tcp), socket.IPPROTO_TCP, 64) + s6 + d6
    return dst_mac + src_mac + struct.pack("!H", 0x86DD) + ip6 + tcp


def flood_device():
    """The namespace's one device besides lo: (name, MAC)."""
    names = [n for _, n in socket.if_nameindex() if n != "lo"]
    if len(names) != 1:
        raise OSError(f"no single device to flood from: {names}")
    with open(f"/sys/class/net/{names[0]}/address") as f:
        return names[0], bytes.fromhex(f.read().strip().replace(":", ""))


def syn_flood(dst, dport, count, dst_mac, gap=FLOOD_GAP_S, send=None, midway=None, busy=None):
    """Sends count SYNs to [dst]:dport, each from another port of
    FLOOD_SOURCE6, through the namespace's device (send: a stand-in taking
    each frame). midway() is called after half of them; while busy() holds
    the flood goes on past count, up to FLOOD_MAX. The number sent."""
    if not 0 < count <= FLOOD_MAX:
        raise ValueError(f"flood of {count} SYNs is not in 1..{FLOOD_MAX}")
    rng = random.Random(FLOOD_SEED)
    sock = None
    if send is None:
        dev, src_mac = flood_device()
        sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
        sock.bind((dev, 0))
        send = sock.send
    else:
        src_mac = bytes(6)
    try:
        i = 0
        while i < count or (busy and busy() and i < FLOOD_MAX):
            send(syn_frame(dst_mac, src_mac, FLOOD_SOURCE6, dst, FLOOD_FIRST_PORT + i, dport,
                           rng.getrandbits(32)))
            i += 1
            if midway and i == count // 2:
                midway()
            if gap:
                time.sleep(gap)
    finally:
        if sock:
            sock.close()
    return i


def flood_and_read(host, port, count, flood=None, read=None):
    """A connection read to its end (read_stream) from the flood's middle
    on, the flood going on until it is over, so that the guest's SYN
    queue stays full while the host's stack connects, a resent SYN
    included: (SYNs sent, (bytes, hex SHA-256)). flood and read: stand-ins
    for syn_flood and read_stream."""
    flood = flood or syn_flood
    # The host speaks first: a connection made by a cookie has no state on
    # the guest until an ACK comes through, and a lost last ACK of the
    # handshake is sent again only with data behind it.
    read = read or (lambda: read_stream(port, request=b"go\n", host=host)[:2])
    got = {}

    def job():
        try:
            got["r"] = read()
        except OSError as e:
            got["e"] = e

    t = threading.Thread(target=job, daemon=True)
    sent = flood(host, port, count, netpeer.GUEST_MAC, midway=t.start, busy=t.is_alive)
    t.join()
    if "e" in got:
        raise got["e"]
    return sent, got["r"]


def run_job(kind, host, port, arg, scale_host=None, scale_port=None):
    """One host-side job: (reply for the guest, report line). scale_port:
    a server of the file to fetch it from too, for scale."""
    try:
        if kind == "telnet":
            command = arg.replace("+", " ")
            failed = telnet_shell(port, command, TELNET_WANT, host=host)
            if failed:
                return "telnet-bad", f"host-tcp telnet {port}: {failed}"
            return "telnet-ok", f"host-tcp telnet {port}: the shell ran {command!r}"
        if kind == "flood":
            count, _, then = arg.partition("+")
            if then != "read":
                sent = syn_flood(host, port, int(count), netpeer.GUEST_MAC)
                return f"flood-{sent}", f"host-tcp flood {port}: {sent} SYNs"
            sent, (n, digest) = flood_and_read(host, port, int(count))
            return (f"flood-{sent}-{n}-{digest}",
                    f"host-tcp flood {port}: {sent} SYNs, {n} bytes sha256 {digest} meanwhile")
        if kind == "get":
            n, digest, secs = fetch_http(port, arg, host=host)
        else:
            n, digest, secs = read_stream(port, host=host)
    except (OSError, ValueError) as e:
        return f"{kind}-failed", f"host-tcp {kind} {port}: {e}"
    rate = n / secs / (1 << 20) if secs > 0 else 0.0
    line = f"host-tcp {kind} {port}: {n} bytes sha256 {digest} in {secs:.2f} s ({rate:.2f} MiB/s)"
    if kind == "get" and n == BIG_SIZE and scale_port:
        try:
            _, _, lsecs = fetch_http(scale_port, "/big", host=scale_host)
            if lsecs > 0:
                line += f"; host loopback {n / lsecs / (1 << 20):.2f} MiB/s"
        except (OSError, ValueError) as e:
            line += f"; host loopback failed: {e}"
    return f"{kind}-{n}-{digest}", line


def send_reply(reply, host, port, tries=30, wait=1.0):
    """Sends the reply datagram until the guest's listener acknowledges it
    ("ack"): a lossy line may eat either. True once acknowledged."""
    with socket.socket(family(host), socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        for _ in range(tries):
            s.sendto(reply.encode() + b"\n", (host, port))
            try:
                if s.recv(16) == b"ack":
                    return True
            except socket.timeout:
                pass
    return False


def main(argv):
    if len(argv) == 10 and argv[1] == "job":
        kind, host, port, arg, rhost, rport, shost, sport = argv[2:10]
        reply, line = run_job(kind, host, int(port), arg, shost, int(sport) or None)
        print(line, flush=True)
        return 0 if send_reply(reply, rhost, int(rport)) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
