// TCP's send and receive calls on a connected socket whose queues the test
// fills and reads directly: segment sizes, sums, fragments and push marks of
// what a send queues, its errors and the corking flag; peeking, discarding,
// urgent data, the FIN, the queue-size commands, readiness, reads by kernel
// consumers, the repair-mode peek of the send queue, and busy polling of a
// live connection's device before the read.
#include <tovra/ktest.h>
#include <tovra/tcp.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/skbuff.h>
#include <tovra/netdev_features.h>
#include <tovra/checksum.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/errno.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/ioctls.h>
#include "inet_hash_ktest.h"
#include "../core/busy_dev_ktest.h"

namespace {

struct proto io_prot = {
    .max_header = MAX_TCP_HEADER,
    .obj_size = sizeof(struct tcp_sock),
    .name = "TCPIOTEST",
};

constexpr u32 RCV_ISN = 0x7ffffff0;     // reads cross the sign of the sequence space
constexpr u32 SND_ISN = 0xfffff000;     // and sends its wrap

// Byte i of the stream.
char pattern(u32 i)
{
    return (char)('a' + i % 23);
}

void no_timer(unsigned long) {}
const struct inet_connection_sock_af_ops v4_ops = { .net_header_len = 20 };

// A connected socket with no congestion window: nothing it queues leaves,
// and no ACK is due.
struct conn {
    struct socket sock = {};
    struct socket_wq wq = {};
    struct sock *sk = nullptr;
    struct tcp_sock *tp = nullptr;

    explicit conn(u32 mss = 1000, u64 caps = 0)
    {
        sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &io_prot);
        if (!sk)
            return;
        init_waitqueue_head(&wq.wait);
        sock.type = SOCK_STREAM;
        sock.wq = &wq;
        sock_init_data(&sock, sk);
        sk->sk_state = TCP_ESTABLISHED;
        sk->sk_route_caps = caps;
        sk->sk_gso_type = SKB_GSO_TCPV4;     // as every TCP over IPv4 socket
        sk->sk_sndbuf = 1 << 20;
        inet_csk(sk)->icsk_af_ops = &v4_ops;
        inet_csk(sk)->icsk_ca_ops = &tcp_reno;
        inet_csk_init_xmit_timers(sk, no_timer, no_timer, no_timer);
        tp = tcp_sk(sk);
        tp->snd_cwnd = 0;
        tp->mss_cache = mss;
        tp->tcp_header_len = sizeof(struct tcphdr);
        tp->max_window = 65535;
        tp->write_seq = tp->pushed_seq = tp->snd_nxt = tp->snd_una = SND_ISN;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = RCV_ISN;
        tp->rcv_wnd = 65535;
        tp->window_clamp = 1;
        skb_queue_head_init(&tp->ucopy.prequeue);
        skb_queue_head_init(&tp->out_of_order_queue);
    }
    ~conn()
    {
        if (!sk)
            return;
        inet_csk_clear_xmit_timers(sk);
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
            sk_wmem_free_skb(sk, skb);
        __skb_queue_purge(&sk->sk_receive_queue);
        sk->sk_send_head = nullptr;
        tp->highest_sack = nullptr;
        if (sk->sk_frag.page) {
            put_page(sk->sk_frag.page);
            sk->sk_frag.page = nullptr;
        }
        sk->sk_socket = nullptr;
        sk_free(sk);
    }

    // Queues n in-order bytes from the stream position rcv_nxt, with SYN
    // or FIN when asked.
    bool arrive(unsigned int n, bool fin = false, bool syn = false, gfp_t gfp = GFP_KERNEL)
    {
        struct sk_buff *skb = alloc_skb(64 + sizeof(struct tcphdr) + n, gfp);
        if (!skb)
            return false;
        skb_reserve(skb, 64);
        skb_reset_transport_header(skb);
        auto *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr));
        memset(th, 0, sizeof(*th));
        th->doff = 5;
        th->syn = syn;
        th->fin = fin;
        __skb_pull(skb, sizeof(struct tcphdr));
        const u32 first = tp->rcv_nxt + (syn ? 1 : 0);
        char *d = (char *)skb_put(skb, n);
        for (unsigned int i = 0; i < n; i++)
            d[i] = pattern(first - RCV_ISN + i);
        TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
        TCP_SKB_CB(skb)->end_seq = tp->rcv_nxt + n + (syn ? 1 : 0) + (fin ? 1 : 0);
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        // The reader starts after the SYN.
        if (syn && tp->copied_seq == tp->rcv_nxt)
            tp->copied_seq++;
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
        if (fin) {
            sk->sk_shutdown |= RCV_SHUTDOWN;
            sock_set_flag(sk, SOCK_DONE);
        }
        return true;
    }

    int recv(char *buf, size_t len, int flags, unsigned int *msg_flags = nullptr)
    {
        struct iovec iov = { as_user_ptr((void *)buf), len };
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        int addr_len = 0;
        kernel_ds_guard ds;
        int r = tcp_recvmsg(nullptr, sk, &msg, len, 1, flags, &addr_len);
        if (msg_flags)
            *msg_flags = msg.msg_flags;
        return r;
    }

    int send(const char *buf, size_t len, int flags)
    {
        struct iovec iov = { as_user_ptr((void *)buf), len };
        return sendv(&iov, 1, flags);
    }

    int sendv(struct iovec *iov, size_t n, int flags)
    {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        msg.msg_flags = (unsigned int)(flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        kernel_ds_guard ds;
        return tcp_sendmsg(nullptr, sk, &msg, iov_length(iov, n));
    }

    int ioctl(int cmd, int *answer)
    {
        kernel_ds_guard ds;
        return tcp_ioctl(sk, cmd, (unsigned long)answer);
    }

    unsigned int poll()
    {
        return tcp_poll(nullptr, &sock, nullptr);
    }

    unsigned int queued_segments()
    {
        return skb_queue_len(&sk->sk_write_queue);
    }
};

// Whether the write queue holds the stream from SND_ISN on, each segment
// in sequence, its bytes right and (for a software sum) its sum right.
bool write_queue_holds(struct sock *sk, u32 bytes)
{
    u32 seq = SND_ISN;
    struct sk_buff *skb;
    static char buf[8192];
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (TCP_SKB_CB(skb)->seq != seq || TCP_SKB_CB(skb)->end_seq != seq + skb->len ||
            skb->len > sizeof(buf) || skb_copy_bits(skb, 0, buf, (int)skb->len))
            return false;
        for (unsigned int i = 0; i < skb->len; i++)
            if (buf[i] != pattern(seq - SND_ISN + i))
                return false;
        if (skb->ip_summed == CHECKSUM_NONE &&
            csum_fold(skb->csum) != csum_fold(csum_partial(buf, (int)skb->len, 0)))
            return false;
        seq += skb->len;
    }
    return seq == SND_ISN + bytes && tcp_sk(sk)->write_seq == seq;
}

char *stream(u32 n)
{
    char *b = (char *)kmalloc(n, GFP_KERNEL);
    if (b)
        for (u32 i = 0; i < n; i++)
            b[i] = pattern(i);
    return b;
}

bool pushed(struct sk_buff *skb)
{
    return TCP_SKB_CB(skb)->tcp_flags & TCPHDR_PSH;
}

} // namespace

KTEST(tcp_io, send_builds_segments_the_route_can_take)
{
    struct rcase {
        const char *what;
        u32 mss;
        u64 caps;
        u32 seg_len;            // every segment but the last
        bool paged;             // payload beyond the linear part in fragments
    };
    const rcase cases[] = {
        { "no gather, no sum offload", 1000, 0, 1000, false },
        { "gather and sums: linear head, pages behind", 8000, NETIF_F_SG | NETIF_F_HW_CSUM,
          8000, true },
        { "sums but no gather", 1400, NETIF_F_HW_CSUM, 1400, false },
    };
    char *data = stream(20000);
    KASSERT(data);
    for (const rcase &c : cases) {
        conn k(c.mss, c.caps);
        KASSERT(k.sk);
        // Odd element lengths: the sum of a segment is folded across them.
        struct iovec iov[3] = {
            { as_user_ptr((void *)data), 333 },
            { as_user_ptr((void *)(data + 333)), 7 },
            { as_user_ptr((void *)(data + 340)), 20000 - 340 },
        };
        KEXPECT_EQ(k.sendv(iov, 3, 0), 20000, "%s", c.what);
        KEXPECT(write_queue_holds(k.sk, 20000), "%s", c.what);
        struct sk_buff *skb;
        unsigned int n = 0;
        skb_queue_walk(&k.sk->sk_write_queue, skb) {
            const bool last = tcp_skb_is_last(k.sk, skb);
            if (!last)
                KEXPECT_EQ(skb->len, c.seg_len, "%s: segment %u", c.what, n);
            KEXPECT_EQ(skb_shinfo(skb)->nr_frags != 0, c.paged && skb->len > 3600,
                       "%s: segment %u", c.what, n);
            if (c.paged)
                KEXPECT_EQ(skb_headlen(skb), skb->len < 3600 ? skb->len : 3600u,
                           "%s: the linear part is exactly its room (segment %u)", c.what, n);
            KEXPECT(skb->len <= c.mss);
            KEXPECT_EQ(pushed(skb), last, "%s: only the tail is pushed (segment %u)", c.what,
                       n);
            n++;
        }
        KEXPECT_EQ(n, (20000 + c.seg_len - 1) / c.seg_len, "%s", c.what);
        KEXPECT(k.sk->sk_wmem_queued > 20000, "%s: the queue is charged", c.what);
    }
    kfree(data);
}

KTEST(tcp_io, send_errors_and_flags)
{
    conn k;
    KASSERT(k.sk);
    char buf[300];
    memset(buf, 'x', sizeof(buf));

    KEXPECT_EQ(k.send(buf, 0, 0), 0, "nothing sent, nothing queued");
    KEXPECT_EQ(k.queued_segments(), 0u);

    // More to come: queued without a push; the next call adds to the same
    // segment and pushes both.
    KEXPECT_EQ(k.send(buf, 100, MSG_MORE), 100);
    KASSERT(k.queued_segments() == 1);
    KEXPECT(!pushed(tcp_write_queue_tail(k.sk)));
    KEXPECT_EQ(k.send(buf, 100, 0), 100);
    KEXPECT_EQ(k.queued_segments(), 1u);
    KEXPECT(pushed(tcp_write_queue_tail(k.sk)));
    KEXPECT_EQ(tcp_write_queue_tail(k.sk)->len, 200u);

    // Urgent data moves the urgent pointer to the end of the call's data.
    KEXPECT_EQ(k.send(buf, 10, MSG_OOB), 10);
    KEXPECT_EQ(k.tp->snd_up, SND_ISN + 210);

    // A bad address queues nothing and leaves no empty segment; after good
    // bytes it returns their count.
    struct iovec bad[2] = { { as_user_ptr((void *)buf), 50 }, { user_ptr<void>(16), 50 } };
    const u32 before = k.tp->write_seq;
    KEXPECT_EQ(k.sendv(&bad[1], 1, 0), -EFAULT);
    KEXPECT_EQ(k.tp->write_seq, before);
    KEXPECT_EQ(k.sendv(bad, 2, 0), 50);
    KEXPECT_EQ(k.tp->write_seq, before + 50);
    struct sk_buff *skb;
    skb_queue_walk(&k.sk->sk_write_queue, skb)
        KEXPECT(skb->len > 0, "no empty segment queued");

    // A stored error is returned once, then the pipe is broken.
    k.sk->sk_err = ECONNRESET;
    KEXPECT_EQ(k.send(buf, 10, 0), -ECONNRESET);
    KEXPECT_EQ(k.sk->sk_err, 0);
    k.sk->sk_shutdown |= SEND_SHUTDOWN;
    KEXPECT_EQ(k.send(buf, 10, 0), -EPIPE);
    k.sk->sk_shutdown = 0;

    // A second Fast Open while one is pending, or with Fast Open off.
    struct tcp_fastopen_request pending = {};
    k.tp->fastopen_req = &pending;
    KEXPECT_EQ(k.send(buf, 10, MSG_FASTOPEN), -EALREADY);
    k.tp->fastopen_req = nullptr;
    const int saved = sysctl_tcp_fastopen;
    sysctl_tcp_fastopen = 0;
    KEXPECT_EQ(k.send(buf, 10, MSG_FASTOPEN), -EOPNOTSUPP);
    sysctl_tcp_fastopen = saved;

    // Not connected: with no time to wait for the connection.
    k.sk->sk_state = TCP_SYN_SENT;
    KEXPECT_EQ(k.send(buf, 10, 0), -EAGAIN);
    k.sk->sk_state = TCP_CLOSE;
    KEXPECT_EQ(k.send(buf, 10, 0), -EPIPE);
    k.sk->sk_state = TCP_ESTABLISHED;
}

KTEST(tcp_io, short_tail_waits_while_the_device_holds_data)
{
    static char buf[1500];
    memset(buf, 'c', sizeof(buf));
    struct acase {
        const char *what;
        int held;               // bytes of this socket in the device queue
        unsigned int len;
        int autocorking;
        bool corked;
    };
    const acase cases[] = {
        { "a short tail behind a full segment", 100000, 1500, 1, true },
        { "nothing in the device", 0, 1500, 1, false },
        { "the only segment", 100000, 500, 1, false },
        { "a full tail", 100000, 1000, 1, false },
        { "auto-corking off", 100000, 1500, 0, false },
    };
    const int saved = sysctl_tcp_autocorking;
    for (const acase &c : cases) {
        conn k;
        KASSERT(k.sk);
        sysctl_tcp_autocorking = c.autocorking;
        atomic_add(c.held, &k.sk->sk_wmem_alloc);
        const u64 before = inet_hash_ktest::net_mib(&init_net, NET_MIB_TCPAUTOCORKING);
        KEXPECT_EQ(k.send(buf, c.len, 0), (int)c.len, "%s", c.what);
        KEXPECT_EQ(test_bit(TSQ_THROTTLED, &k.tp->tsq_flags), c.corked, "%s", c.what);
        KEXPECT_EQ(inet_hash_ktest::net_mib(&init_net, NET_MIB_TCPAUTOCORKING) - before, c.corked ? 1u : 0u, "%s",
                   c.what);
        KEXPECT(pushed(tcp_write_queue_tail(k.sk)), "%s: the tail is marked either way", c.what);
        atomic_sub(c.held, &k.sk->sk_wmem_alloc);
    }
    sysctl_tcp_autocorking = saved;
}

KTEST(tcp_io, pages_are_attached_not_copied)
{
    conn k(1000, NETIF_F_SG | NETIF_F_HW_CSUM);
    KASSERT(k.sk);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    memset(page_address(page), 'p', PAGE_SIZE);

    // Two pieces of one page: the second continues the first fragment.
    KEXPECT_EQ(tcp_sendpage(k.sk, page, 0, 600, MSG_SENDPAGE_NOTLAST), 600);
    KEXPECT_EQ(tcp_sendpage(k.sk, page, 600, 300, MSG_SENDPAGE_NOTLAST), 300);
    struct sk_buff *skb = tcp_write_queue_tail(k.sk);
    KASSERT(skb && k.queued_segments() == 1);
    KEXPECT_EQ(skb_headlen(skb), 0u);
    KEXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
    KEXPECT_EQ(skb->len, 900u);
    KEXPECT(skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG, "the page may change: sums on a copy");
    KEXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
    KEXPECT(!pushed(skb), "not the last page: no push");
    // The last piece fills the segment, spills into the next and pushes.
    KEXPECT_EQ(tcp_sendpage(k.sk, page, 900, 300, 0), 300);
    KEXPECT_EQ(k.queued_segments(), 2u);
    KEXPECT_EQ(tcp_write_queue_head(k.sk)->len, 1000u);
    KEXPECT(pushed(tcp_write_queue_tail(k.sk)));
    KEXPECT_EQ(k.tp->write_seq, SND_ISN + 1200);
    KEXPECT_EQ(page_count(page), 3, "each segment holds the page");
    KEXPECT_EQ(tcp_sendpage(k.sk, page, PAGE_SIZE - 10, 20, 0), -EINVAL, "past the page");
    put_page(page);
}

KTEST(tcp_io, size_goal_follows_offload_and_the_peer_window)
{
    struct gcase {
        const char *what;
        u32 max_window;
        u32 pacing_rate;
        bool gso;
        int flags;
        int want;
    };
    const gcase cases[] = {
        { "no offload: one MSS", 1 << 20, 0, false, 0, 1000 },
        { "urgent data: one MSS", 1 << 20, 0, true, MSG_OOB, 1000 },
        { "up to the device's size", 1 << 20, ~0U, true, 0, 64000 },
        { "at most half the peer's window", 20500, ~0U, true, 0, 10000 },
        { "a slow pace: the minimum of two", 1 << 20, 2000, true, 0, 2000 },
        { "a tiny window: never below one MSS", 600, ~0U, true, 0, 1000 },
    };
    for (const gcase &c : cases) {
        conn k(1000, c.gso ? NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO : 0);
        KASSERT(k.sk);
        k.sk->sk_gso_type = SKB_GSO_TCPV4;
        k.sk->sk_gso_max_size = 65536;
        k.sk->sk_gso_max_segs = 64;
        k.sk->sk_pacing_rate = c.pacing_rate;
        k.tp->max_window = c.max_window;
        int goal = 0;
        KEXPECT_EQ(tcp_send_mss(k.sk, &goal, c.flags), 1000, "%s", c.what);
        KEXPECT_EQ(goal, c.want, "%s", c.what);
    }
}

KTEST(tcp_io, peek_discard_and_the_fin)
{
    conn k;
    KASSERT(k.sk);
    char a[64], b[64];
    KASSERT(k.arrive(10, false, true) && k.arrive(20));

    // Peeking twice gives the same bytes (the SYN is no data) and takes
    // nothing.
    KEXPECT_EQ(k.recv(a, 25, MSG_PEEK), 25);
    KEXPECT_EQ(k.recv(b, 25, MSG_PEEK), 25);
    KEXPECT(memcmp(a, b, 25) == 0);
    KEXPECT_EQ(a[0], pattern(1));
    KEXPECT_EQ(k.tp->copied_seq, RCV_ISN + 1);

    // Discarding without peeking consumes and counts.
    KEXPECT_EQ(k.recv(nullptr, 5, MSG_TRUNC), 5);
    KEXPECT_EQ(k.recv(a, 64, 0), 25);
    KEXPECT_EQ(a[0], pattern(6));
    KEXPECT_EQ(a[24], pattern(30));
    KEXPECT_EQ(k.recv(a, 64, 0), -EAGAIN);

    // Waiting for all: the FIN after 3000 bytes ends the read with them.
    KASSERT(k.arrive(1000) && k.arrive(2000, true));
    int answ = -1;
    KEXPECT_EQ(k.ioctl(FIONREAD, &answ), 0);
    KEXPECT_EQ(answ, 3000, "the FIN is not an unread byte");
    static char big[10000];
    KEXPECT_EQ(k.recv(big, sizeof(big), MSG_WAITALL), 3000);
    KEXPECT_EQ(big[2999], pattern(3030));
    KEXPECT(skb_queue_empty(&k.sk->sk_receive_queue));
    KEXPECT_EQ(k.ioctl(FIONREAD, &answ), 0);
    KEXPECT_EQ(answ, 0);
    KEXPECT_EQ(k.recv(a, 64, 0), 0, "after the peer's close");
    KEXPECT(k.poll() & (POLLIN | POLLRDHUP));
}

KTEST(tcp_io, urgent_byte_out_of_band)
{
    conn k;
    KASSERT(k.sk);
    KASSERT(k.arrive(20));
    // Byte 5 of the stream is urgent.
    k.tp->urg_seq = RCV_ISN + 5;
    k.tp->urg_data = TCP_URG_VALID | (unsigned char)pattern(5);
    char a[64];
    unsigned int fl = 0;

    int answ = -1;
    KEXPECT_EQ(k.ioctl(FIONREAD, &answ), 0);
    KEXPECT_EQ(answ, 5, "unread bytes end at the mark");
    KEXPECT_EQ(k.recv(a, 64, 0), 5, "a normal read stops before the mark");
    KEXPECT_EQ(k.ioctl(SIOCATMARK, &answ), 0);
    KEXPECT_EQ(answ, 1);
    KEXPECT(k.poll() & POLLPRI);

    KEXPECT_EQ(k.recv(a, 64, MSG_OOB | MSG_PEEK, &fl), 1);
    KEXPECT_EQ(k.recv(a, 64, MSG_OOB, &fl), 1);
    KEXPECT_EQ(a[0], pattern(5));
    KEXPECT(fl & MSG_OOB);
    KEXPECT_EQ(k.recv(a, 64, MSG_OOB), -EINVAL, "read only once");

    // The stream goes on past the byte read out of band.
    KEXPECT_EQ(k.recv(a, 64, 0), 14);
    KEXPECT_EQ(a[0], pattern(6));
    KEXPECT_EQ(k.tp->urg_data, 0, "passed: the mark is gone");
}

KTEST(tcp_io, states_and_queue_sizes)
{
    conn k;
    KASSERT(k.sk);
    char a[16];
    int answ;
    struct rcase {
        int state;
        bool done;
        int recv;
        unsigned int poll_has, poll_lacks;
    };
    const rcase cases[] = {
        { TCP_CLOSE, false, -ENOTCONN, POLLHUP, POLLIN },
        { TCP_LISTEN, false, -ENOTCONN, 0, POLLIN | POLLOUT },
        { TCP_SYN_SENT, false, -EAGAIN, 0, POLLIN | POLLOUT },
        { TCP_ESTABLISHED, false, -EAGAIN, POLLOUT, POLLIN | POLLHUP },
    };
    for (const rcase &c : cases) {
        k.sk->sk_state = (unsigned char)c.state;
        KEXPECT_EQ(k.recv(a, sizeof(a), 0), c.recv, "state %d", c.state);
        const unsigned int m = k.poll();
        KEXPECT_EQ(m & c.poll_has, c.poll_has, "state %d: %#x", c.state, m);
        KEXPECT_EQ(m & c.poll_lacks, 0u, "state %d: %#x", c.state, m);
    }
    // A listener is readable when a connection waits to be accepted.
    k.sk->sk_state = TCP_LISTEN;
    struct request_sock *waiting = (struct request_sock *)&answ;
    inet_csk(k.sk)->icsk_accept_queue.rskq_accept_head = waiting;
    KEXPECT_EQ(k.poll(), (unsigned int)(POLLIN | POLLRDNORM));
    inet_csk(k.sk)->icsk_accept_queue.rskq_accept_head = nullptr;
    KEXPECT_EQ(k.ioctl(FIONREAD, &answ), -EINVAL);
    KEXPECT_EQ(k.ioctl(TIOCOUTQ, &answ), -EINVAL);
    KEXPECT_EQ(k.ioctl(0x1234, &answ), -ENOIOCTLCMD);

    k.sk->sk_state = TCP_ESTABLISHED;
    static char buf[1500];
    memset(buf, 'q', sizeof(buf));
    KASSERT(k.send(buf, sizeof(buf), 0) == (int)sizeof(buf));
    k.tp->snd_nxt = SND_ISN + 1000;     // 1000 sent, none acknowledged
    KEXPECT_EQ(k.ioctl(TIOCOUTQ, &answ), 0);
    KEXPECT_EQ(answ, 1500);
    KEXPECT_EQ(k.ioctl(0x894B, &answ), 0);
    KEXPECT_EQ(answ, 500);
    k.sk->sk_state = TCP_SYN_RECV;
    KEXPECT_EQ(k.ioctl(TIOCOUTQ, &answ), 0);
    KEXPECT_EQ(answ, 0);
    k.sk->sk_state = TCP_ESTABLISHED;

    // A full send buffer is not writable, and says so for the wake-up.
    k.sk->sk_sndbuf = k.sk->sk_wmem_queued;
    KEXPECT(!(k.poll() & POLLOUT));
    KEXPECT(test_bit(SOCK_NOSPACE, &k.sock.flags));
    // Readable from the low-water mark on.
    KASSERT(k.arrive(3));
    k.sk->sk_rcvlowat = 4;
    KEXPECT(!(k.poll() & POLLIN));
    k.sk->sk_rcvlowat = 3;
    KEXPECT(k.poll() & POLLIN);
}

namespace {

// Takes at most `take` bytes of each offer, or claims more than offered.
struct actor_log {
    unsigned int offers;
    size_t offered;
    int take;                   // < 0: claims the offer plus -take
};
actor_log alog;

int test_actor(read_descriptor_t *desc, struct sk_buff *, unsigned int, size_t len)
{
    alog.offers++;
    alog.offered += len;
    int used = alog.take < 0 ? (int)len - alog.take : (len < (size_t)alog.take ? (int)len : alog.take);
    desc->count = desc->count > (size_t)used ? desc->count - used : 0;
    return used;
}

} // namespace

KTEST(tcp_io, kernel_consumers_read_up_to_the_mark)
{
    conn k;
    KASSERT(k.sk);
    KASSERT(k.arrive(100) && k.arrive(100));
    k.tp->urg_seq = RCV_ISN + 150;
    k.tp->urg_data = TCP_URG_VALID | 'u';
    read_descriptor_t desc = {};
    desc.count = 1000;
    alog = { 0, 0, 30 };
    KEXPECT_EQ(tcp_read_sock(k.sk, &desc, test_actor), 150, "stops at the urgent byte");
    KEXPECT_EQ(k.tp->copied_seq, RCV_ISN + 150);
    KEXPECT_EQ(skb_queue_len(&k.sk->sk_receive_queue), 1u, "the consumed segment went");

    // An actor claiming more than it got moves the stream by the offer only.
    k.tp->urg_data = 0;
    alog = { 0, 0, -500 };
    desc.count = 1000;
    KEXPECT_EQ(tcp_read_sock(k.sk, &desc, test_actor), 50);
    KEXPECT_EQ(k.tp->copied_seq, RCV_ISN + 200);
    KEXPECT_EQ(alog.offers, 1u);

    k.sk->sk_state = TCP_LISTEN;
    KEXPECT_EQ(tcp_read_sock(k.sk, &desc, test_actor), -ENOTCONN);
    k.sk->sk_state = TCP_ESTABLISHED;
}

KTEST(tcp_io, repair_peek_of_the_send_queue_stays_in_the_buffer)
{
    conn k;
    KASSERT(k.sk);
    char *data = stream(3000);
    KASSERT(data);
    KASSERT(k.send(data, 3000, 0) == 3000);
    char buf[120];
    memset(buf, '#', sizeof(buf));
    k.tp->repair = 1;
    k.tp->repair_queue = TCP_SEND_QUEUE;
    KEXPECT_EQ(k.recv(buf, 100, 0), -EPERM, "repair reads only peek");
    KEXPECT_EQ(k.recv(buf, 100, MSG_PEEK), 100);
    KEXPECT(memcmp(buf, data, 100) == 0);
    KEXPECT_EQ(buf[100], '#', "nothing past the caller's length");
    k.tp->repair_queue = TCP_NO_QUEUE;
    KEXPECT_EQ(k.recv(buf, 100, MSG_PEEK), -EINVAL);
    k.tp->repair = 0;
    kfree(data);
}

// Before it takes the lock, a read of a live connection with nothing
// queued spins on the device that last delivered to it (once: the read does
// not wait) and takes what that brought; data already queued, or another
// state, leaves the device alone.
KTEST(tcp_io, a_read_of_an_empty_live_connection_busy_polls_first)
{
    conn k;
    KASSERT(k.sk);
    busy_dev::device d([](void *arg) { return ((conn *)arg)->arrive(10, false, false, GFP_ATOMIC); }, &k);
    KASSERT(d.dev);
    k.sk->sk_napi_id = d.napi.napi_id;
    k.sk->sk_ll_usec = 10 * 1000 * 1000;
    char a[64];
    d.rescript(1, 0);
    KEXPECT_EQ(k.recv(a, sizeof(a), 0), 10, "the bytes the busy poll brought");
    KEXPECT_EQ(busy_dev::sc.calls, 1);
    KEXPECT_EQ(a[0], pattern(0));

    d.rescript(1, 0);
    KASSERT(k.arrive(5));
    KEXPECT_EQ(k.recv(a, sizeof(a), 0), 5);
    KEXPECT_EQ(busy_dev::sc.calls, 0, "data queued: no busy poll");

    d.rescript(1, 0);
    k.sk->sk_state = TCP_CLOSE_WAIT;
    KEXPECT_EQ(k.recv(a, sizeof(a), 0), -EAGAIN);
    KEXPECT_EQ(busy_dev::sc.calls, 0, "not established: no busy poll");
    k.sk->sk_state = TCP_ESTABLISHED;
}
