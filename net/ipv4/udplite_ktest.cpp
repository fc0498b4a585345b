// UDP-Lite: a datagram that arrives while a task owns the socket waits on
// the backlog and is queued for reading when the owner lets go; a socket's
// minimum receive coverage drops what covers less, with a warning.
#include <tovra/ktest.h>
#include <tovra/udp.h>
#include <tovra/ip.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>
#include <tovra/net_utils.h>
#include <tovra/ratelimit.h>

namespace {

// A fully covered, already verified datagram of len payload bytes, with
// the data at its UDP header as local delivery leaves it.
struct sk_buff *datagram(unsigned int len)
{
    struct sk_buff *skb = alloc_skb(sizeof(struct iphdr) + sizeof(struct udphdr) + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = IPPROTO_UDPLITE;
    skb_reset_network_header(skb);
    __skb_pull(skb, sizeof(struct iphdr));
    auto *uh = (struct udphdr *)skb_put(skb, sizeof(struct udphdr));
    skb_reset_transport_header(skb);
    uh->source = htons(1);
    uh->dest = htons(2);
    uh->len = 0;
    uh->check = 1;
    memset(skb_put(skb, len), 'x', len);
    memset(skb->cb, 0, sizeof(skb->cb));
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return skb;
}

} // namespace

KTEST(udplite, datagram_on_the_backlog_is_queued_when_the_owner_lets_go)
{
    struct socket *sock;
    KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, &sock) == 0);
    struct sock *sk = sock->sk;
    struct sk_buff *skb = datagram(100);
    KASSERT(skb);

    lock_sock(sk);
    KEXPECT_EQ(udp_queue_rcv_skb(sk, skb), 0);
    KEXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0U, "waits while the socket is owned");
    release_sock(sk);
    KEXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1U, "queued once the owner let go");
    KEXPECT_EQ(atomic_read(&sk->sk_drops), 0);
    sock_release(sock);
}

namespace {

// Earlier suites of the same boot may have used up the network's message
// budget: the case that reads the messages lifts the limit for its time.
struct net_ratelimit_lifted {
    int saved = net_ratelimit_state.interval;
    net_ratelimit_lifted() { WRITE_ONCE(net_ratelimit_state.interval, 0); }
    ~net_ratelimit_lifted() { WRITE_ONCE(net_ratelimit_state.interval, saved); }
};

} // namespace

// A socket that asked for a minimum receive coverage drops a partially
// covered datagram below it, and says why on the console; one at or above
// the minimum is queued.
KTEST(udplite, partial_coverage_below_the_minimum_is_dropped_with_a_warning)
{
    static const struct {
        u16 pcrlen;         // 0: full coverage required
        u16 cscov;
        const char *message;    // null: queued
    } cases[] = {
        { 0, 20, "UDPLite: partial coverage 20 while full coverage 108 requested\n" },
        { 30, 20, "UDPLite: coverage 20 too small, need min 30\n" },
        { 30, 30, nullptr },
    };
    net_ratelimit_lifted lifted;
    for (const auto &c : cases) {
        struct socket *sock;
        KASSERT(sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, &sock) == 0);
        struct sock *sk = sock->sk;
        udp_sk(sk)->pcrlen = c.pcrlen;
        udp_sk(sk)->pcflag |= UDPLITE_RECV_CC;
        struct sk_buff *skb = datagram(100);
        KASSERT(skb);
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = c.cscov;

        ktest_console_capture cap;
        int ret = udp_queue_rcv_skb(sk, skb);
        const char *text = cap.finish();
        if (c.message) {
            KEXPECT_EQ(ret, -1, "coverage %u, minimum %u", c.cscov, c.pcrlen);
            KEXPECT(strstr(text, c.message), "coverage %u, minimum %u: %s", c.cscov, c.pcrlen,
                    text);
            KEXPECT_EQ(atomic_read(&sk->sk_drops), 1);
        } else {
            KEXPECT_EQ(ret, 0);
            KEXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 1U);
        }
        sock_release(sock);
    }
}
