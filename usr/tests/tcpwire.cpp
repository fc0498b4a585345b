// TCP against a scripted peer: "tcpwire DEV" for a device whose address is
// 192.168.78.1/24 and where nothing answers (a dummy device). The peer is
// 192.168.78.2: what the kernel sends it is read from a packet socket on
// DEV, what it sends is written through a raw socket under our own IP
// header to 192.168.78.1. So the segments are exactly as the cases want
// them: simultaneous open and close, a half-closed connection that still
// receives, keep-alive giving up on a silent peer, resets for closed
// ports, window scale above 14, and the hostile list (data offsets below 5
// or past the segment, option lengths 0 and 1 and past the header, SACK
// blocks outside the window and too many of them, resets and SYNs inside
// and outside the window, a FIN flood, segments after the close, a storm of
// zero-window probes, a SYN flood from many ports answered with cookies,
// in-order data acknowledging what was never sent).
// After each case the connection is checked alive (or dead, as the case
// says), and at the end the socket counts are back where they started.
#include <tovra_user_tcp.h>
#include <uapi/tovra/ip.h>

namespace {

constexpr uint32_t K_ADDR = t_be32(0xc0a84e01);     // 192.168.78.1, the kernel's
constexpr uint32_t P_ADDR = t_be32(0xc0a84e02);     // 192.168.78.2, the peer's

bool ok(const char *name, bool cond, const char *detail = "")
{
    check(name, cond, detail);
    return cond;
}

long raw_fd = -1, watch_fd = -1;

// One side of a connection as the peer keeps it.
struct peer {
    uint16_t kport, pport;      // the kernel's and the peer's port
    uint32_t snd_nxt;           // the peer's next sequence number
    uint32_t rcv_nxt;           // the next byte expected from the kernel
    uint32_t k_wnd;             // the kernel's last window (unscaled)
    long fd = -1;               // the kernel's socket
};

void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}

// Sends one segment from the peer. doff_words -1: the header and options'
// real length; another value is written as it is (hostile offsets).
struct segspec {
    uint8_t flags;
    uint32_t seq, ack;
    uint16_t window = 65535;
    const unsigned char *opts = nullptr;
    int optlen = 0;             // a multiple of 4 unless hostile
    const void *data = nullptr;
    int len = 0;
    int doff_words = -1;        // -1: the real one
    uint16_t sport = 0;         // 0: the peer's port
};
long send_seg(const peer &p, const segspec &s)
{
    static unsigned char pkt[2048];
    int thl = 20 + s.optlen;
    int total = 20 + thl + s.len;
    for (int i = 0; i < total; i++)
        pkt[i] = 0;
    auto *ip = (struct iphdr *)pkt;
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_TCP;
    ip->saddr = P_ADDR;
    ip->daddr = K_ADDR;
    ip->tot_len = be16((uint16_t)total);
    unsigned char *t = pkt + 20;
    put16(t, s.sport ? s.sport : p.pport);
    put16(t + 2, p.kport);
    put32(t + 4, s.seq);
    put32(t + 8, s.ack);
    int doff = s.doff_words >= 0 ? s.doff_words : thl / 4;
    t[12] = (unsigned char)(doff << 4);
    t[13] = s.flags;
    put16(t + 14, s.window);
    for (int i = 0; i < s.optlen; i++)
        t[20 + i] = s.opts[i];
    for (int i = 0; i < s.len; i++)
        t[thl + i] = ((const unsigned char *)s.data)[i];
    // The checksum over the pseudo-header and the whole segment.
    uint32_t sum = 0;
    const unsigned char *a = pkt + 12;
    for (int i = 0; i < 8; i += 2)
        sum += (uint32_t)(a[i] << 8 | a[i + 1]);
    sum += IPPROTO_TCP + (uint32_t)(thl + s.len);
    for (int i = 0; i < thl + s.len; i += 2)
        sum += (uint32_t)(t[i] << 8 | (i + 1 < thl + s.len ? t[i + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    put16(t + 16, (uint16_t)~sum);
    struct sockaddr_in to = t_addr(K_ADDR, 0);
    return sc(SYS_SENDTO, raw_fd, (long)pkt, total, 0, (long)&to, sizeof(to));
}

// The kernel's next segment to the peer on this connection (any peer port
// with pport 0), within ms.
bool k_seg(const peer &p, t_seg *s, int ms = 5000)
{
    while (t_next_seg(watch_fd, p.kport, p.pport, s, ms))
        if (s->saddr == K_ADDR && s->daddr == P_ADDR && s->sport == p.kport)
            return true;
    return false;
}

// The kernel's next segment with all of the flags in want, skipping others.
bool k_wait(const peer &p, uint8_t want, t_seg *s, int ms = 5000)
{
    long long end = p_now_ns() + (long long)ms * 1000000;
    while (p_now_ns() < end) {
        long left = (long)((end - p_now_ns()) / 1000000);
        if (!k_seg(p, s, left > 0 ? (int)left : 1))
            return false;
        if ((s->flags & want) == want)
            return true;
    }
    return false;
}

// True when the kernel sent nothing on the connection within ms.
bool k_silent(const peer &p, int ms)
{
    t_seg s;
    return !k_seg(p, &s, ms);
}

// The peer's SYN options: MSS 1460, SACK permitted, window scale ws (no
// timestamps, so that no case needs to keep them right).
int syn_opts(unsigned char *o, int ws)
{
    const unsigned char base[] = { 2, 4, 0x05, 0xb4, 4, 2, 1, 3, 3, (unsigned char)ws, 1, 1 };
    for (unsigned i = 0; i < sizeof(base); i++)
        o[i] = base[i];
    return ws >= 0 ? 12 : 4;
}

uint16_t next_port = 20000;

// A connection accepted from a listener on K_ADDR: the peer's SYN, the
// kernel's SYN-ACK, the peer's ACK. The listener is returned in *lfd.
bool open_passive(peer &p, long *lfd, int ws = 7, const char *what = "handshake from the peer")
{
    struct sockaddr_in at = t_addr(K_ADDR, 0);
    long l = t_socket();
    t_bind(l, at);
    t_listen(l, 8);
    p.kport = t_port(l);
    p.pport = next_port++;
    p.snd_nxt = 1000000;
    unsigned char o[12];
    int ol = syn_opts(o, ws);
    t_drain(watch_fd);
    send_seg(p, { .flags = T_SYN, .seq = p.snd_nxt, .ack = 0, .opts = o, .optlen = ol });
    p.snd_nxt++;
    t_seg s;
    if (!k_wait(p, T_SYN | T_ACK, &s) || s.ack != p.snd_nxt) {
        check(what, false, "no SYN-ACK acknowledging the SYN");
        p_close((int)l);
        return false;
    }
    p.rcv_nxt = s.seq + 1;
    p.k_wnd = s.window;
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = p.rcv_nxt });
    p.fd = t_accept(l);
    *lfd = l;
    return ok(what, p.fd >= 0);
}

// Data from the peer arrives and is acknowledged; data from the kernel
// arrives at the peer: the connection is alive and its numbers as kept.
bool alive(peer &p, const char *what)
{
    static char msg[] = "alive?";
    t_drain(watch_fd);
    send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt, .data = msg, .len = 6 });
    p.snd_nxt += 6;
    char buf[8];
    long n = t_readable(p.fd, 5000) ? t_recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) : -ETIMEDOUT;
    bool got = n == 6 && u_memcmp(buf, msg, 6) == 0;
    t_seg s;
    bool acked = false;
    while (!acked && k_seg(p, &s, 2000))
        acked = (s.flags & T_ACK) && s.ack == p.snd_nxt;
    t_send(p.fd, "back", 4);
    bool back = false;
    while (!back && k_seg(p, &s, 5000))
        back = s.len == 4 && s.seq == p.rcv_nxt && u_memcmp(s.data, "back", 4) == 0;
    if (back)
        p.rcv_nxt += 4;
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = p.rcv_nxt });
    return ok(what, got && acked && back, !got ? "the peer's data did not arrive" :
                                          !acked ? "no ACK of the peer's data" : "the kernel's data did not come");
}

void close_peer(peer &p, long l)
{
    // A reset from the peer ends the connection at once.
    send_seg(p, { .flags = T_RST, .seq = p.snd_nxt, .ack = 0 });
    if (p.fd >= 0)
        p_close((int)p.fd);
    if (l >= 0)
        p_close((int)l);
    p.fd = -1;
}

// ---- opens and closes ----

void simultaneous_open()
{
    t_begin("simultaneous open");
    peer p;
    p.fd = t_socket(SOCK_NONBLOCK);
    p.pport = next_port++;
    t_bind(p.fd, t_addr(K_ADDR, 0));
    p.kport = t_port(p.fd);
    t_drain(watch_fd);
    expect("connect to the peer", t_connect(p.fd, t_addr(P_ADDR, p.pport)), -EINPROGRESS);
    t_seg s;
    if (!ok("  the kernel's SYN", k_wait(p, T_SYN, &s) && !(s.flags & T_ACK)))
        return;
    uint32_t kisn = s.seq;
    // The peer's own SYN crosses it: the kernel answers with a SYN-ACK.
    p.snd_nxt = 5000000;
    unsigned char o[12];
    int ol = syn_opts(o, 7);
    send_seg(p, { .flags = T_SYN, .seq = p.snd_nxt, .ack = 0, .opts = o, .optlen = ol });
    p.snd_nxt++;
    bool synack = k_wait(p, T_SYN | T_ACK, &s) && s.seq == kisn && s.ack == p.snd_nxt;
    ok("  a crossing SYN is answered with SYN-ACK of the same ISN", synack);
    expect("  SYN_RECV in /proc/net/tcp", t_wait_state(p.kport, p.pport, 3), 3);
    // The peer's own SYN-ACK: either taken as the end of the crossed open,
    // or, as a SYN on a synchronised connection, answered with a challenge
    // ACK and dropped, when the peer's ACK of the kernel's SYN completes it.
    p.rcv_nxt = kisn + 1;
    t_drain(watch_fd);
    send_seg(p, { .flags = T_SYN | T_ACK, .seq = p.snd_nxt - 1, .ack = p.rcv_nxt, .opts = o, .optlen = ol });
    bool taken = t_proc_state(p.kport, p.pport) == 1;
    bool challenge = !taken && k_wait(p, T_ACK, &s) && !(s.flags & T_SYN) && s.seq == kisn + 1 &&
                     s.ack == p.snd_nxt;
    ok("  the peer's crossing SYN-ACK is taken or gets a challenge ACK", taken || challenge);
    if (!taken)
        send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = p.rcv_nxt });
    struct pollfd pf = { (int)p.fd, POLLOUT, 0 };
    p_poll(&pf, 1, 5000);
    expect("  connected, no error", t_getint(p.fd, SOL_SOCKET, SO_ERROR), 0);
    expect("  ESTABLISHED", t_wait_state(p.kport, p.pport, 1), 1);
    // The socket is non-blocking: the liveness check reads with a wait.
    alive(p, "  data flows both ways");
    close_peer(p, -1);
}

void simultaneous_close()
{
    t_begin("simultaneous close");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    t_drain(watch_fd);
    expect("shutdown SHUT_WR", t_shutdown(p.fd, SHUT_WR), 0);
    t_seg s;
    if (!ok("  the kernel's FIN", k_wait(p, T_FIN, &s, 5000)))
        return;
    uint32_t kfin = s.seq + s.len;
    expect("  FIN_WAIT1", t_wait_state(p.kport, p.pport, 4), 4);
    // The peer's FIN crosses it without acknowledging it: CLOSING.
    send_seg(p, { .flags = T_FIN | T_ACK, .seq = p.snd_nxt, .ack = kfin });
    p.snd_nxt++;
    bool acked = k_wait(p, T_ACK, &s) && s.ack == p.snd_nxt;
    ok("  the peer's FIN acknowledged", acked);
    expect("  CLOSING", t_wait_state(p.kport, p.pport, 11), 11);
    char b;
    expect("  the reader sees the end", t_recv(p.fd, &b, 1), 0);
    // Then the ACK of the kernel's FIN: TIME-WAIT.
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = kfin + 1 });
    expect("  TIME_WAIT", t_wait_state(p.kport, p.pport, 6), 6);
    // A retransmitted FIN of the peer is acknowledged from TIME-WAIT.
    t_drain(watch_fd);
    send_seg(p, { .flags = T_FIN | T_ACK, .seq = p.snd_nxt - 1, .ack = kfin + 1 });
    ok("  a repeated FIN in TIME-WAIT is acknowledged", k_wait(p, T_ACK, &s) && s.ack == p.snd_nxt);
    p_close((int)p.fd);
    p_close((int)l);
}

void half_close()
{
    t_begin("half-close");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    t_shutdown(p.fd, SHUT_WR);
    t_seg s;
    k_wait(p, T_FIN, &s);
    uint32_t kfin = s.seq + s.len;
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = kfin + 1 });
    expect("the kernel's FIN acknowledged: FIN_WAIT2", t_wait_state(p.kport, p.pport, 5), 5);
    // The peer keeps sending; the kernel keeps receiving and acknowledging.
    static unsigned char data[4000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = t_pattern(i, 7);
    t_drain(watch_fd);
    for (int off = 0; off < 4000; off += 1000) {
        send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = kfin + 1, .data = data + off, .len = 1000 });
        p.snd_nxt += 1000;
    }
    long err;
    long got = t_recv_pattern(p.fd, 4000, 7, &err);
    check("4000 bytes after our FIN arrive intact", got == 4000 && !err, "");
    bool acked = false;
    while (!acked && k_seg(p, &s, 2000))
        acked = s.ack == p.snd_nxt;
    ok("  and are acknowledged", acked);
    // The peer's FIN: TIME-WAIT.
    send_seg(p, { .flags = T_FIN | T_ACK, .seq = p.snd_nxt, .ack = kfin + 1 });
    expect("the peer's FIN: TIME_WAIT", t_wait_state(p.kport, p.pport, 6), 6);
    p_close((int)p.fd);
    p_close((int)l);
}

void keepalive_gives_up()
{
    t_begin("keep-alive to a silent peer", 60);
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    t_setint(p.fd, SOL_TCP, TCP_KEEPIDLE, 1);
    t_setint(p.fd, SOL_TCP, TCP_KEEPINTVL, 1);
    t_setint(p.fd, SOL_TCP, TCP_KEEPCNT, 2);
    t_drain(watch_fd);
    t_setint(p.fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    int probes = 0;
    bool rst = false;
    t_seg s;
    while (!rst && k_seg(p, &s, 10000)) {
        if (s.flags & T_RST)
            rst = true;
        else if (s.len <= 1 && s.seq == p.rcv_nxt - 1)
            probes++;
    }
    check("two probes, unanswered", probes == 2, "");
    check("  then a reset", rst, "");
    char b;
    expect("  the reader gets ETIMEDOUT", t_recv(p.fd, &b, 1), -ETIMEDOUT);
    p_close((int)p.fd);
    p_close((int)l);
}

void resets_for_closed_ports()
{
    t_begin("resets for closed ports");
    peer p;
    p.kport = 9;        // nobody listens on the discard port
    p.pport = next_port++;
    t_drain(watch_fd);
    send_seg(p, { .flags = T_SYN, .seq = 777, .ack = 0 });
    t_seg s;
    bool r = k_wait(p, T_RST, &s);
    check("a SYN to a closed port: RST|ACK, sequence 0, acknowledging the SYN",
          r && (s.flags & T_ACK) && s.seq == 0 && s.ack == 778, "");
    send_seg(p, { .flags = T_ACK, .seq = 900, .ack = 123456 });
    r = k_wait(p, T_RST, &s);
    check("an ACK to a closed port: RST with its acknowledgement as sequence",
          r && !(s.flags & T_ACK) && s.seq == 123456, "");
    send_seg(p, { .flags = T_RST, .seq = 900, .ack = 0 });
    ok("a RST to a closed port is not answered", k_silent(p, 300));
}

void linger_zero()
{
    t_begin("SO_LINGER 0 on the wire");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    struct linger lg = { 1, 0 };
    t_setopt(p.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    t_drain(watch_fd);
    p_close((int)p.fd);
    p.fd = -1;
    t_seg s;
    bool r = k_wait(p, T_RST, &s);
    check("a lingerless close sends a RST at the next sequence", r && s.seq == p.rcv_nxt, "");
    ok("  and no FIN", !(s.flags & T_FIN));
    expect("  nothing left in /proc/net/tcp", t_wait_state(p.kport, p.pport, -1), -1);
    p_close((int)l);
}

void window_scale_clamped()
{
    t_begin("window scale above 14");
    peer p;
    long l;
    if (!open_passive(p, &l, 15, "a SYN with window scale 15"))
        return;
    struct tcp_info ti = {};
    t_info(p.fd, &ti);
    expect("  the peer's scale is taken as 14", ti.tcpi_snd_wscale, 14);
    alive(p, "  the connection works");
    close_peer(p, l);
}

// ---- hostile segments to a live connection ----

void hostile_headers()
{
    t_begin("hostile headers");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    // Data offsets below 5 (an error, counted) and past the segment
    // (dropped; whether it counts is not ours to say): nothing delivered,
    // nothing answered.
    struct dcase {
        int doff, len;
        long in_errs;           // -1: either
        const char *what;
    };
    const dcase dcases[] = {
        { 0, 4, 1, "data offset 0" },
        { 4, 4, 1, "data offset 4" },
        { 6, 0, -1, "data offset 6 in a 20-byte segment" },
        { 15, 4, -1, "data offset 15 in a 24-byte segment" },
    };
    char b[8];
    for (const dcase &d : dcases) {
        long in_errs = t_mib("/proc/net/snmp", "Tcp", "InErrs");
        t_drain(watch_fd);
        send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt, .data = "junk", .len = d.len,
                      .doff_words = d.doff });
        ok(d.what, k_silent(p, 300) && t_recv(p.fd, b, 8, MSG_DONTWAIT) == -EAGAIN);
        if (d.in_errs >= 0)
            expect("  InErrs counted", t_mib("/proc/net/snmp", "Tcp", "InErrs") - in_errs, d.in_errs);
    }
    alive(p, "  the connection lives");

    // Options of length 0, of length 1, and running past the header; a
    // header with more option bytes than the offset says: the segment is
    // taken without looking beyond its header.
    struct ocase {
        unsigned char opts[8];
        int len;
        const char *what;
    };
    const ocase cases[] = {
        { { 8, 0, 1, 1 }, 4, "an option of length 0" },
        { { 8, 1, 1, 1 }, 4, "an option of length 1" },
        { { 1, 1, 5, 30 }, 4, "an option running past the header" },
        { { 8, 10, 0, 0, 0, 0 }, 4, "timestamps cut by the header's end" },
        { { 5, 2, 1, 1 }, 4, "a SACK option without blocks" },
        { { 2, 4, 0, 1 }, 4, "an MSS option outside a SYN" },
    };
    for (const ocase &c : cases) {
        send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt, .opts = c.opts, .optlen = c.len,
                      .data = "o", .len = 1 });
        p.snd_nxt++;
        char x;
        long n = t_readable(p.fd, 3000) ? t_recv(p.fd, &x, 1, MSG_DONTWAIT) : -ETIMEDOUT;
        check(c.what, n == 1 && x == 'o', "its byte did not arrive");
    }
    alive(p, "  the connection lives");
    close_peer(p, l);
}

void hostile_sack()
{
    t_begin("hostile SACK blocks");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    // Data from the kernel in flight (the peer never acknowledges it), then
    // SACK blocks: far outside the window, reversed, and four blocks.
    static char data[3000];
    t_send(p.fd, data, sizeof(data));
    t_seg s;
    k_seg(p, &s);
    uint32_t una = p.rcv_nxt;
    struct scase {
        uint32_t blocks[8];
        int n;
        const char *what;
    };
    const scase cases[] = {
        { { una + 0x40000000u, una + 0x40001000u }, 1, "a SACK block far outside the window" },
        { { una - 0x10000u, una - 0x8000u }, 1, "a SACK block below snd_una" },
        { { una + 2000, una + 1000 }, 1, "a reversed SACK block" },
        { { una + 1000, una + 2000, una + 0x7fffffffu, una + 0x80000000u, una, una + 5, una + 10, una + 0xffffu },
          4, "four SACK blocks, some wild" },
    };
    for (const scase &c : cases) {
        unsigned char o[40] = { 1, 1, 5, (unsigned char)(2 + 8 * c.n) };
        for (int i = 0; i < 2 * c.n; i++)
            put32(o + 4 + 4 * i, c.blocks[i]);
        send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = una, .opts = o, .optlen = 4 + 8 * c.n });
        struct tcp_info ti = {};
        t_info(p.fd, &ti);
        check(c.what, ti.tcpi_state == 1 && ti.tcpi_sacked <= ti.tcpi_unacked, "");
    }
    // Acknowledge it all; the connection goes on.
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = una + sizeof(data) });
    p.rcv_nxt = una + sizeof(data);
    t_drain(watch_fd);
    alive(p, "  the connection lives");
    close_peer(p, l);
}

void hostile_rst_syn()
{
    t_begin("resets and SYNs in and out of the window");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    long challenges = t_mib("/proc/net/netstat", "TcpExt", "TCPChallengeACK");
    t_seg s;
    // A reset outside the window: dropped silently.
    t_drain(watch_fd);
    send_seg(p, { .flags = T_RST, .seq = p.snd_nxt + 0x40000000u, .ack = 0 });
    ok("a RST far outside the window is ignored", k_silent(p, 300));
    // Inside the window but not at the next byte: a challenge ACK.
    send_seg(p, { .flags = T_RST, .seq = p.snd_nxt + 100, .ack = 0 });
    bool ch = k_wait(p, T_ACK, &s, 3000) && s.ack == p.snd_nxt && s.seq == p.rcv_nxt;
    ok("a RST inside the window: a challenge ACK", ch);
    // A bare SYN on the established connection is dropped, silently or
    // after a challenge ACK, never with a reset; with ACK it gets a
    // challenge ACK.
    send_seg(p, { .flags = T_SYN, .seq = p.snd_nxt + 5, .ack = 0 });
    bool quiet = true;
    while (k_seg(p, &s, 300))
        quiet &= !(s.flags & (T_RST | T_SYN)) && s.ack == p.snd_nxt && s.len == 0;
    ok("a bare SYN on the connection: dropped, at most challenged", quiet);
    send_seg(p, { .flags = T_SYN | T_ACK, .seq = p.snd_nxt + 5, .ack = p.rcv_nxt });
    ch = k_wait(p, T_ACK, &s, 3000) && s.ack == p.snd_nxt && !(s.flags & T_SYN);
    ok("a SYN-ACK on the connection: a challenge ACK", ch);
    check("  TCPChallengeACK counted both", t_mib("/proc/net/netstat", "TcpExt", "TCPChallengeACK") >= challenges + 2,
          "");
    alive(p, "  the connection lives");
    // A reset at exactly the next byte ends it.
    send_seg(p, { .flags = T_RST, .seq = p.snd_nxt, .ack = 0 });
    char b;
    expect("a RST at the next byte: ECONNRESET", t_readable(p.fd, 3000) ? t_recv(p.fd, &b, 1) : -ETIMEDOUT,
           -ECONNRESET);
    p_close((int)p.fd);
    p_close((int)l);
}

void fin_flood_and_after_close()
{
    t_begin("a FIN flood and segments after the close", 30);
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    // 200 FINs at the same sequence: one end of stream, CLOSE_WAIT.
    for (int i = 0; i < 200; i++)
        send_seg(p, { .flags = T_FIN | T_ACK, .seq = p.snd_nxt, .ack = p.rcv_nxt });
    p.snd_nxt++;
    char b;
    expect("200 FINs: the reader sees one end", t_recv(p.fd, &b, 1), 0);
    expect("  CLOSE_WAIT", t_wait_state(p.kport, p.pport, 8), 8);
    // The kernel's close: LAST_ACK, then closed by the peer's ACK.
    t_drain(watch_fd);
    p_close((int)p.fd);
    p.fd = -1;
    t_seg s;
    k_wait(p, T_FIN, &s);
    uint32_t kfin = s.seq + s.len;
    expect("  after our close: LAST_ACK", t_wait_state(p.kport, p.pport, 9), 9);
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = kfin + 1 });
    expect("  gone after the peer's ACK", t_wait_state(p.kport, p.pport, -1), -1);
    // Data after the end: a reset, since nothing is left of the connection
    // but the listener, which does not take an ACK.
    t_drain(watch_fd);
    send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = kfin + 1, .data = "late", .len = 4 });
    bool r = k_wait(p, T_RST, &s);
    check("data after the close is answered with a RST", r && s.seq == kfin + 1, "");
    p_close((int)l);
}

void zero_window_probe_storm()
{
    t_begin("a storm of zero-window probes", 30);
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    long rmem = t_sockstat_now().alloc;
    // 300 probes: one byte below the next, and one byte at the next with a
    // zero window of ours: each is answered (or rate limited), none kept.
    t_drain(watch_fd);
    for (int i = 0; i < 300; i++)
        send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt - 1, .ack = p.rcv_nxt, .window = 0 });
    int answers = 0;
    t_seg s;
    while (k_seg(p, &s, 500))
        answers += (s.flags & T_ACK) && s.ack == p.snd_nxt;
    check("300 probes: answered with ACKs of the next byte", answers >= 1 && answers <= 300, "");
    expect("  no socket more", t_sockstat_now().alloc, rmem);
    // The peer opens its window again.
    send_seg(p, { .flags = T_ACK, .seq = p.snd_nxt, .ack = p.rcv_nxt, .window = 65535 });
    alive(p, "  the connection lives");
    close_peer(p, l);
}

// The fast path takes in-order data on the predicted header; a segment that
// acknowledges bytes never sent must still go the slow way, where it is
// dropped whole: its data is not taken and snd_una stays.
void ack_beyond_snd_nxt()
{
    t_begin("in-order data acknowledging unsent bytes");
    peer p;
    long l;
    if (!open_passive(p, &l))
        return;
    alive(p, "  the connection lives");
    auto hits = [] {
        return t_mib("/proc/net/netstat", "TcpExt", "TCPHPHits") +
               t_mib("/proc/net/netstat", "TcpExt", "TCPHPHitsToUser");
    };
    char buf[16];
    // The predicted header: in-order data is a fast-path hit.
    long h0 = hits();
    send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt, .data = "warm", .len = 4 });
    p.snd_nxt += 4;
    expect("  in-order data arrives", t_readable(p.fd, 5000) ? t_recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) : -ETIMEDOUT,
           4);
    check("  and took the fast path", hits() > h0, "");
    // Four bytes of the kernel in flight, not acknowledged.
    t_drain(watch_fd);
    t_send(p.fd, "ping", 4);
    t_seg s;
    bool sent = false;
    while (!sent && k_seg(p, &s, 5000))
        sent = s.len == 4 && s.seq == p.rcv_nxt;
    if (!ok("  the kernel's data in flight", sent)) {
        close_peer(p, l);
        return;
    }
    // Then the peer's data with an ACK 1000 bytes past them, and the same
    // stream position again with other bytes and an honest ACK.
    send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt + 4 + 1000, .data = "BAD!", .len = 4 });
    send_seg(p, { .flags = T_ACK | T_PSH, .seq = p.snd_nxt, .ack = p.rcv_nxt, .data = "good!!", .len = 6 });
    long n = 0;
    while (n < 6 && t_readable(p.fd, 5000)) {
        long r = t_recv(p.fd, buf + n, sizeof(buf) - (size_t)n, MSG_DONTWAIT);
        if (r <= 0)
            break;
        n += r;
    }
    ok("  the segment acknowledging unsent data is dropped whole", n == 6 && u_memcmp(buf, "good!!", 6) == 0,
       n >= 4 && u_memcmp(buf, "BAD!", 4) == 0 ? "its data was taken" : "the honest data did not arrive");
    p.snd_nxt += 6;
    int outq = -1;
    p_ioctl((int)p.fd, 0x5411, (long)&outq);
    expect("  snd_una stays: the four bytes are still unacknowledged", outq, 4);
    p.rcv_nxt += 4;
    alive(p, "  the connection lives on");
    close_peer(p, l);
}

void syn_flood()
{
    t_begin("a SYN flood", 60);
    char old[16] = {};
    p_read_text("/proc/sys/net/ipv4/tcp_syncookies", old, sizeof(old));
    p_write_text("/proc/sys/net/ipv4/tcp_syncookies", "1");
    struct sockaddr_in at = t_addr(K_ADDR, 0);
    long l = t_socket();
    t_bind(l, at);
    t_listen(l, 8);     // a SYN table of 16 entries
    peer p;
    p.kport = t_port(l);
    long sent = t_mib("/proc/net/netstat", "TcpExt", "SyncookiesSent");
    long reqs = t_slab_objs("request_sock_TCP");
    // 200 SYNs from 200 ports; each gets a SYN-ACK, the ones past the
    // table's room a cookie.
    constexpr int N = 200;
    static uint32_t isn[N];
    static bool answered[N];
    uint16_t base = next_port;
    next_port += N;
    t_drain(watch_fd);
    unsigned char o[12];
    int ol = syn_opts(o, 7);
    for (int i = 0; i < N; i++) {
        answered[i] = false;
        send_seg(p, { .flags = T_SYN, .seq = 100000u * (unsigned)i, .ack = 0, .opts = o, .optlen = ol,
                      .sport = (uint16_t)(base + i) });
    }
    t_seg s;
    int n = 0;
    while (n < N && t_next_seg(watch_fd, p.kport, 0, &s, 3000)) {
        int i = s.dport - base;
        if (s.sport != p.kport || i < 0 || i >= N || (s.flags & (T_SYN | T_ACK)) != (T_SYN | T_ACK))
            continue;
        if (!answered[i] && s.ack == 100000u * (unsigned)i + 1) {
            answered[i] = true;
            isn[i] = s.seq;
            n++;
        }
    }
    expect("200 SYNs from 200 ports: a SYN-ACK for each", n, N);
    long cookies = t_mib("/proc/net/netstat", "TcpExt", "SyncookiesSent") - sent;
    check("  most of them cookies", cookies >= N - 16, "");
    long held = t_slab_objs("request_sock_TCP") - reqs;
    check("  at most 16 requests held", held <= 16, "");
    // The last SYN's cookie completes a connection.
    long recv = t_mib("/proc/net/netstat", "TcpExt", "SyncookiesRecv");
    peer q = p;
    q.pport = (uint16_t)(base + N - 1);
    q.snd_nxt = 100000u * (N - 1) + 1;
    q.rcv_nxt = isn[N - 1] + 1;
    send_seg(q, { .flags = T_ACK, .seq = q.snd_nxt, .ack = q.rcv_nxt });
    q.fd = -1;
    for (int i = 0; i < 50 && q.fd < 0; i++) {
        q.fd = t_accept(l, nullptr, SOCK_NONBLOCK);
        if (q.fd < 0)
            p_sleep_ms(20);
    }
    ok("  the ACK of a cookie makes a connection", q.fd >= 0);
    check("  SyncookiesRecv counted it", t_mib("/proc/net/netstat", "TcpExt", "SyncookiesRecv") > recv, "");
    if (q.fd >= 0) {
        alive(q, "  the cookie's connection works");
        close_peer(q, -1);
    }
    // The others go away with the peer's resets; the table empties.
    for (int i = 0; i < N - 1; i++) {
        peer r = p;
        r.pport = (uint16_t)(base + i);
        send_seg(r, { .flags = T_RST, .seq = 100000u * (unsigned)i + 1, .ack = 0 });
    }
    long left = t_slab_objs("request_sock_TCP") - reqs;
    for (int i = 0; i < 100 && left > 0; i++) {
        p_sleep_ms(20);
        left = t_slab_objs("request_sock_TCP") - reqs;
    }
    expect("  the resets empty the SYN table", left, 0);
    p_close((int)l);
    p_write_text("/proc/sys/net/ipv4/tcp_syncookies", old[0] ? old : "1");
}

} // namespace

int main(int argc, char **argv, char **)
{
    t_prog = "tcpwire";
    if (argc < 2) {
        check("tcpwire DEV", false, "no device named");
        return 1;
    }
    watch_fd = t_watch(argv[1]);
    raw_fd = sc(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (!ok("a watcher on the device and a raw socket", watch_fd >= 0 && raw_fd >= 0))
        return 1;
    t_need_sysfs();
    const t_group groups[] = {
        { "simopen", simultaneous_open }, { "simclose", simultaneous_close }, { "halfclose", half_close },
        { "keepalive", keepalive_gives_up }, { "closedport", resets_for_closed_ports },
        { "linger", linger_zero }, { "wscale", window_scale_clamped }, { "headers", hostile_headers },
        { "sack", hostile_sack }, { "rstsyn", hostile_rst_syn }, { "finflood", fin_flood_and_after_close },
        { "zwp", zero_window_probe_storm }, { "hpack", ack_beyond_snd_nxt }, { "synflood", syn_flood },
    };
    // Each case gives back what it took, whatever the peer sent.
    t_run_groups(groups, argc > 2 ? argv[2] : nullptr);

    t_end();
    t_restore();
    return all_ok ? 0 : 1;
}
