// The metrics cache: the table's size, records made from the route and
// found again, the oldest record of a long chain reused, what a closing
// connection stores and what a new one takes, and the "tcp_metrics"
// family's requests with malformed, missing and unknown addresses.
#include "tcp_metrics_internal.h"
#include "syncookies_internal.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/tcp.h>
#include <tovra/dst.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/genetlink.h>
#include <tovra/netlink.h>
#include <tovra/hash.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timekeeping.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/atomic.h>
#include <tovra/sched.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/netlink.h>

namespace {

constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d)
{
    return (__be32)((u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24);
}

// The test's own peers come from 198.18.0.0/15, its local address is
// 198.19.255.1; no connection of the boot uses them.
constexpr __be32 LOCAL = addr(198, 19, 255, 1);

// A route on the loopback device of the first namespace with its own
// metrics, and a socket of that namespace between LOCAL and a peer.
struct fixture {
    struct dst_entry dst;
    u32 metrics[RTAX_MAX];
    struct sock *sk = nullptr;

    fixture(__be32 peer)
    {
        memset(&dst, 0, sizeof(dst));
        memset(metrics, 0, sizeof(metrics));
        dst.dev = init_net.loopback_dev;
        dst._metrics = (unsigned long)metrics;
        sk = (struct sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
        if (!sk)
            return;
        sk->sk_family = AF_INET;
        sk->sk_net = &init_net;
        sk->__sk_common.skc_rcv_saddr = LOCAL;
        sk->__sk_common.skc_daddr = peer;
        sk->sk_dst_cache = &dst;
        tp()->snd_cwnd_clamp = ~0U;
        tp()->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        tp()->reordering = 3;
    }
    ~fixture() { kfree(sk); }
    void metric(int rtax, u32 v, bool locked = false)
    {
        metrics[rtax - 1] = v;
        if (locked)
            metrics[RTAX_LOCK - 1] |= 1U << rtax;
    }
    struct tcp_sock *tp() { return tcp_sk(sk); }
    struct tcp_metrics_block *get(bool create)
    {
        rcu_read_lock();
        struct tcp_metrics_block *tm = tcp_get_metrics(sk, &dst, create);
        rcu_read_unlock();
        return tm;
    }
};

unsigned int bucket_of(__be32 peer)
{
    return hash_32((u32)peer, init_net.ipv4.tcp_metrics_hash_log);
}

int chain_length(unsigned int bucket)
{
    int n = 0;
    rcu_read_lock();
    for (struct tcp_metrics_block *tm = rcu_dereference(init_net.ipv4.tcp_metrics_hash[bucket].chain);
         tm; tm = rcu_dereference(tm->tcpm_next))
        n++;
    rcu_read_unlock();
    return n;
}

// ---- Requests of the family, handed to its handlers directly (a kernel
// socket has no file and so no CAP_NET_ADMIN for the dispatcher).

struct request {
    struct sk_buff *skb;
    struct nlattr *attrs[TCP_METRICS_ATTR_MAX + 1];
    struct genlmsghdr hdr;
    struct genl_info info;

    explicit request(u8 cmd, u32 portid = 0)
    {
        skb = alloc_skb(256, GFP_KERNEL);
        memset(attrs, 0, sizeof(attrs));
        memset(&info, 0, sizeof(info));
        hdr = { cmd, TCP_METRICS_GENL_VERSION, 0 };
        info.genlhdr = &hdr;
        info.attrs = attrs;
        info._net = &init_net;
        info.snd_portid = portid;
        info.snd_seq = 9;
    }
    ~request() { kfree_skb(skb); }
    // Attributes go into the buffer; parse() then points attrs at them.
    void put(int type, const void *data, int len) { nla_put(skb, type, len, data); }
    void parse() { nla_parse(attrs, TCP_METRICS_ATTR_MAX, (struct nlattr *)skb->data, (int)skb->len, nullptr); }
};

int get(request &r)
{
    r.parse();
    return tcp_metrics_nl_cmd_get(r.skb, &r.info);
}

int del(request &r)
{
    r.parse();
    return tcp_metrics_nl_cmd_del(r.skb, &r.info);
}

int del_peer(__be32 peer)
{
    request r(TCP_METRICS_CMD_DEL);
    r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
    return del(r);
}

// The attributes of one reply message in buf.
struct reply {
    struct nlattr *tb[TCP_METRICS_ATTR_MAX + 1];
    bool parse(void *buf, int len)
    {
        auto *nlh = (struct nlmsghdr *)buf;
        if (len < (int)NLMSG_HDRLEN || !nlmsg_ok(nlh, len))
            return false;
        return nlmsg_parse(nlh, GENL_HDRLEN, tb, TCP_METRICS_ATTR_MAX, nullptr) == 0;
    }
};

// The next reply waiting on rx, parsed into rep (whose attributes point
// into one static buffer): its length, or what the receive gave.
int recv_reply(struct socket *rx, reply &rep)
{
    static u8 buf[NLMSG_GOODSIZE];
    struct kvec vec = { buf, sizeof(buf) };
    struct msghdr msg = {};
    int len = kernel_recvmsg(rx, &msg, &vec, 1, sizeof(buf), MSG_DONTWAIT);
    if (len > 0 && !rep.parse(buf, len))
        return -EBADMSG;
    return len;
}

} // namespace

KTEST(tcp_metrics, table_size_follows_memory_and_the_boot_option)
{
    unsigned int want = totalram_pages >= 128 * 1024 ? 14 : 13;
    KEXPECT_EQ(init_net.ipv4.tcp_metrics_hash_log, want);

    unsigned int saved = tcpmhash_entries;
    char good[] = "1000", hex[] = "0x10", bad[] = "12x", empty[] = "";
    KEXPECT_EQ(set_tcpmhash_entries(bad), 0);
    KEXPECT_EQ(set_tcpmhash_entries(empty), 0);
    KEXPECT_EQ(tcpmhash_entries, saved);
    KEXPECT_EQ(set_tcpmhash_entries(hex), 1);
    KEXPECT_EQ(tcpmhash_entries, 16u);
    KEXPECT_EQ(set_tcpmhash_entries(good), 1);
    KEXPECT_EQ(tcpmhash_entries, 1000u);

    // A namespace made now: 1000 slots round up to 1024; a huge request
    // is bounded.
    static struct net scratch;
    KASSERT(tcp_net_metrics_init(&scratch) == 0);
    KEXPECT_EQ(scratch.ipv4.tcp_metrics_hash_log, 10u);
    KEXPECT(scratch.ipv4.tcp_metrics_hash[1023].chain == nullptr);
    tcp_net_metrics_exit(&scratch);
    char huge[] = "4294967295";
    KEXPECT_EQ(set_tcpmhash_entries(huge), 1);
    KASSERT(tcp_net_metrics_init(&scratch) == 0);
    KEXPECT_EQ(scratch.ipv4.tcp_metrics_hash_log, 20u);
    tcp_net_metrics_exit(&scratch);

    // One slot: a single bucket that every peer's requests reach.
    char one[] = "1";
    KEXPECT_EQ(set_tcpmhash_entries(one), 1);
    KASSERT(tcp_net_metrics_init(&scratch) == 0);
    KEXPECT_EQ(scratch.ipv4.tcp_metrics_hash_log, 0u);
    const __be32 peer = addr(198, 18, 7, 1);
    auto *tm = (struct tcp_metrics_block *)kzalloc(sizeof(struct tcp_metrics_block), GFP_KERNEL);
    KASSERT(tm != nullptr);
    tm->tcpm_daddr.family = AF_INET;
    tm->tcpm_daddr.addr.a4 = peer;
    tm->tcpm_saddr.family = AF_INET;
    tm->tcpm_saddr.addr.a4 = LOCAL;
    scratch.ipv4.tcp_metrics_hash[0].chain = tm;
    {
        request r(TCP_METRICS_CMD_DEL);
        r.info._net = &scratch;
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
        KEXPECT_EQ(del(r), 0, "the record in the only bucket");
    }
    KEXPECT(scratch.ipv4.tcp_metrics_hash[0].chain == nullptr);
    tcp_net_metrics_exit(&scratch);
    tcpmhash_entries = saved;
}

KTEST(tcp_metrics, record_comes_from_the_route_and_is_found_again)
{
    fixture f(addr(198, 18, 0, 1));
    KASSERT(f.sk != nullptr);
    f.metric(RTAX_RTT, 400);
    f.metric(RTAX_CWND, 20, true);
    f.metric(RTAX_SSTHRESH, 30);
    KEXPECT(f.get(false) == nullptr);
    struct tcp_metrics_block *tm = f.get(true);
    KASSERT(tm != nullptr);
    KEXPECT(f.get(false) == tm);
    KEXPECT(f.get(true) == tm);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 400u);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 20u);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 30u);
    KEXPECT_EQ(tm->tcpm_lock, 1U << TCP_METRIC_CWND);
    KEXPECT_EQ(tm->tcpm_saddr.addr.a4, LOCAL);

    // Another local address is another record.
    fixture g(addr(198, 18, 0, 1));
    KASSERT(g.sk != nullptr);
    g.sk->__sk_common.skc_rcv_saddr = addr(198, 19, 255, 2);
    KEXPECT(g.get(false) == nullptr);

    // An hour later the record is refilled from the route, in place.
    tm->tcpm_ts_stamp = 5;
    tm->tcpm_stamp = jiffies - TCP_METRICS_TIMEOUT - 1;
    f.metric(RTAX_RTT, 100);
    KEXPECT(f.get(false) == tm);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 100u);
    KEXPECT_EQ(tm->tcpm_ts_stamp, 0u);
    KEXPECT_EQ(del_peer(addr(198, 18, 0, 1)), 0);
    KEXPECT(f.get(false) == nullptr);
}

namespace {

// Up to n test peers that fall in the bucket of `first`; returns how many.
int colliding_peers(__be32 first, __be32 *peers, int n)
{
    unsigned int bucket = bucket_of(first);
    int found = 0;
    for (u32 i = 0; i < 0x20000 && found < n; i++) {
        __be32 p = addr(198, (u8)(18 + (i >> 16)), (u8)(i >> 8), (u8)i);
        if (bucket_of(p) == bucket)
            peers[found++] = p;
    }
    return found;
}

} // namespace

// Six records in one bucket: the seventh peer takes over the oldest.
KTEST(tcp_metrics, long_chain_reuses_its_oldest_record)
{
    __be32 peers[7];
    int n = colliding_peers(addr(198, 18, 1, 0), peers, 7);
    KASSERT(n == 7, "only %d peers hash together", n);
    unsigned int bucket = bucket_of(peers[0]);
    KASSERT(chain_length(bucket) == 0);

    struct tcp_metrics_block *made[6];
    for (int i = 0; i < 6; i++) {
        fixture f(peers[i]);
        KASSERT(f.sk != nullptr);
        made[i] = f.get(true);
        KASSERT(made[i] != nullptr);
        made[i]->tcpm_stamp = jiffies - 1000 + (unsigned long)(i == 2 ? 0 : 100 + i);
    }
    KEXPECT_EQ(chain_length(bucket), 6);
    fixture late(peers[6]);
    KASSERT(late.sk != nullptr);
    struct tcp_metrics_block *tm = late.get(true);
    KEXPECT(tm == made[2], "the oldest record is not the one reused");
    KEXPECT_EQ(tm->tcpm_daddr.addr.a4, peers[6]);
    KEXPECT_EQ(chain_length(bucket), 6);
    fixture gone(peers[2]);
    KASSERT(gone.sk != nullptr);
    KEXPECT(gone.get(false) == nullptr);
    for (int i = 0; i < 7; i++)
        (void)del_peer(peers[i]);
    KEXPECT_EQ(chain_length(bucket), 0);
}

KTEST(tcp_metrics, closing_connection_stores_what_it_measured)
{
    const __be32 peer = addr(198, 18, 2, 1);
    struct {
        const char *what;
        u32 stored_rtt_ms, srtt, backoff;
        bool rtt_locked;
        u32 want_rtt_ms;
    } cases[] = {
        // 800 ms is 200 jiffies; srtt 160: 200 - 40 / 8 = 195 jiffies.
        { "falling RTT followed slowly", 800, 160, 0, false, 780 },
        { "rising RTT taken at once", 400, 160, 0, false, 640 },
        { "timed out: RTT cleared", 800, 160, 2, false, 0 },
        { "never measured: RTT cleared", 800, 0, 0, false, 0 },
        { "locked RTT stays", 800, 160, 2, true, 800 },
    };
    for (auto &c : cases) {
        fixture f(peer);
        KASSERT(f.sk != nullptr);
        f.metric(RTAX_RTT, c.stored_rtt_ms, c.rtt_locked);
        f.metric(RTAX_CWND, 10);
        KASSERT(f.get(true) != nullptr);
        f.tp()->srtt = c.srtt;
        f.tp()->mdev = 20;
        f.tp()->snd_cwnd = 30;
        inet_csk(f.sk)->icsk_backoff = (u8)c.backoff;
        tcp_update_metrics(f.sk);
        struct tcp_metrics_block *tm = f.get(false);
        KASSERT(tm != nullptr);
        KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], c.want_rtt_ms, "%s", c.what);
        // In initial slow start the window is raised to what was reached;
        // a failed connection stores nothing else.
        bool stored = c.backoff == 0 && c.srtt != 0;
        KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], stored ? 30u : 10u, "%s", c.what);
        KEXPECT_EQ(del_peer(peer), 0, "%s", c.what);
    }

    // Congestion avoidance: the threshold is half the window at least, the
    // window the mean of old and new.
    fixture f(peer);
    KASSERT(f.sk != nullptr);
    f.metric(RTAX_CWND, 10);
    f.metric(RTAX_SSTHRESH, 8);
    KASSERT(f.get(true) != nullptr);
    f.tp()->srtt = 80;
    f.tp()->snd_cwnd = 40;
    f.tp()->snd_ssthresh = 16;
    inet_csk(f.sk)->icsk_ca_state = TCP_CA_Open;
    tcp_update_metrics(f.sk);
    struct tcp_metrics_block *tm = f.get(false);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_SSTHRESH], 20u);
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 25u);
    // No saving at all when the setting says so.
    sysctl_tcp_nometrics_save = 1;
    f.tp()->snd_cwnd = 100;
    tcp_update_metrics(f.sk);
    sysctl_tcp_nometrics_save = 0;
    KEXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 25u);
    KEXPECT_EQ(del_peer(peer), 0);
}

KTEST(tcp_metrics, new_connection_starts_from_the_record)
{
    const __be32 peer = addr(198, 18, 3, 1);
    {
        // A locked window fixes the clamp; the threshold and the first
        // timeout come from the record (RTT 1000 ms: 250 jiffies x 8).
        fixture f(peer);
        KASSERT(f.sk != nullptr);
        f.metric(RTAX_CWND, 12, true);
        f.metric(RTAX_SSTHRESH, 40);
        f.metric(RTAX_RTT, 8000);
        f.tp()->srtt = 0;
        tcp_init_metrics(f.sk);
        KEXPECT_EQ(f.tp()->snd_cwnd_clamp, 12u);
        KEXPECT_EQ(f.tp()->snd_ssthresh, 12u);     // at most the clamp
        KEXPECT_EQ(inet_csk(f.sk)->icsk_rto, 250u + 500u);
        KEXPECT_EQ(f.tp()->snd_cwnd, 10u);          // the initial window, below the clamp
        KEXPECT_EQ(f.tp()->srtt, 0u);
        KEXPECT_EQ(del_peer(peer), 0);
    }
    {
        // No RTT anywhere: the three-second fallback.
        fixture f(peer);
        KASSERT(f.sk != nullptr);
        f.tp()->total_retrans = 2;
        tcp_init_metrics(f.sk);
        KEXPECT_EQ(inet_csk(f.sk)->icsk_rto, (u32)TCP_TIMEOUT_FALLBACK);
        KEXPECT_EQ(f.tp()->rttvar, (u32)TCP_TIMEOUT_FALLBACK);
        KEXPECT_EQ(f.tp()->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
        KEXPECT_EQ(f.tp()->snd_cwnd, 1u);          // two lost SYNs: one segment
        KEXPECT_EQ(del_peer(peer), 0);
    }
}

KTEST(tcp_metrics, fast_open_cache)
{
    const __be32 peer = addr(198, 18, 4, 1);
    fixture f(peer);
    KASSERT(f.sk != nullptr);
    struct tcp_fastopen_cookie cookie = { .len = 8, .val = { 1, 2, 3, 4, 5, 6, 7, 8 } };
    tcp_fastopen_cache_set(f.sk, 1400, &cookie, true);
    tcp_fastopen_cache_set(f.sk, 0, nullptr, true);
    u16 mss = 0;
    struct tcp_fastopen_cookie out;
    memset(&out, 0, sizeof(out));
    int losses = 0;
    unsigned long last = 0;
    tcp_fastopen_cache_get(f.sk, &mss, &out, &losses, &last);
    KEXPECT_EQ(mss, 1400);
    KEXPECT_EQ(out.len, 8);
    KEXPECT(memcmp(out.val, cookie.val, 8) == 0);
    KEXPECT_EQ(losses, 2);
    KEXPECT(last != 0);
    // A SYN that got through clears the losses; an empty cookie keeps the old.
    struct tcp_fastopen_cookie none = { .len = 0, .val = {} };
    tcp_fastopen_cache_set(f.sk, 0, &none, false);
    tcp_fastopen_cache_get(f.sk, &mss, &out, &losses, &last);
    KEXPECT_EQ(losses, 0);
    KEXPECT_EQ(last, 0ul);
    KEXPECT_EQ(out.len, 8);
    KEXPECT_EQ(del_peer(peer), 0);
}

KTEST(tcp_metrics, family_refuses_bad_addresses)
{
    const __be32 peer = addr(198, 18, 5, 1);
    fixture f(peer);
    KASSERT(f.sk != nullptr);
    KASSERT(f.get(true) != nullptr);

    const u8 v6[16] = { 0x20, 0x01, 0x0d, 0xb8 };
    const u8 short_addr[2] = { 198, 18 };
    {
        request r(TCP_METRICS_CMD_GET);
        r.put(TCP_METRICS_ATTR_ADDR_IPV6, v6, 15);
        KEXPECT_EQ(get(r), -EINVAL, "a 15-byte IPv6 address");
    }
    {
        request r(TCP_METRICS_CMD_GET);
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, short_addr, 2);
        KEXPECT_EQ(get(r), -EINVAL, "a 2-byte IPv4 address");
    }
    {
        request r(TCP_METRICS_CMD_GET);
        KEXPECT_EQ(get(r), -EAFNOSUPPORT, "no address");
    }
    {
        request r(TCP_METRICS_CMD_GET);
        r.put(TCP_METRICS_ATTR_ADDR_IPV6, v6, 16);
        KEXPECT_EQ(get(r), -ESRCH, "an IPv6 peer without a record");
    }
    {
        request r(TCP_METRICS_CMD_DEL);
        r.put(TCP_METRICS_ATTR_ADDR_IPV6, v6, 17);
        KEXPECT_EQ(del(r), -EINVAL, "a 17-byte IPv6 address");
    }
    {
        // A local address that does not match, or that is malformed and so
        // not used.
        request r(TCP_METRICS_CMD_DEL);
        __be32 other = addr(198, 19, 255, 9);
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
        r.put(TCP_METRICS_ATTR_SADDR_IPV4, &other, 4);
        KEXPECT_EQ(del(r), -ESRCH);
    }
    KEXPECT(f.get(false) != nullptr);
    {
        request r(TCP_METRICS_CMD_DEL);
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peer, 4);
        r.put(TCP_METRICS_ATTR_SADDR_IPV4, short_addr, 2);
        KEXPECT_EQ(del(r), 0);
    }
    KEXPECT(f.get(false) == nullptr);
    KEXPECT_EQ(del_peer(peer), -ESRCH);
}

// GET answers the requester with the record; a dump lists every record,
// resuming where a full buffer stopped; DEL without an address flushes.
KTEST(tcp_metrics, get_dump_and_flush)
{
    struct socket *rx;
    KASSERT(sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &rx) == 0);
    struct sockaddr_nl sa = { .nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0x7e57c0de,
                              .nl_groups = 0 };
    KASSERT(kernel_bind(rx, (struct sockaddr *)&sa, sizeof(sa)) == 0);

    // All in one bucket, so that a dump stops and resumes inside it.
    const int N = 5;
    __be32 peers[N];
    KASSERT(colliding_peers(addr(198, 18, 6, 1), peers, N) == N);
    for (int i = 0; i < N; i++) {
        fixture f(peers[i]);
        KASSERT(f.sk != nullptr);
        f.metric(RTAX_RTT, 100 + (u32)i);
        f.metric(RTAX_REORDERING, 5);
        struct tcp_metrics_block *tm = f.get(true);
        KASSERT(tm != nullptr);
        tm->tcpm_ts = 1234;
        tm->tcpm_ts_stamp = (u32)get_seconds();
        if (i == 0) {
            struct tcp_fastopen_cookie cookie = { .len = 4, .val = { 9, 8, 7, 6 } };
            tcp_fastopen_cache_set(f.sk, 1300, &cookie, false);
        }
    }

    {
        request r(TCP_METRICS_CMD_GET, sa.nl_pid);
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peers[0], 4);
        KEXPECT_EQ(get(r), 0);
        reply rep;
        int len = recv_reply(rx, rep);
        KASSERT(len > 0, "reply of %d bytes", len);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_ADDR_IPV4] &&
                nla_get_be32(rep.tb[TCP_METRICS_ATTR_ADDR_IPV4]) == peers[0]);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_SADDR_IPV4] &&
                nla_get_be32(rep.tb[TCP_METRICS_ATTR_SADDR_IPV4]) == LOCAL);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_AGE] != nullptr);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_TW_TSVAL] &&
                nla_get_u32(rep.tb[TCP_METRICS_ATTR_TW_TSVAL]) == 1234);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_FOPEN_MSS] &&
                nla_get_u16(rep.tb[TCP_METRICS_ATTR_FOPEN_MSS]) == 1300);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_FOPEN_COOKIE] &&
                nla_len(rep.tb[TCP_METRICS_ATTR_FOPEN_COOKIE]) == 4);
        KEXPECT(rep.tb[TCP_METRICS_ATTR_FOPEN_SYN_DROPS] == nullptr);
        // Only the non-zero values, numbered from 1.
        struct nlattr *vals[TCP_METRIC_MAX + 2] = {};
        KASSERT(rep.tb[TCP_METRICS_ATTR_VALS] != nullptr);
        KEXPECT(nla_parse_nested(vals, TCP_METRIC_MAX + 1, rep.tb[TCP_METRICS_ATTR_VALS],
                                 nullptr) == 0);
        KEXPECT(vals[TCP_METRIC_RTT + 1] && nla_get_u32(vals[TCP_METRIC_RTT + 1]) == 100);
        KEXPECT(vals[TCP_METRIC_REORDERING + 1] &&
                nla_get_u32(vals[TCP_METRIC_REORDERING + 1]) == 5);
        KEXPECT(vals[TCP_METRIC_CWND + 1] == nullptr);
    }

    {
        // An age past 2^32 ms (a record untouched for 60 days) in full.
        const unsigned long idle = 60UL * 86400 * HZ;
        struct tcp_metrics_block *tm = fixture(peers[0]).get(false);
        KASSERT(tm != nullptr);
        const unsigned long stamp0 = tm->tcpm_stamp;
        tm->tcpm_stamp = jiffies - idle;
        request r(TCP_METRICS_CMD_GET, sa.nl_pid);
        r.put(TCP_METRICS_ATTR_ADDR_IPV4, &peers[0], 4);
        KEXPECT_EQ(get(r), 0);
        tm->tcpm_stamp = stamp0;
        reply rep;
        int len = recv_reply(rx, rep);
        KASSERT(len > 0, "reply of %d bytes", len);
        u64 age = rep.tb[TCP_METRICS_ATTR_AGE] ? nla_get_u64(rep.tb[TCP_METRICS_ATTR_AGE]) : 0;
        KEXPECT(age >= (u64)idle * (MSEC_PER_SEC / HZ), "age %llu ms", (unsigned long long)age);
    }

    // A dump in buffers that hold two records: every record exactly once.
    struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
    KASSERT(req != nullptr);
    NETLINK_CB(req).portid = sa.nl_pid;
    struct nlmsghdr *nlh = nlmsg_put(req, sa.nl_pid, 3, 0x10, GENL_HDRLEN, NLM_F_DUMP);
    KASSERT(nlh != nullptr);
    struct netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = nlh;
    int seen[N] = {};
    int others = 0, rounds = 0;
    for (;;) {
        struct sk_buff *out = alloc_skb(250, GFP_KERNEL);
        KASSERT(out != nullptr);
        out->sk = init_net.genl_sock;
        int len = tcp_metrics_nl_dump(out, &cb);
        int rem = (int)out->len;
        for (struct nlmsghdr *m = (struct nlmsghdr *)out->data; nlmsg_ok(m, rem);
             m = nlmsg_next(m, &rem)) {
            reply rep;
            KEXPECT(rep.parse(m, (int)m->nlmsg_len));
            KEXPECT(m->nlmsg_flags & NLM_F_MULTI);
            __be32 a = rep.tb[TCP_METRICS_ATTR_ADDR_IPV4]
                           ? nla_get_be32(rep.tb[TCP_METRICS_ATTR_ADDR_IPV4]) : 0;
            bool mine = false;
            for (int i = 0; i < N; i++)
                if (a == peers[i]) {
                    seen[i]++;
                    mine = true;
                }
            others += !mine;
        }
        kfree_skb(out);
        rounds++;
        if (len == 0 || rounds > 100)
            break;
    }
    kfree_skb(req);
    for (int i = 0; i < N; i++)
        KEXPECT_EQ(seen[i], 1, "record %d", i);
    KEXPECT(rounds >= 3, "%d rounds for %d records", rounds, N + others);

    {
        request r(TCP_METRICS_CMD_DEL);
        KEXPECT_EQ(del(r), 0);
    }
    for (int i = 0; i < N; i++) {
        fixture f(peers[i]);
        KASSERT(f.sk != nullptr);
        KEXPECT(f.get(false) == nullptr, "record %d after the flush", i);
    }
    {
        request r(TCP_METRICS_CMD_DEL);
        KEXPECT_EQ(del(r), 0, "a flush of an empty table");
    }
    sock_release(rx);
}

namespace {

constexpr int MAX_WORKERS = 8;
constexpr int PEERS = 10;           // five in each of two buckets

struct churn {
    __be32 peers[PEERS];
    u32 cookie_want[4];
    atomic_t wrong_record, wrong_cookie, misses;
    struct completion done[MAX_WORKERS];
};

struct churn_arg {
    churn *c;
    int id;
};

u32 cookie_of(int i)
{
    return cookie_hash(addr(10, 0, 0, (u8)i), addr(10, 0, 1, (u8)i), (__be16)(i * 7),
                       (__be16)80, (u32)i * 3, i & 1);
}

int churn_worker(void *p)
{
    auto *a = (churn_arg *)p;
    churn *c = a->c;
    fixture f(0);
    u32 seed = 0x9e3779b9u * (u32)(a->id + 1);
    for (int r = 0; f.sk && r < 3000; r++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        __be32 peer = c->peers[seed % PEERS];
        f.sk->__sk_common.skc_daddr = peer;
        u32 op = (seed >> 8) % 10;
        if (op < 6) {
            rcu_read_lock();
            struct tcp_metrics_block *tm = tcp_get_metrics(f.sk, &f.dst, true);
            if (!tm)
                atomic_inc(&c->misses);
            else if (tm->tcpm_daddr.addr.a4 != peer || tm->tcpm_saddr.addr.a4 != LOCAL)
                atomic_inc(&c->wrong_record);
            rcu_read_unlock();
        } else if (op < 9) {
            f.tp()->srtt = 8 * (1 + (seed >> 16) % 100);
            f.tp()->snd_cwnd = 10 + (seed >> 20) % 50;
            tcp_update_metrics(f.sk);
        } else {
            (void)del_peer(peer);
        }
        int k = (int)((seed >> 24) % 4);
        if (cookie_of(k) != c->cookie_want[k])
            atomic_inc(&c->wrong_cookie);
        if (r % 64 == 0)
            cond_resched();
    }
    if (!f.sk)
        atomic_inc(&c->misses);
    complete(&c->done[a->id]);
    return 0;
}

} // namespace

// Records created, updated and deleted from every CPU at once, with SYN
// cookies hashed meanwhile: a lookup returns only its own peer, no peer
// gets two records, and every CPU's cookies are the ones hashed alone.
KTEST(tcp_metrics, records_and_cookies_from_every_cpu)
{
    auto *c = (churn *)kzalloc(sizeof(churn), GFP_KERNEL);
    KASSERT(c != nullptr);
    KASSERT(colliding_peers(addr(198, 18, 7, 1), c->peers, 5) == 5);
    KASSERT(colliding_peers(addr(198, 18, 8, 1), c->peers + 5, 5) == 5);
    for (int k = 0; k < 4; k++)
        c->cookie_want[k] = cookie_of(k);

    churn_arg args[MAX_WORKERS];
    struct task_struct *tasks[MAX_WORKERS];
    int n = locking_ktest::make_bound_per_cpu(tasks, MAX_WORKERS, 2, [&](int i, int) {
        args[i] = { c, i };
        init_completion(&c->done[i]);
        return kthread_create(churn_worker, &args[i], "tcpm/%d", i);
    });
    KASSERT(n >= 0);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&c->done[i]);
    KEXPECT(n >= 2, "%d workers", n);
    KEXPECT_EQ(atomic_read(&c->wrong_record), 0);
    KEXPECT_EQ(atomic_read(&c->wrong_cookie), 0);
    KEXPECT_EQ(atomic_read(&c->misses), 0);

    // At most one record per peer, the chains never past five.
    for (int b = 0; b < 2; b++) {
        unsigned int bucket = bucket_of(c->peers[b * 5]);
        KEXPECT(chain_length(bucket) <= 5, "bucket %u: %d", bucket, chain_length(bucket));
        for (int i = b * 5; i < b * 5 + 5; i++) {
            int copies = 0;
            rcu_read_lock();
            for (struct tcp_metrics_block *tm =
                     rcu_dereference(init_net.ipv4.tcp_metrics_hash[bucket].chain);
                 tm; tm = rcu_dereference(tm->tcpm_next))
                copies += tm->tcpm_daddr.addr.a4 == c->peers[i];
            rcu_read_unlock();
            KEXPECT(copies <= 1, "peer %d has %d records", i, copies);
        }
    }
    for (int i = 0; i < PEERS; i++)
        (void)del_peer(c->peers[i]);
    kfree(c);
}

// A peer's last timestamp outlives the connection: stored when it closes,
// handed to the next connection while fresh, and a SYN whose timestamp went
// back against it is not proven.
KTEST(tcp_metrics, peer_timestamps_are_remembered)
{
    const __be32 peer = addr(198, 18, 9, 1);
    u32 now = (u32)get_seconds();
    {
        fixture f(peer);
        KASSERT(f.sk != nullptr);
        f.tp()->rx_opt.ts_recent = 5000;
        f.tp()->rx_opt.ts_recent_stamp = now;
        KEXPECT(tcp_remember_stamp(f.sk));
        // An older value does not replace a newer one of the last minute.
        f.tp()->rx_opt.ts_recent = 4000;
        KEXPECT(tcp_remember_stamp(f.sk));
        struct tcp_metrics_block *tm = f.get(false);
        KASSERT(tm != nullptr);
        KEXPECT_EQ(tm->tcpm_ts, 5000u);
        KEXPECT_EQ(tm->tcpm_ts_stamp, now);
        f.metric(RTAX_RTT, 0);
        tm->tcpm_vals[TCP_METRIC_RTT] = 80;
    }
    {
        fixture f(peer);
        KASSERT(f.sk != nullptr);
        tcp_fetch_timewait_stamp(f.sk, &f.dst);
        KEXPECT_EQ(f.tp()->rx_opt.ts_recent, 5000u);
        KEXPECT_EQ((u32)f.tp()->rx_opt.ts_recent_stamp, now);
    }

    static const struct request_sock_ops ipv4_ops = { .family = AF_INET };
    struct inet_request_sock ireq;
    memset(&ireq, 0, sizeof(ireq));
    struct request_sock *req = &ireq.req;
    req->rsk_ops = &ipv4_ops;
    ireq.ir_loc_addr = LOCAL;
    ireq.ir_rmt_addr = peer;
    fixture route(peer);
    KASSERT(route.sk != nullptr);
    const struct {
        u32 ts_recent;
        bool paws_check, proven;
    } cases[] = {
        { 5000, true, true }, { 4999, true, true },    // within the window of 1
        { 4998, true, false }, { 100, true, false },   // went back
        { 0, false, true },                            // an RTT and a timestamp: known
    };
    for (const auto &c : cases) {
        req->ts_recent = c.ts_recent;
        KEXPECT_EQ(tcp_peer_is_proven(req, &route.dst, c.paws_check), c.proven, "ts %u check %d",
                   c.ts_recent, c.paws_check);
    }
    KEXPECT(!tcp_peer_is_proven(req, nullptr, true), "no route");
    // A timestamp older than a minute proves nothing against the SYN.
    struct tcp_metrics_block *tm = route.get(false);
    KASSERT(tm != nullptr);
    tm->tcpm_ts_stamp = now - 61;
    req->ts_recent = 100;
    KEXPECT(tcp_peer_is_proven(req, &route.dst, true));
    KEXPECT_EQ(del_peer(peer), 0);
    // Without a record nothing is known of the peer.
    KEXPECT(tcp_peer_is_proven(req, &route.dst, true));
    KEXPECT(!tcp_peer_is_proven(req, &route.dst, false));
}

// An IPv6 peer's record serves its requests and its TIME-WAIT sockets as
// it serves its connections: the SYN checks and the timestamp memory find it.
KTEST(tcp_metrics, ipv6_peers_are_found_by_requests_and_time_wait)
{
    const u8 local6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0x7e, 0x57, 0, 0, 0, 0, 0, 0, 0, 1 };
    const u8 peer6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0x7e, 0x57, 0, 0, 0, 0, 0, 0, 0, 2 };
    u32 now = (u32)get_seconds();
    fixture f(0);
    KASSERT(f.sk != nullptr);
    f.sk->sk_family = AF_INET6;
    memcpy(f.sk->__sk_common.skc_v6_rcv_saddr, local6, 16);
    memcpy(f.sk->__sk_common.skc_v6_daddr, peer6, 16);
    struct tcp_metrics_block *tm = f.get(true);
    KASSERT(tm != nullptr);
    KEXPECT_EQ(tm->tcpm_daddr.family, (u16)AF_INET6);
    tm->tcpm_vals[TCP_METRIC_RTT] = 80;
    tm->tcpm_ts = 5000;
    tm->tcpm_ts_stamp = now;

    static const struct request_sock_ops ipv6_ops = { .family = AF_INET6 };
    struct inet_request_sock ireq;
    memset(&ireq, 0, sizeof(ireq));
    struct request_sock *req = &ireq.req;
    req->rsk_ops = &ipv6_ops;
    memcpy(req->__req_common.skc_v6_rcv_saddr, local6, 16);
    memcpy(req->__req_common.skc_v6_daddr, peer6, 16);
    req->ts_recent = 4000;
    KEXPECT(tcp_peer_is_proven(req, &f.dst, false), "a peer talked to before");
    KEXPECT(!tcp_peer_is_proven(req, &f.dst, true), "a timestamp that went back");

    auto *tcptw = (struct tcp_timewait_sock *)kzalloc(sizeof(struct tcp_timewait_sock),
                                                     GFP_KERNEL);
    KASSERT(tcptw != nullptr);
    struct inet_timewait_sock *tw = &tcptw->tw_sk;
    tw->tw_family = AF_INET6;
    tw->tw_net = &init_net;
    memcpy(tw->__tw_common.skc_v6_rcv_saddr, local6, 16);
    memcpy(tw->__tw_common.skc_v6_daddr, peer6, 16);
    tcptw->tw_ts_recent = 6000;
    tcptw->tw_ts_recent_stamp = now;
    KEXPECT(tcp_tw_remember_stamp(tw));
    KEXPECT_EQ(tm->tcpm_ts, 6000u);
    kfree(tcptw);

    request r(TCP_METRICS_CMD_DEL);
    r.put(TCP_METRICS_ATTR_ADDR_IPV6, peer6, 16);
    KEXPECT_EQ(del(r), 0);
}
