// ICMPv6: the receive handler of next header 58 (checksum, counting,
// dispatch by type), echo replies, the error sender every IPv6 component
// reports through (the rules on when no error may be sent, the
// per-destination rate limit, the 1280-byte bound), the hand-over of
// received errors to the protocol of the quoted packet, and the per-CPU
// control sockets the messages leave through. A control socket is only
// try-locked: an error raised while its CPU is already sending ICMPv6 is
// dropped instead of waiting on itself.
#include <tovra/mld.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/icmpv6.h>
#include <tovra/ipv6.h>
#include <tovra/addrconf.h>
#include <tovra/ndisc.h>
#include <tovra/anycast6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/inetpeer.h>
#include <tovra/inet_sock.h>
#include <tovra/ping.h>
#include <tovra/raw.h>
#include <tovra/rawv6.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv6.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/ferrowan.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/net_utils.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <uapi/tovra/in.h>
#include <x86/checksum.h>
#include "ipv6_internal.h"

extern "C" {

void icmp6_stats_inc(struct net *net, struct inet6_dev *idev, int field)
{
    if (idev && idev->stats.icmpv6dev)
        atomic_long_inc(&idev->stats.icmpv6dev->mibs[field]);
    if (net->ipv6.icmpv6_statistics)
        SNMP_INC_STATS(net->ipv6.icmpv6_statistics, field);
}
EXPORT_SYMBOL(icmp6_stats_inc);

void icmp6_msg_in_inc(struct net *net, struct inet6_dev *idev, u8 type)
{
    if (idev && idev->stats.icmpv6msgdev)
        atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[type]);
    if (net->ipv6.icmpv6msg_statistics)
        atomic_long_inc(&net->ipv6.icmpv6msg_statistics->mibs[type]);
}
EXPORT_SYMBOL(icmp6_msg_in_inc);

// The sender of errors; empty until start-up installs icmp6_send.
ip6_icmp_send_t __rcu *ip6_icmp_send;

} // extern "C"

namespace {

#define icmp6_dbg(...)                                  \
    do {                                                \
        if (net_msg_warn && net_ratelimit())            \
            pr_debug(__VA_ARGS__);                      \
    } while (0)

struct sock *icmpv6_sk(struct net *net)
{
    return net->ipv6.icmp_sk[smp_processor_id()];
}

extern "C" {
// With bottom halves off: this CPU's socket, or none when this CPU is
// already sending on it (or the namespace has none).
static struct sock *icmpv6_xmit_lock(struct net *net)
{
    local_bh_disable();
    if (!net->ipv6.icmp_sk) [[unlikely]] {
        local_bh_enable();
        return nullptr;
    }
    struct sock *sk = icmpv6_sk(net);
    if (!spin_trylock(&sk->sk_lock.slock)) [[unlikely]] {
        local_bh_enable();
        return nullptr;
    }
    return sk;
}
}

void icmpv6_xmit_unlock(struct sock *sk)
{
    spin_unlock_bh(&sk->sk_lock.slock);
}

// Whether the option type byte at offset (from the network header) has
// the high bits 10: its sender asked for errors even to multicast. A byte
// that cannot be read counts as asking.
bool opt_unrec(struct sk_buff *skb, __u32 offset)
{
    u8 _optval;
    offset += (__u32)skb_network_offset(skb);
    auto *op = (const u8 *)skb_header_pointer(skb, (int)offset, sizeof(_optval), &_optval);
    if (!op)
        return true;
    return (*op & 0xC0) == 0x80;
}

// Informational messages and Packet Too Big pass; others spend tokens of
// the destination prefix's peer entry, the wider the prefix the cheaper.
bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6)
{
    struct net *net = sock_net(sk);
    if (type & ICMPV6_INFOMSG_MASK)
        return true;
    if (type == ICMPV6_PKT_TOOBIG)
        return true;

    struct dst_entry *dst = ip6_route_output(net, sk, fl6);
    bool res = false;
    if (dst->error) {
        IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
    } else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
        res = true;
    } else {
        auto *rt = (struct rt6_info *)dst;
        int tmo = net->ipv6.sysctl.icmpv6_time;
        if (rt->rt6i_dst.plen < 128)
            tmo >>= ((128 - rt->rt6i_dst.plen) >> 5);
        struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &rt->rt6i_dst.addr, 1);
        res = inet_peer_xrlim_allow(peer, tmo);
        if (peer)
            inet_putpeer(peer);
    }
    dst_release(dst);
    return res;
}

// No error towards a known anycast destination.
int icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk,
                        struct flowi6 *fl6, struct dst_entry **dstp)
{
    struct dst_entry *dst;
    int err = ip6_dst_lookup(sk, &dst, fl6);
    if (err)
        return err;
    if (((struct rt6_info *)dst)->rt6i_flags & RT6F_ANYCAST) {
        icmp6_dbg("icmp6_send: acast source\n");
        dst_release(dst);
        return -EINVAL;
    }
    struct dst_entry *plain = dst;
    dst = xfrm_lookup(net, dst, reinterpret_cast<struct flowi *>(fl6), sk, 0);
    if (!IS_ERR(dst)) {
        if (dst != plain) {
            *dstp = dst;
            return 0;
        }
    } else if (PTR_ERR(dst) == -EPERM) {
        dst = nullptr;
    } else {
        return int(PTR_ERR(dst));
    }
    // The error may be allowed as a reply to the offending packet's flow.
    struct flowi fl2;
    struct dst_entry *dst2;
    err = xfrm_decode_session_reverse(skb, &fl2, AF_INET6);
    if (!err)
        err = ip6_dst_lookup(sk, &dst2, &fl2.u.ip6);
    if (!err) {
        dst2 = xfrm_lookup(net, dst2, &fl2, sk, XFRM_LOOKUP_ICMP);
        if (!IS_ERR(dst2)) {
            dst_release(dst);
            *dstp = dst2;
            return 0;
        }
        err = int(PTR_ERR(dst2));
        if (err == -EPERM) {
            dst_release(dst);
            return err;
        }
    }
    if (!dst)
        return err;
    *dstp = dst;
    return 0;
}

// The home address of a Home Address option goes back into the source,
// so that the error reaches the mobile node.
void mip6_addr_swap(struct sk_buff *skb)
{
    struct inet6_skb_parm *opt = IP6CB(skb);
    if (!opt->dsthao)
        return;
    int off = ipv6_find_tlv(skb, opt->dsthao, 201 /* home address */);
    if (off < 0)
        return;
    // The option's type and length bytes come first; the address needs 16
    // bytes of the packet's linear data.
    if (skb_network_header(skb) + off + 2 + 16 > skb_tail_pointer(skb))
        return;
    struct ipv6hdr *iph = ipv6_hdr(skb);
    auto *home = (struct in6_addr *)(skb_network_header(skb) + off + 2);
    struct in6_addr tmp = iph->saddr;
    iph->saddr = *home;
    *home = tmp;
}

u8 hop_limit_for(struct sock *sk, const struct flowi6 *fl6, struct dst_entry *dst)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);
    return (u8)hlimit;
}

} // namespace

extern "C" {

static void icmpv6_echo_reply(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    const struct in6_addr *saddr = nullptr;
    struct rt6_info *rt = (struct rt6_info *)skb_dst(skb);
    struct in6_addr daddr = ipv6_hdr(skb)->daddr;
    if (rt && ((rt->rt6i_flags & RT6F_LOCAL) ||
               (net->ipv6.sysctl.anycast_src_echo_reply && (rt->rt6i_flags & RT6F_ANYCAST))))
        saddr = &daddr;

    struct icmp6hdr tmp_hdr = *icmp6_hdr(skb);
    tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

    struct flowi6 fl6 = {};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = ipv6_hdr(skb)->saddr;
    if (saddr)
        fl6.saddr = *saddr;
    fl6.flowi6_oif = skb->dev->ifindex;
    fl6.uli.icmpt.type = ICMPV6_ECHO_REPLY;
    security_skb_classify_flow(skb, (struct flowi *)&fl6);

    struct sock *sk = icmpv6_xmit_lock(net);
    if (!sk)
        return;
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;

    struct dst_entry *dst;
    if (ip6_dst_lookup(sk, &dst, &fl6) == 0 &&
        !IS_ERR(dst = xfrm_lookup(net, dst, reinterpret_cast<struct flowi *>(&fl6), sk, 0))) {
        u8 hlimit = hop_limit_for(sk, &fl6, dst);
        struct icmpv6_msg msg = { skb, 0, ICMPV6_ECHO_REPLY };
        struct inet6_dev *idev = __in6_dev_get(skb->dev);
        if (ip6_append_data(sk, icmpv6_getfrag, &msg, (int)skb->len + (int)sizeof(struct icmp6hdr),
                            sizeof(struct icmp6hdr), hlimit, ipv6_get_dsfield(ipv6_hdr(skb)),
                            nullptr, &fl6, (struct rt6_info *)dst, MSG_DONTWAIT,
                            np->dontfrag) < 0) {
            ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_OUTERRORS);
            ip6_flush_pending_frames(sk);
        } else {
            icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr,
                                       (int)skb->len + (int)sizeof(struct icmp6hdr));
        }
        dst_release(dst);
    }
    icmpv6_xmit_unlock(sk);
}

} // extern "C"

namespace {

bool icmpv6_checksum_ok(struct sk_buff *skb)
{
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr, *daddr = &ipv6_hdr(skb)->daddr;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (!csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb->csum))
            return true;
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum = ~csum_unfold(csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, 0));
        return __skb_checksum_complete(skb) == 0;
    default:
        return true;
    }
}

// The error to the quoted packet's protocol and to raw sockets; false when
// the quote is too short for either to read.
bool notify_quoted(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
    u8 nexthdr;
    int inner_offset = icmpv6_quote_upper(skb, &nexthdr);
    if (inner_offset < 0)
        return false;
    rcu_read_lock();
    const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    rcu_read_unlock();
    raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
    return true;
}

} // namespace

extern "C" {

int inet6_register_icmp_sender(ip6_icmp_send_t *fn)
{
    return cmpxchg((ip6_icmp_send_t **)&ip6_icmp_send, (ip6_icmp_send_t *)nullptr, fn) == nullptr
               ? 0
               : -EBUSY;
}
EXPORT_SYMBOL(inet6_register_icmp_sender);

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn)
{
    int ret = cmpxchg((ip6_icmp_send_t **)&ip6_icmp_send, fn, (ip6_icmp_send_t *)nullptr) == fn
                  ? 0
                  : -EINVAL;
    synchronize_net();
    return ret;
}
EXPORT_SYMBOL(inet6_unregister_icmp_sender);

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
    rcu_read_lock();
    ip6_icmp_send_t *send = rcu_dereference(ip6_icmp_send);
    if (send)
        send(skb, type, code, info);
    rcu_read_unlock();
}
EXPORT_SYMBOL(icmpv6_send);

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
    icmpv6_send(skb, ICMPV6_PARAMPROB, code, (__u32)pos);
    kfree_skb(skb);
}

void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                      const struct in6_addr *daddr, int oif)
{
    *fl6 = {};
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->uli.icmpt.type = type;
    fl6->uli.icmpt.code = 0;
    fl6->flowi6_oif = oif;
    security_sk_classify_flow(sk, (struct flowi *)fl6);
}

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *msg = (struct icmpv6_msg *)from;
    struct sk_buff *org_skb = msg->skb;
    __wsum csum = skb_copy_and_csum_bits(org_skb, msg->offset + offset, (u8 *)to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    if (!(msg->type & ICMPV6_INFOMSG_MASK))
        hx_ct_attach(skb, org_skb);
    return 0;
}

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    struct icmp6hdr *icmp6h = icmp6_hdr(skb);
    memcpy(icmp6h, thdr, sizeof(struct icmp6hdr));
    icmp6h->icmp6_cksum = 0;

    __wsum tmp_csum;
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        skb->csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), skb->csum);
        tmp_csum = skb->csum;
    } else {
        tmp_csum = 0;
        struct sk_buff *part;
        skb_queue_walk(&sk->sk_write_queue, part) tmp_csum = csum_add(tmp_csum, part->csum);
        tmp_csum = csum_partial(icmp6h, sizeof(struct icmp6hdr), tmp_csum);
    }
    icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->flowi6_proto,
                                          tmp_csum);
    ip6_push_pending_frames(sk);
    return 0;
}

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    // Only a whole header inside the buffer is quoted.
    if ((u8 *)hdr < skb->head || (skb_network_header(skb) + sizeof(*hdr)) > skb_tail_pointer(skb))
        return;
    if (!skb->dev)
        return;
    struct net *net = dev_net(skb->dev);

    const struct in6_addr *saddr = nullptr;
    int addr_type = ipv6_addr_type(&hdr->daddr);
    if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) ||
        ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
        saddr = &hdr->daddr;

    // Multicast or link-level broadcast: only errors the sender needs.
    if ((addr_type & ADDR6_MULTICAST) || skb->pkt_type != PACKET_HOST) {
        if (type != ICMPV6_PKT_TOOBIG &&
            !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
            return;
        saddr = nullptr;
    }

    addr_type = ipv6_addr_type(&hdr->saddr);
    int iif = 0;
    if (ipv6_addr_needs_scope_id(addr_type))
        iif = skb->dev->ifindex;

    if ((addr_type == (int)ADDR6_ANY) || (addr_type & ADDR6_MULTICAST)) {
        icmp6_dbg("icmp6_send: addr_any/mcast source\n");
        return;
    }
    if (is_ineligible(skb)) {
        icmp6_dbg("icmp6_send: no reply to icmp error\n");
        return;
    }
    mip6_addr_swap(skb);
    hdr = ipv6_hdr(skb);

    struct flowi6 fl6 = {};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    if (saddr)
        fl6.saddr = *saddr;
    fl6.flowi6_oif = iif;
    fl6.uli.icmpt.type = type;
    fl6.uli.icmpt.code = code;
    security_skb_classify_flow(skb, (struct flowi *)&fl6);

    struct sock *sk = icmpv6_xmit_lock(net);
    if (!sk)
        return;
    struct ipv6_pinfo *np = inet6_sk(sk);

    if (!icmpv6_xrlim_allow(sk, type, &fl6))
        goto out;

    {
        struct icmp6hdr tmp_hdr = {};
        tmp_hdr.icmp6_type = type;
        tmp_hdr.icmp6_code = code;
        tmp_hdr.icmp6_cksum = 0;
        tmp_hdr.icmp6_pointer = htonl(info);

        if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
            fl6.flowi6_oif = np->mcast_oif;
        else if (!fl6.flowi6_oif)
            fl6.flowi6_oif = np->ucast_oif;

        struct dst_entry *dst;
        if (icmpv6_route_lookup(net, skb, sk, &fl6, &dst))
            goto out;
        u8 hlimit = hop_limit_for(sk, &fl6, dst);

        struct icmpv6_msg msg = { skb, skb_network_offset(skb), type };
        // Compared as unsigned: a network header past the data is no length.
        unsigned int len = skb->len - (unsigned int)msg.offset;
        if (len > ICMPV6_MAX_QUOTE)
            len = ICMPV6_MAX_QUOTE;

        rcu_read_lock();
        struct inet6_dev *idev = __in6_dev_get(skb->dev);
        if (ip6_append_data(sk, icmpv6_getfrag, &msg, (int)len + (int)sizeof(struct icmp6hdr),
                            sizeof(struct icmp6hdr), hlimit, np->tclass, nullptr, &fl6,
                            (struct rt6_info *)dst, MSG_DONTWAIT, np->dontfrag) < 0) {
            ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTERRORS);
            ip6_flush_pending_frames(sk);
        } else {
            icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, (int)len + (int)sizeof(struct icmp6hdr));
        }
        rcu_read_unlock();
        dst_release(dst);
    }
out:
    icmpv6_xmit_unlock(sk);
}

void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
    notify_quoted(skb, type, code, info);
}

void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset,
                __be32 info)
{
    struct net *net = dev_net(skb->dev);
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_update_pmtu(skb, net, info, 0, 0);
    } else if (type == NDISC_REDIRECT) {
        ip6_redirect(skb, net, skb->dev->ifindex, 0);
        return;
    }
    if (type & ICMPV6_INFOMSG_MASK)
        return;
    auto *icmph = (const struct icmp6hdr *)(skb->data + offset);
    if (icmph->icmp6_type == ICMPV6_ECHO_REQUEST)
        ping_err(skb, offset, info);
}

int icmpv6_rcv(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct inet6_dev *idev = __in6_dev_get(dev);
    struct net *net = dev_net(dev);
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        // An error through a state that carries errors passes when the
        // policy allows its quoted packet in reverse.
        struct sec_path *sp = skb->sp;
        if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
            goto drop_no_count;
        if (!pskb_may_pull(skb, sizeof(struct icmp6hdr) + sizeof(struct ipv6hdr)))
            goto drop_no_count;
        int nh = skb_network_offset(skb);
        skb_set_network_header(skb, sizeof(struct icmp6hdr));
        if (!xfrm6_policy_check_reverse(nullptr, XFRM_POLICY_IN, skb))
            goto drop_no_count;
        skb_set_network_header(skb, nh);
    }
    ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_INMSGS);

    if (!icmpv6_checksum_ok(skb)) {
        icmp6_dbg("ICMPv6 checksum failed [%pI6c > %pI6c]\n", &ipv6_hdr(skb)->saddr,
                  &ipv6_hdr(skb)->daddr);
        ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_CSUMERRORS);
        goto discard_it;
    }
    if (!pskb_pull(skb, sizeof(struct icmp6hdr)))
        goto discard_it;
    {
        struct icmp6hdr *hdr = icmp6_hdr(skb);
        u8 type = hdr->icmp6_type;
        ICMP6MSGIN_INC_STATS_BH(net, idev, type);

        switch (type) {
        case ICMPV6_ECHO_REQUEST:
            icmpv6_echo_reply(skb);
            break;
        case ICMPV6_ECHO_REPLY:
            ping_rcv(skb);
            break;
        case ICMPV6_PKT_TOOBIG:
            // The quoted header is read in place by path MTU discovery.
            if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
                goto discard_it;
            hdr = icmp6_hdr(skb);
            [[fallthrough]];
        case ICMPV6_DEST_UNREACH:
        case ICMPV6_TIME_EXCEED:
        case ICMPV6_PARAMPROB:
            // A quote too short to name its sender is an input error.
            if (!notify_quoted(skb, type, hdr->icmp6_code, hdr->icmp6_mtu))
                goto discard_it;
            break;
        case NDISC_ROUTER_SOLICITATION:
        case NDISC_ROUTER_ADVERTISEMENT:
        case NDISC_NEIGHBOUR_SOLICITATION:
        case NDISC_NEIGHBOUR_ADVERTISEMENT:
        case NDISC_REDIRECT:
            ndisc_rcv(skb);
            break;
        case ICMPV6_MGM_QUERY:
            igmp6_event_query(skb);
            break;
        case ICMPV6_MGM_REPORT:
            igmp6_event_report(skb);
            break;
        case ICMPV6_MGM_REDUCTION:
        case ICMPV6_NI_QUERY:
        case ICMPV6_NI_REPLY:
        case ICMPV6_MLD2_REPORT:
        case ICMPV6_DHAAD_REQUEST:
        case ICMPV6_DHAAD_REPLY:
        case ICMPV6_MOBILE_PREFIX_SOL:
        case ICMPV6_MOBILE_PREFIX_ADV:
            break;
        default:
            icmp6_dbg("icmpv6: msg of unknown type\n");
            if (type & ICMPV6_INFOMSG_MASK)
                break;
            // An unknown error still reaches the upper layer.
            if (!notify_quoted(skb, type, hdr->icmp6_code, hdr->icmp6_mtu))
                goto discard_it;
        }
    }
    kfree_skb(skb);
    return 0;

discard_it:
    ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_INERRORS);
drop_no_count:
    kfree_skb(skb);
    return 0;
}

} // extern "C"

namespace {

struct icmp6_err {
    int err;
    int fatal;
};

} // namespace

extern "C" {

extern constexpr struct icmp6_err tab_unreach[] = {
    { ENETUNREACH, 0 },     // no route
    { EACCES, 1 },          // administratively prohibited
    { EHOSTUNREACH, 0 },    // beyond the source's scope
    { EHOSTUNREACH, 0 },    // address unreachable
    { ECONNREFUSED, 1 },    // port unreachable
    { EACCES, 1 },          // source address failed policy
    { EACCES, 1 },          // reject route
};

} // extern "C"

namespace {
static_assert(sizeof(tab_unreach) / sizeof(tab_unreach[0]) == ICMPV6_REJECT_ROUTE + 1);

} // namespace

extern "C" int icmpv6_err_convert(u8 type, u8 code, int *err)
{
    int fatal = 0;
    *err = EPROTO;
    switch (type) {
    case ICMPV6_DEST_UNREACH:
        fatal = 1;
        if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
            *err = tab_unreach[code].err;
            fatal = tab_unreach[code].fatal;
        }
        break;
    case ICMPV6_PKT_TOOBIG:
        *err = EMSGSIZE;
        break;
    case ICMPV6_PARAMPROB:
        *err = EPROTO;
        fatal = 1;
        break;
    case ICMPV6_TIME_EXCEED:
        *err = EHOSTUNREACH;
        break;
    }
    return fatal;
}
EXPORT_SYMBOL(icmpv6_err_convert);

// ---- Settings, control sockets, start-up ------------------------------------------------

extern "C" {

struct ctl_table ipv6_icmp_table_template[] = {
    {
        .procname = "ratelimit",
        .data = &init_net.ipv6.sysctl.icmpv6_time,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_ms_jiffies,
    },
    {},
};

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
    auto *table = (struct ctl_table *)kmemdup(ipv6_icmp_table_template,
                                              sizeof(ipv6_icmp_table_template), GFP_KERNEL);
    if (table)
        table[0].data = &net->ipv6.sysctl.icmpv6_time;
    return table;
}

} // extern "C"

namespace {

extern "C" {
static void icmpv6_sk_exit(struct net *net)
{
    if (!net->ipv6.icmp_sk)
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        if (net->ipv6.icmp_sk[cpu])
            sk_release_kernel(net->ipv6.icmp_sk[cpu]);
    }
    kfree(net->ipv6.icmp_sk);
    net->ipv6.icmp_sk = nullptr;
}

static int icmpv6_sk_init(struct net *net)
{
    net->ipv6.icmp_sk = (struct sock **)kzalloc(nr_cpu_ids * sizeof(struct sock *), GFP_KERNEL);
    if (!net->ipv6.icmp_sk)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sock *sk;
        int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
        if (err < 0) {
            pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
            icmpv6_sk_exit(net);
            return err;
        }
        net->ipv6.icmp_sk[cpu] = sk;
        // Room for two of the largest messages queued at once.
        sk->sk_sndbuf = 131840;
    }
    return 0;
}
}

} // namespace

extern "C" {

struct pernet_operations icmpv6_sk_ops = {
    .init = icmpv6_sk_init,
    .exit = icmpv6_sk_exit,
};

extern const struct inet6_protocol icmpv6_protocol = {
    .handler = icmpv6_rcv,
    .err_handler = icmpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

} // extern "C"

extern "C" int icmpv6_init(void)
{
    int err = register_pernet_subsys(&icmpv6_sk_ops);
    if (err < 0)
        return err;
    err = -EAGAIN;
    if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0)
        goto fail;
    err = inet6_register_icmp_sender(icmp6_send);
    if (err)
        goto sender_reg_err;
    return 0;

sender_reg_err:
    inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
fail:
    pr_err("IPv6: Failed to register ICMP6 protocol\n");
    unregister_pernet_subsys(&icmpv6_sk_ops);
    return err;
}

extern "C" void icmpv6_cleanup(void)
{
    inet6_unregister_icmp_sender(icmp6_send);
    unregister_pernet_subsys(&icmpv6_sk_ops);
    inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}
