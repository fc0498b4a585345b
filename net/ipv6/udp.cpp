// UDP over IPv6 on the IPv4 library's tables: the address hashes and the
// bind-conflict rule, the scored lock-free lookups, receive with the
// checksum set-up, multicast fan-out and ICMPv6 errors, the reader, the
// sender with corking (IPv4-mapped destinations go to the IPv4 sender),
// the options, /proc/net/udp6 and the protocol records. UDP-Lite shares
// all of it (udplite.cpp has its records).
#include <tovra/net/xfrm_glue.h>
#include <tovra/udp6.h>
#include <tovra/udp.h>
#include <tovra/ipv6.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/ip6_checksum.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/mcast6.h>
#include <tovra/addrconf.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/slab.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/jump_label.h>
#include <tovra/jhash.h>
#include <tovra/random.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/ferrowan.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/module.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/errno.h>
#include <tovra/ip6_flowlabel.h>

// Implements UDP sockets over IPv6. A received datagram passes from udpv6_rcv through the checksum
// set-up to a socket lookup or the multicast walk, then to udpv6_queue_rcv_skb, and waits on the
// socket's queue until udpv6_recvmsg copies it out. A send finds its route without the socket
// lock, then takes the lock to append the data, and is pushed out at once unless corked. The field
// up->pending records which address family owns an open cork and so decides which code may append
// to, send or free it. IPv4 sockets share the tables, so the matching functions test the family.
static_assert(offsetof(struct udp6_sock, inet6) + sizeof(struct ipv6_pinfo) ==
              sizeof(struct udp6_sock));
// The IPv6 control block occupies the header part of the UDP one. If it grew past that part,
// writing cscov or partial_cov would overwrite IPv6 data such as the interface index that
// inet6_iif reads.
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct udp_skb_cb *)0)->header));

namespace {


// Off until the first socket asks for encapsulation; never off again.
struct static_key udpv6_encap_needed = STATIC_KEY_INIT_FALSE;

struct udp_mib *udp6_mib(struct net *net, int is_udplite)
{
    return is_udplite ? net->ipv6.udplite_stats_in6 : net->ipv6.udp_stats_in6;
}

void udp6_count(struct net *net, int field, int is_udplite)
{
    SNMP_INC_STATS(udp6_mib(net, is_udplite), field);
}

bool is_ipv4_skb(const struct sk_buff *skb)
{
    return skb->protocol == htons(ETH_P_IP);
}

// A received datagram's counters: IPv4's for an IPv4 datagram of a dual
// socket, IPv6's otherwise.
void udp_count_by_family(struct sock *sk, const struct sk_buff *skb, int field)
{
    int is_udplite = IS_UDPLITE(sk);
    if (is_ipv4_skb(skb))
        SNMP_INC_STATS(is_udplite ? sock_net(sk)->mib.udplite_statistics
                                  : sock_net(sk)->mib.udp_statistics,
                       field);
    else
        udp6_count(sock_net(sk), field, is_udplite);
}

int udp_lib_checksum_complete(struct sk_buff *skb)
{
    // Nonzero means a bad datagram. A packet already verified is not summed again; otherwise the
    // sum covers cscov bytes, which is the full length for UDP and may be less for UDP-Lite.
    return !skb_csum_unnecessary(skb) && __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

inline int inet6_iif(const struct sk_buff *skb)
{
    return IP6CB(skb)->iif;
}

} // namespace

// ---- hashes --------------------------------------------------------------------------------

extern "C" {

// Hash for the secondary table, keyed by address and port. The port is XORed in last, so a hash
// taken with port 0 can be completed later, which udp_v6_get_port relies on. A partial value of
// 0x1200 and port 53 (0x35) give 0x1235.
static unsigned int udp6_portaddr_hash(struct net *net, const struct in6_addr *addr,
                                       unsigned int port)
{
    unsigned int hash, mix = net_hash_mix(net);
    if (ipv6_addr_any(addr))
        hash = jhash_1word(0, mix);
    else if (ipv6_addr_v4mapped(addr))
        // The slot of an IPv4 socket bound to the same address.
        hash = jhash_1word((u32)addr->s6_addr32[3], mix);
    else
        hash = jhash2((const u32 *)addr->s6_addr32, 4, mix);
    return hash ^ port;
}

} // extern "C"

namespace {

// Random keys for udp6_ehashfn, filled in on its first call.
u32 udp6_ehash_secret;
u32 udp_ipv6_hash_secret;

} // namespace

extern "C" {

// Hash of a whole flow, used by both lookups to choose among sockets that share a port. It does
// not select a table slot. The lookups pass it inside a lambda, so it is worked out only if the
// score keeper asks for it.
static u32 udp6_ehashfn(struct net *net, const struct in6_addr *laddr, u16 lport,
                        const struct in6_addr *faddr, __be16 fport)
{
    net_get_random_once(&udp6_ehash_secret, sizeof(udp6_ehash_secret));
    net_get_random_once(&udp_ipv6_hash_secret, sizeof(udp_ipv6_hash_secret));
    // The remote address is first reduced to one word, because the final hash takes just three.
    // Its first two words are combined by XOR, and of the local address only the last word is
    // used.
    u32 fhash = jhash_3words((u32)(faddr->s6_addr32[0] ^ faddr->s6_addr32[1]),
                             (u32)faddr->s6_addr32[2], (u32)faddr->s6_addr32[3],
                             udp_ipv6_hash_secret);
    return jhash_3words((u32)laddr->s6_addr32[3], fhash, ((u32)lport) << 16 | (u32)fport,
                        udp6_ehash_secret + net_hash_mix(net));
}

// Tells whether two bound addresses would clash on one port; nonzero means a conflict. An IPv4 sk2
// counts as IPv4-mapped, and :: also covers IPv4 unless its socket is IPv6-only. So sk on ::
// clashes with an IPv4 sk2 on a single address. If sk is IPv6-only, the test falls through to the
// last line, where sk2_rcv_saddr6 is null, and the result is 0.
int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2)
{
    const struct in6_addr *sk2_rcv_saddr6 =
        sk2->sk_family == PF_INET6 ? sk_v6_rcv_saddr((struct sock *)sk2) : nullptr;
    int sk_ipv6only = ipv6_only_sock(sk);
    int sk2_ipv6only = ipv6_only_sock(sk2);
    int addr_type = ipv6_addr_type(sk_v6_rcv_saddr((struct sock *)sk));
    int addr_type2 = sk2_rcv_saddr6 ? ipv6_addr_type(sk2_rcv_saddr6) : (int)ADDR6_MAPPED;

    // Both sides are IPv4 in effect, so the IPv4 rule holds: equal addresses clash, and a zero
    // address clashes with every other.
    if (addr_type == (int)ADDR6_MAPPED && addr_type2 == (int)ADDR6_MAPPED)
        return !sk2_ipv6only && (!sk->__sk_common.skc_rcv_saddr ||
                                 !sk2->__sk_common.skc_rcv_saddr ||
                                 sk->__sk_common.skc_rcv_saddr == sk2->__sk_common.skc_rcv_saddr);
    // A wildcard on one side clashes with any address on the other, except that an IPv6-only
    // wildcard leaves mapped addresses free.
    if (addr_type2 == (int)ADDR6_ANY && !(sk2_ipv6only && addr_type == (int)ADDR6_MAPPED))
        return 1;
    if (addr_type == (int)ADDR6_ANY && !(sk_ipv6only && addr_type2 == (int)ADDR6_MAPPED))
        return 1;
    return sk2_rcv_saddr6 && ipv6_addr_equal(sk_v6_rcv_saddr((struct sock *)sk), sk2_rcv_saddr6);
}
EXPORT_SYMBOL_GPL(ipv6_rcv_saddr_equal);

// Prepares the hashes and lets the shared allocator find or check the port. A socket on :: can
// clash with one on a specific address although they hash to different secondary slots, so the
// wildcard's hash is passed along as well. The socket's own hash is stored without a port because
// snum may be 0, which asks for a free port to be picked.
int udp_v6_get_port(struct sock *sk, unsigned short snum)
{
    struct net *net = sock_net(sk);
    unsigned int hash2_nulladdr = udp6_portaddr_hash(net, &in6addr_any, snum);
    unsigned int hash2_partial = udp6_portaddr_hash(net, sk_v6_rcv_saddr(sk), 0);
    // The port is XORed in once it is chosen.
    udp_sk(sk)->udp_portaddr_hash = (u16)hash2_partial;
    return udp_lib_get_port(sk, snum, ipv6_rcv_saddr_equal, hash2_nulladdr);
}

// Needed when the local address changes after binding: lookups in the secondary table go by
// address and would search a slot the socket is no longer meant to be in.
void udp_v6_rehash(struct sock *sk)
{
    u16 new_hash = (u16)udp6_portaddr_hash(sock_net(sk), sk_v6_rcv_saddr(sk),
                                           inet_sk(sk)->inet_num);
    udp_lib_rehash(sk, new_hash);
}

void udp_v6_clear_sk(struct sock *sk, int size)
{
    // The secondary-hash node and the IPv6 state pointer survive reuse:
    // lock-free readers may still walk the node.
    struct inet_sock *inet = inet_sk(sk);
    sk_prot_clear_portaddr_nulls(sk, (int)offsetof(struct inet_sock, pinet6));
    // What remains to be cleared lies behind the pinet6 pointer. With a size of 1200, pinet6 at
    // offset 800 and an 8-byte pointer, the memset covers the last 392 bytes.
    size -= (int)(offsetof(struct inet_sock, pinet6) + sizeof(inet->pinet6));
    memset(&inet->pinet6 + 1, 0, (size_t)size);
}

} // extern "C"

// ---- lookups -------------------------------------------------------------------------------

namespace {

// The connected peer and bound device of a candidate: each adds 4 to score,
// or rules the socket out (-1) when it differs from the datagram's.
int score_peer_dev(struct sock *sk, int score, const struct in6_addr *saddr, __be16 sport, int dif)
{
    score = inet_score_bound(score, inet_sk(sk)->inet_dport, sport);
    if (score < 0)
        return -1;
    // An unset peer address accepts any sender but adds nothing, so an unconnected socket stays
    // eligible and loses to one connected to this sender.
    if (!ipv6_addr_any(sk_v6_daddr(sk))) {
        if (!ipv6_addr_equal(sk_v6_daddr(sk), saddr))
            return -1;
        score += 4;
    }
    return inet_score_bound(score, sk->sk_bound_dev_if, dif);
}

// -1: no match; higher is more specific: 1 for a match, and each bound
// field adds 4, as the IPv4 scores do (the best-score keeper takes only
// scores above 0).
int compute_score(struct sock *sk, struct net *net, unsigned short hnum,
                  const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                  int dif)
{
    // The chain also holds sockets of other namespaces, other ports with the same slot, and IPv4,
    // so all three are tested before any IPv6 address is compared.
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
        sk->sk_family != PF_INET6)
        return -1;
    int score = 1;
    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
        if (!ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr))
            return -1;
        score += 4;
    }
    return score_peer_dev(sk, score, saddr, sport, dif);
}

// In a secondary slot the bound address must equal daddr (which may be ::).
int compute_score2(struct sock *sk, struct net *net, const struct in6_addr *saddr, __be16 sport,
                   const struct in6_addr *daddr, unsigned short hnum, int dif)
{
    if (!net_eq(sock_net(sk), net) || udp_sk(sk)->udp_port_hash != hnum ||
        sk->sk_family != PF_INET6 || !ipv6_addr_equal(sk_v6_rcv_saddr(sk), daddr))
        return -1;
    // The address match earns no points, since every candidate that gets this far has it. These
    // scores can therefore be compared with each other but not with those of compute_score.
    return score_peer_dev(sk, 1, saddr, sport, dif);
}

// The most any socket can score: the early end of a secondary search.
constexpr int SCORE2_MAX = 13;

#define udp_portaddr_for_each_entry_rcu(__sk, node, list) \
    hlist_nulls_for_each_entry_rcu(__sk, node, list, __sk_common.skc_portaddr_node)

// Caller in an RCU read section.
struct sock *udp6_lib_lookup2(struct net *net, const struct in6_addr *saddr, __be16 sport,
                              const struct in6_addr *daddr, unsigned int hnum, int dif,
                              struct udp_hslot *hslot2, unsigned int slot2)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    int badness;
begin:
    // Created anew on every pass: a result kept from an abandoned walk could belong to a socket
    // that has since moved.
    sock_best_score best;
    // After an early stop node is still inside the chain and carries no end marker, so the marker
    // test below has to be skipped.
    bool exact = false;
    udp_portaddr_for_each_entry_rcu(sk, node, &hslot2->head) {
        int score = compute_score2(sk, net, saddr, sport, daddr, (unsigned short)hnum, dif);
        best.consider(sk, score, [&] {
            return udp6_ehashfn(net, daddr, (u16)hnum, saddr, sport);
        });
        // 13 is 1 for the match plus 4 each for remote port, remote address and device. Nothing
        // can beat it, so the walk may end, unless sockets share the port; then the rest of the
        // group must be seen before one is chosen.
        if (best.score == SCORE2_MAX && !best.reuseport) {
            exact = true;
            break;
        }
    }
    result = best.result;
    badness = best.score;
    // The walk ended in another chain: a socket moved while we read it.
    if (!exact && get_nulls_value(node) != slot2)
        goto begin;
    if (result) {
        // The walk held no reference. A count that has already reached zero belongs to a socket
        // being freed, which must not be revived.
        if (!sock_hold_not_zero(result))
            result = nullptr;
        else if (compute_score2(result, net, saddr, sport, daddr, (unsigned short)hnum, dif) <
                 badness) {
            // Socket memory can be reused at once (SLAB_DESTROY_BY_RCU in udpv6_prot), so the
            // object now held may be a different socket from the one scored. Scoring it again with
            // the reference held reveals that, and a lower score restarts the search.
            sock_put(result);
            goto begin;
        }
    }
    return result;
}

} // namespace

extern "C" {

// Returns the best match with a reference that the caller must drop by sock_put, or nullptr. The
// primary table is keyed by port alone. When its chain holds more than 10 sockets, the secondary
// table is tried, first under the exact address and then under ::. If a secondary slot turns out
// longer than the primary chain, the primary chain is walked after all.
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif,
                               struct udp_table *udptable)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(dport);
    unsigned int hash2, slot2, slot = udp_hashfn(net, hnum, udptable->mask);
    struct udp_hslot *hslot2, *hslot = &udptable->hash[slot];
    int badness;

    rcu_read_lock();
    if (hslot->count > 10) {
        hash2 = udp6_portaddr_hash(net, daddr, hnum);
        slot2 = hash2 & udptable->mask;
        hslot2 = &udptable->hash2[slot2];
        if (hslot->count < hslot2->count)
            goto begin;
        result = udp6_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot2, slot2);
        // Sockets bound to :: hash to a slot of their own, so a miss under the exact address says
        // nothing about them. The second call passes :: as daddr because compute_score2 wants
        // equality with the bound address.
        if (!result) {
            hash2 = udp6_portaddr_hash(net, &in6addr_any, hnum);
            slot2 = hash2 & udptable->mask;
            hslot2 = &udptable->hash2[slot2];
            if (hslot->count < hslot2->count)
                goto begin;
            result = udp6_lib_lookup2(net, saddr, sport, &in6addr_any, hnum, dif, hslot2, slot2);
        }
        rcu_read_unlock();
        return result;
    }
begin:
    sock_best_score best;
    sk_nulls_for_each_rcu(sk, node, &hslot->head) {
        int score = compute_score(sk, net, hnum, saddr, sport, daddr, dif);
        best.consider(sk, score, [&] { return udp6_ehashfn(net, daddr, hnum, saddr, sport); });
    }
    result = best.result;
    badness = best.score;
    // As in udp6_lib_lookup2, an end marker with another slot's number means the walk strayed and
    // may have missed sockets.
    if (get_nulls_value(node) != slot)
        goto begin;
    if (result) {
        if (!sock_hold_not_zero(result))
            result = nullptr;
        else if (compute_score(result, net, hnum, saddr, sport, daddr, dif) < badness) {
            sock_put(result);
            goto begin;
        }
    }
    rcu_read_unlock();
    return result;
}
EXPORT_SYMBOL_GPL(__udp6_lib_lookup);

struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif)
{
    return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup);

void udpv6_encap_enable(void)
{
    // Tested first so that repeated calls do not keep raising the key.
    if (!static_key_enabled(&udpv6_encap_needed))
        static_key_slow_inc(&udpv6_encap_needed);
}
EXPORT_SYMBOL(udpv6_encap_enable);

// ---- the reader ----------------------------------------------------------------------------

int udpv6_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                  int noblock, int flags, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct sk_buff *skb;
    unsigned int ulen, copied;
    int peeked, off = 0;
    int err;
    bool slow;

    // Queued errors, and below them stored path-MTU notices, are returned by their own readers and
    // leave the datagram queue alone.
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);
    if (np->rxpmtu && np->rxopt.bits.rxpmtu)
        return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

try_again:
    skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        return err;

    // The queued packet still starts with its UDP header, which is taken off here and skipped in
    // the copies below. A 108-byte packet read into 60 bytes gives ulen 100 and copied 60, and
    // sets MSG_TRUNC in the message. The call returns 60, or 100 if the caller passed MSG_TRUNC in
    // flags.
    ulen = skb->len - sizeof(struct udphdr);
    copied = (unsigned int)len;
    if (copied > ulen)
        copied = ulen;
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;

    // A partial copy or partial coverage needs the sum first; otherwise an
    // unverified datagram is summed while it is copied.
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb))
            goto csum_copy_err;
    }
    if (skb_csum_unnecessary(skb)) {
        err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, (int)copied);
    } else {
        // The sum is known only after the data has been copied. -EINVAL reports a bad sum, and the
        // datagram is then discarded like one that failed beforehand; other errors come from the
        // copy itself.
        err = skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err) {
        // peeked is set when an earlier MSG_PEEK has already seen this datagram; counting it again
        // would make the statistics too high.
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            udp_count_by_family(sk, skb, UDP_MIB_INERRORS);
        }
        goto out_free;
    }
    if (!peeked)
        udp_count_by_family(sk, skb, UDP_MIB_INDATAGRAMS);

    sock_recv_ts_and_drops(msg, sk, skb);

    if (auto *sin6 = (struct sockaddr_in6 *)msg->msg_name) {
        memset(sin6, 0, sizeof(*sin6));
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = udp_hdr(skb)->source;
        if (is_ipv4_skb(skb)) {
            // An IPv4 sender appears as an IPv4-mapped address, so the caller of a dual socket
            // gets a sockaddr_in6 for both families.
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &sin6->sin6_addr);
        } else {
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            // A link-local address is ambiguous without its interface, so the index goes along as
            // the scope.
            if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr)))
                sin6->sin6_scope_id = (u32)inet6_iif(skb);
        }
        *addr_len = sizeof(*sin6);
    }
    if (np->rxopt.all)
        ip6_datagram_recv_common_ctl(sk, msg, skb);
    if (is_ipv4_skb(skb)) {
        if (inet->cmsg_flags)
            ip_cmsg_recv(msg, skb);
    } else if (np->rxopt.all) {
        ip6_datagram_recv_specific_ctl(sk, msg, skb);
    }

    err = (int)copied;
    if (flags & MSG_TRUNC)
        err = (int)ulen;

out_free:
    skb_free_datagram_locked(sk, skb);
    return err;

csum_copy_err:
    slow = lock_sock_fast(sk);
    // Zero means that this call took the packet off the queue, so it is the one to count the
    // error. After a peek, another reader may have removed the packet first.
    if (!skb_kill_datagram(sk, skb, flags)) {
        udp_count_by_family(sk, skb, UDP_MIB_CSUMERRORS);
        udp_count_by_family(sk, skb, UDP_MIB_INERRORS);
    }
    unlock_sock_fast(sk, slow);
    if (noblock)
        return -EAGAIN;
    // The flag was set for the discarded datagram, and the next one may fit the buffer.
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}

// ---- ICMPv6 errors ---------------------------------------------------------------------------

void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code,
                    int offset, __be32 info, struct udp_table *udptable)
{
    struct net *net = dev_net(skb->dev);
    // The quoted header and the UDP header behind it must be in the packet.
    if (offset < (int)sizeof(struct ipv6hdr) ||
        !pskb_may_pull(skb, (unsigned int)offset + sizeof(struct udphdr)))
        return;
    // Taken after the pull above, which can move the packet's data.
    const auto *hdr = (const struct ipv6hdr *)skb->data;
    auto *uh = (struct udphdr *)(skb->data + offset);

    // The quoted datagram is one this host sent: its destination is the
    // socket's peer.
    struct sock *sk = __udp6_lib_lookup(net, &hdr->daddr, uh->dest, &hdr->saddr, uh->source,
                                        inet6_iif(skb), udptable);
    if (!sk) {
        ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return;
    }
    struct ipv6_pinfo *np = inet6_sk(sk);
    int err;
    if (type == ICMPV6_PKT_TOOBIG) {
        // In this mode the socket does not take up a reported path MTU, and no error is passed on
        // either.
        if (np->pmtudisc == IPV6_PMTUDISC_INTERFACE)
            goto out;
        ip6_sk_update_pmtu(skb, sk, info);
    }
    // A redirect changes the route and is not reported to the application.
    if (type == NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        goto out;
    }
    // Errors that are not fatal are reported only to sockets that asked for them with
    // IPV6_RECVERR. The call also fills in err, so it has to come first in the condition: after
    // np->recverr it would be skipped for such sockets and err would be read unset.
    if (!icmpv6_err_convert(type, code, &err) && !np->recverr)
        goto out;
    // An unconnected socket may send to many peers, and a bare sk_err would not tell which one
    // failed. Only the error queue used below carries that detail.
    if (sk->sk_state != TCP_ESTABLISHED && !np->recverr)
        goto out;
    if (np->recverr)
        ipv6_icmp_error(sk, skb, err, uh->dest, ntohl(info), (u8 *)(uh + 1));
    sk->sk_err = err;
    sk->sk_error_report(sk);
// Every path after a successful lookup leaves through here to drop the lookup's reference.
out:
    sock_put(sk);
}

void udpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
               __be32 info)
{
    __udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

// ---- queueing on a socket ----------------------------------------------------------------------

int __udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    // Only on a connected socket does the flow of one packet stand for those to come; on others
    // the saved hash and NAPI id would keep changing with the sender.
    if (!ipv6_addr_any(sk_v6_daddr(sk))) {
        sock_rps_save_rxhash(sk, skb);
        sk_mark_napi_id(sk, skb);
    }
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        int is_udplite = IS_UDPLITE(sk);
        // A full receive buffer is counted here and once more as an input error, so the second
        // counter includes the first.
        if (rc == -ENOMEM)
            udp6_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
        udp6_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// Takes one datagram to one socket. 0 means it was queued, put on the backlog or consumed by the
// encapsulation hook; -1 means it was dropped, counted and freed. With a positive value the packet
// still belongs to the caller, who must resubmit or free it.
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct udp_sock *up = udp_sk(sk);
    int is_udplite = IS_UDPLITE(sk);
    int rc;

    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    hx_reset(skb);

    if (static_key_false(&udpv6_encap_needed) && up->encap_type) {
        // Read once, so that the pointer tested is also the one called, even if it changes in
        // between.
        int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);
        // The hook needs more than a bare header.
        if (skb->len > sizeof(struct udphdr) && encap_rcv) {
            int ret = encap_rcv(sk, skb);
            // A positive result means the packet is not tunnel traffic and goes on as plain UDP.
            // Zero means consumed, and -N asks for protocol N: -50 leaves here as 50, and
            // __udp6_lib_rcv turns it back into -50 for the IPv6 layer.
            if (ret <= 0) {
                UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
                return -ret;
            }
        }
    }

    if (!udplite_rcv_coverage_ok(sk, skb, "UDPLITE6"))
        goto drop;

    // A socket filter reads the contents, so the sum is checked before it can run. Without a
    // filter the check can wait until the reader copies the data.
    if (rcu_access_pointer(sk->sk_filter) && udp_lib_checksum_complete(skb)) {
        udp6_count(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
        goto drop;
    }

    if (sk_rcvqueues_full(sk, skb, (unsigned int)sk->sk_rcvbuf))
        goto drop;

    // The packet may wait in the queue for a long time, and the route reference is not held
    // through that.
    skb_dst_drop(skb);
    rc = 0;
    bh_lock_sock(sk);
    // While a process owns the socket, its queue is left alone. The packet goes to the backlog
    // instead and passes through __udpv6_queue_rcv_skb when the owner lets go, by way of
    // backlog_rcv in udpv6_prot.
    if (!sock_owned_by_user(sk))
        rc = __udpv6_queue_rcv_skb(sk, skb);
    else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        goto drop;
    }
    bh_unlock_sock(sk);
    return rc;

drop:
    udp6_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}

} // extern "C"

// ---- receive -------------------------------------------------------------------------------

namespace {

// Sockets gathered on the kernel stack before a batch is delivered; 64 pointers take 512 bytes on
// a 64-bit machine.
constexpr unsigned int UDP6_MCAST_STACK = 64;

// Delivers one datagram to every collected socket: clones for all but the
// designated last, which gets the packet itself.
void flush_stack(struct sock **stack, unsigned int count, struct sk_buff *skb, unsigned int final)
{
    struct sk_buff *skb1 = nullptr;
    for (unsigned int i = 0; i < count; i++) {
        struct sock *sk = stack[i];
        if (i == final) {
            // The packet itself goes last, or nothing would free it.
            if (skb1)
                kfree_skb(skb1);
            skb1 = skb;
        } else if (!skb1) {
            skb1 = skb_clone(skb, GFP_ATOMIC);
        }
        // A failed clone costs only this socket its copy. The loop goes on, and the next round
        // tries to clone again.
        if (!skb1) {
            atomic_inc(&sk->sk_drops);
            udp6_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, IS_UDPLITE(sk));
            udp6_count(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
            continue;
        }
        // A clone the socket did not consume serves the next one.
        if (udpv6_queue_rcv_skb(sk, skb1) <= 0)
            skb1 = nullptr;
    }
    if (skb1)
        kfree_skb(skb1);
}

// Unlike the scored lookups, this accepts each socket that does not contradict the datagram, since
// multicast goes to all of them. A field the socket has not set matches everything, and
// inet6_mc_check has the last word on whether the group and source are wanted.
bool udp_v6_mcast_match(struct net *net, struct sock *sk, unsigned short num, __be16 rmt_port,
                        const struct in6_addr *rmt_addr, __be16 loc_port,
                        const struct in6_addr *loc_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    (void)loc_port;
    return net_eq(sock_net(sk), net) && udp_sk(sk)->udp_port_hash == num &&
           sk->sk_family == PF_INET6 && !(inet->inet_dport && inet->inet_dport != rmt_port) &&
           (ipv6_addr_any(sk_v6_daddr(sk)) || ipv6_addr_equal(sk_v6_daddr(sk), rmt_addr)) &&
           !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) &&
           (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || ipv6_addr_equal(sk_v6_rcv_saddr(sk), loc_addr)) &&
           inet6_mc_check(sk, loc_addr, rmt_addr);
}

} // namespace

extern "C" {

// Collects the matching sockets and delivers in batches. A full batch is flushed only when one
// more match turns up, so after any match count is above zero at the end and some socket takes the
// packet itself. With 130 matches, two batches of 64 get clones and the last 2 sockets get a clone
// and the packet.
static int __udp6_lib_mcast_deliver(struct net *net, struct sk_buff *skb,
                                    const struct in6_addr *saddr, const struct in6_addr *daddr,
                                    struct udp_table *udptable)
{
    struct sock *sk, *stack[UDP6_MCAST_STACK];
    struct hlist_nulls_node *node;
    const struct udphdr *uh = udp_hdr(skb);
    unsigned short hnum = ntohs(uh->dest);
    struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
    int dif = inet6_iif(skb);
    unsigned int count = 0;

    spin_lock(&hslot->lock);
    sk_nulls_for_each(sk, node, &hslot->head) {
        if (!udp_v6_mcast_match(net, sk, hnum, uh->source, saddr, uh->dest, daddr, dif))
            continue;
        if (count == UDP6_MCAST_STACK) {
            // A full batch gets clones; the packet stays for later sockets.
            flush_stack(stack, count, skb, ~0U);
            count = 0;
        }
        stack[count++] = sk;
    }
    // The last batch is delivered after the lock is released, when a socket could otherwise go
    // away, so references are taken first. Full batches are delivered with the lock held and need
    // none.
    for (unsigned int i = 0; i < count; i++)
        sock_hold(stack[i]);
    spin_unlock(&hslot->lock);

    if (count) {
        flush_stack(stack, count, skb, count - 1);
        for (unsigned int i = 0; i < count; i++)
            sock_put(stack[i]);
    } else {
        // Without a listener the packet is dropped and no ICMPv6 error is sent, unlike the unicast
        // case.
        kfree_skb(skb);
    }
    return 0;
}


// Returns 0 to go on and nonzero to have the datagram dropped as a checksum error. A device sum
// that fits the pseudo-header settles the matter at once. Otherwise skb->csum is only seeded here,
// and udp_lib_checksum_complete or the summing copy in udpv6_recvmsg finishes the check.
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;

    if (proto == IPPROTO_UDPLITE) {
        int err = udplite_checksum_init(skb, uh);
        if (err)
            return err;
    }
    // IPv6 has no datagrams without a checksum.
    if (uh->check == 0) {
        net_info_ratelimited("IPv6: udp checksum is 0\n");
        return 1;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, (unsigned short)proto, skb->csum))
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    // csum_ipv6_magic yields a folded complement; unfolding and inverting it restores the plain
    // pseudo-header sum, which the payload's sum then continues.
    if (!skb_csum_unnecessary(skb))
        skb->csum = ~csum_unfold(
            csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, (unsigned short)proto, 0));
    return 0;
}
EXPORT_SYMBOL(udp6_csum_init);

// Receive path common to UDP and UDP-Lite, told apart by proto. It returns 0 once the packet has
// been queued or freed, or a negative protocol number if the packet is to be resubmitted.
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
    struct net *net = dev_net(skb->dev);
    const struct in6_addr *saddr, *daddr;
    struct udphdr *uh;
    u32 ulen = 0;
    int is_udplite = proto == IPPROTO_UDPLITE;
    struct sock *sk;

    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        goto discard;

    saddr = &ipv6_hdr(skb)->saddr;
    daddr = &ipv6_hdr(skb)->daddr;
    uh = udp_hdr(skb);
    ulen = ntohs(uh->len);
    // The packet may be longer than its length field says, for example through padding, but not
    // shorter: 200 claimed with 100 received is a truncated datagram.
    if (ulen > skb->len)
        goto short_packet;
    if (proto == IPPROTO_UDP) {
        // UDP-Lite's length field is its coverage: checked with the sum.
        if (ulen == 0)
            ulen = skb->len;
        if (ulen < sizeof(*uh))
            goto short_packet;
        if (ulen < skb->len) {
            if (pskb_trim_rcsum(skb, ulen))
                goto short_packet;
            // Trimming can move the headers, so all three pointers are read again.
            saddr = &ipv6_hdr(skb)->saddr;
            daddr = &ipv6_hdr(skb)->daddr;
            uh = udp_hdr(skb);
        }
    }
    if (udp6_csum_init(skb, uh, proto))
        goto csum_error;

    if (ipv6_addr_is_multicast(daddr))
        return __udp6_lib_mcast_deliver(net, skb, saddr, daddr, udptable);

    // An earlier stage may have attached the socket already. Its reference then passes to this
    // function, so both ways end in the same sock_put.
    sk = skb_steal_sock(skb);
    if (!sk)
        sk = __udp6_lib_lookup(skb_dst(skb) ? dev_net(skb_dst(skb)->dev) : net, saddr,
                               uh->source, daddr, uh->dest, inet6_iif(skb), udptable);
    if (sk) {
        int ret = udpv6_queue_rcv_skb(sk, skb);
        sock_put(sk);
        // A positive result resubmits the payload as that protocol.
        return ret > 0 ? -ret : 0;
    }

    // Checked even without a socket, so that a datagram forbidden by policy draws no
    // port-unreachable answer.
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard;
    hx_reset(skb);

    // No socket: an unverified datagram is checked before anyone answers.
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    udp6_count(net, UDP_MIB_NOPORTS, is_udplite);
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

short_packet:
    net_dbg_ratelimited("UDP%sv6: short packet: From [%pI6c]:%u %d/%d to [%pI6c]:%u\n",
                        is_udplite ? "-Lite" : "", saddr, ntohs(uh->source), (int)ulen,
                        skb->len, daddr, ntohs(uh->dest));
    goto discard;
csum_error:
    // Runs on into discard, so a bad sum is counted both as a checksum error and as an input
    // error.
    udp6_count(net, UDP_MIB_CSUMERRORS, is_udplite);
discard:
    udp6_count(net, UDP_MIB_INERRORS, is_udplite);
    kfree_skb(skb);
    return 0;
}

int udpv6_rcv(struct sk_buff *skb)
{
    return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

} // extern "C"

// ---- sending -------------------------------------------------------------------------------

namespace {

// One buffer leaves the sum to the device; several are summed here.
void udp6_hwcsum_outgoing(struct sock *sk, struct sk_buff *skb, const struct in6_addr *saddr,
                          const struct in6_addr *daddr, int len)
{
    struct udphdr *uh = udp_hdr(skb);
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        // Only the pseudo-header's plain sum is stored. The device adds the bytes from csum_start
        // onwards and writes the complement at csum_offset.
        uh->check = ~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
        return;
    }
    __wsum csum = 0;
    struct sk_buff *frag;
    skb_queue_walk(&sk->sk_write_queue, frag) {
        int offset = skb_transport_offset(frag);
        csum = csum_add(csum, skb_checksum(frag, offset, (int)frag->len - offset, 0));
        frag->ip_summed = CHECKSUM_NONE;
    }
    uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
    // A result of 0 is sent as 0xffff, its equal in ones' complement arithmetic, because 0 in the
    // field means no checksum and udp6_csum_init on the receiving side refuses it.
    if (uh->check == 0)
        uh->check = CSUM_MANGLED_0;
}

// The header's sum and the running sums the copies left in each buffer.
__wsum udp_csum_outgoing(struct sock *sk, struct sk_buff *skb)
{
    // Has to come before the walk, which reuses skb as its loop variable.
    __wsum csum = csum_partial(skb_transport_header(skb), sizeof(struct udphdr), 0);
    skb_queue_walk(&sk->sk_write_queue, skb) {
        csum = csum_add(csum, skb->csum);
    }
    return csum;
}

// UDP-Lite: the sum over the send coverage, which the length field then
// carries; the whole datagram when no coverage is set or it reaches past.
__wsum udplite_csum_outgoing(struct sock *sk, struct sk_buff *skb)
{
    const struct udp_sock *up = udp_sk(sk);
    int cscov = up->len;
    __wsum csum = 0;
    // With up->len 508 and pcslen 20, 20 bytes are summed and the length field says 20. With
    // pcslen 0 the field becomes 0, which in UDP-Lite stands for full coverage, and cscov stays at
    // 508.
    if ((up->pcflag & UDPLITE_SEND_CC) && up->pcslen < up->len) {
        if (up->pcslen > 0)
            cscov = up->pcslen;
        udp_hdr(skb)->len = htons(up->pcslen);
    }
    skb->ip_summed = CHECKSUM_NONE;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        const int off = skb_transport_offset(skb);
        const int len = (int)skb->len - off;
        // The coverage is used up buffer by buffer: 1000 bytes over two buffers of 600 sum 600
        // from the first and 400 from the second, then the walk stops.
        csum = skb_checksum(skb, off, cscov > len ? len : cscov, csum);
        if ((cscov -= len) <= 0)
            break;
    }
    return csum;
}

} // namespace

extern "C" {

// Completes the header of the pending datagram, sends it and ends the cork whether or not the
// sending worked. Ports and addresses come from the flow saved in the cork, so they are those of
// the call that opened it. A cork opened by the IPv4 code is sent by that code.
int udp_v6_push_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    int is_udplite = IS_UDPLITE(sk);
    int err = 0;

    if (up->pending == AF_INET)
        return udp_push_pending_frames(sk);

    struct flowi6 *fl6 = &inet->cork.fl.u.ip6;
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (skb) {
        struct udphdr *uh = udp_hdr(skb);
        uh->source = fl6->uli.ports.sport;
        uh->dest = fl6->uli.ports.dport;
        uh->len = htons(up->len);
        uh->check = 0;

        __wsum csum;
        if (is_udplite) {
            csum = udplite_csum_outgoing(sk, skb);
        } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
            udp6_hwcsum_outgoing(sk, skb, &fl6->saddr, &fl6->daddr, up->len);
            goto send;
        } else {
            csum = udp_csum_outgoing(sk, skb);
        }
        // The pseudo-header takes the whole datagram's length even for UDP-Lite, whose own length
        // field may hold the coverage.
        uh->check = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, up->len, fl6->flowi6_proto, csum);
        if (uh->check == 0)
            uh->check = CSUM_MANGLED_0;
send:
        err = ip6_push_pending_frames(sk);
        if (err) {
            // A full device queue is an error only for sockets that set IPV6_RECVERR. Others see
            // success, and the loss shows in the counter alone.
            if (err == -ENOBUFS && !inet6_sk(sk)->recverr) {
                udp6_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
                err = 0;
            }
        } else {
            udp6_count(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
        }
    }
    up->len = 0;
    up->pending = 0;
    return err;
}
EXPORT_SYMBOL(udp_v6_push_pending_frames);

// Throws away a datagram that is still being built and does nothing when there is none. The
// buffers have to be freed by the code of the family that queued them, which up->pending tells.
void udp_v6_flush_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    if (up->pending == AF_INET) {
        udp_flush_pending_frames(sk);
    } else if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip6_flush_pending_frames(sk);
    }
}

} // extern "C"

namespace {

// The IPv4 sender for an IPv4-mapped or IPv4 destination of a dual socket.
int udpv6_sendmsg_v4(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len,
                     struct sockaddr_in *sin)
{
    if (ipv6_only_sock(sk))
        return -ENETUNREACH;
    // Without sin, the address in msg is already an IPv4 one, or there is none, and is passed on
    // as it stands.
    if (!sin)
        return udp_sendmsg(iocb, sk, msg, len);
    // The caller's name is put back after the send, because sin lives on the stack of
    // udpv6_sendmsg and must not stay reachable through msg.
    void *name = msg->msg_name;
    int namelen = msg->msg_namelen;
    msg->msg_name = sin;
    msg->msg_namelen = sizeof(*sin);
    int err = udp_sendmsg(iocb, sk, msg, len);
    msg->msg_name = name;
    msg->msg_namelen = namelen;
    return err;
}

// IPV6_ADDRFORM made the socket an IPv4 one after this send chose the
// IPv6 sender: the send goes as the IPv4 socket's would, so that no IPv6
// cork is set up on it, which its IPv4 code could neither send nor free.
// Owner lock held.
bool now_ipv4(const struct sock *sk)
{
    return sk->sk_family != AF_INET6;
}

} // namespace

extern "C" int udpv6_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct ipv6_txoptions opt_space;
    struct udp_sock *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
    const struct in6_addr *daddr;
    struct in6_addr *final_p, final;
    struct ipv6_txoptions *opt = nullptr, *opt_to_free = nullptr;
    struct dst_entry *dst = nullptr;
    struct flowi6 fl6 = {};
    int addr_len = msg->msg_namelen;
    int ulen = (int)len;
    int hlimit = -1, tclass = -1, dontfrag = -1;
    int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    int err, connected = 0;
    int is_udplite = IS_UDPLITE(sk);
    int (*getfrag)(void *, char *, int, int, int, struct sk_buff *);
    fl6_sock_ref flowlabel;

    if (sin6) {
        if (addr_len < (int)sizeof(sa_family_t))
            return -EINVAL;
        switch (sin6->sin6_family) {
        case AF_INET6:
            // An address that ends before the scope id is accepted; the scope is read further down
            // only if addr_len covers it.
            if (addr_len < SIN6_LEN_NO_SCOPE)
                return -EINVAL;
            daddr = &sin6->sin6_addr;
            break;
        case AF_INET:
            return udpv6_sendmsg_v4(iocb, sk, msg, len, nullptr);
        case AF_UNSPEC:
            msg->msg_name = sin6 = nullptr;
            msg->msg_namelen = addr_len = 0;
            break;
        default:
            return -EINVAL;
        }
    }
    // A forgotten address is none: the connected peer is the destination,
    // an IPv4-mapped one handed to the IPv4 sender below.
    if (!sin6) {
        if (!up->pending) {
            if (sk->sk_state != TCP_ESTABLISHED)
                return -EDESTADDRREQ;
            daddr = sk_v6_daddr(sk);
        } else {
            // With a cork open no destination is needed, since the data joins a datagram that
            // already has one.
            daddr = nullptr;
        }
    }

    if (daddr && ipv6_addr_v4mapped(daddr)) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = sin6 ? sin6->sin6_port : inet->inet_dport;
        sin.sin_addr.s_addr = daddr->s6_addr32[3];
        return udpv6_sendmsg_v4(iocb, sk, msg, len, &sin);
    }
    if (up->pending == AF_INET)
        return udp_sendmsg(iocb, sk, msg, len);

    // Leaves room for the 8 header bytes added to ulen below, so that the sum still fits an int.
    if (len > INT_MAX - sizeof(struct udphdr))
        return -EMSGSIZE;
    getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;

    // The first look is taken without the lock and is only a hint. It is repeated under the lock,
    // as another thread may have sent the cork meanwhile. The jump to do_append_data keeps the
    // lock, which is released at the end of that section.
    if (up->pending) {
        // Appending to a corked datagram: its flow, route and options are
        // the cork's, and its header was counted already.
        lock_sock(sk);
        if (now_ipv4(sk)) {
            release_sock(sk);
            return udp_sendmsg(iocb, sk, msg, len);
        }
        if (up->pending) {
            if (up->pending != AF_INET6) {
                release_sock(sk);
                return -EAFNOSUPPORT;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    // Only the call that opens a datagram adds the header: 100 bytes give up->len 108, and 50 more
    // appended under the cork make it 158.
    ulen += sizeof(struct udphdr);

    if (sin6) {
        if (sin6->sin6_port == 0)
            return -EINVAL;
        fl6.uli.ports.dport = sin6->sin6_port;
        daddr = &sin6->sin6_addr;
        if (np->sndflow) {
            fl6.flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
            // A nonzero label must be one that the lookup finds for this socket. The destination
            // recorded with the label then replaces the one in the address.
            if (fl6.flowlabel & IPV6_FLOWLABEL_MASK) {
                flowlabel.fl = fl6_sock_lookup(sk, fl6.flowlabel);
                if (!flowlabel.fl)
                    return -EINVAL;
                daddr = &flowlabel.fl->dst;
            }
        }
        // The connected copy lets the cached route serve.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_v6_daddr(sk)))
            daddr = sk_v6_daddr(sk);
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(__ipv6_addr_type(daddr)))
            fl6.flowi6_oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        fl6.uli.ports.dport = inet->inet_dport;
        daddr = sk_v6_daddr(sk);
        fl6.flowlabel = np->flow_label;
        // Means that the route found may be cached on the socket at the end. Whatever may take
        // this send away from the socket's own settings, such as control messages, a routing
        // header or a multicast interface, clears it again.
        connected = 1;
    }

    // The first source that names an interface wins: the address's scope, then the bound device,
    // then the sticky packet info. The multicast or unicast default is consulted only after the
    // control messages, if there is still none.
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = sk->sk_bound_dev_if;
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->sticky_pktinfo.ipi6_ifindex;
    fl6.flowi6_mark = sk->sk_mark;

    if (msg->msg_controllen) {
        opt = &opt_space;
        memset(opt, 0, sizeof(*opt));
        opt->tot_len = sizeof(*opt);
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, opt, &hlimit, &tclass,
                                    &dontfrag);
        if (err < 0)
            return err;
        if ((fl6.flowlabel & IPV6_FLOWLABEL_MASK) && !flowlabel.fl) {
            flowlabel.fl = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel.fl)
                return -EINVAL;
        }
        // Control messages that bring no extension headers leave the socket's own options in
        // force.
        if (!(opt->opt_nflen | opt->opt_flen))
            opt = nullptr;
        connected = 0;
    }
    if (!opt) {
        // This reference is remembered in opt_to_free because opt may point elsewhere after the
        // next steps. From here on each exit must either go through out or drop the reference
        // itself.
        opt = txopt_get(np);
        opt_to_free = opt;
    }
    if (flowlabel.fl)
        opt = fl6_merge_options(&opt_space, flowlabel.fl, opt);
    opt = ipv6_fixup_options(&opt_space, opt);

    fl6.flowi6_proto = (u8)sk->sk_protocol;
    if (!ipv6_addr_any(daddr))
        fl6.daddr = *daddr;
    else
        fl6.daddr.s6_addr[15] = 1;  // :: means this host
    if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
        fl6.saddr = np->saddr;
    fl6.uli.ports.sport = inet->inet_sport;

    // With a routing header the flow is sent to the first hop, and final_p keeps the real
    // destination for the route lookup. Such a route does not lead straight to the peer, so it is
    // not cached.
    final_p = fl6_update_dst(&fl6, opt, &final);
    if (final_p)
        connected = 0;
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr)) {
        fl6.flowi6_oif = np->mcast_oif;
        connected = 0;
    } else if (!fl6.flowi6_oif) {
        fl6.flowi6_oif = np->ucast_oif;
    }
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    dst = ip6_sk_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        dst = nullptr;
        goto out;
    }

    // Still negative if no control message set it. The socket's multicast or unicast setting comes
    // next, and if that is negative too, the route's own limit is used. A hop limit of 0 counts as
    // set.
    if (hlimit < 0) {
        hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
        if (hlimit < 0)
            hlimit = ip6_dst_hoplimit(dst);
    }
    if (tclass < 0)
        tclass = np->tclass;
    if (dontfrag < 0)
        dontfrag = np->dontfrag;

    if (msg->msg_flags & MSG_CONFIRM)
        dst_confirm(dst);
    // An empty probe ends here: the route has been looked up, and nothing is sent.
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }

    // Everything since the cork check ran without the lock, so the socket's family and cork must
    // be looked at again. The IPv4 exit does not pass through out and therefore drops the route
    // and the options itself.
    lock_sock(sk);
    if (now_ipv4(sk)) {
        release_sock(sk);
        dst_release(dst);
        txopt_put(opt_to_free);
        return udp_sendmsg(iocb, sk, msg, len);
    }
    if (up->pending) {
        // Another thread corked concurrently: the application's fault.
        release_sock(sk);
        net_dbg_ratelimited("udp cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    // Set before anything is appended: if appending fails, udp_v6_flush_pending_frames acts only
    // when a family is recorded here.
    up->pending = AF_INET6;

do_append_data:
    up->len = (u16)(up->len + ulen);
    err = ip6_append_data(sk, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), hlimit, tclass,
                          opt, &fl6, dst ? dst_rt6_info(dst) : nullptr,
                          corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags, dontfrag);
    // A failure discards the whole pending datagram, including parts that earlier calls had
    // corked. If the call succeeded but queued nothing, the mark is removed so that the next send
    // starts afresh.
    if (err)
        udp_v6_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_v6_push_pending_frames(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        up->pending = 0;

    if (dst) {
        // ip6_dst_store takes over the reference. The addresses are passed only where they equal
        // the socket's own, and then as pointers to the socket's fields rather than to fl6, which
        // ends with this call.
        if (connected)
            ip6_dst_store(sk, dst,
                          ipv6_addr_equal(&fl6.daddr, sk_v6_daddr(sk)) ? sk_v6_daddr(sk) : nullptr,
                          ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
        else
            dst_release(dst);
        // Keeps the release at out from dropping the same reference twice.
        dst = nullptr;
    }
    // Positive values are congestion codes from the transmit queue, not errno values. They become
    // an error only for sockets with IPV6_RECVERR.
    if (err > 0)
        err = np->recverr ? net_xmit_errno(err) : 0;
    release_sock(sk);
out:
    dst_release(dst);
    txopt_put(opt_to_free);
    if (!err)
        return (int)len;
    // Counts failures for lack of buffer space, including those where another error was returned
    // but the socket is flagged as out of room.
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
        udp6_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
    return err;
}
EXPORT_SYMBOL(udpv6_sendmsg);

extern "C" {

// The pending datagram is discarded under the lock that guards the cork. The general IPv6 clean-up
// comes last, after the flush and the encapsulation hook, which may still need the socket's IPv6
// state.
void udpv6_destroy_sock(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    lock_sock(sk);
    udp_v6_flush_pending_frames(sk);
    release_sock(sk);
    if (static_key_false(&udpv6_encap_needed) && up->encap_type) {
        void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);
        if (encap_destroy)
            encap_destroy(sk);
    }
    inet6_destroy_sock(sk);
}

int udpv6_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     unsigned int optlen)
{
    // The push function is passed along so that switching corking off can send what is pending.
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen,
                                  udp_v6_push_pending_frames);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                     user_ptr<int> optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// ---- /proc/net/udp6 ------------------------------------------------------------------------

int udp6_seq_show(struct seq_file *seq, void *v)
{
    // The iterator hands out this token before the first socket, and it stands for the heading
    // line.
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                "
                      "        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
                      "pointer drops\n");
    } else {
        auto *state = (struct udp_iter_state *)seq->private_;
        struct inet_sock *inet = inet_sk((struct sock *)v);
        // The iterator's current bucket becomes the sl column; ports are converted to host order
        // for printing.
        ip6_dgram_sock_seq_show(seq, (struct sock *)v, ntohs(inet->inet_sport),
                                ntohs(inet->inet_dport), (int)state->bucket);
    }
    return 0;
}

// The iterator code is shared with IPv4. The family given here selects the IPv6 sockets from the
// common table.
struct udp_seq_afinfo udp6_seq_afinfo = {
    .name = "udp6",
    .family = AF_INET6,
    .udp_table = &udp_table,
    .seq_fops = &udp_afinfo_seq_fops,
    .seq_ops = { .show = udp6_seq_show },
};

// INET6_PROTO_NOPOLICY leaves the IPsec policy check to this code, which makes it in
// udpv6_queue_rcv_skb or, without a socket, in __udp6_lib_rcv. INET6_PROTO_FINAL says that UDP
// ends the chain of extension headers.
extern const struct inet6_protocol udpv6_protocol = {
    .handler = udpv6_rcv,
    .err_handler = udpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// Connects SOCK_DGRAM sockets of the IPv6 family to udpv6_prot. The permanent flag keeps a later
// registration from overriding the entry.
struct inet_protosw udpv6_protosw = {
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_UDP,
    .prot = &udpv6_prot,
    .ops = &inet6_dgram_ops,
    .no_check = 0,
    .flags = INET_PROTOSW_PERMANENT,
};

int udp6_proc_init(struct net *net)
{
    return udp_proc_register(net, &udp6_seq_afinfo);
}

void udp6_proc_exit(struct net *net)
{
    udp_proc_unregister(net, &udp6_seq_afinfo);
}

// Operations of a UDP socket under IPv6; those without v6 or ip6 in their names are shared with
// IPv4. SLAB_DESTROY_BY_RCU allows a freed socket's memory to become another socket while readers
// still look at it, which is why the lookups score again after taking their reference.
struct proto udpv6_prot = {
    .close = udp_lib_close,
    .connect = ip6_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udpv6_destroy_sock,
    .setsockopt = udpv6_setsockopt,
    .getsockopt = udpv6_getsockopt,
    .sendmsg = udpv6_sendmsg,
    .recvmsg = udpv6_recvmsg,
    .backlog_rcv = __udpv6_queue_rcv_skb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v6_rehash,
    .get_port = udp_v6_get_port,
    .clear_sk = udp_v6_clear_sk,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .max_header = LL_MAX_HEADER,
    .obj_size = sizeof(struct udp6_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = { .udp_table = &udp_table },
    .owner = THIS_MODULE,
    .name = "UDPv6",
};
EXPORT_SYMBOL(udpv6_prot);

// Registers the packet handler first and the socket type second. If the second step fails the
// first is undone, so nothing stays half registered.
int udp6_register(const struct inet6_protocol *prot, unsigned char num, struct inet_protosw *sw)
{
    if (inet6_add_protocol(prot, num))
        return -EAGAIN;
    int ret = inet6_register_protosw(sw);
    if (ret)
        inet6_del_protocol(prot, num);
    return ret;
}

// Runs in the reverse order of udp6_register, so no new socket can be created through this entry
// once its packet handler is gone.
void udp6_unregister(const struct inet6_protocol *prot, unsigned char num, struct inet_protosw *sw)
{
    inet6_unregister_protosw(sw);
    inet6_del_protocol(prot, num);
}

int udpv6_init(void)
{
    return udp6_register(&udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
}

void udpv6_exit(void)
{
    udp6_unregister(&udpv6_protocol, IPPROTO_UDP, &udpv6_protosw);
}

} // extern "C"
