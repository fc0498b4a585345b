// SYN cookies of IPv6 listeners on ::1: a connection through a cookie
// with "tcp_syncookies" 2; a flood of SYNs from peers that never answer
// (fd00:5c::/64, routed to a device that drops what it sends) beyond the
// SYN queue with "tcp_syncookies" 1, answered by cookies once the queue is
// full and counted, and a cookie ACK for one of them that makes a child;
// and the cookie ACKs refused: stale overflow, forged, or with RST.
#include "ipv6_sock_ktest.h"
#include <tovra/tcp_ipv6.h>
#include <tovra/ip6_checksum.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/snmp.h>
#include <tovra/rawv6.h>

namespace {

using namespace ipv6_ktest;

constexpr u16 CK_PORT = 24500;
const struct in6_addr FLOOD_NET = addr6(0xfd00, 0x5c, 0, 0);

unsigned long ext_counter(int field)
{
    return snmp_fold_field(init_net.mib.net_statistics, field * (int)sizeof(unsigned long));
}

struct syncookies_set {
    int saved = sysctl_tcp_syncookies;
    explicit syncookies_set(int v) { sysctl_tcp_syncookies = v; }
    ~syncookies_set() { sysctl_tcp_syncookies = saved; }
};

struct in6_addr flood_peer(u8 host)
{
    struct in6_addr a = FLOOD_NET;
    a.s6_addr[15] = host;
    return a;
}

// A segment from a peer of the flood network to the listener, whole with
// its IPv6 header, sent through a raw socket that writes the header.
struct segment {
    struct pkt {
        struct ipv6hdr ip;
        struct tcphdr th;
        u8 opt[4];              // MSS 1440 on a SYN
    } p = {};
    static_assert(sizeof(pkt) == 64);
    int len;
    segment(const struct in6_addr &src, u16 sport, u16 dport, u32 seq, u32 ack, bool syn,
            bool rst = false)
    {
        int thlen = syn ? 24 : 20;
        len = 40 + thlen;
        ip6_flow_hdr(&p.ip, 0, 0);
        p.ip.payload_len = htons((u16)thlen);
        p.ip.nexthdr = IPPROTO_TCP;
        p.ip.hop_limit = 64;
        p.ip.saddr = src;
        p.ip.daddr = in6addr_loopback;
        p.th.source = htons(sport);
        p.th.dest = htons(dport);
        p.th.seq = htonl(seq);
        p.th.ack_seq = htonl(ack);
        p.th.doff = (u16)(thlen / 4);
        p.th.syn = syn;
        p.th.ack = !syn;
        p.th.rst = rst;
        p.th.window = htons(8192);
        if (syn) {
            p.opt[0] = 2;
            p.opt[1] = 4;
            p.opt[2] = 1440 >> 8;
            p.opt[3] = 1440 & 0xff;
        }
        p.th.check = csum_ipv6_magic(&p.ip.saddr, &p.ip.daddr, (u32)thlen, IPPROTO_TCP,
                                     csum_partial(&p.th, thlen, 0));
    }
    // The cookie a SYN of this tuple and sequence number gets.
    u32 cookie_for_syn(u16 *mss) const
    {
        struct tcphdr th = p.th;
        th.seq = htonl(ntohl(p.th.seq) - 1);
        return __cookie_v6_init_sequence(&p.ip, &th, mss);
    }
};

struct segment_sender : raw_sender {
    int send(const segment &seg) { return raw_sender::send(&seg.p, seg.len); }
};

// The flood network on a device that drops everything it is given.
struct flood_link {
    net_ktest::test_netdev d{ "ck6%d" };
    test_idev ti{ d.dev };
    struct fib6_config cfg = {};
    int err = -1;
    flood_link()
    {
        if (!d.dev || !ti.idev)
            return;
        rtnl_lock();
        err = dev_open(d.dev);
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_ifindex = d.dev->ifindex;
        cfg.fc_dst = FLOOD_NET;
        cfg.fc_dst_len = 64;
        cfg.fc_flags = RT6F_UP;
        cfg.fc_nlinfo.nl_net = &init_net;
        if (!err)
            err = ip6_route_add(&cfg);
        rtnl_unlock();
    }
    ~flood_link()
    {
        if (err)
            return;
        rtnl_lock();
        ip6_route_del(&cfg);
        rtnl_unlock();
    }
};

// Waits until the loopback's softirq has handed the segments to TCP: the
// counter reaches want (a hang guard only).
bool counted(int field, unsigned long want)
{
    return yield_until([&] { return ext_counter(field) >= want; }, 20);
}

KTEST(syncookies6, connection_through_a_cookie)
{
    loop6 env;
    KASSERT(env.ok());
    syncookies_set only_cookies(2);
    ksock l;
    KASSERT(!l.err);
    KASSERT(l.listen6(in6addr_loopback, CK_PORT) == 0);
    unsigned long sent = ext_counter(NET_MIB_SYNCOOKIESSENT);
    unsigned long recv = ext_counter(NET_MIB_SYNCOOKIESRECV);
    ksock c;
    KASSERT(!c.err);
    KEXPECT_EQ(c.connect6(in6addr_loopback, CK_PORT), 0);
    int err;
    ksock a(accept_one(l, &err));
    KASSERT(a.sock, "accept: %d", err);
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESSENT) - sent, 1ul);
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESRECV) - recv, 1ul);
    KEXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0, "a cookie keeps no request");
    // Both ways through the child.
    KEXPECT_EQ(c.send("cookie", 6), 6);
    char buf[8] = {};
    KEXPECT_EQ(a.recv_all(buf, 6), 6);
    KEXPECT(!memcmp(buf, "cookie", 6));
    KEXPECT_EQ(a.send("back", 4), 4);
    KEXPECT_EQ(c.recv_all(buf, 4), 4);
    KEXPECT(!memcmp(buf, "back", 4));
    struct sockaddr_in6 peer = a.name(true);
    KEXPECT_EQ(peer.sin6_port, c.name(false).sin6_port);
}

KTEST(syncookies6, flood_beyond_the_queue)
{
    loop6 env;
    KASSERT(env.ok());
    flood_link link;
    KASSERT(!link.err, "flood link: %d", link.err);
    syncookies_set when_full(1);
    ksock l;
    KASSERT(!l.err);
    KASSERT(l.bind6(in6addr_loopback, CK_PORT + 1) == 0 && kernel_listen(l.sock, 4) == 0);
    segment_sender raw;
    KASSERT(!raw.s.err);

    constexpr int SYNS = 64;
    unsigned long sent = ext_counter(NET_MIB_SYNCOOKIESSENT);
    unsigned long drops = ext_counter(NET_MIB_LISTENDROPS);
    for (int i = 0; i < SYNS; i++) {
        segment syn(flood_peer(2), (u16)(40000 + i), CK_PORT + 1, 1000u * (u32)i, 0, true);
        KASSERT(raw.send(syn) == syn.len, "SYN %d", i);
    }
    // Every SYN either waits in the queue or was answered by a cookie, and
    // every cookie SYN counts as a listen drop.
    KASSERT(yield_until([&] {
        return (int)(ext_counter(NET_MIB_SYNCOOKIESSENT) - sent) +
                   inet_csk_reqsk_queue_len(l.sk()) >= SYNS;
    }, 20), "sent %lu queued %d", ext_counter(NET_MIB_SYNCOOKIESSENT) - sent,
            inet_csk_reqsk_queue_len(l.sk()));
    int queued = inet_csk_reqsk_queue_len(l.sk());
    unsigned long cookies = ext_counter(NET_MIB_SYNCOOKIESSENT) - sent;
    KEXPECT(queued > 0 && queued < SYNS, "queued %d", queued);
    KEXPECT_EQ((int)cookies + queued, SYNS);
    KEXPECT_EQ(ext_counter(NET_MIB_LISTENDROPS) - drops, cookies);

    // The last SYN was answered by a cookie: its ACK makes a child.
    segment last(flood_peer(2), (u16)(40000 + SYNS - 1), CK_PORT + 1, 1000u * (SYNS - 1) + 1, 0,
                 false);
    u16 mss = 1440;
    u32 cookie = last.cookie_for_syn(&mss);
    KEXPECT_EQ(mss, 1440);
    segment ack(flood_peer(2), (u16)(40000 + SYNS - 1), CK_PORT + 1, 1000u * (SYNS - 1) + 1,
                cookie + 1, false);
    unsigned long recv = ext_counter(NET_MIB_SYNCOOKIESRECV);
    KASSERT(raw.send(ack) == ack.len);
    KASSERT(counted(NET_MIB_SYNCOOKIESRECV, recv + 1));
    int err;
    ksock child(accept_one(l, &err));
    KASSERT(child.sock, "accept: %d", err);
    struct sockaddr_in6 peer = child.name(true);
    KEXPECT(ipv6_addr_equal(&peer.sin6_addr, &ack.p.ip.saddr));
    KEXPECT_EQ(ntohs(peer.sin6_port), 40000 + SYNS - 1);
    KEXPECT_EQ(tcp_sk(child.sk())->rx_opt.mss_clamp, 1440);
}

// Cookie ACKs refused: with RST (the normal listener path, no cookie
// counted), forged, and after the listener's last overflow is 3 s old.
KTEST(syncookies6, cookie_acks_refused)
{
    loop6 env;
    KASSERT(env.ok());
    flood_link link;
    KASSERT(!link.err);
    syncookies_set on(1);
    ksock l;
    KASSERT(!l.err);
    KASSERT(l.bind6(in6addr_loopback, CK_PORT + 2) == 0 && kernel_listen(l.sock, 4) == 0);
    segment_sender raw;
    KASSERT(!raw.s.err);

    segment probe(flood_peer(3), 41000, CK_PORT + 2, 5001, 0, false);
    u16 mss = 1440;
    u32 cookie = probe.cookie_for_syn(&mss);
    auto resets = [] {
        return snmp_fold_field(init_net.mib.tcp_statistics,
                               TCP_MIB_OUTRSTS * (int)sizeof(unsigned long));
    };
    auto send_ack = [&](u32 ack, bool rst) {
        segment seg(flood_peer(3), 41000, CK_PORT + 2, 5001, ack, false, rst);
        return raw.send(seg) == seg.len;
    };
    auto stamp = [&](long ago) {
        tcp_sk(l.sk())->rx_opt.ts_recent_stamp = (long)(jiffies - (unsigned long)ago);
    };

    // The RST goes the normal way and is answered by nothing; the forged
    // cookie behind it fails and is answered by a reset, which shows both
    // have passed (one queue, in order).
    stamp(0);
    unsigned long failed = ext_counter(NET_MIB_SYNCOOKIESFAILED);
    unsigned long recv = ext_counter(NET_MIB_SYNCOOKIESRECV);
    unsigned long rst0 = resets();
    KASSERT(send_ack(cookie + 1, true) && send_ack(cookie + 1 + (1u << 24), false));
    KEXPECT(yield_until([&] { return resets() > rst0; }, 20), "no reset");
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESFAILED) - failed, 1ul);
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESRECV) - recv, 0ul);
    KEXPECT_EQ(resets() - rst0, 1ul);

    // A good cookie, but the last overflow is more than 3 s old.
    stamp(3 * HZ + 1);
    failed = ext_counter(NET_MIB_SYNCOOKIESFAILED);
    rst0 = resets();
    KASSERT(send_ack(cookie + 1, false));
    KEXPECT(yield_until([&] { return resets() > rst0; }, 20), "no reset");
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESFAILED) - failed, 1ul);
    KEXPECT_EQ(ext_counter(NET_MIB_SYNCOOKIESRECV) - recv, 0ul);

    // The same ACK after a fresh overflow makes the child.
    stamp(0);
    KASSERT(send_ack(cookie + 1, false));
    KEXPECT(counted(NET_MIB_SYNCOOKIESRECV, recv + 1));
    int err;
    ksock child(accept_one(l, &err));
    KEXPECT(child.sock, "the good ACK's child: %d", err);
}

} // namespace
