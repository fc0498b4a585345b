// In-kernel tests of TCP's IPv4 receive entry on a test device
// (192.0.2.1/24, the peer 192.0.2.2): segments fed as the peer sends them,
// and the resets the device is given to send.
#include <tovra/ktest.h>
#include <tovra/tcp.h>
#include <tovra/snmp.h>
#include <tovra/checksum.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/fs.h>
#include <tovra/ktest_fs.h>
#include <tovra/pid_namespace.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/icmp.h>
#include <tovra/timekeeping.h>
#include <tovra/sock.h>
#include "ipv4_link_ktest.h"

namespace {

using ipv4_ktest::own_mac;
using ipv4_ktest::bcast_mac;

constexpr __be32 LOCAL = ipv4_ktest::link_local;
constexpr __be32 PEER = ipv4_ktest::link_peer;
constexpr __be32 SUBNET_BCAST = ipv4_ktest::ip4(192, 0, 2, 255);
constexpr u16 PEER_PORT = 40001;
constexpr u16 CLOSED_PORT = 5999;

// One segment from the peer. len is the TCP bytes on the wire: a header
// shorter than 20 is cut there; doff may lie about it.
struct seg {
    unsigned int len = 20;
    u8 doff = 5;
    u8 flags = TCPHDR_SYN;
    u32 seq = 1000;
    u32 ack = 0;
    bool bad_sum = false;
    u8 fill = 0;                // payload and option bytes
};

unsigned int build_seg(u8 *buf, const seg &s, __be32 daddr)
{
    u8 hdr[20] = {};
    auto *th = (struct tcphdr *)hdr;
    th->source = htons(PEER_PORT);
    th->dest = htons(CLOSED_PORT);
    th->seq = htonl(s.seq);
    th->ack_seq = htonl(s.ack);
    hdr[12] = (u8)(s.doff << 4);
    hdr[13] = s.flags;
    th->window = htons(8192);
    memset(buf, s.fill, s.len);
    memcpy(buf, hdr, s.len < 20 ? s.len : 20);
    if (s.len >= 18) {
        __sum16 sum = csum_tcpudp_magic(PEER, daddr, (unsigned short)s.len, IPPROTO_TCP,
                                        csum_partial(buf, (int)s.len, 0));
        if (s.bad_sum)
            sum ^= 0x0f0f;
        memcpy(buf + 16, &sum, 2);
    }
    return s.len;
}

unsigned long tcp_counter(int field)
{
    return snmp_fold_field(init_net.mib.tcp_statistics, field * (int)sizeof(unsigned long));
}

struct fixture : ipv4_ktest::peer_link {
    void feed_seg(const seg &s, __be32 dst = LOCAL, const u8 *dst_mac = own_mac)
    {
        u8 *buf = (u8 *)kzalloc(s.len + 1, GFP_KERNEL);
        if (!buf)
            return;
        unsigned int n = build_seg(buf, s, dst);
        feed(IPPROTO_TCP, buf, n, dst, dst_mac);
        kfree(buf);
    }
    // The TCP header of the next segment the device sends, copied; false
    // when it sends none.
    bool next_reply(struct tcphdr *th)
    {
        struct sk_buff *skb = next_ipv4(20 + 20);
        if (!skb)
            return false;
        const auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
        bool tcp = iph->protocol == IPPROTO_TCP;
        if (tcp)
            memcpy(th, skb->data + ETH_HLEN + iph->ihl * 4, sizeof(*th));
        kfree_skb(skb);
        return tcp;
    }
};

} // namespace

// Headers that lie about their length, bad sums and packets not meant for
// us are dropped before anything reads past them, counted, never answered;
// the others reach the closed port and get the reset that segment asks for.
KTEST(tcp_ipv4, hostile_headers_to_a_closed_port)
{
    fixture f;
    KASSERT(f.ok());
    struct {
        const char *what;
        seg s;
        __be32 dst;
        const u8 *dst_mac;
        int in_errs, csum_errs;
        bool reset;
    } cases[] = {
        { "19 bytes: no full header", { .len = 19 }, LOCAL, own_mac, 0, 0, false },
        { "data offset 0", { .doff = 0 }, LOCAL, own_mac, 1, 0, false },
        { "data offset 4", { .doff = 4 }, LOCAL, own_mac, 1, 0, false },
        { "data offset 15 in 40 bytes", { .len = 40, .doff = 15, .fill = 1 }, LOCAL, own_mac,
          1, 0, false },
        { "data offset 6 in 23 bytes", { .len = 23, .doff = 6, .fill = 1 }, LOCAL, own_mac, 1,
          0, false },
        { "bad sum, 76 bytes", { .len = 76, .bad_sum = true }, LOCAL, own_mac, 1, 1, false },
        { "bad sum, 300 bytes", { .len = 300, .bad_sum = true }, LOCAL, own_mac, 1, 1, false },
        { "a reset is never answered", { .flags = TCPHDR_RST | TCPHDR_ACK, .ack = 5 }, LOCAL,
          own_mac, 0, 0, false },
        { "to the subnet's broadcast", {}, SUBNET_BCAST, own_mac, 0, 0, false },
        { "link-level broadcast", {}, LOCAL, bcast_mac, 0, 0, false },
        { "exactly 20 bytes", {}, LOCAL, own_mac, 0, 0, true },
        { "data offset 15 in 60 bytes of NOPs", { .len = 60, .doff = 15, .fill = TCPOPT_NOP },
          LOCAL, own_mac, 0, 0, true },
    };
    for (auto &c : cases) {
        f.d.drop_sent();
        unsigned long insegs = tcp_counter(TCP_MIB_INSEGS), inerrs = tcp_counter(TCP_MIB_INERRS),
                      csum = tcp_counter(TCP_MIB_CSUMERRORS), rsts = tcp_counter(TCP_MIB_OUTRSTS);
        f.feed_seg(c.s, c.dst, c.dst_mac);
        struct tcphdr th;
        bool replied = f.next_reply(&th);
        KEXPECT_EQ(replied, c.reset, "%s", c.what);
        KEXPECT_EQ(tcp_counter(TCP_MIB_INERRS) - inerrs, (unsigned long)c.in_errs, "%s", c.what);
        KEXPECT_EQ(tcp_counter(TCP_MIB_CSUMERRORS) - csum, (unsigned long)c.csum_errs, "%s", c.what);
        KEXPECT_EQ(tcp_counter(TCP_MIB_OUTRSTS) - rsts, c.reset ? 1UL : 0UL, "%s", c.what);
        if (c.dst_mac == own_mac)
            KEXPECT_EQ(tcp_counter(TCP_MIB_INSEGS) - insegs, 1UL, "%s", c.what);
    }
    f.d.drop_sent();
}

// The reset takes its sequence from what the offending segment
// acknowledged, or acknowledges all the segment occupied.
KTEST(tcp_ipv4, reset_numbers)
{
    fixture f;
    KASSERT(f.ok());
    struct {
        const char *what;
        seg s;
        u32 seq, ack;
        bool has_ack;
    } cases[] = {
        { "ACK: the reset's sequence is the acknowledgement",
          { .len = 20, .flags = TCPHDR_ACK, .seq = 7, .ack = 0xfffffff0 }, 0xfffffff0, 0, false },
        { "SYN with 5 bytes and FIN: all of it acknowledged",
          { .len = 25, .flags = TCPHDR_SYN | TCPHDR_FIN, .seq = 0xfffffffe, .fill = 'x' }, 0,
          0xfffffffe + 1 + 1 + 5, true },
        { "bare data: its payload acknowledged",
          { .len = 32, .doff = 6, .flags = TCPHDR_PSH, .seq = 100, .fill = TCPOPT_NOP }, 0,
          100 + 8, true },
    };
    for (auto &c : cases) {
        f.d.drop_sent();
        f.feed_seg(c.s);
        struct tcphdr th;
        KASSERT(f.next_reply(&th), "%s", c.what);
        KEXPECT_EQ(th.source, htons(CLOSED_PORT), "%s", c.what);
        KEXPECT_EQ(th.dest, htons(PEER_PORT), "%s", c.what);
        KEXPECT(th.rst, "%s", c.what);
        KEXPECT_EQ((int)th.doff, 5, "%s", c.what);
        KEXPECT_EQ(ntohl(th.seq), c.seq, "%s", c.what);
        KEXPECT_EQ((bool)th.ack, c.has_ack, "%s", c.what);
        if (c.has_ack)
            KEXPECT_EQ(ntohl(th.ack_seq), c.ack, "%s", c.what);
        KEXPECT(!th.syn && !th.fin, "%s", c.what);
    }
    f.d.drop_sent();
}

namespace {

struct sysctl_guard {
    int *p, saved;
    sysctl_guard(int *var, int val) : p(var), saved(*var) { *p = val; }
    ~sysctl_guard() { *p = saved; }
};

} // namespace

// A TIME-WAIT socket is reused by a connect only when it saw timestamps;
// an automatic port search also wants the reuse switch and 2 s of age.
// The new connection starts past everything the old one could send.
KTEST(tcp_ipv4, timewait_reuse)
{
    auto *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
    auto *tw = (struct tcp_timewait_sock *)kzalloc(sizeof(struct tcp_timewait_sock), GFP_KERNEL);
    KASSERT(tp && tw);
    int port_search = 0;
    const long now = (long)get_seconds();
    struct {
        const char *what;
        long stamp;
        bool search;
        int reuse;
        u32 snd_nxt;
        int result;
        u32 write_seq;
    } cases[] = {
        { "no timestamps seen", 0, false, 1, 100, 0, 0 },
        { "connect to the same peer", now, false, 0, 100, 1, 100 + 65537 },
        { "port search, reuse off", now - 10, true, 0, 100, 0, 0 },
        { "port search, 1 s old", now - 1, true, 1, 100, 0, 0 },
        { "port search, 2 s old", now - 2, true, 1, 100, 1, 100 + 65537 },
        { "sequence wraps to 0: 1", now, false, 0, 0xffffffffU - 65536, 1, 1 },
    };
    for (auto &c : cases) {
        sysctl_guard reuse(&sysctl_tcp_tw_reuse, c.reuse);
        memset(tp, 0, sizeof(*tp));
        tw->tw_ts_recent_stamp = c.stamp;
        tw->tw_ts_recent = 4242;
        tw->tw_snd_nxt = c.snd_nxt;
        atomic_set(&tw->tw_sk.tw_refcnt, 1);
        int r = tcp_twsk_unique((struct sock *)tp, (struct sock *)tw,
                                c.search ? &port_search : nullptr);
        KEXPECT_EQ(r, c.result, "%s", c.what);
        KEXPECT_EQ(tp->write_seq, c.write_seq, "%s", c.what);
        KEXPECT_EQ(atomic_read(&tw->tw_sk.tw_refcnt), 1 + c.result, "%s: a reference", c.what);
        if (c.result)
            KEXPECT_EQ(tp->rx_opt.ts_recent, 4242u, "%s", c.what);
    }
    kfree(tw);
    kfree(tp);
}

// ---- A listener on the link ------------------------------------------------------------------

namespace {

constexpr u16 LISTEN_PORT = 6001;

// A stream socket listening on 192.0.2.1:LISTEN_PORT.
struct listener {
    struct socket *sock = nullptr;
    int err;
    u16 port;
    explicit listener(int backlog, u16 port_ = LISTEN_PORT) : port(port_)
    {
        err = sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock);
        if (err)
            return;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = LOCAL;
        a.sin_port = htons(port);
        err = kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
        if (!err)
            err = kernel_listen(sock, backlog);
    }
    ~listener()
    {
        if (sock)
            sock_release(sock);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    struct sock *sk() const { return sock->sk; }
    int syn_queue() const { return inet_csk_reqsk_queue_len(sock->sk); }
    // The SYN queue's timer, armed by the first request, would resend
    // SYN-ACKs and prune requests on a machine slow enough to take a second
    // over the case: an hour away, it leaves the queue to the case's own
    // segments.
    void hold_queue_timer() { inet_csk_reset_keepalive_timer(sock->sk, 3600UL * HZ); }
};

unsigned long ext_counter(int field)
{
    return snmp_fold_field(init_net.mib.net_statistics, field * (int)sizeof(unsigned long));
}

// A bare segment from the peer's port to the listener.
void feed_to_listener(fixture &f, u16 sport, u8 flags, u32 seq, u32 ack,
                      u16 dport = LISTEN_PORT)
{
    u8 buf[20] = {};
    auto *th = (struct tcphdr *)buf;
    th->source = htons(sport);
    th->dest = htons(dport);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    buf[12] = 5 << 4;
    buf[13] = flags;
    th->window = htons(8192);
    th->check = csum_tcpudp_magic(PEER, LOCAL, 20, IPPROTO_TCP, csum_partial(buf, 20, 0));
    f.feed(IPPROTO_TCP, buf, 20);
}

// The headers of every segment the device was given, in order; returns
// how many (at most max).
int sent_segments(fixture &f, struct tcphdr *out, int max)
{
    int n = 0;
    struct tcphdr th;
    while (n < max && f.next_reply(&th))
        out[n++] = th;
    return n;
}

} // namespace

// A flood of SYNs from many ports fills the SYN queue to its size and no
// further: with cookies every SYN past it is answered statelessly, and the
// cookie's ACK still makes a connection; without cookies they are dropped.
KTEST(tcp_ipv4, syn_flood_takes_cookies_past_a_full_queue)
{
    fixture f;
    KASSERT(f.ok());
    sysctl_guard cookies(&sysctl_tcp_syncookies, 1);
    listener l(8);
    KASSERT(!l.err, "%d", l.err);
    const int table = (int)inet_csk(l.sk())->icsk_accept_queue.listen_opt->nr_table_entries;
    KASSERT(table == 16, "%d", table);

    const int flood = 200;
    unsigned long sent0 = ext_counter(NET_MIB_SYNCOOKIESSENT);
    unsigned long docookies0 = ext_counter(NET_MIB_TCPREQQFULLDOCOOKIES);
    static struct tcphdr replies[256];
    f.d.drop_sent();
    for (int i = 0; i < flood; i++) {
        feed_to_listener(f, (u16)(20000 + i), TCPHDR_SYN, 1000u * (u32)i, 0);
        if (i == 0)
            l.hold_queue_timer();
    }
    int n = sent_segments(f, replies, 256);
    KEXPECT_EQ(n, flood, "every SYN answered");
    int synacks = 0;
    for (int i = 0; i < n; i++)
        synacks += replies[i].syn && replies[i].ack && !replies[i].rst;
    KEXPECT_EQ(synacks, flood);
    KEXPECT_EQ(l.syn_queue(), table, "the queue holds its size, no more");
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESSENT) - sent0, (unsigned long)(flood - table));
    KEXPECT_EQ(ext_counter(NET_MIB_TCPREQQFULLDOCOOKIES) - docookies0,
               (unsigned long)(flood - table));

    // The last SYN-ACK carried a cookie: its ACK is a connection.
    const struct tcphdr &last = replies[n - 1];
    KASSERT(ntohs(last.dest) == 20000 + flood - 1);
    unsigned long recv0 = ext_counter(NET_MIB_SYNCOOKIESRECV);
    feed_to_listener(f, (u16)(20000 + flood - 1), TCPHDR_ACK, 1000u * (flood - 1) + 1,
                     ntohl(last.seq) + 1);
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESRECV) - recv0, 1UL);
    KEXPECT_EQ((int)l.sk()->sk_ack_backlog, 1, "the child waits for accept");
    struct socket *child = nullptr;
    KEXPECT_EQ(kernel_accept(l.sock, &child, O_NONBLOCK), 0);
    if (child) {
        KEXPECT_EQ((int)child->sk->sk_state, TCP_ESTABLISHED);
        KEXPECT_EQ(inet_sk(child->sk)->inet_dport, htons(20000 + flood - 1));
        KEXPECT_EQ(tcp_sk(child->sk)->rx_opt.mss_clamp, 536, "no MSS in the SYN: 536");
        // Closed with a reset: no orphan outlives the case.
        sock_set_flag(child->sk, SOCK_LINGER);
        child->sk->sk_lingertime = 0;
        sock_release(child);
    }

    // A forged cookie is no connection: the listener resets it.
    unsigned long failed0 = ext_counter(NET_MIB_SYNCOOKIESFAILED);
    f.d.drop_sent();
    feed_to_listener(f, 30000, TCPHDR_ACK, 5000, 0x12345678);
    struct tcphdr th;
    KEXPECT(f.next_reply(&th) && th.rst, "forged cookie reset");
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESFAILED) - failed0, 1UL);
    KEXPECT_EQ((int)l.sk()->sk_ack_backlog, 0);

    // Without cookies a full queue drops new SYNs unanswered.
    sysctl_tcp_syncookies = 0;
    unsigned long drop0 = ext_counter(NET_MIB_TCPREQQFULLDROP);
    f.d.drop_sent();
    for (int i = 0; i < 10; i++)
        feed_to_listener(f, (u16)(31000 + i), TCPHDR_SYN, 77, 0);
    KEXPECT_EQ(f.d.sent_count(), 0u);
    KEXPECT_EQ(ext_counter(NET_MIB_TCPREQQFULLDROP) - drop0, 10UL);
    KEXPECT_EQ(l.syn_queue(), table);
    f.d.drop_sent();
}

namespace {

int count_substr(const char *text, const char *needle)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, needle)) != nullptr; p++)
        n++;
    return n;
}

// The lines of text whose local address is local, each with its
// timer's time left blanked, joined into out: how many.
int own_lines(const char *text, const char *local, char *out, size_t size)
{
    constexpr int LOCAL_AT = 6, WHEN_AT = 58, WHEN_LEN = 8, LINE = 150;
    int n = 0;
    size_t used = 0;
    out[0] = 0;
    for (const char *p = text; strlen(p) >= (size_t)LINE; p += LINE) {
        if (strncmp(p + LOCAL_AT, local, strlen(local)) || used + LINE + 1 > size)
            continue;
        memcpy(out + used, p, LINE);
        memset(out + used + WHEN_AT, '.', WHEN_LEN);
        used += LINE;
        out[used] = 0;
        n++;
    }
    return n;
}

// /proc/net/tcp read from its start in calls of chunk bytes into buf
// (NUL-terminated): the length.
int read_proc_tcp(char *buf, int size, int chunk)
{
    struct file *file = file_open_root(init_pid_ns.proc_mnt->mnt_root, init_pid_ns.proc_mnt,
                                       "net/tcp", O_RDONLY);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    int got = 0;
    while (got + chunk < size) {
        int n = kernel_read(file, got, buf + got, (unsigned long)chunk);
        if (n <= 0)
            break;
        got += n;
    }
    __fput_sync(file);
    buf[got] = 0;
    return got;
}

} // namespace

// /proc/net/tcp: a listener followed by its pending requests (state 03,
// the listener's uid); every line 149 characters and a newline. A listing
// longer than a page is read in page-sized calls, each resuming where the
// last stopped, and in calls shorter than a line: both give the same lines.
KTEST(tcp_ipv4, proc_lists_listener_and_requests)
{
    fixture f;
    KASSERT(f.ok());
    constexpr int REQUESTS = 40;
    listener l(64, 6002);
    KASSERT(!l.err, "%d", l.err);
    for (int i = 0; i < REQUESTS; i++) {
        feed_to_listener(f, (u16)(21000 + i), TCPHDR_SYN, 500, 0, 6002);
        if (i == 0)
            l.hold_queue_timer();
    }
    f.d.drop_sent();
    KASSERT(l.syn_queue() == REQUESTS, "%d", l.syn_queue());

    static char whole[32768], pieces[32768];
    int len = read_proc_tcp(whole, sizeof(whole), 16384);
    KASSERT(len > 4096, "%d", len);
    const char *head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                       "retrnsmt   uid  timeout inode";
    KEXPECT(!strncmp(whole, head, strlen(head)), "%.200s", whole);
    for (const char *p = whole; *p;) {
        const char *nl = strchr(p, '\n');
        KASSERT(nl, "unterminated line");
        KEXPECT_EQ((int)(nl - p), 149, "%.60s", p);
        p = nl + 1;
    }
    // 192.0.2.1:6002 listening (0A), then the requests in SYN-RECV.
    const char *listen_line = strstr(whole, "010200C0:1772 00000000:0000 0A");
    KEXPECT(listen_line != nullptr);
    KEXPECT_EQ(count_substr(whole, "010200C0:1772 020200C0:"), REQUESTS);
    const char *req = strstr(whole, "010200C0:1772 020200C0:");
    KEXPECT(req && listen_line && req > listen_line, "requests after their listener");
    if (req)
        KEXPECT(!strncmp(req + 27, " 03 00000000:00000000 01:", 25), "%.80s", req);

    KEXPECT(read_proc_tcp(pieces, sizeof(pieces), 97) > 4096);
    // Other sockets may come and go, and timers run between the reads:
    // this listener's lines must come back the same but for the time left.
    static char a[8192], b[8192];
    KEXPECT_EQ(own_lines(whole, "010200C0:1772", a, sizeof(a)), REQUESTS + 1);
    KEXPECT_EQ(own_lines(pieces, "010200C0:1772", b, sizeof(b)), REQUESTS + 1);
    KEXPECT(!strcmp(a, b), "split reads differ");
}

// ICMP errors about a SYN-ACK reach the pending request through the
// quoted segment's ports: unreachable drops it, a wrong sequence counts as
// out of window and leaves it.
KTEST(tcp_ipv4, icmp_error_drops_a_pending_request)
{
    fixture f;
    KASSERT(f.ok());
    listener l(8, 6003);
    KASSERT(!l.err, "%d", l.err);
    f.d.drop_sent();
    feed_to_listener(f, 22000, TCPHDR_SYN, 900, 0, 6003);
    struct sk_buff *skb = f.next_ipv4(40);
    KASSERT(skb, "no SYN-ACK");
    u8 quoted[28];
    memcpy(quoted, skb->data + ETH_HLEN, sizeof(quoted));
    kfree_skb(skb);
    KASSERT(l.syn_queue() == 1);

    auto feed_unreach = [&](u32 seq_delta) {
        u8 msg[8 + 28];
        memset(msg, 0, 8);
        msg[0] = ICMP_DEST_UNREACH;
        msg[1] = ICMP_HOST_UNREACH;
        memcpy(msg + 8, quoted, sizeof(quoted));
        auto *qth = (struct tcphdr *)(msg + 8 + 20);
        qth->seq = htonl(ntohl(qth->seq) + seq_delta);
        __sum16 sum = ip_compute_csum(msg, sizeof(msg));
        memcpy(msg + 2, &sum, 2);
        f.feed(IPPROTO_ICMP, msg, sizeof(msg));
    };
    unsigned long oow0 = ext_counter(NET_MIB_OUTOFWINDOWICMPS);
    unsigned long drops0 = ext_counter(NET_MIB_LISTENDROPS);
    feed_unreach(1);
    KEXPECT_EQ(ext_counter(NET_MIB_OUTOFWINDOWICMPS) - oow0, 1UL);
    KEXPECT_EQ(l.syn_queue(), 1);
    feed_unreach(0);
    KEXPECT_EQ(l.syn_queue(), 0, "the request is gone");
    KEXPECT_EQ(ext_counter(NET_MIB_LISTENDROPS) - drops0, 1UL);
    f.d.drop_sent();
}

namespace {

// A socket connecting to the peer's port (SYN-SENT, its SYN sent), and in
// msg (8 + 28 bytes) a host-unreachable report quoting that SYN; the
// caller fills in the report's checksum.
struct socket *connect_and_quote(fixture &f, u16 port, u8 *msg)
{
    struct socket *sock;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock))
        return nullptr;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = PEER;
    a.sin_port = htons(port);
    f.d.drop_sent();
    struct sk_buff *skb = nullptr;
    if (kernel_connect(sock, (struct sockaddr *)&a, sizeof(a), O_NONBLOCK) != -EINPROGRESS ||
        !(skb = f.next_ipv4(40))) {
        sock_release(sock);
        return nullptr;
    }
    memset(msg, 0, 8);
    msg[0] = ICMP_DEST_UNREACH;
    msg[1] = ICMP_HOST_UNREACH;
    memcpy(msg + 8, skb->data + ETH_HLEN, 28);
    kfree_skb(skb);
    return sock;
}

void seal_report(u8 *msg, unsigned int len)
{
    __sum16 sum = ip_compute_csum(msg, (int)len);
    memcpy(msg + 2, &sum, 2);
}

} // namespace

// An unreachable report on a retransmitted SYN takes back one back-off
// step before it ends the attempt. A back-off as long as a high SYN retry
// count allows is capped, never wrapped: 250 << 31 would be a timeout of 0,
// a SYN resent at once on the way out.
KTEST(tcp_ipv4, icmp_unreachable_undoes_a_backoff_step)
{
    fixture f;
    KASSERT(f.ok());
    struct {
        u8 backoff;
        u32 rto;
    } cases[] = {
        { 5, TCP_TIMEOUT_INIT << 4 },
        { 32, TCP_RTO_MAX },
    };
    for (auto &c : cases) {
        u8 msg[8 + 28];
        struct socket *sock = connect_and_quote(f, 7002, msg);
        KASSERT(sock, "no SYN");
        struct sock *sk = sock->sk;
        seal_report(msg, sizeof(msg));

        lock_sock(sk);
        KASSERT(sk->sk_state == TCP_SYN_SENT && tcp_write_queue_head(sk));
        inet_csk(sk)->icsk_retransmits = 1;
        inet_csk(sk)->icsk_backoff = c.backoff;
        // Sent just now; the timer far away leaves the case to the report.
        TCP_SKB_CB(tcp_write_queue_head(sk))->when = tcp_time_stamp;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RTO_MAX, TCP_RTO_MAX);
        release_sock(sk);
        f.d.drop_sent();
        f.feed(IPPROTO_ICMP, msg, sizeof(msg));

        lock_sock(sk);
        KEXPECT_EQ(inet_csk(sk)->icsk_backoff, c.backoff - 1, "backoff %u", c.backoff);
        KEXPECT_EQ(inet_csk(sk)->icsk_rto, c.rto, "backoff %u", c.backoff);
        KEXPECT_EQ(sk->sk_state, TCP_CLOSE, "backoff %u", c.backoff);
        KEXPECT_EQ(sk->sk_err, EHOSTUNREACH, "backoff %u", c.backoff);
        release_sock(sk);
        KEXPECT_EQ(f.d.sent_count(), 0u, "backoff %u: no SYN resent", c.backoff);
        sock_release(sock);
        f.d.drop_sent();
    }
}

namespace {

struct request_sock *owners_request;

// What the owner of an accepted Fast Open child may do while an ICMP error
// holds the spin lock: end the handshake and free the request.
void owner_ends_the_handshake(struct sock *sk)
{
    if (!owners_request)
        return;
    tcp_sk(sk)->fastopen_rsk = nullptr;
    reqsk_free(owners_request);
    owners_request = nullptr;
}

} // namespace

// An ICMP error about the SYN-ACK of an accepted Fast Open child whose
// owner frees the request just after the error saw it: nothing is read
// from the request (its poisoned memory would make the quoted sequence out
// of window), the sequence is in the window, and the error is ignored. A
// connecting socket owned by the case stands in for the child; the hook
// does the owner's part in the window.
KTEST(tcp_ipv4, icmp_error_while_the_owner_frees_a_fast_open_request)
{
    fixture f;
    KASSERT(f.ok());
    struct kmem_cache *cache = kmem_cache_create("tcp_v4_err_req", sizeof(struct tcp_request_sock),
                                                 0, SLAB_POISON, nullptr);
    KASSERT(cache);
    struct request_sock_ops ops = tcp_request_sock_ops;
    ops.slab = cache;
    u8 msg[8 + 28];
    struct socket *sock = connect_and_quote(f, 7003, msg);
    KASSERT(sock, "no SYN");
    struct sock *sk = sock->sk;

    struct request_sock *req = reqsk_alloc(&ops);
    KASSERT(req);
    memset((char *)req + sizeof(req->__req_common), 0,
           sizeof(struct tcp_request_sock) - sizeof(req->__req_common));
    req->rsk_ops = &ops;
    lock_sock(sk);
    // The child's numbers as the handshake leaves them: the SYN-ACK at
    // snd_una - 1.
    const u32 isn = tcp_sk(sk)->snd_una - 1;
    tcp_rsk(req)->snt_isn = isn;
    tcp_sk(sk)->fastopen_rsk = req;
    owners_request = req;
    ((struct tcphdr *)(msg + 8 + 20))->seq = htonl(isn);
    seal_report(msg, sizeof(msg));
    unsigned long oow0 = ext_counter(NET_MIB_OUTOFWINDOWICMPS);
    WRITE_ONCE(tcp_v4_err_fastopen_read_hook, owner_ends_the_handshake);
    f.feed(IPPROTO_ICMP, msg, sizeof(msg));
    WRITE_ONCE(tcp_v4_err_fastopen_read_hook, nullptr);
    KEXPECT(!owners_request, "the error did not reach the socket");
    KEXPECT_EQ(ext_counter(NET_MIB_OUTOFWINDOWICMPS) - oow0, 0UL);
    KEXPECT_EQ(sk->sk_err_soft, 0);
    KEXPECT_EQ(sk->sk_err, 0);
    KEXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    owner_ends_the_handshake(sk);       // when the error never came
    release_sock(sk);
    sock_release(sock);
    f.d.drop_sent();
    kmem_cache_destroy(cache);
}

// A redirect drops a socket's cached route that went stale, but never
// under a task that owns the socket: the owner uses and replaces the route
// without the spin lock. A flush of the route cache makes the route stale.
KTEST(tcp_ipv4, redirect_leaves_an_owned_socket_s_route)
{
    fixture f;
    KASSERT(f.ok());
    const struct {
        const char *what;
        bool owned;
    } cases[] = { { "owned", true }, { "not owned", false } };
    for (auto &k : cases) {
        u8 msg[8 + 28];
        struct socket *sock = connect_and_quote(f, 7004, msg);
        KASSERT(sock, "%s: no SYN", k.what);
        struct sock *sk = sock->sk;
        msg[0] = ICMP_REDIRECT;
        msg[1] = ICMP_REDIR_HOST;
        seal_report(msg, sizeof(msg));
        lock_sock(sk);
        // No SYN resent meanwhile: it would route the socket again.
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RTO_MAX, TCP_RTO_MAX);
        struct dst_entry *dst = __sk_dst_get(sk);
        KEXPECT(dst, "%s: a route", k.what);
        rt_cache_flush(sock_net(sk));
        const unsigned long locked0 = ext_counter(NET_MIB_LOCKDROPPEDICMPS);
        if (!k.owned)
            release_sock(sk);
        f.feed(IPPROTO_ICMP, msg, sizeof(msg));
        if (!k.owned)
            lock_sock(sk);
        KEXPECT_EQ(ext_counter(NET_MIB_LOCKDROPPEDICMPS) - locked0, k.owned ? 1UL : 0UL, "%s",
                   k.what);
        if (k.owned)
            KEXPECT(dst && __sk_dst_get(sk) == dst, "the owner's route stays");
        else
            KEXPECT(!__sk_dst_get(sk), "a stale route is dropped");
        release_sock(sk);
        sock_release(sock);
        f.d.drop_sent();
    }
}

namespace {

// A header-only segment from the peer with the MD5 option, signed with key
// (one bit of the digest flipped unless good); false when it cannot sign.
bool feed_signed(fixture &f, struct tcp_md5sig_key *key, u16 sport, u16 dport, u8 flags, u32 seq,
                 u32 ack, bool good = true)
{
    u8 buf[40] = {};
    auto *th = (struct tcphdr *)buf;
    th->source = htons(sport);
    th->dest = htons(dport);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    buf[12] = 10 << 4;
    buf[13] = flags;
    th->window = htons(1000);
    buf[20] = TCPOPT_NOP;
    buf[21] = TCPOPT_NOP;
    buf[22] = TCPOPT_MD5SIG;
    buf[23] = TCPOLEN_MD5SIG;
    if (tcp_v4_md5_hash_hdr((char *)buf + 24, key, LOCAL, PEER, th))
        return false;
    if (!good)
        buf[30] ^= 1;
    th->check = csum_tcpudp_magic(PEER, LOCAL, 40, IPPROTO_TCP, csum_partial(buf, 40, 0));
    f.feed(IPPROTO_TCP, buf, 40);
    return true;
}

// The listener's key "secret" for the peer, or null.
struct tcp_md5sig_key *peer_key(listener &l)
{
    lock_sock(l.sk());
    int err = tcp_md5_do_add(l.sk(), (const union tcp_md5_addr *)&PEER, AF_INET,
                             (const u8 *)"secret", 6, GFP_KERNEL);
    struct tcp_md5sig_key *key =
        err ? nullptr : tcp_md5_do_lookup(l.sk(), (const union tcp_md5_addr *)&PEER, AF_INET);
    release_sock(l.sk());
    return key;
}

} // namespace

// A signed segment for a connection we lost: reset only when our listener
// on the peer's port holds the peer's key and the signature verifies; the
// reset is signed with that key.
KTEST(tcp_ipv4, signed_segment_without_a_socket)
{
    fixture f;
    KASSERT(f.ok());
    const u16 bgp = 179;
    listener l(8, bgp);
    KASSERT(!l.err, "%d", l.err);
    struct tcp_md5sig_key *key = peer_key(l);
    KASSERT(key);

    f.d.drop_sent();
    KASSERT(feed_signed(f, key, bgp, CLOSED_PORT, TCPHDR_ACK, 3000, 4000, false));
    KEXPECT_EQ(f.d.sent_count(), 0u, "a bad signature gets nothing");
    KASSERT(feed_signed(f, key, bgp, CLOSED_PORT, TCPHDR_ACK, 3000, 4000));
    struct sk_buff *skb = f.next_ipv4(40 + 20);
    KASSERT(skb, "no reset");
    const auto *rth = (const struct tcphdr *)(skb->data + ETH_HLEN + 20);
    KEXPECT(rth->rst);
    KEXPECT_EQ(ntohl(rth->seq), 4000u);
    KEXPECT_EQ((int)rth->doff, 10, "with the MD5 option");
    u8 want[16];
    struct tcphdr copy = *rth;
    KEXPECT_EQ(tcp_v4_md5_hash_hdr((char *)want, key, PEER, LOCAL, &copy), 0);
    KEXPECT(!memcmp(want, (const u8 *)rth + 24, 16), "signed with the peer's key");
    kfree_skb(skb);
    f.d.drop_sent();
}

// A child of a signed listener takes the listener's key for its peer; one
// that cannot copy the key (no option memory) is no child, since it would
// take unsigned segments, and the request waits for the ACK to come again.
KTEST(tcp_ipv4, child_without_its_key_is_dropped)
{
    fixture f;
    KASSERT(f.ok());
    const u16 port = 6179, sport = 40179;
    listener l(8, port);
    KASSERT(!l.err, "%d", l.err);
    struct tcp_md5sig_key *key = peer_key(l);
    KASSERT(key);

    f.d.drop_sent();
    KASSERT(feed_signed(f, key, sport, port, TCPHDR_SYN, 1000, 0));
    l.hold_queue_timer();
    struct tcphdr synack;
    KASSERT(f.next_reply(&synack) && synack.syn && synack.ack, "no SYN-ACK");
    f.d.drop_sent();

    const unsigned long drops0 = ext_counter(NET_MIB_LISTENDROPS);
    {
        sysctl_guard no_optmem(&sysctl_optmem_max, (int)sizeof(struct tcp_md5sig_key) - 1);
        KASSERT(feed_signed(f, key, sport, port, TCPHDR_ACK, 1001, ntohl(synack.seq) + 1));
    }
    KEXPECT_EQ((int)l.sk()->sk_ack_backlog, 0, "a child without the key");
    KEXPECT_EQ(ext_counter(NET_MIB_LISTENDROPS) - drops0, 1UL);
    KEXPECT_EQ(l.syn_queue(), 1, "the request stays");

    KASSERT(feed_signed(f, key, sport, port, TCPHDR_ACK, 1001, ntohl(synack.seq) + 1));
    KEXPECT_EQ((int)l.sk()->sk_ack_backlog, 1);
    struct socket *child = nullptr;
    KEXPECT_EQ(kernel_accept(l.sock, &child, O_NONBLOCK), 0);
    if (child) {
        rcu_read_lock();
        struct tcp_md5sig_key *copy =
            tcp_md5_do_lookup(child->sk, (const union tcp_md5_addr *)&PEER, AF_INET);
        KEXPECT(copy && copy != key && copy->keylen == 6 && !memcmp(copy->key, "secret", 6));
        rcu_read_unlock();
        sock_set_flag(child->sk, SOCK_LINGER);
        child->sk->sk_lingertime = 0;
        sock_release(child);
    }
    f.d.drop_sent();
}
