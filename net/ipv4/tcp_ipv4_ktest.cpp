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
