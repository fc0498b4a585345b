// UDP-Lite: a datagram that arrives while a task owns the socket waits on
// the backlog and is queued for reading when the owner lets go.
#include <tovra/ktest.h>
#include <tovra/udp.h>
#include <tovra/ip.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>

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
