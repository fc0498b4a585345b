// The TCP socket outside the data path: the options' bounds and read-back,
// repair mode, the connection report, the ends of a connection (close with
// unread data, with a zero linger, in FIN-WAIT-2 with a negative linger,
// disconnect), the orphan and memory limits, the start-up sizes; the
// TIME-WAIT state machine and the checks of a segment for a pending
// request, which make the child socket; CUBIC's settings out of range.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/request_sock.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/init.h>
#include <tovra/timekeeping.h>
#include "inet_hash_ktest.h"
#include "tcp_limits.h"
#include "tcp_cubic.h"
#include <tovra/ktest_fs.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>

namespace {

using inet_hash_ktest::ip4;
using inet_hash_ktest::net_mib;

const __be32 LOCAL = ip4(10, 2, 0, 1);
const __be32 PEER = ip4(10, 2, 0, 100);
constexpr u16 LPORT = 8080;
constexpr u16 RPORT = 40000;

struct percpu_counter orphans;
atomic_t destroyed = ATOMIC_INIT(0);
atomic_t tw_freed = ATOMIC_INIT(0);
atomic_t acks_sent = ATOMIC_INIT(0);
atomic_t resets_sent = ATOMIC_INIT(0);
atomic_t synacks_sent = ATOMIC_INIT(0);
bool child_fails;

u64 tcp_counter(int field)
{
    u64 sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(init_net.mib.tcp_statistics, cpu)->mibs[field];
    return sum;
}

// An armed timer holds a socket reference; firing gives it back.
void noop_timer(unsigned long data)
{
    sock_put((struct sock *)data);
}

void t_destroy(struct sock *sk)
{
    tcp_write_queue_purge(sk);
    __skb_queue_purge(&tcp_sk(sk)->out_of_order_queue);
    percpu_counter_dec(&tcp_sockets_allocated);
    atomic_inc(&destroyed);
}

void t_twsk_destructor(struct sock *sk)
{
    tcp_twsk_destructor(sk);
    atomic_inc(&tw_freed);
}

void t_send_ack(struct sock *, struct sk_buff *, struct request_sock *) { atomic_inc(&acks_sent); }
void t_send_reset(struct sock *, struct sk_buff *) { atomic_inc(&resets_sent); }
int t_rtx_syn_ack(struct sock *, struct request_sock *)
{
    atomic_inc(&synacks_sent);
    return 0;
}
void t_req_destructor(struct request_sock *) {}

// Segments the sockets send are counted by their FIN and RST bits, then
// dropped.
atomic_t sent_fins = ATOMIC_INIT(0);
atomic_t sent_rsts = ATOMIC_INIT(0);

int t_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->fin)
        atomic_inc(&sent_fins);
    if (th->rst)
        atomic_inc(&sent_rsts);
    kfree_skb(skb);
    return 0;
}

// FINs and RSTs sent since it was made.
struct sent_count {
    int fins0 = atomic_read(&sent_fins), rsts0 = atomic_read(&sent_rsts);
    int fins() const { return atomic_read(&sent_fins) - fins0; }
    int rsts() const { return atomic_read(&sent_rsts) - rsts0; }
};
void t_send_check(struct sock *, struct sk_buff *) {}

// The family's child: as TCP over IPv4 makes it, without the route and
// the established hash.
struct sock *t_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                             struct dst_entry *)
{
    if (child_fails)
        return nullptr;
    struct sock *child = tcp_create_openreq_child(sk, req, skb);
    if (child)
        inet_csk_init_xmit_timers(child, noop_timer, noop_timer, noop_timer);
    if (child && __inet_inherit_port(sk, child) < 0) {
        inet_csk_prepare_forced_close(child);
        tcp_done(child);
        return nullptr;
    }
    return child;
}

const struct inet_connection_sock_af_ops t_af_ops = {
    .queue_xmit = t_queue_xmit,
    .send_check = t_send_check,
    .rebuild_header = nullptr,
    .sk_rx_dst_set = nullptr,
    .conn_request = nullptr,
    .syn_recv_sock = t_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};

struct request_sock_ops req_ops = {
    .family = AF_INET,
    .obj_size = sizeof(struct tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = t_rtx_syn_ack,
    .send_ack = t_send_ack,
    .send_reset = t_send_reset,
    .destructor = t_req_destructor,
    .syn_ack_timeout = nullptr,
};

struct timewait_sock_ops tw_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = nullptr,
    .twsk_destructor = t_twsk_destructor,
};

struct proto tprot = {
    .close = tcp_close,
    .disconnect = tcp_disconnect,
    .destroy = t_destroy,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .max_header = MAX_TCP_HEADER,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = (int)SLAB_DESTROY_BY_RCU,
    .orphan_count = &orphans,
    .rsk_prot = &req_ops,
    .twsk_prot = &tw_ops,
    .h = { .hashinfo = &inet_hash_ktest::table },
    .name = "TCPSOCKTEST",
};

// The same over TCP's own connection table, for the hand-over to TIME-WAIT
// (which takes the socket's place in that table).
atomic_t tw2_freed = ATOMIC_INIT(0);
void t_twsk2_destructor(struct sock *sk)
{
    tcp_twsk_destructor(sk);
    atomic_inc(&tw2_freed);
}

struct timewait_sock_ops tw2_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = nullptr,
    .twsk_destructor = t_twsk2_destructor,
};

struct proto tprot_tcp_table = {
    .close = tcp_close,
    .disconnect = tcp_disconnect,
    .destroy = t_destroy,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .max_header = MAX_TCP_HEADER,
    .obj_size = sizeof(struct tcp_sock),
    .slab_flags = (int)SLAB_DESTROY_BY_RCU,
    .orphan_count = &orphans,
    .rsk_prot = nullptr,
    .twsk_prot = &tw2_ops,
    .h = { .hashinfo = &tcp_hashinfo },
    .name = "TCPSOCKTEST2",
};

bool ready()
{
    static bool done, ok;
    if (done)
        return ok;
    done = true;
    ok = inet_hash_ktest::ready() && init_net.mib.tcp_statistics &&
         percpu_counter_init(&orphans, 0) == 0 && proto_register(&tprot, 1) == 0 &&
         proto_register(&tprot_tcp_table, 1) == 0;
    return ok;
}

// A TCP socket of the suite's protocol, made as the family makes one, in
// `state`, between LOCAL:LPORT and PEER:RPORT (not bound).
struct sock *tsock(int state = TCP_CLOSE, struct proto *prot = &tprot)
{
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    sk->sk_protocol = IPPROTO_TCP;
    sk->sk_type = SOCK_STREAM;
    tcp_init_sock(sk);
    inet_csk_init_xmit_timers(sk, noop_timer, noop_timer, noop_timer);
    inet_csk(sk)->icsk_af_ops = &t_af_ops;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
    tcp_sk(sk)->tcp_header_len = sizeof(struct tcphdr);
    tcp_sk(sk)->snd_wnd = 65535;        // room for a FIN
    struct inet_sock *inet = inet_sk(sk);
    inet->inet_rcv_saddr = inet->inet_saddr = LOCAL;
    inet->inet_daddr = PEER;
    inet->inet_dport = htons(RPORT);
    if (state != TCP_CLOSE)
        tcp_set_state(sk, state);
    return sk;
}

// Ends a socket through close from CLOSE, which destroys it at once.
void dispose(struct sock *sk)
{
    lock_sock(sk);
    if (sk->sk_state != TCP_CLOSE)
        tcp_set_state(sk, TCP_CLOSE);
    release_sock(sk);
    tcp_close(sk, 0);
}

int setopt(struct sock *sk, int name, int val, unsigned int len = sizeof(int))
{
    kernel_ds_guard ds;
    return tcp_setsockopt(sk, SOL_TCP, name, as_user_ptr((char *)&val), len);
}

int setopt_buf(struct sock *sk, int name, const void *buf, unsigned int len)
{
    kernel_ds_guard ds;
    return tcp_setsockopt(sk, SOL_TCP, name, as_user_ptr((char *)const_cast<void *>(buf)), len);
}

int getopt_buf(struct sock *sk, int name, void *buf, int *len)
{
    kernel_ds_guard ds;
    return tcp_getsockopt(sk, SOL_TCP, name, as_user_ptr((char *)buf), as_user_ptr(len));
}

// The option's value, or the error as a negative number.
int getopt(struct sock *sk, int name)
{
    int val = 0x5a5a5a5a;
    int len = sizeof(val);
    int err = getopt_buf(sk, name, &val, &len);
    return err ? err : val;
}

// One segment from the peer: header flags, sequence and acknowledgement
// numbers, window, payload bytes, and an aligned timestamp option when
// tsval is non-zero. The control block as the receive path fills it.
struct seg {
    u8 flags;
    u32 seq;
    u32 ack = 0;
    u16 win = 1000;
    u32 len = 0;
    u32 tsval = 0;
};

struct sk_buff *build(const seg &s)
{
    const unsigned int optlen = s.tsval ? TCPOLEN_TSTAMP_ALIGNED : 0;
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + sizeof(struct tcphdr) + optlen + s.len,
                                    GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + optlen);
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th) + optlen);
    th->source = htons(RPORT);
    th->dest = htons(LPORT);
    th->seq = htonl(s.seq);
    th->ack_seq = htonl(s.ack);
    th->doff = (u16)((sizeof(*th) + optlen) / 4);
    ((u8 *)th)[13] = s.flags;
    th->window = htons(s.win);
    if (optlen) {
        u8 *o = (u8 *)(th + 1);
        o[0] = TCPOPT_NOP;
        o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_TIMESTAMP;
        o[3] = TCPOLEN_TIMESTAMP;
        *(__be32 *)(o + 4) = htonl(s.tsval);
        *(__be32 *)(o + 8) = 0;
    }
    memset(skb_put(skb, s.len), 'x', s.len);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = s.seq;
    cb->end_seq = s.seq + s.len + !!(s.flags & TCPHDR_SYN) + !!(s.flags & TCPHDR_FIN);
    cb->ack_seq = s.ack;
    cb->when = 0;
    cb->tcp_flags = s.flags;
    return skb;
}

constexpr u8 F = TCPHDR_FIN, S = TCPHDR_SYN, R = TCPHDR_RST, A = TCPHDR_ACK;

} // namespace

// A new socket starts from the tunables; a reordering degree past what the
// socket's 8-bit field holds gives the largest one, a negative one none.
KTEST(tcp_sock, creation_takes_the_reordering_tunable)
{
    KASSERT(ready());
    const int saved = sysctl_tcp_reordering;
    static const struct {
        int sysctl;
        u8 want;
    } rows[] = { { 3, 3 }, { 255, 255 }, { 256, 255 }, { 300, 255 }, { -1, 0 } };
    for (const auto &r : rows) {
        sysctl_tcp_reordering = r.sysctl;
        struct sock *sk = tsock();
        sysctl_tcp_reordering = saved;
        KASSERT(sk);
        KEXPECT_EQ(tcp_sk(sk)->reordering, r.want, "tunable %d", r.sysctl);
        KEXPECT_EQ(tcp_sk(sk)->do_early_retrans, r.sysctl == 3 ? 1 : 0, "tunable %d", r.sysctl);
        KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
        dispose(sk);
    }
}

// Every bounded option refuses the values just outside its bounds without
// changing anything and reads back what it stored, converted.
KTEST(tcp_sock, option_bounds_and_read_back)
{
    KASSERT(ready());
    struct row {
        int name;
        int val;
        int set_err;
        int get;                        // read back after the set
    };
    const int fin_secs = sysctl_tcp_fin_timeout / HZ;
    static const row rows[] = {
        { TCP_MAXSEG, 87, -EINVAL, 0 },
        { TCP_MAXSEG, 88, 0, 88 },
        { TCP_MAXSEG, 32767, 0, 32767 },
        { TCP_MAXSEG, 32768, -EINVAL, 0 },
        { TCP_KEEPIDLE, 0, -EINVAL, sysctl_tcp_keepalive_time / HZ },
        { TCP_KEEPIDLE, 32767, 0, 32767 },
        { TCP_KEEPIDLE, 32768, -EINVAL, sysctl_tcp_keepalive_time / HZ },
        { TCP_KEEPINTVL, 0, -EINVAL, sysctl_tcp_keepalive_intvl / HZ },
        { TCP_KEEPINTVL, 1, 0, 1 },
        { TCP_KEEPCNT, 127, 0, 127 },
        { TCP_KEEPCNT, 128, -EINVAL, sysctl_tcp_keepalive_probes },
        { TCP_SYNCNT, 0, -EINVAL, sysctl_tcp_syn_retries },
        { TCP_SYNCNT, 2, 0, 2 },
        { TCP_LINGER2, -5, 0, -1 },
        { TCP_LINGER2, 30, 0, 30 },
        { TCP_LINGER2, fin_secs + 1, 0, fin_secs },
        { TCP_DEFER_ACCEPT, 5, 0, 7 },
        { TCP_DEFER_ACCEPT, 1, 0, 1 },
        { TCP_DEFER_ACCEPT, -3, 0, 0 },
        { TCP_DEFER_ACCEPT, 100000, 0, 29887 },    // 255 retransmissions at most
        { TCP_WINDOW_CLAMP, 100, 0, 1120 },
        { TCP_WINDOW_CLAMP, -100, 0, 1120 },
        { TCP_WINDOW_CLAMP, 0, 0, 0 },
        { TCP_THIN_DUPACK, 2, -EINVAL, 0 },
        { TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1 },
        { TCP_USER_TIMEOUT, -1, -EINVAL, 0 },
        { TCP_USER_TIMEOUT, 1000, 0, 1000 },
        { TCP_NODELAY, 5, 0, 1 },
        { TCP_CORK, 7, 0, 1 },
        { TCP_QUICKACK, 0, 0, 0 },
        { TCP_NOTSENT_LOWAT, 4096, 0, 4096 },
        { TCP_REPAIR_QUEUE, 1, -EPERM, -EINVAL },
        { TCP_QUEUE_SEQ, 5, -EINVAL, -EINVAL },
        { TCP_TIMESTAMP, 5, -EPERM, (int)0x5a5a5a5a },
        { TCP_FASTOPEN, -1, -EINVAL, -ENOPROTOOPT },
        { TCP_REPAIR_OPTIONS, 0, -EINVAL, -ENOPROTOOPT },
        { 99, 1, -ENOPROTOOPT, -ENOPROTOOPT },
    };
    for (const row &r : rows) {
        struct sock *sk = tsock();
        KASSERT(sk);
        // Before any MSS is known the user's reads back.
        tcp_sk(sk)->mss_cache = 0;
        KEXPECT_EQ(setopt(sk, r.name, r.val), r.set_err, "option %d = %d", r.name, r.val);
        if (r.get != (int)0x5a5a5a5a)
            KEXPECT_EQ(getopt(sk, r.name), r.get, "option %d after %d", r.name, r.val);
        dispose(sk);
    }

    // A value shorter than an int is refused; a clamp of 0 needs CLOSE.
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    KEXPECT_EQ(setopt(sk, TCP_NODELAY, 1, 3), -EINVAL);
    KEXPECT_EQ(getopt(sk, TCP_NODELAY), 0);
    KEXPECT_EQ(setopt(sk, TCP_WINDOW_CLAMP, 5000), 0);
    KEXPECT_EQ(setopt(sk, TCP_WINDOW_CLAMP, 0), -EINVAL);
    KEXPECT_EQ(getopt(sk, TCP_WINDOW_CLAMP), 5000);
    KEXPECT_EQ(setopt(sk, TCP_FASTOPEN, 4), -EINVAL);
    // Thin-stream fast retransmit turns early retransmit off.
    tcp_sk(sk)->do_early_retrans = 1;
    KEXPECT_EQ(setopt(sk, TCP_THIN_DUPACK, 1), 0);
    KEXPECT_EQ(tcp_sk(sk)->do_early_retrans, 0);
    dispose(sk);
}

// No delay on a corked socket: pushed now, the cork stays; uncorking with
// Nagle off pushes once.
KTEST(tcp_sock, nodelay_and_cork_bits)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    KEXPECT_EQ(setopt(sk, TCP_CORK, 1), 0);
    KEXPECT_EQ(setopt(sk, TCP_NODELAY, 1), 0);
    KEXPECT_EQ(tp->nonagle, TCP_NAGLE_CORK | TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
    tp->nonagle &= ~TCP_NAGLE_PUSH;
    KEXPECT_EQ(setopt(sk, TCP_CORK, 0), 0);
    KEXPECT_EQ(tp->nonagle, TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
    KEXPECT_EQ(setopt(sk, TCP_NODELAY, 0), 0);
    KEXPECT_EQ(tp->nonagle & TCP_NAGLE_OFF, 0);
    dispose(sk);
}

// A new idle time counts from the peer's last sign of life.
KTEST(tcp_sock, keepalive_idle_rearms_from_the_last_segment)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    sock_set_flag(sk, SOCK_KEEPOPEN);
    const unsigned long now = jiffies;
    tp->rcv_tstamp = (u32)(now - 100 * HZ);
    inet_csk(sk)->icsk_ack.lrcvtime = (u32)(now - 100 * HZ);
    KEXPECT_EQ(setopt(sk, TCP_KEEPIDLE, 300), 0);
    KEXPECT(timer_pending(&sk->sk_timer));
    const long left = (long)(sk->sk_timer.expires - now);
    KEXPECT(left >= 200 * HZ - HZ && left <= 200 * HZ + HZ, "left %ld", left);
    // Idle for longer than the new time: due at once.
    KEXPECT_EQ(setopt(sk, TCP_KEEPIDLE, 50), 0);
    KEXPECT((long)(sk->sk_timer.expires - jiffies) <= HZ);
    inet_csk_delete_keepalive_timer(sk);
    // On a listener the time is stored, the timer left alone.
    sk->sk_state = TCP_LISTEN;
    KEXPECT_EQ(setopt(sk, TCP_KEEPIDLE, 20), 0);
    KEXPECT(!timer_pending(&sk->sk_timer));
    KEXPECT_EQ(getopt(sk, TCP_KEEPIDLE), 20);
    sk->sk_state = TCP_CLOSE;
    dispose(sk);
}

// Getting: the length word is clamped as an unsigned value, the report
// to its size, the congestion name to 16 bytes.
KTEST(tcp_sock, get_lengths_and_the_connection_report)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_cwnd = 17;
    tp->srtt = 8 * 25;                  // 100 ms
    tp->mdev = 4 * 5;
    tp->mss_cache = 1448;
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->rx_opt.wscale_ok = 1;
    tp->rx_opt.snd_wscale = 7;
    tp->rx_opt.rcv_wscale = 9;
    tp->packets_out = 3;

    u8 buf[200];
    memset(buf, 0xee, sizeof(buf));
    int len = 200;
    KEXPECT_EQ(getopt_buf(sk, TCP_INFO, buf, &len), 0);
    KEXPECT_EQ(len, 104);
    KEXPECT_EQ(buf[104], 0xee);
    struct tcp_info info;
    memcpy(&info, buf, sizeof(info));
    KEXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
    KEXPECT_EQ(info.tcpi_snd_cwnd, 17U);
    KEXPECT_EQ(info.tcpi_snd_mss, 1448U);
    KEXPECT_EQ(info.tcpi_rtt, 100000U);
    KEXPECT_EQ(info.tcpi_rttvar, 20000U);
    KEXPECT_EQ(info.tcpi_rto, 1000000U);
    KEXPECT_EQ(info.tcpi_unacked, 3U);
    KEXPECT_EQ(info.tcpi_options, TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE);
    KEXPECT_EQ(info.tcpi_snd_wscale, 7);
    KEXPECT_EQ(info.tcpi_rcv_wscale, 9);
    KEXPECT_EQ(info.tcpi_snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);

    // A short length gives that many bytes; a negative one reads as large.
    len = 10;
    memset(buf, 0xee, sizeof(buf));
    KEXPECT_EQ(getopt_buf(sk, TCP_INFO, buf, &len), 0);
    KEXPECT_EQ(len, 10);
    KEXPECT_EQ(buf[0], TCP_ESTABLISHED);
    KEXPECT_EQ(buf[10], 0xee);
    len = -1;
    KEXPECT_EQ(getopt_buf(sk, TCP_INFO, buf, &len), 0);
    KEXPECT_EQ(len, 104);
    int val = 0;
    len = 2;
    KEXPECT_EQ(getopt_buf(sk, TCP_MAXSEG, &val, &len), 0);
    KEXPECT_EQ(len, 2);
    KEXPECT_EQ(val, 1448);
    len = -7;
    KEXPECT_EQ(getopt_buf(sk, TCP_MAXSEG, &val, &len), 0);
    KEXPECT_EQ(len, 4);

    // On a listener the report carries the backlog and its limit.
    sk->sk_state = TCP_LISTEN;
    sk->sk_ack_backlog = 2;
    sk->sk_max_ack_backlog = 9;
    len = sizeof(info);
    KEXPECT_EQ(getopt_buf(sk, TCP_INFO, &info, &len), 0);
    KEXPECT_EQ(info.tcpi_unacked, 2U);
    KEXPECT_EQ(info.tcpi_sacked, 9U);
    sk->sk_state = TCP_CLOSE;
    sk->sk_ack_backlog = 0;

    // The congestion module by name, and back.
    KEXPECT_EQ(setopt_buf(sk, TCP_CONGESTION, "", 0), -EINVAL);
    KEXPECT_EQ(setopt_buf(sk, TCP_CONGESTION, "reno", 4), 0);
    char name[40];
    memset(name, 'z', sizeof(name));
    len = sizeof(name);
    KEXPECT_EQ(getopt_buf(sk, TCP_CONGESTION, name, &len), 0);
    KEXPECT_EQ(len, TCP_CA_NAME_MAX);
    KEXPECT_EQ(strcmp(name, "reno"), 0);
    KEXPECT_EQ(name[TCP_CA_NAME_MAX], 'z');
    // A name longer than 15 bytes is cut, so it names no module.
    KEXPECT_NE(setopt_buf(sk, TCP_CONGESTION, "renorenorenorenoreno", 20), 0);
    const int not_gettable[] = { 0, 14, 15, 22, 23, 26 };
    for (int opt : not_gettable)
        KEXPECT_EQ(getopt(sk, opt), -ENOPROTOOPT, "get %d", opt);
    dispose(sk);
}

// Repair mode: privileged, only in CLOSE or ESTABLISHED; queues and their
// sequence numbers; the negotiated options, each checked.
KTEST(tcp_sock, repair_mode)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_SYN_SENT);
    KASSERT(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR, 1), -EPERM);
    sk->sk_state = TCP_CLOSE;
    KEXPECT_EQ(setopt(sk, TCP_REPAIR, 2), -EINVAL);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR, 1), 0);
    KEXPECT_EQ(sk->sk_reuse, SK_FORCE_REUSE);
    KEXPECT_EQ(getopt(sk, TCP_REPAIR_QUEUE), TCP_NO_QUEUE);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR_QUEUE, -1), -EINVAL);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR_QUEUE, TCP_QUEUES_NR), -EINVAL);
    KEXPECT_EQ(getopt(sk, TCP_REPAIR_QUEUE), TCP_NO_QUEUE);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    KEXPECT_EQ(setopt(sk, TCP_QUEUE_SEQ, 123456), 0);
    KEXPECT_EQ(tp->write_seq, 123456U);
    KEXPECT_EQ(setopt(sk, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    KEXPECT_EQ(setopt(sk, TCP_QUEUE_SEQ, 777), 0);
    KEXPECT_EQ(getopt(sk, TCP_QUEUE_SEQ), 777);
    KEXPECT_EQ(tp->write_seq, 123456U);
    KEXPECT_EQ(setopt(sk, TCP_TIMESTAMP, 1000000), 0);
    KEXPECT_EQ((u32)getopt(sk, TCP_TIMESTAMP) - 1000000U < 2U * HZ, true);
    tp->rx_opt.mss_clamp = 1460;
    KEXPECT_EQ(getopt(sk, TCP_MAXSEG), 1460);

    struct tcp_repair_opt opts[6] = {};
    KEXPECT_EQ(setopt_buf(sk, TCP_REPAIR_OPTIONS, opts, sizeof(opts[0])), -EPERM);
    sk->sk_state = TCP_ESTABLISHED;
    KEXPECT_EQ(setopt(sk, TCP_QUEUE_SEQ, 5), -EPERM);

    struct {
        tcp_repair_opt opt;
        int err;
    } bad[] = {
        { { TCPOPT_WINDOW, 15 }, -EFBIG },
        { { TCPOPT_WINDOW, 15U << 16 }, -EFBIG },
        { { TCPOPT_SACK_PERM, 1 }, -EINVAL },
        { { TCPOPT_TIMESTAMP, 1 }, -EINVAL },
        { { TCPOPT_MSS, 0x10000 + 536 }, -EINVAL },
    };
    for (auto &b : bad)
        KEXPECT_EQ(setopt_buf(sk, TCP_REPAIR_OPTIONS, &b.opt, sizeof(b.opt)), b.err,
                   "code %u value %#x", b.opt.opt_code, b.opt.opt_val);
    KEXPECT_EQ(tp->rx_opt.wscale_ok, 0);
    KEXPECT_EQ(tp->rx_opt.mss_clamp, 1460);

    opts[0] = { TCPOPT_WINDOW, (7U << 16) | 6 };
    opts[1] = { TCPOPT_SACK_PERM, 0 };
    opts[2] = { TCPOPT_TIMESTAMP, 0 };
    opts[3] = { TCPOPT_MSS, 1400 };
    opts[4] = { 99, 12345 };
    opts[5] = { TCPOPT_MSS, 99 };       // only half of it fits the length
    KEXPECT_EQ(setopt_buf(sk, TCP_REPAIR_OPTIONS, opts, 5 * sizeof(opts[0]) + 4), 0);
    KEXPECT_EQ(tp->rx_opt.snd_wscale, 6);
    KEXPECT_EQ(tp->rx_opt.rcv_wscale, 7);
    KEXPECT_EQ(tp->rx_opt.wscale_ok, 1);
    KEXPECT(tp->rx_opt.sack_ok & TCP_SACK_SEEN);
    KEXPECT_EQ(tp->rx_opt.tstamp_ok, 1);
    KEXPECT_EQ(tp->rx_opt.mss_clamp, 1400);

    KEXPECT_EQ(setopt(sk, TCP_REPAIR, 0), 0);
    KEXPECT_EQ(sk->sk_reuse, 0);
    KEXPECT_EQ(getopt(sk, TCP_REPAIR_QUEUE), -EINVAL);
    KEXPECT_EQ(setopt(sk, TCP_TIMESTAMP, 5), -EPERM);
    dispose(sk);
}

// A listener's Fast Open queue: made once, its length changed later, freed
// with the socket.
KTEST(tcp_sock, fast_open_queue)
{
    KASSERT(ready());
    struct sock *sk = tsock();
    KASSERT(sk);
    KEXPECT_EQ(setopt(sk, TCP_FASTOPEN, 5), 0);
    struct fastopen_queue *q = inet_csk(sk)->icsk_accept_queue.fastopenq;
    KASSERT(q);
    KEXPECT_EQ(q->max_qlen, 5);
    KEXPECT_EQ(sk->sk_destruct, tcp_sock_destruct);
    KEXPECT_EQ(setopt(sk, TCP_FASTOPEN, 0), 0);
    KEXPECT_EQ(inet_csk(sk)->icsk_accept_queue.fastopenq, q);
    KEXPECT_EQ(q->max_qlen, 0);
    dispose(sk);
}

// The ends of a connection by close: unread data resets, a zero linger
// disconnects, a negative FIN-WAIT-2 time resets an orphan at once, a
// half-open connection just closes. Each destroys the socket and gives its
// orphan count back.
KTEST(tcp_sock, close_aborts)
{
    KASSERT(ready());
    struct row {
        const char *what;
        int state;
        u32 unread;
        bool zero_linger;
        int linger2;
        int counter;                    // NET_MIB_*, or -1
        int rsts;                       // resets sent (never a FIN)
    };
    static const row rows[] = {
        { "unread data", TCP_ESTABLISHED, 10, false, 0, NET_MIB_TCPABORTONCLOSE, 1 },
        { "unread data in CLOSE-WAIT", TCP_CLOSE_WAIT, 1, false, 0, NET_MIB_TCPABORTONCLOSE, 1 },
        { "zero linger", TCP_ESTABLISHED, 0, true, 0, NET_MIB_TCPABORTONDATA, 1 },
        { "FIN-WAIT-2, negative linger", TCP_FIN_WAIT2, 0, false, -1, NET_MIB_TCPABORTONLINGER,
          1 },
        { "SYN-SENT", TCP_SYN_SENT, 0, false, 0, -1, 0 },
    };
    const int counters[] = { NET_MIB_TCPABORTONCLOSE, NET_MIB_TCPABORTONDATA,
                             NET_MIB_TCPABORTONLINGER, NET_MIB_TCPABORTONMEMORY };
    for (const row &r : rows) {
        struct sock *sk = tsock(r.state);
        KASSERT(sk);
        if (r.unread) {
            struct sk_buff *skb = build({ .flags = A, .seq = 1000, .len = r.unread });
            KASSERT(skb);
            __skb_queue_tail(&sk->sk_receive_queue, skb);
        }
        if (r.zero_linger) {
            sock_set_flag(sk, SOCK_LINGER);
            sk->sk_lingertime = 0;
        }
        tcp_sk(sk)->linger2 = r.linger2;
        u64 before[4];
        for (int i = 0; i < 4; i++)
            before[i] = net_mib(&init_net, counters[i]);
        const s64 orphans_before = percpu_counter_sum(&orphans);
        const int destroyed_before = atomic_read(&destroyed);
        const sent_count sent;

        tcp_close(sk, 0);

        KEXPECT_EQ(sent.rsts(), r.rsts, "%s", r.what);
        KEXPECT_EQ(sent.fins(), 0, "%s", r.what);

        KEXPECT_EQ(atomic_read(&destroyed), destroyed_before + 1, "%s", r.what);
        KEXPECT_EQ(percpu_counter_sum(&orphans), orphans_before, "%s", r.what);
        for (int i = 0; i < 4; i++)
            KEXPECT_EQ(net_mib(&init_net, counters[i]) - before[i],
                       counters[i] == r.counter ? 1ULL : 0ULL, "%s: counter %d", r.what,
                       counters[i]);
    }
}

// A plain close leaves an orphan in FIN-WAIT-1 that the protocol ends; a
// FIN left unread is no data.
KTEST(tcp_sock, close_leaves_an_orphan)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    struct sk_buff *fin = build({ .flags = A | F, .seq = 1000 });
    KASSERT(fin);
    __skb_queue_tail(&sk->sk_receive_queue, fin);
    const u64 aborts = net_mib(&init_net, NET_MIB_TCPABORTONCLOSE);
    const sent_count sent;
    const s64 orphans_before = percpu_counter_sum(&orphans);
    const int destroyed_before = atomic_read(&destroyed);
    sock_hold(sk);
    tcp_close(sk, 0);
    KEXPECT_EQ(sk->sk_state, TCP_FIN_WAIT1);
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPABORTONCLOSE), aborts);
    KEXPECT_EQ(sent.fins(), 1);
    KEXPECT_EQ(sent.rsts(), 0);
    KEXPECT(skb_queue_empty(&sk->sk_receive_queue));
    KEXPECT(sock_flag(sk, SOCK_DEAD));
    KEXPECT_EQ(sk->sk_shutdown, SHUTDOWN_MASK);
    KEXPECT_EQ(percpu_counter_sum(&orphans), orphans_before + 1);
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before);
    spin_lock_bh(&sk->sk_lock.slock);
    tcp_done(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before + 1);
    KEXPECT_EQ(percpu_counter_sum(&orphans), orphans_before);
    sock_put(sk);
}

// A FIN-WAIT-2 orphan: with a FIN-WAIT-2 time past the TIME-WAIT length it
// waits on the keepalive timer for the difference; otherwise it goes to
// TIME-WAIT, and with no TIME-WAIT object left it just ends, counted.
KTEST(tcp_sock, fin_wait2_orphans)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_FIN_WAIT2);
    KASSERT(sk);
    tcp_sk(sk)->linger2 = 90 * HZ;
    const int destroyed_before = atomic_read(&destroyed);
    sock_hold(sk);
    tcp_close(sk, 0);
    KEXPECT_EQ(sk->sk_state, TCP_FIN_WAIT2);
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before);
    KEXPECT(timer_pending(&sk->sk_timer));
    const long left = (long)(sk->sk_timer.expires - jiffies);
    KEXPECT(left > 30 * HZ - HZ && left <= 30 * HZ + HZ, "left %ld", left);
    spin_lock_bh(&sk->sk_lock.slock);
    tcp_done(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
    KEXPECT(!timer_pending(&sk->sk_timer));
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before + 1);
    sock_put(sk);

    const int saved_max = tcp_death_row.sysctl_max_tw_buckets;
    tcp_death_row.sysctl_max_tw_buckets = 0;
    sk = tsock(TCP_FIN_WAIT2);
    KASSERT(sk);
    const u64 overflows = net_mib(&init_net, NET_MIB_TCPTIMEWAITOVERFLOW);
    const s64 orphans_before = percpu_counter_sum(&orphans);
    tcp_close(sk, 0);
    tcp_death_row.sysctl_max_tw_buckets = saved_max;
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPTIMEWAITOVERFLOW) - overflows, 1ULL);
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before + 2);
    KEXPECT_EQ(percpu_counter_sum(&orphans), orphans_before);
}

// shutdown of the sending side moves by the close table once.
KTEST(tcp_sock, shutdown_states)
{
    KASSERT(ready());
    struct row {
        int from;
        int how;
        int to;
        int fins;                       // FINs sent by both calls together
    };
    static const row rows[] = {
        { TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, 1 },
        { TCP_CLOSE_WAIT, SEND_SHUTDOWN, TCP_LAST_ACK, 1 },
        { TCP_SYN_RECV, SHUTDOWN_MASK, TCP_FIN_WAIT1, 1 },
        { TCP_SYN_SENT, SEND_SHUTDOWN, TCP_CLOSE, 0 },
        { TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, 0 },
        { TCP_FIN_WAIT1, SEND_SHUTDOWN, TCP_FIN_WAIT1, 0 },
        { TCP_FIN_WAIT2, SEND_SHUTDOWN, TCP_FIN_WAIT2, 0 },
        { TCP_LAST_ACK, SEND_SHUTDOWN, TCP_LAST_ACK, 0 },
        { TCP_CLOSING, SEND_SHUTDOWN, TCP_CLOSING, 0 },
        { TCP_LISTEN, SEND_SHUTDOWN, TCP_LISTEN, 0 },
    };
    for (const row &r : rows) {
        struct sock *sk = tsock(r.from);
        KASSERT(sk);
        const sent_count sent;
        lock_sock(sk);
        tcp_shutdown(sk, r.how);
        KEXPECT_EQ(sk->sk_state, r.to, "from %d how %d", r.from, r.how);
        // A second shutdown leaves a closing state where it is.
        tcp_shutdown(sk, r.how);
        if (r.to != TCP_CLOSE)
            KEXPECT_EQ(sk->sk_state, r.to == TCP_ESTABLISHED ? TCP_ESTABLISHED : r.to);
        release_sock(sk);
        KEXPECT_EQ(sent.fins(), r.fins, "from %d how %d", r.from, r.how);
        KEXPECT_EQ(sent.rsts(), 0, "from %d how %d", r.from, r.how);
        dispose(sk);
    }
}

// disconnect returns a socket to a reusable CLOSE: the error by the state
// it left, the next sequence number past anything the peer could still
// accept (never 0), the negotiated state cleared, the bound address kept
// only when the user locked it.
KTEST(tcp_sock, disconnect)
{
    KASSERT(ready());
    struct row {
        int state;
        u32 write_seq;
        u32 snd_nxt;
        u32 max_window;
        bool addr_locked;
        int err;
        u32 next_seq;
        int rsts;
    };
    static const row rows[] = {
        { TCP_ESTABLISHED, 1000, 1000, 5000, false, ECONNRESET, 6002, 1 },
        { TCP_FIN_WAIT2, 0xfffffffeU, 0xfffffffeU, 0, true, ECONNRESET, 1, 1 },
        { TCP_SYN_SENT, 77, 77, 0, false, ECONNRESET, 79, 0 },
        { TCP_LAST_ACK, 10, 10, 0, false, 0, 12, 0 },
        { TCP_LAST_ACK, 10, 5, 0, false, ECONNRESET, 12, 1 },
        { TCP_CLOSE, 10, 10, 100, false, 0, 112, 0 },
    };
    for (const row &r : rows) {
        struct sock *sk = tsock(r.state);
        KASSERT(sk);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->write_seq = r.write_seq;
        tp->snd_nxt = r.snd_nxt;
        tp->max_window = r.max_window;
        tp->snd_cwnd = 40;
        tp->srtt = 80;
        tp->rx_opt.tstamp_ok = 1;
        tp->rx_opt.snd_wscale = 5;
        if (r.addr_locked)
            sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        // A segment not yet sent: the send head and the SACK mark on it.
        struct sk_buff *data = build({ .flags = A, .seq = r.write_seq, .len = 100 });
        KASSERT(data);
        sk->sk_wmem_queued += (int)data->truesize;
        tcp_add_write_queue_tail(sk, data);
        KASSERT(tcp_send_head(sk) == data && tp->highest_sack == data);
        const sent_count sent;
        lock_sock(sk);
        KEXPECT_EQ(tcp_disconnect(sk, 0), 0);
        release_sock(sk);
        KEXPECT_EQ(sent.rsts(), r.rsts, "state %d", r.state);
        KEXPECT_EQ(sk->sk_state, TCP_CLOSE);
        KEXPECT_EQ(sk->sk_err, r.err, "state %d", r.state);
        KEXPECT_EQ(tp->write_seq, r.next_seq, "state %d", r.state);
        KEXPECT_EQ(tp->snd_cwnd, 2U);
        KEXPECT_EQ(tp->srtt, 0U);
        KEXPECT_EQ(tp->rx_opt.tstamp_ok, 0);
        KEXPECT_EQ(tp->rx_opt.snd_wscale, 0);
        KEXPECT_EQ(inet_sk(sk)->inet_dport, 0);
        KEXPECT_EQ(inet_sk(sk)->inet_saddr, r.addr_locked ? LOCAL : 0);
        KEXPECT(tcp_write_queue_empty(sk));
        KEXPECT_EQ(sk->sk_wmem_queued, 0);
        KEXPECT_EQ(tcp_send_head(sk), nullptr);
        KEXPECT_EQ(tp->highest_sack, nullptr, "state %d", r.state);
        dispose(sk);
    }
}

// Orphans beyond the limit (the count shifted by the back-off), or TCP
// memory past its high mark with queued data, make the socket give up.
KTEST(tcp_sock, orphan_and_memory_limits)
{
    KASSERT(ready());
    struct sock *sk = tsock(TCP_ESTABLISHED);
    KASSERT(sk);
    const int saved_max = sysctl_tcp_max_orphans;
    const long saved_high = sysctl_tcp_mem[2];
    const s64 base = percpu_counter_sum(&orphans);
    // Set exactly: the quick read sees only what the CPUs have folded.
    percpu_counter_set(&orphans, 3);
    sysctl_tcp_max_orphans = 5;
    sysctl_tcp_mem[2] = atomic_long_read(&tcp_memory_allocated) + 1000;
    struct row {
        int shift;
        int wmem_queued;
        long high_delta;                // the high mark against the pages charged now
        bool oom;
    };
    static const row rows[] = {
        { 0, 0, 1000, false },
        { 1, 0, 1000, true },           // 6 > 5
        { 2, 0, 1000, true },
        { 0, 5000, 1000, false },
        { 0, 5000, -1, true },
        { 0, TCP_MIN_SND_BUF, -1, false },
    };
    for (const row &r : rows) {
        sk->sk_wmem_queued = r.wmem_queued;
        sysctl_tcp_mem[2] = atomic_long_read(&tcp_memory_allocated) + r.high_delta;
        KEXPECT_EQ(tcp_check_oom(sk, r.shift), r.oom, "shift %d queued %d", r.shift,
                   r.wmem_queued);
    }
    sk->sk_wmem_queued = 0;
    percpu_counter_set(&orphans, base);
    sysctl_tcp_max_orphans = saved_max;
    sysctl_tcp_mem[2] = saved_high;
    dispose(sk);
}

namespace {
atomic_t pressure_go = ATOMIC_INIT(0);
atomic_t pressure_done = ATOMIC_INIT(0);
struct sock *pressure_sk;

int pressure_thread(void *)
{
    while (!atomic_read(&pressure_go))
        cpu_relax();
    for (int i = 0; i < 100; i++)
        tcp_enter_memory_pressure(pressure_sk);
    atomic_inc(&pressure_done);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}
} // namespace

// Entering memory pressure counts once, however many CPUs find it at once.
KTEST(tcp_sock, memory_pressure_counted_once_from_every_cpu)
{
    KASSERT(ready());
    pressure_sk = tsock();
    KASSERT(pressure_sk);
    const int saved = tcp_memory_pressure;
    tcp_memory_pressure = 0;
    const u64 before = net_mib(&init_net, NET_MIB_TCPMEMORYPRESSURES);
    struct task_struct *tasks[8];
    atomic_set(&pressure_go, 0);
    atomic_set(&pressure_done, 0);
    const int n = locking_ktest::make_bound_per_cpu(tasks, 8, 1, [](int, int cpu) {
        return kthread_create(pressure_thread, nullptr, "tcp_press/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    atomic_set(&pressure_go, 1);
    for (int i = 0; i < 10000 && atomic_read(&pressure_done) < n; i++)
        msleep(1);
    KEXPECT_EQ(atomic_read(&pressure_done), n);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KEXPECT_EQ(net_mib(&init_net, NET_MIB_TCPMEMORYPRESSURES) - before, 1ULL);
    KEXPECT_EQ(tcp_memory_pressure, 1);
    tcp_memory_pressure = saved;
    dispose(pressure_sk);
}

// The tables start-up made: sizes powers of two, every chain empty at the
// marker of its own bucket, locks by the CPUs, limits by the size. A boot
// with "thash_entries=1024" gets exactly the sizes it asked for.
KTEST(tcp_sock, start_up_sizes)
{
    KASSERT(ready());
    const struct inet_hashinfo *h = &tcp_hashinfo;
    const unsigned int n = h->ehash_mask + 1;
    KEXPECT_EQ(n & (n - 1), 0U);
    KEXPECT_EQ(h->ehash_locks_mask + 1, tcp_ehash_lock_count(num_possible_cpus()));
    KEXPECT_EQ(h->bhash_size & (h->bhash_size - 1), 0U);
    KEXPECT(h->bhash_size <= 65536U);
    KASSERT(h->bind_bucket_cachep);
    for (unsigned int i = 0; i < n; i++) {
        const struct hlist_nulls_node *node = h->ehash[i].chain.first;
        while (!is_a_nulls(node))
            node = node->next;
        KEXPECT_EQ(get_nulls_value(node), i);
    }
    struct tcp_limits lim;
    tcp_limits_compute(n, 0, &lim);
    KEXPECT_EQ(sysctl_tcp_max_orphans, lim.max_orphans);
    KEXPECT_EQ(tcp_death_row.sysctl_max_tw_buckets, lim.max_tw_buckets);
    KEXPECT_EQ(sysctl_max_syn_backlog, lim.max_syn_backlog);
    KEXPECT(sysctl_tcp_mem[0] < sysctl_tcp_mem[1] && sysctl_tcp_mem[1] < sysctl_tcp_mem[2]);
    if (strstr(saved_command_line, "thash_entries=1024")) {
        KEXPECT_EQ(n, 1024U);
        KEXPECT_EQ(sysctl_tcp_max_orphans, 512);
        KEXPECT_EQ(tcp_death_row.sysctl_max_tw_buckets, 512);
        KEXPECT_EQ(sysctl_max_syn_backlog, 128);
    }
}

namespace {

// A TIME-WAIT object of the suite's protocol in `substate`: it expects
// R next, has sent up to S, a window of 1000; the caller's reference only,
// on no death row.
constexpr u32 RCV = 50000, SND = 90000;

struct inet_timewait_sock *make_tw(int substate, u32 snd_nxt = SND)
{
    struct sock *sk = tsock(TCP_ESTABLISHED);
    if (!sk)
        return nullptr;
    struct inet_timewait_sock *tw = inet_twsk_alloc(sk, substate);
    dispose(sk);
    if (!tw)
        return nullptr;
    atomic_set(&tw->tw_refcnt, 1);
    struct tcp_timewait_sock *t = tcp_twsk((struct sock *)tw);
    t->tw_rcv_nxt = RCV;
    t->tw_snd_nxt = snd_nxt;
    t->tw_rcv_wnd = 1000;
    t->tw_ts_offset = 0;
    t->tw_ts_recent = 0;
    t->tw_ts_recent_stamp = 0;
    t->tw_md5_key = nullptr;
    return tw;
}

bool tw_scheduled(const struct inet_timewait_sock *tw)
{
    return tw->tw_death_node.pprev != nullptr;
}

} // namespace

// A segment against each substate: what comes back, whether the caller's
// reference went, whether the object stays scheduled, what it becomes.
KTEST(tcp_sock, time_wait_segments)
{
    KASSERT(ready());
    constexpr u32 NONE = 0;
    struct row {
        const char *what;
        int substate;
        seg s;
        int rfc1337;
        u32 ts_recent;                  // the object's, 0 none
        enum tcp_tw_status status;
        bool released;                  // the caller's reference dropped
        bool scheduled;                 // on the death row afterwards
        bool paws;                      // counted as a PAWS rejection
        int substate_after;
        u32 rcv_nxt_after;
        u32 when;                       // TCP_TW_SYN's sequence number, or NONE
    };
    static const row rows[] = {
        { "FIN at the next byte", TCP_FIN_WAIT2, { A | F, RCV, SND }, 0, 0, TCP_TW_ACK, false,
          true, false, TCP_TIME_WAIT, RCV + 1, NONE },
        { "FIN with data", TCP_FIN_WAIT2, { A | F, RCV, SND, 1000, 5 }, 0, 0, TCP_TW_RST, true,
          false, false, TCP_FIN_WAIT2, RCV, NONE },
        { "FIN past the next byte", TCP_FIN_WAIT2, { A | F, RCV + 1, SND }, 0, 0, TCP_TW_RST,
          true, false, false, TCP_FIN_WAIT2, RCV, NONE },
        { "data", TCP_FIN_WAIT2, { A, RCV, SND, 1000, 10 }, 0, 0, TCP_TW_RST, true, false, false,
          TCP_FIN_WAIT2, RCV, NONE },
        { "out of the window", TCP_FIN_WAIT2, { A, RCV + 5000, SND }, 0, 0, TCP_TW_ACK, false,
          false, false, TCP_FIN_WAIT2, RCV, NONE },
        { "RST in the window", TCP_FIN_WAIT2, { R, RCV + 10 }, 0, 0, TCP_TW_SUCCESS, true, false,
          false, TCP_FIN_WAIT2, RCV, NONE },
        { "SYN in the window", TCP_FIN_WAIT2, { S, RCV + 1 }, 0, 0, TCP_TW_RST, true, false,
          false, TCP_FIN_WAIT2, RCV, NONE },
        { "duplicate ACK", TCP_FIN_WAIT2, { A, RCV, SND }, 0, 0, TCP_TW_SUCCESS, true, false,
          false, TCP_FIN_WAIT2, RCV, NONE },
        { "RST kills", TCP_TIME_WAIT, { R, RCV }, 0, 0, TCP_TW_SUCCESS, true, false, false,
          TCP_TIME_WAIT, RCV, NONE },
        { "RST only restarts the time", TCP_TIME_WAIT, { R, RCV }, 1, 0, TCP_TW_SUCCESS, true,
          true, false, TCP_TIME_WAIT, RCV, NONE },
        { "in-window ACK", TCP_TIME_WAIT, { A, RCV, SND }, 0, 0, TCP_TW_SUCCESS, true, true,
          false, TCP_TIME_WAIT, RCV, NONE },
        { "new SYN reopens", TCP_TIME_WAIT, { S, RCV + 10 }, 0, 0, TCP_TW_SYN, false, false,
          false, TCP_TIME_WAIT, RCV, SND + 65537 },
        { "old SYN, no newer stamp", TCP_TIME_WAIT, { S, RCV - 10 }, 0, 0, TCP_TW_ACK, false,
          false, false, TCP_TIME_WAIT, RCV, NONE },
        { "old SYN with a newer stamp", TCP_TIME_WAIT, { S, RCV - 10, 0, 1000, 0, 6000 }, 0,
          5000, TCP_TW_SYN, false, false, false, TCP_TIME_WAIT, RCV, SND + 65537 },
        { "old duplicate ACK", TCP_TIME_WAIT, { A, RCV - 10, SND }, 0, 0, TCP_TW_ACK, false,
          true, false, TCP_TIME_WAIT, RCV, NONE },
        { "older stamp", TCP_TIME_WAIT, { A, RCV, SND, 1000, 0, 4000 }, 0, 5000, TCP_TW_ACK,
          false, true, true, TCP_TIME_WAIT, RCV, NONE },
        { "older stamp on a SYN", TCP_TIME_WAIT, { S, RCV + 10, 0, 1000, 0, 4000 }, 0, 5000,
          TCP_TW_ACK, false, true, true, TCP_TIME_WAIT, RCV, NONE },
        { "out-of-window RST", TCP_TIME_WAIT, { R, RCV + 10 }, 0, 0, TCP_TW_SUCCESS, true,
          false, false, TCP_TIME_WAIT, RCV, NONE },
    };
    const int saved_rfc1337 = sysctl_tcp_rfc1337;
    for (const row &r : rows) {
        struct inet_timewait_sock *tw = make_tw(r.substate);
        KASSERT(tw);
        struct tcp_timewait_sock *t = tcp_twsk((struct sock *)tw);
        if (r.ts_recent) {
            t->tw_ts_recent = r.ts_recent;
            t->tw_ts_recent_stamp = (long)get_seconds();
        }
        sysctl_tcp_rfc1337 = r.rfc1337;
        struct sk_buff *skb = build(r.s);
        KASSERT(skb);
        const int freed_before = atomic_read(&tw_freed);
        const u64 paws_before = net_mib(&init_net, NET_MIB_PAWSESTABREJECTED);
        atomic_inc(&tw->tw_refcnt);     // the suite's own, to look at it afterwards

        const enum tcp_tw_status st = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));

        KEXPECT_EQ(st, r.status, "%s", r.what);
        KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1 + !r.released + r.scheduled, "%s", r.what);
        KEXPECT_EQ(tw_scheduled(tw), r.scheduled, "%s", r.what);
        KEXPECT_EQ(tw->tw_substate, r.substate_after, "%s", r.what);
        KEXPECT_EQ(t->tw_rcv_nxt, r.rcv_nxt_after, "%s", r.what);
        if (r.when != NONE)
            KEXPECT_EQ(TCP_SKB_CB(skb)->when, r.when, "%s", r.what);
        KEXPECT_EQ(net_mib(&init_net, NET_MIB_PAWSESTABREJECTED) - paws_before,
                   r.paws ? 1ULL : 0ULL, "%s", r.what);
        kfree_skb(skb);
        // Off the death row, then the references left go.
        inet_twsk_deschedule(tw, &tcp_death_row);
        if (!r.released)
            inet_twsk_put(tw);
        inet_twsk_put(tw);
        KEXPECT_EQ(atomic_read(&tw_freed), freed_before + 1, "%s", r.what);
    }
    sysctl_tcp_rfc1337 = saved_rfc1337;

    // The reopening sequence number skips 0.
    struct inet_timewait_sock *tw = make_tw(TCP_TIME_WAIT, 0xfffeffffU);
    KASSERT(tw);
    struct sk_buff *skb = build({ S, RCV + 1 });
    KASSERT(skb);
    KEXPECT_EQ(tcp_timewait_state_process(tw, skb, tcp_hdr(skb)), TCP_TW_SYN);
    KEXPECT_EQ(TCP_SKB_CB(skb)->when, 1U);
    kfree_skb(skb);
    inet_twsk_put(tw);
}

// A closing socket handed to TIME-WAIT: the object takes its place in the
// connection table with what it needs to answer (the window left, clamped
// at 0, the timestamps, the offset), the socket is gone, and the object
// goes from the death row with the table's references.
KTEST(tcp_sock, time_wait_hand_over)
{
    KASSERT(ready());
    constexpr u16 port = 45678;
    struct sock *sk = tsock(TCP_CLOSE, &tprot_tcp_table);
    KASSERT(sk);
    KASSERT(inet_csk_get_port(sk, port) == 0);
    inet_sk(sk)->inet_sport = htons(port);
    tcp_set_state(sk, TCP_FIN_WAIT2);
    sk->sk_prot->hash(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rcv_nxt = 1000;
    tp->rcv_wup = 900;
    tp->rcv_wnd = 50;                   // 50 short of what the peer already sent
    tp->snd_nxt = 7000;
    tp->rx_opt.ts_recent = 77;
    tp->rx_opt.ts_recent_stamp = 123;
    tp->rx_opt.rcv_wscale = 3;
    tp->tsoffset = 5;
    sock_set_flag(sk, SOCK_DEAD);
    percpu_counter_inc(&orphans);

    const s64 orphans_before = percpu_counter_sum(&orphans);
    const int destroyed_before = atomic_read(&destroyed);
    const int tw_count = tcp_death_row.tw_count;
    local_bh_disable();
    bh_lock_sock(sk);
    sock_hold(sk);
    tcp_time_wait(sk, TCP_TIME_WAIT, 0);
    bh_unlock_sock(sk);
    local_bh_enable();
    sock_put(sk);
    KEXPECT_EQ(atomic_read(&destroyed), destroyed_before + 1);
    KEXPECT_EQ(percpu_counter_sum(&orphans), orphans_before - 1);
    KEXPECT_EQ(tcp_death_row.tw_count, tw_count + 1);

    struct sock *found =
        __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(RPORT), LOCAL, port, 0);
    KASSERT(found);
    KEXPECT_EQ(found->sk_state, TCP_TIME_WAIT);
    struct inet_timewait_sock *tw = inet_twsk(found);
    struct tcp_timewait_sock *t = tcp_twsk(found);
    KEXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
    KEXPECT_EQ(t->tw_rcv_nxt, 1000U);
    KEXPECT_EQ(t->tw_snd_nxt, 7000U);
    KEXPECT_EQ(t->tw_rcv_wnd, 0U);
    KEXPECT_EQ(t->tw_ts_recent, 77U);
    KEXPECT_EQ(t->tw_ts_recent_stamp, 123);
    KEXPECT_EQ(t->tw_ts_offset, 5U);
    KEXPECT_EQ(tw->tw_rcv_wscale, 3);
    KEXPECT_EQ(tw->tw_timeout, TCP_TIMEWAIT_LEN);
    KEXPECT_EQ(t->tw_md5_key, nullptr);
    KEXPECT(tw_scheduled(tw));

    const int freed = atomic_read(&tw2_freed);
    inet_twsk_deschedule(tw, &tcp_death_row);
    KEXPECT_EQ(tcp_death_row.tw_count, tw_count);
    inet_twsk_put(tw);
    KEXPECT_EQ(atomic_read(&tw2_freed), freed + 1);
    KEXPECT_EQ(__inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(RPORT), LOCAL,
                                         port, 0),
               nullptr);
}

namespace {

// A listener on LOCAL:LPORT of the suite's protocol with one request from
// PEER:RPORT (ISNs 1000 from the peer, 5000 ours) in its SYN table.
constexpr u32 RISN = 1000, SISN = 5000;

struct listener {
    struct sock *sk;
    struct request_sock *req = nullptr;
    listener()
    {
        sk = tsock();
        if (!sk)
            return;
        inet_sk(sk)->inet_num = LPORT;
        if (inet_csk_listen_start(sk, 4)) {
            dispose(sk);
            sk = nullptr;
            return;
        }
        req = reqsk_alloc(&req_ops);
        if (!req)
            return;
        memset((char *)req + sizeof(req->__req_common), 0,
               sizeof(struct tcp_request_sock) - sizeof(req->__req_common));
        req->rsk_ops = &req_ops;
        struct inet_request_sock *ireq = inet_rsk(req);
        ireq->ir_rmt_addr = PEER;
        ireq->ir_rmt_port = htons(RPORT);
        ireq->ir_loc_addr = LOCAL;
        ireq->ir_num = LPORT;
        req->mss = 1400;
        req->rcv_wnd = 20000;
        req->window_clamp = 100000;
        ireq->tstamp_ok = 1;
        ireq->sack_ok = 1;
        struct tcp_request_sock *treq = tcp_rsk(req);
        treq->rcv_isn = RISN;
        treq->rcv_nxt = RISN + 1;
        treq->snt_isn = SISN;
        treq->snt_synack = (u32)jiffies;
        spin_guard_bh g(&sk->sk_lock.slock);
        inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    }
    ~listener()
    {
        if (sk)
            tcp_close(sk, 0);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    bool pending()
    {
        struct request_sock **prev;
        spin_guard_bh g(&sk->sk_lock.slock);
        return inet_csk_search_req(sk, &prev, htons(RPORT), PEER, LOCAL) == req;
    }
    struct sock *check(struct sk_buff *skb)
    {
        struct request_sock **prev;
        spin_guard_bh g(&sk->sk_lock.slock);
        if (inet_csk_search_req(sk, &prev, htons(RPORT), PEER, LOCAL) != req)
            return (struct sock *)-1;
        return tcp_check_req(sk, skb, req, prev, false);
    }
};

} // namespace

// A segment for a pending request: a retransmitted SYN, a wrong ACK, a
// segment outside the window, an RST or a SYN inside it, a bare ACK under
// deferred accept, a full accept queue with and without abort.
KTEST(tcp_sock, request_checks)
{
    KASSERT(ready());
    enum result { NONE, LISTENER, CHILD };
    struct row {
        const char *what;
        seg s;
        u8 num_timeout;
        u8 defer;
        bool fails;
        int abort;
        u32 ts_recent;
        result res;
        int acks, resets, synacks;
        bool stays;
        bool acked;
        int counter;                    // NET_MIB_* that counts it, or -1
    };
    static const row rows[] = {
        { "retransmitted SYN", { S, RISN }, 2, 0, false, 0, 0, NONE, 0, 0, 1, true, false, -1 },
        { "ACK of nothing sent", { A, RISN + 1, SISN + 7 }, 0, 0, false, 0, 0, LISTENER, 0, 0,
          0, true, false, -1 },
        { "outside the window", { A, RISN + 30000, SISN + 1 }, 0, 0, false, 0, 0, NONE, 1, 0, 0,
          true, false, -1 },
        { "RST outside the window", { R, RISN + 30000 }, 0, 0, false, 0, 0, NONE, 0, 0, 0, true,
          false, -1 },
        { "RST in the window", { R, RISN + 1 }, 0, 0, false, 0, 0, NONE, 0, 0, 0, false, false,
          NET_MIB_EMBRYONICRSTS },
        { "SYN in the window", { S, RISN + 1 }, 0, 0, false, 0, 0, NONE, 0, 1, 0, false, false,
          NET_MIB_EMBRYONICRSTS },
        { "no ACK", { 0, RISN + 1 }, 0, 0, false, 0, 0, NONE, 0, 0, 0, true, false, -1 },
        { "older stamp: PAWS", { A, RISN + 1, SISN + 1, 1000, 0, 100 }, 0, 0, false, 0, 200,
          NONE, 1, 0, 0, true, false, NET_MIB_PAWSESTABREJECTED },
        { "bare ACK, deferred", { A, RISN + 1, SISN + 1 }, 0, 3, false, 0, 0, NONE, 0, 0, 0,
          true, true, NET_MIB_TCPDEFERACCEPTDROP },
        { "bare ACK after the deferral", { A, RISN + 1, SISN + 1 }, 3, 3, false, 0, 0, CHILD, 0,
          0, 0, false, false, -1 },
        { "queue full", { A, RISN + 1, SISN + 1 }, 0, 0, true, 0, 0, NONE, 0, 0, 0, true, true,
          -1 },
        { "queue full, abort", { A, RISN + 1, SISN + 1 }, 0, 0, true, 1, 0, NONE, 0, 1, 0, false,
          false, NET_MIB_EMBRYONICRSTS },
        { "ACK with data", { A, RISN + 1, SISN + 1, 3000, 100 }, 0, 3, false, 0, 0, CHILD, 0, 0,
          0, false, false, -1 },
    };
    const int saved_abort = sysctl_tcp_abort_on_overflow;
    for (const row &r : rows) {
        listener l;
        KASSERT(l.sk && l.req);
        l.req->num_timeout = r.num_timeout;
        l.req->ts_recent = r.ts_recent;
        inet_csk(l.sk)->icsk_accept_queue.rskq_defer_accept = r.defer;
        child_fails = r.fails;
        sysctl_tcp_abort_on_overflow = r.abort;
        struct sk_buff *skb = build(r.s);
        KASSERT(skb);
        const int acks = atomic_read(&acks_sent), resets = atomic_read(&resets_sent),
                  synacks = atomic_read(&synacks_sent);
        const u64 counted = r.counter >= 0 ? net_mib(&init_net, r.counter) : 0;
        const u64 opens = tcp_counter(TCP_MIB_PASSIVEOPENS);
        const unsigned long now = jiffies;

        struct sock *got = l.check(skb);

        const result res = got == nullptr ? NONE : got == l.sk ? LISTENER : CHILD;
        KEXPECT_EQ(res, r.res, "%s", r.what);
        KEXPECT_EQ(atomic_read(&acks_sent) - acks, r.acks, "%s", r.what);
        KEXPECT_EQ(atomic_read(&resets_sent) - resets, r.resets, "%s", r.what);
        KEXPECT_EQ(atomic_read(&synacks_sent) - synacks, r.synacks, "%s", r.what);
        KEXPECT_EQ(l.pending(), r.stays, "%s", r.what);
        if (r.stays)
            KEXPECT_EQ((bool)inet_rsk(l.req)->acked, r.acked, "%s", r.what);
        if (r.counter >= 0)
            KEXPECT_EQ(net_mib(&init_net, r.counter) - counted, 1ULL, "%s", r.what);
        if (r.synacks) {
            // 1 s doubled by each earlier time-out.
            const long in = (long)(l.req->expires - now);
            KEXPECT(in >= 4 * HZ && in <= 4 * HZ + HZ / 2, "%s: expires in %ld", r.what, in);
        }
        KEXPECT_EQ(tcp_counter(TCP_MIB_PASSIVEOPENS) - opens, res == CHILD ? 1ULL : 0ULL, "%s",
                   r.what);
        if (res == CHILD && got != (struct sock *)-1) {
            // The child on the accept queue, set up from the request.
            struct tcp_sock *ct = tcp_sk(got);
            KEXPECT_EQ(l.sk->sk_ack_backlog, 1, "%s", r.what);
            KEXPECT_EQ(got->sk_state, TCP_SYN_RECV);
            KEXPECT_EQ(ct->rcv_nxt, RISN + 1);
            KEXPECT_EQ(ct->snd_una, SISN + 1);
            KEXPECT_EQ(ct->snd_nxt, SISN + 1);
            KEXPECT_EQ(ct->write_seq, SISN + 1);
            KEXPECT_EQ(ct->snd_wl1, RISN);
            KEXPECT_EQ(ct->snd_wnd, (u32)r.s.win);
            KEXPECT_EQ(ct->max_window, (u32)r.s.win);
            KEXPECT_EQ(ct->window_clamp, 65535U);   // no window scaling
            KEXPECT_EQ(ct->rcv_wnd, 20000U);
            KEXPECT_EQ(ct->tcp_header_len, 32);
            KEXPECT_EQ(ct->rx_opt.mss_clamp, 1400);
            KEXPECT(ct->rx_opt.sack_ok & TCP_SACK_SEEN);
            KEXPECT_EQ(ct->snd_cwnd, (u32)TCP_INIT_CWND);
            KEXPECT_EQ(inet_csk(got)->icsk_rto, TCP_TIMEOUT_INIT);
            bh_unlock_sock(got);
            sock_put(got);
        }
        kfree_skb(skb);
    }
    child_fails = false;
    sysctl_tcp_abort_on_overflow = saved_abort;
}

// The completing segment reaches an owned child through its backlog.
KTEST(tcp_sock, child_process_owned_child_backlogs)
{
    KASSERT(ready());
    listener l;
    KASSERT(l.sk && l.req);
    struct sk_buff *skb = build({ A, RISN + 1, SISN + 1 });
    KASSERT(skb);
    struct sock *child = l.check(skb);
    KASSERT(child && child != l.sk && child != (struct sock *)-1);
    sock_hold(child);
    child->sk_lock.owned = 1;
    KEXPECT_EQ(tcp_child_process(l.sk, child, skb), 0);
    KEXPECT_EQ(child->sk_backlog.head, skb);
    child->sk_backlog.head = child->sk_backlog.tail = nullptr;
    child->sk_lock.owned = 0;
    kfree_skb(skb);
    sock_put(child);
}

// CUBIC's settings as a boot line or /sys/module gives them, taken at its
// registration: a beta below 60 makes its Reno estimate step by less than
// one ACK at a window of 3, which must still end; a beta the curve cannot
// divide by is replaced by the default, with a warning.
KTEST(tcp_sock, cubic_settings_out_of_the_usual_range)
{
    ktest_fs::mounted_fs sys("/kttc_sys", "sysfs");
    KASSERT(sys.ok());
    const char *file = "/kttc_sys/module/tcp_cubic/parameters/beta";
    auto set_beta = [file](const char *v) {
        return ktest_fs::path_io(file, O_WRONLY, (char *)v, strlen(v));
    };
    static const struct {
        const char *beta, *now;
        bool warned;
    } cases[] = {
        { "40", "40\n", false },
        { "0", "0\n", false },
        { "1024", "717\n", true },
        { "5000", "717\n", true },
        { "-3", "717\n", true },
    };
    for (const auto &c : cases) {
        KASSERT(set_beta(c.beta) == (ssize_t)strlen(c.beta), "%s", c.beta);
        const char *text;
        {
            ktest_console_capture cap;
            KEXPECT_EQ(cubictcp_register(), -EEXIST, "%s", c.beta);
            text = cap.finish();
        }
        KEXPECT(!!strstr(text, "tcp_cubic: beta ") == c.warned, "%s: %s", c.beta, text);
        char now[16] = {};
        KEXPECT(ktest_fs::path_io(file, O_RDONLY, now, sizeof(now) - 1) > 0);
        KEXPECT(!strcmp(now, c.now), "%s: %s", c.beta, now);
        for (u32 cwnd = 1; cwnd <= 4; cwnd++) {
            struct bictcp ca = {};
            ca.delayed_ack = 16;
            ca.last_max_cwnd = 10;
            bictcp_update(&ca, cwnd);
            KEXPECT(ca.cnt >= 1, "%s cwnd %u", c.beta, cwnd);
        }
    }
    set_beta("717");
    cubictcp_register();
}
